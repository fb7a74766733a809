#include "context/context.hpp"

#include <mutex>

namespace context {

void ContextData::SetDebug(std::string text) {
  std::unique_lock lock(m_);
  debug_ = std::move(text);
}

std::string ContextData::Debug() const {
  std::shared_lock lock(m_);
  return debug_;
}

}  // namespace context
