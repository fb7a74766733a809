#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "httpserver/connection.hpp"

namespace httpserver {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto kAsTupleH2 = asio::as_tuple(asio::use_awaitable);
// Frames are gathered up to this much before a write.
constexpr std::size_t kWriteGather = 64 * 1024;
constexpr std::uint32_t kMaxStreams = 250;
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 4 << 20;

std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

nghttp2_nv Field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

struct H2Stream {
  Request request;
  std::size_t headerBytes = 0;
  bool dispatched = false;
  bool closed = false;
  std::string body;  // of the answer
  std::size_t sent = 0;
};

class Http2Connection : public Connection, public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(std::shared_ptr<net::TlsStream> stream, Handler handler, Limits limits, std::string remote)
      : stream_(std::move(stream)),
        handler_(std::move(handler)),
        limits_(limits),
        remote_(std::move(remote)),
        wake_(stream_->get_executor()) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    if (nghttp2_session_server_new(&session_, callbacks, this) != 0) session_ = nullptr;
    nghttp2_session_callbacks_del(callbacks);
    if (!session_) return;
    std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.headerBytes)},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    // The connection's window too, or uploads move 64 KiB per round trip.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  }

  ~Http2Connection() override {
    if (session_) nghttp2_session_del(session_);
  }

  asio::any_io_executor Executor() override { return stream_->get_executor(); }

  void BeginShutdown() override {
    if (!session_) return;
    GoAway();
    Wake();
  }

  asio::awaitable<void> Serve() override {
    if (session_) {
      asio::co_spawn(stream_->get_executor(), ReadLoop(shared_from_this()), asio::detached);
      co_await WriteLoop();
    }
    // Also ends the read loop.
    stream_->Shutdown();
  }

 private:
  static asio::awaitable<void> ReadLoop(std::shared_ptr<Http2Connection> self) {
    std::array<std::uint8_t, 16384> buffer;
    while (true) {
      auto [ec, n] = co_await self->stream_->async_read_some(asio::buffer(buffer), kAsTupleH2);
      if (ec || nghttp2_session_mem_recv(self->session_, buffer.data(), n) < 0) break;
      // Most reads bring requests, which the answers wake the write loop for; waking it
      // without frames to send costs a turn of the io threads.
      if (nghttp2_session_want_write(self->session_) || self->streams_.empty()) self->Wake();
    }
    self->readDone_ = true;
    self->Wake();
  }

  asio::awaitable<void> WriteLoop() {
    std::string out;
    while (true) {
      out.clear();
      while (out.size() < kWriteGather) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return;
        if (n == 0) break;
        out.append(Text(data, static_cast<std::size_t>(n)));
      }
      if (!out.empty()) {
        stream_->SetWriteDeadline(Clock::now() + limits_.bodyTimeout);
        auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(out), kAsTupleH2);
        stream_->SetWriteDeadline({});
        if (ec) co_return;
        continue;
      }
      if (readDone_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) co_return;
      if (!woken_) {
        // Only a connection without open streams counts as idle; frames such as pings do not
        // make it busy again.
        wake_.expires_at(streams_.empty() ? idleSince_ + limits_.idleTimeout : Clock::time_point::max());
        co_await wake_.async_wait(kAsTupleH2);
        if (!woken_ && streams_.empty() && Clock::now() >= idleSince_ + limits_.idleTimeout) GoAway();
      }
      woken_ = false;
    }
  }

  // Takes no new streams; once the open ones are done the write loop ends.
  void GoAway() {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  }

  void Wake() {
    woken_ = true;
    wake_.cancel();
  }

  static asio::awaitable<void> Answer(std::shared_ptr<Http2Connection> self, std::int32_t id,
                                      std::shared_ptr<H2Stream> stream) {
    bool head = stream->request.Method == "HEAD";
    Request request = std::move(stream->request);
    Response answer = co_await self->handler_(std::move(request));
    if (stream->closed) co_return;
    stream->body = std::move(answer.Body);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(answer.Headers.size() + 2);
    fields.emplace_back(":status", std::to_string(answer.Status));
    for (auto& h : answer.Headers) {
      if (!IsEndToEndField(h.Name)) continue;
      std::string name = h.Name;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      fields.emplace_back(std::move(name), std::move(h.Value));
    }
    fields.emplace_back("content-length", std::to_string(stream->body.size()));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) nva.push_back(Field(name, value));
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = ReadBody;
    nghttp2_submit_response(self->session_, id, nva.data(), nva.size(), head ? nullptr : &provider);
    self->Wake();
  }

  void Dispatch(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->dispatched) return;
    it->second->dispatched = true;
    asio::co_spawn(stream_->get_executor(), Answer(shared_from_this(), id, it->second), asio::detached);
  }

  static Http2Connection& Self(void* user) { return *static_cast<Http2Connection*>(user); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = Self(user);
    auto stream = std::make_shared<H2Stream>();
    stream->request.Proto = "HTTP/2.0";
    stream->request.RemoteAddr = self.remote_;
    self.streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = Self(user);
    auto it = self.streams_.find(frame->hd.stream_id);
    if (it == self.streams_.end()) return 0;
    auto& stream = *it->second;
    stream.headerBytes += nameLength + valueLength + 32;
    if (stream.headerBytes > self.limits_.headerBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto key = Text(name, nameLength);
    auto text = std::string(Text(value, valueLength));
    auto& request = stream.request;
    if (key == ":method") {
      request.Method = std::move(text);
    } else if (key == ":path") {
      request.Target = std::move(text);
    } else if (key == ":authority") {
      request.Host = std::move(text);
    } else if (key == "host") {
      if (request.Host.empty()) request.Host = std::move(text);
    } else if (!key.starts_with(":")) {
      request.Headers.push_back({std::string(key), std::move(text)});
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                         void* user) {
    auto& self = Self(user);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    auto& request = it->second->request;
    // What comes past the limit is read and dropped, so that the client can be told.
    if (request.BodyErr) return 0;
    if (request.Body.size() + length > self.limits_.bodyBytes) {
      request.BodyErr = ErrBodyTooLarge();
      return 0;
    }
    request.Body.append(Text(data, length));
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // The end of a request may come with its head, its body or its trailers.
    bool ends = (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
                (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (ends) Self(user).Dispatch(frame->hd.stream_id);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& self = Self(user);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    it->second->closed = true;
    self.streams_.erase(it);
    if (self.streams_.empty()) self.idleSince_ = Clock::now();
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<H2Stream*>(source->ptr);
    std::size_t n = std::min(length, stream.body.size() - stream.sent);
    std::memcpy(buffer, stream.body.data() + stream.sent, n);
    stream.sent += n;
    if (stream.sent == stream.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  std::shared_ptr<net::TlsStream> stream_;
  Handler handler_;
  const Limits limits_;
  const std::string remote_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  asio::steady_timer wake_;
  bool woken_ = false;
  bool readDone_ = false;
  Clock::time_point idleSince_ = Clock::now();
};

}  // namespace

std::shared_ptr<Connection> NewHttp2Connection(std::shared_ptr<net::TlsStream> stream, Handler handler, Limits limits,
                                               std::string remote) {
  return std::make_shared<Http2Connection>(std::move(stream), std::move(handler), limits, std::move(remote));
}

}  // namespace httpserver
