#pragma once

#include <string_view>

#include "textfmt/textfmt.hpp"

// The standard-error logger: each line gets the local date and time in front
// ("2006/01/02 15:04:05 ") and is written whole, so lines of different threads never mix.
namespace stdlog {

// Writes one line; a line break is added unless the text ends with one.
void Output(std::string_view text);

template <class... A>
void Printf(std::string_view format, const A&... args) {
  Output(textfmt::Sprintf(format, args...));
}

}  // namespace stdlog
