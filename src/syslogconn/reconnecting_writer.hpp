#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "syslogconn/conn.hpp"
#include "syslogconn/writer.hpp"

namespace syslogconn {

// A writer over one connection: a line goes out on the current connection and, when that fails
// or there is none, once more on a new one. Calls are serialised, so lines never interleave.
class ReconnectingWriter : public PriorityWriter {
 public:
  using PriorityWriter::PriorityWriter;
  // Replaces the current connection with a new one.
  errors::Error Connect();
  errors::Error Close() final;

 protected:
  errors::Error Send(int priority, std::string_view text) final;
  // Both are called under the writer's lock.
  virtual errors::Result<std::unique_ptr<Conn>> Open() = 0;
  virtual std::string Line(int priority, std::string_view text) = 0;

 private:
  errors::Error ConnectLocked();

  std::mutex mutex_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace syslogconn
