#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>

#include "secsh/bigint.hpp"
#include "secsh/tags.hpp"
#include "secsh/word.hpp"

// How each field type maps to its wire form. Records are the structs described with
// BOOST_DESCRIBE_STRUCT; their public members are walked in declaration order.
namespace secsh::detail {

template <class T, template <class...> class Template>
inline constexpr bool isSpecialization = false;
template <template <class...> class Template, class... A>
inline constexpr bool isSpecialization<Template<A...>, Template> = true;

template <class T>
concept Bool = std::same_as<T, bool>;
template <class T>
concept Character = std::same_as<T, char> || std::same_as<T, wchar_t> ||
                    std::same_as<T, char8_t> || std::same_as<T, char16_t> ||
                    std::same_as<T, char32_t>;
template <class T>
concept FixedInt = std::integral<T> && !Bool<T> && !Character<T> && sizeof(T) <= 8;
template <class T>
concept Word = std::same_as<T, Int> || std::same_as<T, Uint>;
template <class T>
concept Text = std::same_as<T, std::string>;
template <class T>
concept ByteList = std::same_as<T, std::vector<std::uint8_t>>;
template <class T>
concept List = isSpecialization<T, std::vector> && !ByteList<T>;
template <class T>
concept Big = std::same_as<T, BigInt>;
template <class T>
concept Reference = isSpecialization<T, std::unique_ptr> || isSpecialization<T, std::shared_ptr>;
template <class T>
concept Record = boost::describe::has_describe_members<T>::value;

template <class R>
using Members = boost::describe::describe_members<R, boost::describe::mod_public>;
template <class R, class D>
using MemberType = std::remove_cvref_t<decltype(std::declval<R&>().*D::pointer)>;

template <class T>
constexpr bool encodable();

template <class R, template <class...> class L, class... D>
constexpr bool membersEncodable(L<D...>) {
  return (encodable<MemberType<R, D>>() && ...);
}

template <class T>
constexpr bool encodable() {
  if constexpr (Bool<T> || FixedInt<T> || Word<T> || Text<T> || ByteList<T> || Big<T>) {
    return true;
  } else if constexpr (List<T>) {
    return encodable<typename T::value_type>();
  } else if constexpr (Reference<T>) {
    return encodable<typename T::element_type>();
  } else if constexpr (Record<T>) {
    return membersEncodable<T>(Members<T>{});
  } else {
    return false;
  }
}

// Catches options given for a member name that the record does not have.
template <template <class...> class L, class... D>
constexpr bool isMember(std::string_view name, L<D...>) {
  return ((name == D::name) || ...);
}

template <class R>
constexpr bool tagsNameMembers() {
  for (const FieldTag& tag : FieldTags<R>::tags) {
    if (!isMember(tag.name, Members<R>{})) return false;
  }
  return true;
}

}  // namespace secsh::detail

namespace secsh {

// A type with a wire form; other field types are rejected when the walker is instantiated.
template <class T>
concept Encodable = detail::encodable<T>();

}  // namespace secsh
