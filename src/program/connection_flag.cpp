/*
 * A process-wide boolean behind a reader-writer lock: the setter takes it exclusively, and readers
 * share it.
 */
#include "program/connection_flag.hpp"

#include <mutex>
#include <shared_mutex>

namespace program {
namespace {

struct Flag {
  std::shared_mutex mutex;
  bool established = false;
};

// A function-local static, so it is built on first use, whatever the order in which other files'
// statics are initialized.
Flag& flag() {
  static Flag f;
  return f;
}

}  // namespace

void SetConnectionEstablished() {
  std::unique_lock lock(flag().mutex);
  flag().established = true;
}

bool IsConnectionEstablished() {
  std::shared_lock lock(flag().mutex);
  return flag().established;
}

}  // namespace program
