#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "textfmt/arg.hpp"

namespace textfmt {

// Fills a printf-style format with the verbs %s %d %v %t %w %q %o %x %X %f and %%, with flags
// '-' and '0', a width and a precision. %v prints the default form: an error as its message (or
// <nil>), a list as [a b], a duration as 1m30s. A verb without its argument prints
// %!v(MISSING); arguments left over are listed as %!(EXTRA ...).
std::string Format(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::array<Arg, sizeof...(A)> list{MakeArg(args)...};
  return Format(format, list);
}

// An error whose message is the filled format; the first %w argument becomes its cause.
errors::Error ErrorfArgs(std::string_view format, std::span<const Arg> args);

template <class... A>
errors::Error Errorf(std::string_view format, const A&... args) {
  std::array<Arg, sizeof...(A)> list{MakeArg(args)...};
  return ErrorfArgs(format, list);
}

}  // namespace textfmt
