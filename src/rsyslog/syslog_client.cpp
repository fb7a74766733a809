/*
 * Implements a syslog writer on top of ReconnectingWriter by overriding its two hooks: Open, which
 * makes a connection, and Line, which formats one message. An empty network selects the local
 * sockets; otherwise the configured network and address are dialed. DialSyslog builds the writer
 * and connects it once before handing it out.
 */
#include "rsyslog/syslog_client.hpp"

#include <unistd.h>

#include <chrono>

#include "syslogconn/hostname.hpp"
#include "syslogconn/line.hpp"
#include "syslogconn/reconnecting_writer.hpp"
#include "syslogconn/timestamp.hpp"
#include "textfmt/textfmt.hpp"

namespace rsyslog {
namespace {

class SyslogClient final : public syslogconn::ReconnectingWriter {
 public:
  SyslogClient(std::string network, std::string address, int priority, std::string tag,
               std::vector<std::string> localSockets)
      : ReconnectingWriter(priority),
        network_(std::move(network)),
        address_(std::move(address)),
        tag_(std::move(tag)),
        localSockets_(std::move(localSockets)),
        hostname_(syslogconn::Hostname()) {}

 protected:
  // hostname_ is filled from the connection's local address only when Hostname() gave nothing, and
  // only after a successful remote dial.
  errors::Result<std::unique_ptr<syslogconn::Conn>> Open() override {
    if (network_.empty()) return OpenLocal();
    auto result = syslogconn::Dial(network_, address_);
    if (!result.err && hostname_.empty()) hostname_ = result.value->LocalAddress();
    return result;
  }

  std::string Line(int priority, std::string_view text) override {
    auto now = std::chrono::system_clock::now();
    // Local lines drop the hostname and use Stamp; remote lines use an RFC 3339 time and the
    // hostname. Example: priority 30, tag "app", pid 42 gives "<30>time app[42]: text", followed
    // by whatever LineBreak gives for the text.
    if (network_.empty()) {
      return textfmt::Sprintf("<%d>%s %s[%d]: %s%s", priority, syslogconn::Stamp(now), tag_, ::getpid(), text,
                              syslogconn::LineBreak(text));
    }
    return textfmt::Sprintf("<%d>%s %s %s[%d]: %s%s", priority, syslogconn::Rfc3339(now), hostname_, tag_,
                            ::getpid(), text, syslogconn::LineBreak(text));
  }

 private:
  errors::Result<std::unique_ptr<syslogconn::Conn>> OpenLocal() {
    // Kind is the outer loop, so every path is tried as a datagram socket before any as a stream
    // socket; with three paths that is up to six dials. The first success wins.
    for (const char* kind : {"unixgram", "unix"}) {
      for (const auto& path : localSockets_) {
        auto result = syslogconn::Dial(kind, path);
        if (!result.err) return result;
      }
    }
    // The errors of the individual attempts are dropped; only this one error comes back.
    return {nullptr, errors::New("Unix syslog delivery error")};
  }

  const std::string network_;
  const std::string address_;
  const std::string tag_;
  const std::vector<std::string> localSockets_;
  // Not const, because Open may fill it in after construction.
  std::string hostname_;
};

}  // namespace

const std::vector<std::string>& LocalSyslogSockets() {
  // A function-local static, built once on first call; the default argument of DialSyslog copies
  // it.
  static const std::vector<std::string> paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  return paths;
}

errors::Result<std::shared_ptr<syslogconn::Writer>> DialSyslog(std::string network, std::string address,
                                                               int priority, std::string tag,
                                                               std::vector<std::string> localSockets) {
  auto writer = std::make_shared<SyslogClient>(std::move(network), std::move(address), priority, std::move(tag),
                                               std::move(localSockets));
  // On a failed Connect the new writer is discarded and a null writer returned with the error.
  if (auto err = writer->Connect()) return {nullptr, err};
  return {writer, {}};
}

}  // namespace rsyslog
