#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "records.hpp"
#include "secsh/marshal.hpp"
#include "support/hex.hpp"

namespace {

using namespace secsh_test;
using testsupport::NormalHex;
using testsupport::ToHex;

struct WriteCase {
  std::string name;
  std::function<errors::Result<std::vector<std::uint8_t>>()> marshal;
  std::string hex;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

template <class T>
WriteCase Writes(std::string name, std::function<T()> make, std::string hex) {
  return {std::move(name), [make] { return secsh::Marshal(make()); }, std::move(hex)};
}

secsh::BigInt Big(std::string_view hex) { return secsh::BigInt::FromBytes(testsupport::FromHex(hex)); }

class MarshalLayout : public testing::TestWithParam<WriteCase> {};

TEST_P(MarshalLayout, WritesExpectedBytes) {
  auto [bytes, err] = GetParam().marshal();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ToHex(bytes), NormalHex(GetParam().hex));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MarshalLayout,
    testing::Values(
        Writes<Scalars>("fixed_widths",
                        [] {
                          return Scalars{true, -1, 0x7F, -2, 0x1234, -1, 0xDEADBEEF, secsh::Int(-1),
                                         secsh::Uint(0x100000002), -2, 0x0102030405060708};
                        },
                        "01 FF 7F FFFE 1234 FFFFFFFF DEADBEEF FFFFFFFF 00000002 FFFFFFFFFFFFFFFE "
                        "0102030405060708"),
        Writes<Containers>("containers",
                           [] {
                             return Containers{"abc", {1, 2}, {"x", ""}, {{7, "y"}}, {0x0102, ""}};
                           },
                           "00000003 616263  00000002 0102  00000002 00000001 78 00000000  "
                           "00000001 0007 00000001 79  0102 00000000"),
        Writes<Containers>("empty_containers_take_four_zero_bytes", [] { return Containers{}; },
                           "00000000 00000000 00000000 00000000 0000 00000000"),
        Writes<References>("references_leave_no_trace",
                           [] {
                             References r;
                             r.Owned = std::make_unique<Inner>(Inner{5, "z"});
                             r.Shared = std::make_shared<std::uint32_t>(9);
                             return r;
                           },
                           "0005 00000001 7A 00000009"),
        Writes<WithBig>("big_zero", [] { return WithBig{1, {}}; }, "01 00000000"),
        Writes<WithBig>("big_127", [] { return WithBig{1, Big("7F")}; }, "01 00000001 7F"),
        Writes<WithBig>("big_128_gets_a_zero_byte", [] { return WithBig{1, Big("80")}; },
                        "01 00000002 0080"),
        Writes<WithBig>("big_without_high_bit", [] { return WithBig{1, Big("0100")}; },
                        "01 00000002 0100"),
        Writes<WithBig>("big_leading_zeros_dropped", [] { return WithBig{1, Big("0000FF00")}; },
                        "01 00000003 00FF00"),
        Writes<WithBig>("big_negative_as_magnitude",
                        [] {
                          BIGNUM* bn = BN_new();
                          BN_set_word(bn, 128);
                          BN_set_negative(bn, 1);
                          WithBig r{1, secsh::BigInt::FromBignum(bn)};
                          BN_free(bn);
                          return r;
                        },
                        "01 00000002 0080"),
        Writes<Options>("options_skip_ignored_and_empty",
                        [] { return Options{1, 2, "", {}, 3, 4}; }, "00000001 00000003 00000004"),
        Writes<Options>("options_write_non_empty",
                        [] { return Options{1, 2, "q", {0, "r"}, 3, 4}; },
                        "00000001 00000001 71 0000 00000001 72 00000003 00000004")),
    [](const auto& info) { return info.param.name; });

TEST(MarshalCondition, CallbackSeesRecordAndDecidesField) {
  const Options value{1, 2, "", {}, 3, 4};
  for (bool keep : {true, false}) {
    std::vector<std::string> seen;
    auto [bytes, err] = secsh::MarshalWithCondition(value, [&](const Options& record, std::string_view cond) {
      EXPECT_EQ(&record, &value);
      seen.emplace_back(cond);
      return keep;
    });
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(seen, std::vector<std::string>{"extra"});
    EXPECT_EQ(ToHex(bytes), NormalHex(keep ? "00000001 00000003 00000004" : "00000001 00000003"));
  }
}

TEST(MarshalCondition, ReachesRecordsInsideLists) {
  std::vector<std::string> seen;
  auto [bytes, err] = secsh::MarshalWithCondition(
      std::vector<Options>{{}, {}}, [&](const Options&, std::string_view cond) {
        seen.emplace_back(cond);
        return false;
      });
  ASSERT_FALSE(err);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(ToHex(bytes), NormalHex("00000002 00000000 00000000 00000000 00000000"));
}

TEST(Marshal, NilReferenceFails) {
  References r;
  r.Shared = std::make_shared<std::uint32_t>(1);
  auto [bytes, err] = secsh::Marshal(r);
  EXPECT_EQ(err.Message(), "Marshal: value nil not implemented yet");
  EXPECT_TRUE(bytes.empty());
}

TEST(Marshal, ReferenceToRecordAtTopLevel) {
  auto [bytes, err] = secsh::Marshal(std::make_unique<Inner>(Inner{1, "a"}));
  ASSERT_FALSE(err);
  EXPECT_EQ(ToHex(bytes), NormalHex("0001 00000001 61"));
}

// Field types without a wire form are refused when the walker is instantiated.
struct HasFloat {
  float F = 0;
};
BOOST_DESCRIBE_STRUCT(HasFloat, (), (F))

static_assert(secsh::Encodable<Scalars> && secsh::Encodable<Containers> &&
              secsh::Encodable<References> && secsh::Encodable<std::vector<Inner>>);
static_assert(!secsh::Encodable<float> && !secsh::Encodable<double> && !secsh::Encodable<char>);
static_assert(!secsh::Encodable<std::array<std::uint8_t, 4>> && !secsh::Encodable<int*> &&
              !secsh::Encodable<std::map<int, int>>);
static_assert(!secsh::Encodable<std::vector<double>> && !secsh::Encodable<HasFloat>);
static_assert(!secsh::Encodable<std::unique_ptr<HasFloat>> && !secsh::Encodable<std::function<void()>>);

}  // namespace
