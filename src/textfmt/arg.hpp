/*
 * Captures each format argument as a tagged Arg so the formatter needs no templates. MakeArg picks
 * the kind at compile time. Text and errors are held by view or pointer into the caller's value,
 * so an Arg must not outlive its argument. Durations, String() types and ranges are rendered at
 * once into owned.
 */
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "errors/error.hpp"

namespace textfmt {

// One argument of a format call, captured by kind so that the formatter is not a template.
struct Arg {
  enum class Kind { Text, Int, Uint, Bool, Float, Error, Other };
  Kind kind = Kind::Other;
  std::string_view text;  // Text; for Other the default form
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  const errors::Error* err = nullptr;
  std::string owned;  // storage for Other
};

// Go-style duration text: 1m30s, 1.5s, 100ms, 0s.
std::string DurationString(std::chrono::nanoseconds d);

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept Range = requires(const T& v) {
  v.begin();
  v.end();
} && !std::convertible_to<const T&, std::string_view>;

std::string DefaultText(const Arg& a);

// Declared ahead so DefaultOf can call it; MakeArg in turn uses DefaultOf for range elements.
template <class T>
Arg MakeArg(const T& v);

template <class T>
std::string DefaultOf(const T& v) {
  return DefaultText(MakeArg(v));
}

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    // A char counts as a number, not text: 'A' becomes Int 65.
    a.kind = Arg::Kind::Int;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::Int;
    a.i = static_cast<std::int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::Uint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::Float;
    a.f = v;
  } else if constexpr (std::is_same_v<D, errors::Error>) {
    a.kind = Arg::Kind::Error;
    a.err = &v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = Arg::Kind::Text;
    a.text = std::string_view(v);
  } else if constexpr (requires { typename D::rep; typename D::period; }) {
    a.owned = DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (Stringer<D>) {
    a.owned = v.String();
  } else if constexpr (Range<D>) {
    a.owned.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) a.owned += ' ';
      first = false;
      a.owned += DefaultOf(e);
    }
    a.owned += ']';
  } else {
    static_assert(sizeof(T) == 0, "this type has no text form");
  }
  return a;
}

}  // namespace textfmt
