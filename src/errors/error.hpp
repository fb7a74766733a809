#pragma once

#include <memory>
#include <string>
#include <utility>

namespace errors {

// An error value: empty means success. Errors are immutable and cheap to copy; one may wrap
// another as its cause, and sentinels are compared by identity along that chain.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Error cause = {});

  explicit operator bool() const { return impl_ != nullptr; }
  // The text of the error; empty for no error.
  const std::string& Message() const;
  // The wrapped error, or no error.
  Error Unwrap() const;
  // True when this error or one of its causes is `target` itself.
  bool Is(const Error& target) const;

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

Error New(std::string message);

// The plain end of input ("EOF") and an end inside a value ("unexpected EOF").
const Error& Eof();
const Error& UnexpectedEof();

// A value with its error, for structured bindings: auto [value, err] = f();
// Made from a value alone, from an error alone, or from both.
template <class T>
struct Result {
  Result() = default;
  Result(T v) : value(std::move(v)) {}
  Result(Error e) : err(std::move(e)) {}
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  T value{};
  Error err;
};

}  // namespace errors
