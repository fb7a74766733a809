#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "errors/error.hpp"
#include "https/listen_and_serve.hpp"
#include "net/runtime.hpp"
#include "support/certs/test_ca.hpp"
#include "support/free_port.hpp"

// A listener of the agent on loopback, started in-process with its files under the private
// /opt/morvane, for clients run as outside programs.
namespace listenertest {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

inline const std::string kDir = "/opt/morvane/extender";

inline std::string WriteFile(const std::string& name, const std::string& text) {
  std::string path = kDir + "/" + name;
  std::ofstream(path, std::ios::trunc) << text;
  return path;
}

using testsupport::FreeLoopbackPort;

// The listener's certificate for 127.0.0.1 and localhost, valid from an hour ago until
// `notAfter` from now.
inline testca::CertSpec ServerSpec(std::chrono::seconds notAfter = 30 * 24h) {
  testca::CertSpec spec;
  spec.subject = "/O=Morvane test/CN=127.0.0.1";
  spec.dnsNames = {"localhost"};
  spec.ipAddresses = {"127.0.0.1"};
  spec.notAfter = notAfter;
  return spec;
}

inline testca::Issued ServerCertificate(const testca::TestCA& ca, std::chrono::seconds notAfter = 30 * 24h) {
  return ca.Issue(ServerSpec(notAfter));
}

struct Files {
  std::string cert, key;
};

inline Files WriteCertificate(const testca::Issued& issued, const std::string& name = "listener") {
  return {WriteFile(name + ".crt", issued.PEM()), WriteFile(name + ".key", issued.KeyPEM())};
}

inline std::future<errors::Error> Start(const std::string& address, const Files& files, httpserver::Handler handler,
                                        httpserver::Limits limits = {}) {
  net::StartIoThreads();
  return boost::asio::co_spawn(net::Io(),
                               https::ListenAndServeTLS(address, files.cert, files.key, std::move(handler), limits),
                               boost::asio::use_future);
}

inline bool Accepts(unsigned short port) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// True once the port accepts connections; false when `stopped` is ready first or time runs out.
inline bool WaitAccepting(unsigned short port, std::future<errors::Error>& stopped,
                          std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (stopped.wait_for(0s) == std::future_status::ready) return false;
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

inline std::string Url(unsigned short port, const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace listenertest
