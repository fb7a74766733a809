#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "httpserver/h2_session.hpp"

// The bytes a host sends on an HTTP/2 connection to the listener, after the client preface:
// every whole request is answered with its own body, the streams left open run out of time, and
// once the connection is gone nothing is held against the server's budget.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httpserver::Limits limits;
  limits.headerBytes = 16 * 1024;
  limits.bodyBytes = 64 * 1024;
  limits.connectionBytes = 256 * 1024;
  limits.serverBytes = 512 * 1024;
  auto budget = std::make_shared<httpserver::ByteBudget>(limits.serverBytes);
  {
    std::vector<std::pair<std::int32_t, std::shared_ptr<httpserver::H2Stream>>> requests;
    httpserver::H2Session session(
        limits, "fuzz", budget,
        [&requests](std::int32_t id, const std::shared_ptr<httpserver::H2Stream>& stream) {
          requests.emplace_back(id, stream);
        },
        [](const std::shared_ptr<httpserver::H2Stream>&) {});
    if (!session.Valid()) return 0;
    static const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::string out;
    bool sound = session.Receive(reinterpret_cast<const std::uint8_t*>(kPreface.data()), kPreface.size());
    // In pieces, as reads bring them; the first byte says how long.
    std::size_t piece = size > 0 ? 1 + data[0] % 128 : 1;
    for (std::size_t at = 0; sound && at < size; at += piece) {
      sound = session.Receive(data + at, std::min(piece, size - at));
      for (auto& [id, stream] : requests) {
        if (stream->request.Body.size() > limits.bodyBytes) __builtin_trap();
        if (!stream->closed) {
          session.Submit(id, *stream, {200, {{"Content-Type", "text/plain"}}, stream->request.Body});
        }
      }
      requests.clear();
      out.clear();
      if (sound) sound = session.Send(out, 1u << 20);
    }
    if (sound) {
      session.Expire(std::chrono::steady_clock::now() + std::chrono::hours(1));
      out.clear();
      session.Send(out, 1u << 20);
    }
  }
  if (budget->Held() != 0) __builtin_trap();
  return 0;
}
