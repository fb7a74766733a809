/*
 * Every entry point holds mutex_, and ConnectLocked drops the old connection before Open, so a
 * failed reconnect leaves none.
 */
#include "syslogconn/reconnecting_writer.hpp"

namespace syslogconn {

errors::Error ReconnectingWriter::Connect() {
  std::lock_guard lock(mutex_);
  return ConnectLocked();
}

errors::Error ReconnectingWriter::Close() {
  std::lock_guard lock(mutex_);
  conn_.reset();
  return {};
}

errors::Error ReconnectingWriter::Send(int priority, std::string_view text) {
  std::lock_guard lock(mutex_);
  // A failed write on the current connection falls through to a reconnect and one more write,
  // whose error is returned.
  if (conn_ && !conn_->Write(Line(priority, text))) return {};
  if (auto err = ConnectLocked()) return err;
  return conn_->Write(Line(priority, text));
}

errors::Error ReconnectingWriter::ConnectLocked() {
  conn_.reset();
  auto [conn, err] = Open();
  if (err) return err;
  conn_ = std::move(conn);
  return {};
}

}  // namespace syslogconn
