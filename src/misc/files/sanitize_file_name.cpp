/*
 * Builds a file-name-friendly copy of text in two passes: a left-to-right scan first collapses
 * each relative-path prefix into one dash, then single unsafe characters are overwritten in place.
 */
#include <string_view>

#include "misc/files/files.hpp"

namespace misc {

std::string SanitizeFileName(std::string_view text) {
  std::string steps;
  steps.reserve(text.size());
  // At each position the alternatives are tried in this order, so "../" becomes one "-".
  for (std::size_t i = 0; i < text.size();) {
    std::string_view rest = text.substr(i);
    std::size_t matched = 0;
    if (rest.starts_with("./")) {
      matched = 2;
    } else if (rest.starts_with("../")) {
      matched = 3;
    } else if (rest.starts_with("~/")) {
      matched = 2;
    } else if (rest == "..") {
      matched = 2;
    }
    if (matched) {
      steps += '-';
      i += matched;
    } else {
      steps += text[i++];
    }
  }
  for (char& c : steps) {
    if (std::string_view("?%*|\"'<>\\").find(c) != std::string_view::npos) c = '-';
  }
  return steps;
}

}  // namespace misc
