/*
 * Provides string_view helpers whose results are views into the caller's text, so they stay valid
 * only as long as that text does.
 */
#include "misc/text/text.hpp"

namespace misc {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  auto first = text.find_first_not_of(space);
  // Empty or all-space text gives an empty view.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> SplitAll(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = text.find(separator);
    // substr with npos takes the rest of the text, so the last piece is pushed before the return;
    // for example, "a," gives "a" and "".
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace misc
