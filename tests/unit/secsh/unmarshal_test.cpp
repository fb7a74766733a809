#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "records.hpp"
#include "secsh/unmarshal.hpp"
#include "support/hex.hpp"

namespace {

using namespace secsh_test;
using testsupport::FromHex;
using testsupport::ToHex;

TEST(Unmarshal, FixedWidthsReadBackTruncatedToTheirWidth) {
  Scalars s;
  auto err = secsh::Unmarshal(FromHex("02 FF 7F FFFE 1234 FFFFFFFF DEADBEEF FFFFFFFF 00000002 "
                                      "FFFFFFFFFFFFFFFE 0102030405060708"),
                              s);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(s.B);  // any non-zero byte
  EXPECT_EQ(s.I8, -1);
  EXPECT_EQ(s.U8, 0x7F);
  EXPECT_EQ(s.I16, -2);
  EXPECT_EQ(s.U16, 0x1234);
  EXPECT_EQ(s.I32, -1);
  EXPECT_EQ(s.U32, 0xDEADBEEF);
  EXPECT_EQ(s.W.value, 4294967295);  // a machine word is never read back negative
  EXPECT_EQ(s.UW.value, 2u);
  EXPECT_EQ(s.I64, -2);
  EXPECT_EQ(s.U64, 0x0102030405060708u);
}

TEST(Unmarshal, ContainersAndNestedRecords) {
  Containers c{"old", {9}, {"old"}, {{1, "old"}}, {1, "old"}};
  auto err = secsh::Unmarshal(FromHex("00000003 616263  00000002 0102  00000002 00000001 78 00000000  "
                                      "00000001 0007 00000001 79  0102 00000000"),
                              c);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c, (Containers{"abc", {1, 2}, {"x", ""}, {{7, "y"}}, {0x0102, ""}}));
}

TEST(Unmarshal, EmptyContainersReplacePreviousContents) {
  Containers c{"old", {9}, {"old"}, {{1, "old"}}, {1, "old"}};
  ASSERT_FALSE(secsh::Unmarshal(FromHex("00000000 00000000 00000000 00000000 0000 00000000"), c));
  EXPECT_EQ(c, Containers{});
}

TEST(Unmarshal, BigIntegers) {
  struct Case {
    std::string hex;
    std::string magnitude;
  };
  for (const Case& c : {Case{"01 00000000", ""}, Case{"01 00000001 7F", "7f"},
                        Case{"01 00000002 0080", "80"}, Case{"01 00000003 00FF00", "ff00"}}) {
    SCOPED_TRACE(c.hex);
    WithBig r{0, secsh::BigInt::FromBytes(FromHex("05"))};
    auto err = secsh::Unmarshal(FromHex(c.hex), r);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(r.Before, 1);
    EXPECT_EQ(ToHex(r.N.Bytes()), c.magnitude);
  }
}

TEST(Unmarshal, NullReferenceIsLeftAndReadsNothing) {
  References r;
  r.Shared = std::make_shared<std::uint32_t>(1);
  ASSERT_FALSE(secsh::Unmarshal(FromHex("00000009"), r));
  EXPECT_EQ(r.Owned, nullptr);
  EXPECT_EQ(*r.Shared, 9u);
}

TEST(Unmarshal, ThroughReferenceAtTopLevel) {
  auto target = std::make_unique<Inner>();
  ASSERT_FALSE(secsh::Unmarshal(FromHex("0001 00000001 61"), target));
  EXPECT_EQ(*target, (Inner{1, "a"}));
}

// Failures keep the fields decoded before them and leave the failing and later ones as they were.
struct FailureCase {
  std::string name;
  std::string hex;
  std::string error;  // empty for success
  Triple after;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UnmarshalFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(UnmarshalFailure, KeepsEarlierFieldsOnly) {
  Triple t{0, "keep", 7};
  auto err = secsh::Unmarshal(FromHex(GetParam().hex), t);
  EXPECT_EQ(err.Message(), GetParam().error);
  EXPECT_EQ(t, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Triple, UnmarshalFailure,
    testing::Values(
        FailureCase{"empty_input", "", "EOF", {0, "keep", 7}},
        FailureCase{"cut_inside_first_field", "0000", "unexpected EOF", {0, "keep", 7}},
        FailureCase{"no_byte_of_string_length", "0000000A", "EOF", {10, "keep", 7}},
        FailureCase{"length_equal_to_input_size", "0000000A 0000000B 616263", "Truncated input",
                    {10, "keep", 7}},
        FailureCase{"length_beyond_input_size", "0000000A FFFFFFFF 616263", "Truncated input",
                    {10, "keep", 7}},
        FailureCase{"length_past_remaining_bytes", "0000000A 0000000A 616263", "unexpected EOF",
                    {10, "keep", 7}},
        FailureCase{"no_byte_of_string", "0000000A 00000002", "EOF", {10, "keep", 7}},
        FailureCase{"cut_inside_last_field", "0000000A 00000001 61 0000", "unexpected EOF",
                    {10, "a", 7}},
        FailureCase{"trailing_bytes_ignored", "0000000A 00000001 61 00000009 FFFF", "", {10, "a", 9}}),
    [](const auto& info) { return info.param.name; });

TEST(Unmarshal, LengthsAreBoundedByTheWholeInput) {
  struct Case {
    std::string name;
    std::string hex;
    Containers after;
  };
  for (const Case& c : {Case{"byte_list_length_equal_to_size", "00000000 0000000A 0102", {"", {1}, {"y"}, {}, {}}},
                        Case{"list_count_equal_to_size", "00000000 00000000 0000000C", {"", {}, {"y"}, {}, {}}},
                        Case{"huge_list_count", "00000000 00000000 FFFFFFFF", {"", {}, {"y"}, {}, {}}}}) {
    SCOPED_TRACE(c.name);
    Containers target{"x", {1}, {"y"}, {}, {}};
    EXPECT_EQ(secsh::Unmarshal(FromHex(c.hex), target).Message(), "Truncated input");
    EXPECT_EQ(target, c.after);
  }
  // The big integer's length is held to the same bound.
  WithBig big;
  EXPECT_EQ(secsh::Unmarshal(FromHex("01 00000007 0102"), big).Message(), "Truncated input");
  EXPECT_TRUE(big.N.IsZero());
}

TEST(Unmarshal, ListFailingMidwayKeepsItsOldContents) {
  Containers c{"", {}, {"old"}, {}, {}};
  EXPECT_EQ(secsh::Unmarshal(FromHex("00000000 00000000 00000002 00000001 61"), c).Message(), "EOF");
  EXPECT_EQ(c.Names, std::vector<std::string>{"old"});
}

TEST(Unmarshal, OptionsOnReading) {
  // ignore and ignoreUnmarshall are not read; omitempty and cond do not matter when reading.
  Options o{9, 9, "old", {9, "old"}, 9, 9};
  auto err = secsh::Unmarshal(FromHex("00000001 00000001 71 0002 00000000 00000004"), o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(o, (Options{1, 9, "q", {2, ""}, 9, 4}));
}

TEST(Unmarshal, OptionalFieldMayBeMissingEntirely) {
  struct Case {
    std::string hex;
    std::string error;
    OptionalTail after;
  };
  for (const Case& c : {Case{"00000001", "", {1, 5}}, Case{"00000001 00000002", "", {1, 2}},
                        Case{"00000001 0000", "unexpected EOF", {1, 5}}, Case{"", "EOF", {0, 5}}}) {
    SCOPED_TRACE(c.hex);
    OptionalTail t{0, 5};
    EXPECT_EQ(secsh::Unmarshal(FromHex(c.hex), t).Message(), c.error);
    EXPECT_EQ(t, c.after);
  }
}

TEST(Unmarshal, OptionalFieldThenRequiredField) {
  struct Case {
    std::string hex;
    std::string error;
    OptionalMiddle after;
  };
  for (const Case& c : {
           // The missing optional record is skipped; the required field after it still fails.
           Case{"00000001", "EOF", {1, {5, "old"}, 7}},
           // A record cut after its first member was started, so its EOF is not dropped.
           Case{"00000001 0002", "EOF", {1, {2, "old"}, 7}},
           Case{"00000001 0002 00000000 00000003", "", {1, {2, ""}, 3}},
       }) {
    SCOPED_TRACE(c.hex);
    OptionalMiddle m{0, {5, "old"}, 7};
    EXPECT_EQ(secsh::Unmarshal(FromHex(c.hex), m).Message(), c.error);
    EXPECT_EQ(m, c.after);
  }
}

// Hands out one byte per call, then an optional error in place of the end of input.
class TrickleReader : public secsh::Reader {
 public:
  TrickleReader(std::vector<std::uint8_t> bytes, errors::Error atEnd)
      : bytes_(std::move(bytes)), atEnd_(std::move(atEnd)) {}
  errors::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (pos_ == bytes_.size()) return {0, atEnd_};
    buffer[0] = bytes_[pos_++];
    return {1, {}};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  errors::Error atEnd_;
  std::size_t pos_ = 0;
};

TEST(UnmarshalReader, ReadsFromShortReads) {
  const auto bytes = FromHex("00000003 616263 00000001 FF 00000000 00000000 0102 00000000");
  TrickleReader reader(bytes, errors::Eof());
  Containers c;
  auto err = secsh::UnmarshalReader(reader, bytes.size(), c);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c, (Containers{"abc", {0xFF}, {}, {}, {0x0102, ""}}));
}

TEST(UnmarshalReader, ReaderErrorComesBackUnchanged) {
  const errors::Error broken = errors::New("connection reset");
  TrickleReader reader(FromHex("00000001 0000"), broken);
  Triple t;
  EXPECT_TRUE(secsh::UnmarshalReader(reader, 100, t).Is(broken));
  EXPECT_EQ(t.A, 1u);
}

TEST(UnmarshalReader, BoundIsTheCallersNotTheData) {
  TrickleReader reader(FromHex("00000001 00000005 6162636465"), errors::Eof());
  Triple t;
  EXPECT_EQ(secsh::UnmarshalReader(reader, 5, t).Message(), "Truncated input");
}

}  // namespace
