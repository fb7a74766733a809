#pragma once

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// An HTTP/2 client that writes frames as given and reads them as they come: for what regular
// clients will not do (stall, reset, withhold a body or their window).
namespace h2peer {

inline constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoAway = 0x7,
                              kWindowUpdate = 0x8;
inline constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

// An HTTP/2 frame: 3-byte length, type, flags, stream.
inline std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string frame;
  for (int shift : {16, 8, 0}) frame += static_cast<char>(payload.size() >> shift & 0xff);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) frame += static_cast<char>(stream >> shift & 0xff);
  return frame + payload;
}

inline std::string U32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xff), static_cast<char>(v >> 8 & 0xff),
          static_cast<char>(v & 0xff)};
}

// An HPACK integer with a prefix of `bits` bits, the bits above it in `first`.
inline std::string HpackInt(std::size_t value, int bits, std::uint8_t first = 0) {
  std::size_t max = (1u << bits) - 1;
  if (value < max) return std::string(1, static_cast<char>(first | value));
  std::string out(1, static_cast<char>(first | max));
  for (value -= max; value >= 128; value /= 128) out += static_cast<char>(value % 128 + 128);
  return out + static_cast<char>(value);
}

// A literal field, not indexed and not Huffman-coded.
inline std::string Field(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + HpackInt(name.size(), 7) + name + HpackInt(value.size(), 7) + value;
}

// A literal field whose value is `n` times "a", Huffman-coded (5 bits each): longer once
// decoded than the 65,536 bytes that nghttp2 takes as sent.
inline std::string HuffmanField(const std::string& name, std::size_t n) {
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bits = bits << 5 | 0x3;
    count += 5;
    while (count >= 8) {
      count -= 8;
      bytes += static_cast<char>(bits >> count & 0xff);
    }
  }
  // Padded with the most significant bits of EOS, all ones.
  if (count > 0) bytes += static_cast<char>((bits << (8 - count) | (0xff >> count)) & 0xff);
  return std::string(1, '\0') + HpackInt(name.size(), 7) + name + HpackInt(bytes.size(), 7, 0x80) + bytes;
}

// A header block as HEADERS and as many CONTINUATION frames as its size takes.
inline std::string HeaderFrames(std::uint32_t stream, const std::string& block, std::uint8_t flags) {
  constexpr std::size_t kMaxFrame = 16384;
  std::string out;
  for (std::size_t at = 0; at == 0 || at < block.size(); at += kMaxFrame) {
    bool last = at + kMaxFrame >= block.size();
    std::uint8_t type = at == 0 ? 0x1 : 0x9;
    std::uint8_t frameFlags = static_cast<std::uint8_t>((at == 0 ? flags : 0) | (last ? 0x4 : 0));
    out += Frame(type, frameFlags, stream, block.substr(at, kMaxFrame));
  }
  return out;
}

// The head of a request over https to authority "x": GET from the static table, or `method`.
inline std::string RequestBlock(const std::string& path, const std::string& method = "GET",
                                const std::string& extra = "") {
  std::string block = method == "GET" ? std::string("\x82") : Field(":method", method);
  return block + "\x87" + Field(":path", path) + Field(":authority", "x") + extra;
}

// The client preface with settings (identifier and value pairs).
inline std::string Preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {}) {
  std::string payload;
  for (auto [id, value] : settings) {
    payload += std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + U32(value);
  }
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(kSettings, 0, 0, payload);
}

struct Received {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

class Peer {
 public:
  explicit Peer(unsigned short port) : context_(boost::asio::ssl::context::tls_client), stream_(io_, context_) {
    SSL_set_alpn_protos(stream_.native_handle(), reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    stream_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    stream_.handshake(boost::asio::ssl::stream_base::client);
  }

  void Send(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(stream_, boost::asio::buffer(bytes), ec);
  }

  // The frames that come within `limit`, or until the server closes.
  std::vector<Received> Read(std::chrono::milliseconds limit) {
    std::vector<Received> frames;
    std::array<char, 16384> buffer;
    bool stopping = false;
    std::function<void()> next = [&] {
      stream_.async_read_some(boost::asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
        in_.append(buffer.data(), n);
        while (in_.size() >= 9) {
          std::size_t length = static_cast<unsigned char>(in_[0]) << 16 | static_cast<unsigned char>(in_[1]) << 8 |
                               static_cast<unsigned char>(in_[2]);
          if (in_.size() < 9 + length) break;
          Received frame;
          frame.type = static_cast<std::uint8_t>(in_[3]);
          frame.flags = static_cast<std::uint8_t>(in_[4]);
          for (int i = 5; i < 9; ++i) frame.stream = frame.stream << 8 | static_cast<unsigned char>(in_[i]);
          frame.stream &= 0x7fffffff;
          frame.payload = in_.substr(9, length);
          in_.erase(0, 9 + length);
          frames.push_back(std::move(frame));
        }
        if (ec) {
          if (ec != boost::asio::error::operation_aborted) closed_ = true;
          return;
        }
        if (!stopping) next();
      });
    };
    if (!closed_) next();
    io_.restart();
    io_.run_for(limit);
    // A read still pending is cancelled, and its handler must run before `frames` goes. A read
    // that had completed before the cancel must not start another, which nothing would end.
    if (!closed_) {
      stopping = true;
      boost::system::error_code ignored;
      stream_.next_layer().cancel(ignored);
      io_.restart();
      io_.run();
    }
    return frames;
  }

  bool Closed() const { return closed_; }

  // The body of the answer on `stream`, once its end has come, or what came within `limit`.
  std::string AnswerBody(std::uint32_t stream, std::chrono::milliseconds limit) {
    std::string body;
    auto end = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < end) {
      for (const auto& f : Read(std::chrono::milliseconds(100))) {
        if (f.stream != stream || f.type != kData) continue;
        body += f.payload;
        if (f.flags & kEndStream) return body;
      }
    }
    return body;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  std::string in_;
  bool closed_ = false;
};

// The window that WINDOW_UPDATE frames gave on `stream` (0: the connection).
inline std::size_t WindowGiven(const std::vector<Received>& frames, std::uint32_t stream) {
  std::size_t given = 0;
  for (const auto& f : frames) {
    if (f.type != kWindowUpdate || f.stream != stream || f.payload.size() != 4) continue;
    std::uint32_t increment = 0;
    for (char c : f.payload) increment = increment << 8 | static_cast<unsigned char>(c);
    given += increment & 0x7fffffff;
  }
  return given;
}

}  // namespace h2peer
