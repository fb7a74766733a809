#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/certs/test_ca.hpp"
#include "support/dev_peer.hpp"

// The development server: a TLS WebSocket server on 127.0.0.1 with a certificate from its own
// test CA. It accepts any path and hands each connection to the current script. It runs on a
// thread of its own; a script's coroutine runs there too.
namespace devserver {

using Script = std::function<asio::awaitable<void>(std::shared_ptr<Peer>)>;

struct Options {
  // Names in the server certificate; IP addresses go in as such.
  std::vector<std::string> certNames{"localhost", "127.0.0.1"};
  // The CA that issues the server certificate; DevCa() when none.
  const testca::TestCA* ca = nullptr;
};

// The CA of servers made without one of their own; clients trust its PEM.
const testca::TestCA& DevCa();

class DevServer {
 public:
  explicit DevServer(Options options = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Stops serving; connections stay open until the server is destroyed. Owners that keep
  // peers call it first, so that no script runs while they let go of them.
  void Stop();

  // The script of connections accepted from now on. The default reads until the connection
  // ends. The connection is dropped when its script returns.
  void SetScript(Script script);
  // Set-Cookie values of the upgrade responses from now on.
  void SetResponseCookies(std::vector<std::string> values);

  unsigned short Port() const;
  // wss://localhost:<port> followed by the path.
  std::string Url(std::string_view path = "/") const;
  std::string CaPem() const;
  // The upgrade requests seen so far, in order.
  std::vector<Request> Requests() const;
  // Forgets the requests seen so far, for a server that runs long.
  void ForgetRequests();

 private:
  struct Serving;
  std::unique_ptr<Serving> serving_;
};

}  // namespace devserver
