/*
 * Opens connections and formats records for ceflogger's Writer; the ReconnectingWriter base calls
 * Open for a connection and Line for each record. The hostname is taken at construction and, if
 * empty, from the first connection's local address. Dial checks the priority and connects once.
 */
#include "ceflogger/writer.hpp"

#include <chrono>

#include "syslogconn/hostname.hpp"
#include "syslogconn/line.hpp"
#include "syslogconn/timestamp.hpp"
#include "textfmt/textfmt.hpp"

namespace ceflogger {

Writer::Writer(std::string network, std::string address, int priority)
    : ReconnectingWriter(priority),
      network_(std::move(network)),
      raddr_(std::move(address)),
      hostname_(syslogconn::Hostname()) {}

errors::Result<std::unique_ptr<syslogconn::Conn>> Writer::Open() {
  if (network_.empty()) return {nullptr, errors::New("ceflogger: invalid network")};
  auto result = syslogconn::Dial(network_, raddr_);
  // This fallback happens only while the hostname is empty, so later reconnections keep the first
  // value.
  if (!result.err && hostname_.empty()) hostname_ = result.value->LocalAddress();
  return result;
}

std::string Writer::Line(int priority, std::string_view text) {
  return textfmt::Sprintf("<%d>%s %s %s%s", priority, syslogconn::Rfc3339(std::chrono::system_clock::now()),
                          hostname_, text, syslogconn::LineBreak(text));
}

errors::Result<std::shared_ptr<Writer>> Dial(std::string network, std::string address, int priority) {
  // 192 is 24 syslog facilities times 8 severities, so valid priorities run from 0 to 191.
  if (priority < 0 || priority >= 192) return {nullptr, errors::New("ceflogger: invalid priority")};
  auto writer = std::make_shared<Writer>(std::move(network), std::move(address), priority);
  if (auto err = writer->Connect()) return {nullptr, err};
  return {writer, {}};
}

}  // namespace ceflogger
