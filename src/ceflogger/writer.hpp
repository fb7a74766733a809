#pragma once

#include <memory>
#include <string>

#include "errors/error.hpp"
#include "syslogconn/reconnecting_writer.hpp"

// A syslog writer for CEF-formatted audit events: lines "<priority>time host text", without
// tag or process id.
namespace ceflogger {

class Writer final : public syslogconn::ReconnectingWriter {
 public:
  Writer(std::string network, std::string address, int priority);

 protected:
  errors::Result<std::unique_ptr<syslogconn::Conn>> Open() override;
  std::string Line(int priority, std::string_view text) override;

 private:
  const std::string network_;
  const std::string raddr_;
  std::string hostname_;
};

// Refuses a priority outside 0 to 191 with "ceflogger: invalid priority"; returns the
// connection error when the first connection fails.
errors::Result<std::shared_ptr<Writer>> Dial(std::string network, std::string address, int priority);

}  // namespace ceflogger
