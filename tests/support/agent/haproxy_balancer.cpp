/*
 * Starts a real haproxy process on a free loopback port in front of a set of servers, and removes
 * it again afterwards. Start writes a PEM file and a generated config into a fresh temporary
 * directory. It then launches haproxy on that config and polls until the port accepts connections.
 * The destructor releases the process and deletes the directory. Backend renders one backend
 * section per routing rule, and ConfigThrough rewrites a client config so that both of a server's
 * ports point at the balancer.
 */
#include "support/agent/haproxy_balancer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/free_port.hpp"


namespace devserver {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Probes with a blocking connect on a fresh io_context; the result is true once anything listens
// on the loopback port.
bool Accepts(unsigned short port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

std::string Backend(const std::string& name, const std::string& balance, const std::string& cookieName,
                    const std::vector<BalancedServer>& servers, bool status) {
  std::string text = "backend " + name + "\n  balance " + balance + "\n  cookie " + cookieName +
                     " insert indirect nocache\n";
  for (const auto& s : servers) {
    text += "  server " + s.cookieValue + " 127.0.0.1:" + std::to_string(status ? s.httpsPort : s.wsPort) +
            " ssl verify none cookie " + s.cookieValue + " check inter 200 fall 1 rise 1\n";
  }
  return text;
}

std::string ReplaceAllText(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // matched again: replacing ":80" with ":8080" in "a:80" yields "a:8080" and stops.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string HaproxyBalancer::ConfigThrough(const AgentServer& server, std::string config) const {
  std::string port = ":" + std::to_string(port_);
  config = ReplaceAllText(std::move(config), ":" + std::to_string(server.HttpsPort()), port);
  return ReplaceAllText(std::move(config), ":" + std::to_string(server.WsPort()), port);
}

std::unique_ptr<HaproxyBalancer> HaproxyBalancer::Start(const std::vector<BalancedServer>& servers,
                                                        const std::string& cookieName, std::string& error) {
  std::unique_ptr<HaproxyBalancer> b(new HaproxyBalancer);
  char dirTemplate[] = "/tmp/haproxy-balancer-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place and creates the directory. If it fails, dir_ stays empty,
  // so the destructor removes nothing.
  if (!mkdtemp(dirTemplate)) {
    error = "mkdtemp failed";
    return nullptr;
  }
  b->dir_ = dirTemplate;
  b->port_ = testsupport::FreeLoopbackPort();
  std::ofstream(b->dir_ + "/balancer.pem") << AgentServer::BalancerPem();
  std::string config =
      "global\n  maxconn 4000\n"
      "defaults\n  mode http\n  timeout connect 2s\n  timeout client 120s\n  timeout server 120s\n"
      "  timeout tunnel 1h\n  timeout check 1s\n  retries 1\n  option redispatch\n"
      "frontend agents\n  bind 127.0.0.1:" +
      std::to_string(b->port_) + " ssl crt " + b->dir_ +
      "/balancer.pem\n"
      "  use_backend status if { path_end /api/v1/status }\n  default_backend control\n" +
      Backend("status", "roundrobin", cookieName, servers, true) +
      Backend("control", "first", cookieName, servers, false);
  std::ofstream(b->dir_ + "/haproxy.cfg") << config;
  b->process_ = testsupport::Process::Start({"/usr/sbin/haproxy", "-db", "-f", b->dir_ + "/haproxy.cfg"},
                                            {"PATH=/usr/bin:/bin"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 50 ms for up to 10 s. Returning null on timeout destroys b, whose destructor
  // releases the process and deletes the directory.
  while (!Accepts(b->port_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      error = "haproxy did not listen on port " + std::to_string(b->port_) + ": " + b->process_->Err();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return b;
}

HaproxyBalancer::~HaproxyBalancer() {
  process_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

HaSite StartHaSite(int n, const std::string& cookieName, std::string& error) {
  HaSite site;
  std::vector<BalancedServer> balanced;
  // Servers are numbered from 1. With n of 0 or less no server is made, yet the balancer is still
  // started with no backend servers.
  for (int i = 1; i <= n; ++i) {
    site.servers.push_back(std::make_unique<AgentServer>());
    site.servers.back()->SetAppID("app-" + std::to_string(i));
    balanced.push_back({"node-" + std::to_string(i), site.servers.back()->HttpsPort(), site.servers.back()->WsPort()});
  }
  // If the balancer fails to start, balancer is null while the servers keep running, and error
  // holds the reason.
  site.balancer = HaproxyBalancer::Start(balanced, cookieName, error);
  return site;
}

}  // namespace devserver
