#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "secsh/bigint.hpp"
#include "secsh/tags.hpp"
#include "secsh/word.hpp"

// Records covering every field kind and option of the encoding.
namespace secsh_test {

struct Scalars {
  bool B = false;
  std::int8_t I8 = 0;
  std::uint8_t U8 = 0;
  std::int16_t I16 = 0;
  std::uint16_t U16 = 0;
  std::int32_t I32 = 0;
  std::uint32_t U32 = 0;
  secsh::Int W;
  secsh::Uint UW;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  bool operator==(const Scalars&) const = default;
};
BOOST_DESCRIBE_STRUCT(Scalars, (), (B, I8, U8, I16, U16, I32, U32, W, UW, I64, U64))

struct Inner {
  std::uint16_t A = 0;
  std::string B;
  bool operator==(const Inner&) const = default;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (A, B))

struct Containers {
  std::string S;
  std::vector<std::uint8_t> Bytes;
  std::vector<std::string> Names;
  std::vector<Inner> Items;
  Inner Nested;
  bool operator==(const Containers&) const = default;
};
BOOST_DESCRIBE_STRUCT(Containers, (), (S, Bytes, Names, Items, Nested))

struct References {
  std::unique_ptr<Inner> Owned;
  std::shared_ptr<std::uint32_t> Shared;
};
BOOST_DESCRIBE_STRUCT(References, (), (Owned, Shared))

struct WithBig {
  std::uint8_t Before = 0;
  secsh::BigInt N;
};
BOOST_DESCRIBE_STRUCT(WithBig, (), (Before, N))

struct Triple {
  std::uint32_t A = 0;
  std::string S;
  std::uint32_t C = 0;
  bool operator==(const Triple&) const = default;
};
BOOST_DESCRIBE_STRUCT(Triple, (), (A, S, C))

struct Options {
  std::uint32_t Plain = 0;
  std::uint32_t Skipped = 0;
  std::string Omitted;
  Inner OmittedRecord;
  std::uint32_t WriteOnly = 0;
  std::uint32_t Conditional = 0;
  bool operator==(const Options&) const = default;
};
BOOST_DESCRIBE_STRUCT(Options, (), (Plain, Skipped, Omitted, OmittedRecord, WriteOnly, Conditional))

struct OptionalTail {
  std::uint32_t A = 0;
  std::uint32_t Opt = 0;
  bool operator==(const OptionalTail&) const = default;
};
BOOST_DESCRIBE_STRUCT(OptionalTail, (), (A, Opt))

struct OptionalMiddle {
  std::uint32_t A = 0;
  Inner Opt;
  std::uint32_t B = 0;
  bool operator==(const OptionalMiddle&) const = default;
};
BOOST_DESCRIBE_STRUCT(OptionalMiddle, (), (A, Opt, B))

}  // namespace secsh_test

template <>
struct secsh::FieldTags<secsh_test::Options> {
  static constexpr FieldTag tags[] = {
      {"Skipped", "ignore"},
      {"Omitted", " omitempty"},
      {"OmittedRecord", "omitempty"},
      {"WriteOnly", "ignoreUnmarshall"},
      {"Conditional", "", "extra"},
  };
};

template <>
struct secsh::FieldTags<secsh_test::OptionalTail> {
  static constexpr FieldTag tags[] = {{"Opt", "optionalUnmarshall"}};
};

template <>
struct secsh::FieldTags<secsh_test::OptionalMiddle> {
  static constexpr FieldTag tags[] = {{"Opt", "omitempty, optionalUnmarshall"}};
};
