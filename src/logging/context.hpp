#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

namespace logging {

// What a request context tells the log about the request it belongs to.
class ContextData {
 public:
  std::string ClientAddress;
  std::string ServiceToken;
  std::string UserID;
  std::string SessionID;
  std::string RequestID;
  std::string ConnectionID;

  void SetDebug(std::string text);
  std::string Debug() const;

 private:
  mutable std::shared_mutex m_;
  std::string debug_;
};

// A request context; it may carry a ContextData record.
class Context {
 public:
  Context() = default;
  explicit Context(std::shared_ptr<ContextData> data) : data_(std::move(data)) {}
  const ContextData* Data() const { return data_.get(); }

 private:
  std::shared_ptr<ContextData> data_;
};

}  // namespace logging
