#include "errors/error.hpp"

namespace errors {

Error::Error(std::string message, Error cause)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), std::move(cause.impl_)})) {}

const std::string& Error::Message() const {
  static const std::string* empty = new std::string;
  return impl_ ? impl_->message : *empty;
}

Error Error::Unwrap() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.impl_) return !impl_;
  for (auto p = impl_; p; p = p->cause) {
    if (p == target.impl_) return true;
  }
  return false;
}

Error New(std::string message) { return Error(std::move(message)); }

// The sentinels are never destroyed: io threads run on while the process exits and may still
// compare errors with them.
const Error& Eof() {
  static const Error* eof = new Error("EOF");
  return *eof;
}

const Error& UnexpectedEof() {
  static const Error* unexpected = new Error("unexpected EOF");
  return *unexpected;
}

}  // namespace errors
