/*
 * Guards the debug text with a shared mutex: setting it locks exclusively, and readers share the
 * lock and get a copy.
 */
#include "logging/context.hpp"

#include <mutex>

namespace logging {

void ContextData::SetDebug(std::string text) {
  std::unique_lock lock(m_);
  debug_ = std::move(text);
}

std::string ContextData::Debug() const {
  std::shared_lock lock(m_);
  return debug_;
}

}  // namespace logging
