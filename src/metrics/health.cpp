#include "metrics/health.hpp"

#include <algorithm>

namespace metrics {

Health CheckHealth(const Snapshot& s) {
  if (s.control.empty()) return {false, "no control connection has been made yet"};
  bool up = std::any_of(s.control.begin(), s.control.end(), [](const auto& c) { return c.up; });
  if (up) return {true, "ok"};
  std::string text = "no control connection is up (down:";
  for (const auto& c : s.control) text.append(" ").append(c.service).append("/").append(c.instance);
  text += ')';
  // Service names come from the configuration; the answer stays one line whatever they hold.
  std::replace_if(text.begin(), text.end(), [](char ch) { return ch == '\n' || ch == '\r'; }, ' ');
  return {false, text};
}

}  // namespace metrics
