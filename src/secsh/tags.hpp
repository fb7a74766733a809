#pragma once

#include <array>
#include <string_view>

namespace secsh {

// The options of one record member: `secsh` is a comma-separated list of the words
// ignore, omitempty, ignoreUnmarshall and optionalUnmarshall; `cond` is handed to the
// condition callback of MarshalWithCondition.
struct FieldTag {
  std::string_view name;
  std::string_view secsh = {};
  std::string_view cond = {};
};

// Records with options specialise this:
//   template <> struct secsh::FieldTags<Rec> {
//     static constexpr secsh::FieldTag tags[] = {{"Member", "omitempty"}};
//   };
template <class R>
struct FieldTags {
  static constexpr std::array<FieldTag, 0> tags{};
};

// True when `word` is one of the comma-separated, trimmed words of `list`.
constexpr bool hasTagValue(std::string_view list, std::string_view word) {
  constexpr std::string_view space = " \t\n\v\f\r";
  for (;;) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    const std::size_t first = item.find_first_not_of(space);
    item = first == std::string_view::npos
               ? std::string_view()
               : item.substr(first, item.find_last_not_of(space) - first + 1);
    if (item == word) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

template <class R>
constexpr FieldTag TagOf(std::string_view member) {
  for (const FieldTag& tag : FieldTags<R>::tags) {
    if (tag.name == member) return tag;
  }
  return FieldTag{member, {}, {}};
}

}  // namespace secsh
