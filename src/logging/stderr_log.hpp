#pragma once

#include <string_view>

#include "textfmt/textfmt.hpp"

// The standard-error logger: each line gets the local date and time in front
// ("2006/01/02 15:04:05 ") and is written whole, so lines of different threads never mix.
// It takes no notice of level, echo switch or sink, so it also serves before and beside them.
namespace logging {

// Writes one line; a line break is added unless the text ends with one.
void WriteStderr(std::string_view text);

template <class... A>
void StderrPrintf(std::string_view format, const A&... args) {
  WriteStderr(textfmt::Sprintf(format, args...));
}

}  // namespace logging
