/*
 * Checks the secsh encoding helpers. Writers put big-endian integers, length-prefixed data and
 * strings, and signed big integers into a Writer, passing its errors back unchanged. Readers fill
 * a buffer's width from a Reader, and hasTagValue finds a word in a comma-separated list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secsh/encoding.hpp"
#include "secsh/tags.hpp"
#include "support/hex.hpp"

namespace {

using testsupport::FromHex;
using testsupport::NormalHex;
using testsupport::ToHex;

TEST(Encoding, WriterHelpers) {
  secsh::BufferWriter w;
  secsh::Scratch scratch{};
  ASSERT_FALSE(secsh::EncodeInt32(w, -2));
  ASSERT_FALSE(secsh::EncodeData(w, FromHex("010203")));
  ASSERT_FALSE(secsh::EncodeString(w, ""));
  ASSERT_FALSE(secsh::EncodeString(w, "ssh"));
  ASSERT_FALSE(secsh::EncodeBigInt(w, secsh::BigInt::FromBytes(FromHex("80"))));
  ASSERT_FALSE(secsh::EncodeBigInt(w, secsh::BigInt()));
  ASSERT_FALSE(secsh::WriteUint32(w, scratch, 0xA1B2C3D4));
  ASSERT_FALSE(secsh::WriteInt64(w, scratch, -1));
  ASSERT_FALSE(secsh::WriteUint64(w, scratch, 0x0102030405060708));
  // Worked bytes: -2 as int32 is FFFFFFFE, and data and strings get a four-byte length. BigInt
  // 0x80 gets a leading zero byte so its top bit is not read as a sign, giving length 2, and zero
  // encodes as length 0. NormalHex lets the expected text group fields with spaces.
  EXPECT_EQ(ToHex(w.Bytes()), NormalHex("FFFFFFFE  00000003 010203  00000000  00000003 737368  00000002 0080  "
                                        "00000000  A1B2C3D4  FFFFFFFFFFFFFFFF  0102030405060708"));
}

// Accepts `room` bytes, then fails every write.
class FullSink : public secsh::Writer {
 public:
  explicit FullSink(std::size_t room) : room_(room) {}
  // A write larger than the remaining room is refused whole, so none of it is kept.
  errors::Error Write(std::span<const std::uint8_t> data) override {
    if (data.size() > room_) return full;
    room_ -= data.size();
    written.insert(written.end(), data.begin(), data.end());
    return {};
  }
  const errors::Error full = errors::New("sink full");
  std::vector<std::uint8_t> written;

 private:
  std::size_t room_;
};

TEST(Encoding, SinkErrorComesBackUnchangedAndWrittenBytesStay) {
  FullSink sink(5);
  // The four length bytes fit in the room of five but the six-byte body does not; the sink's own
  // error comes back and the length stays written.
  EXPECT_TRUE(secsh::EncodeString(sink, "abcdef").Is(sink.full));
  EXPECT_EQ(ToHex(sink.written), "00000006");
  secsh::Scratch scratch{};
  EXPECT_TRUE(secsh::WriteUint64(sink, scratch, 1).Is(sink.full));
}

TEST(Encoding, ReadIntAndUintDoNotExtendTheSign) {
  struct Case {
    std::string hex;
    std::size_t width;
    std::int64_t asInt;
    std::uint64_t asUint;
  };
  // The buffer's size sets the width read. Bytes are big-endian and not sign-extended, so FF gives
  // 255 even from ReadInt; only the eight-byte case gives -1. The FF after eight bytes is ignored.
  for (const Case& c : {Case{"FF", 1, 255, 255}, Case{"FFFE", 2, 65534, 65534},
                        Case{"FFFFFFFF", 4, 4294967295, 4294967295},
                        Case{"FFFFFFFFFFFFFFFF", 8, -1, 0xFFFFFFFFFFFFFFFF},
                        Case{"0102030405060708 FF", 8, 0x0102030405060708, 0x0102030405060708}}) {
    SCOPED_TRACE(c.hex);
    const auto bytes = FromHex(c.hex);
    std::vector<std::uint8_t> buffer(c.width);
    secsh::BytesReader r1(bytes);
    auto [i, errInt] = secsh::ReadInt(r1, buffer);
    ASSERT_FALSE(errInt);
    EXPECT_EQ(i, c.asInt);
    secsh::BytesReader r2(bytes);
    auto [u, errUint] = secsh::ReadUint(r2, buffer);
    ASSERT_FALSE(errUint);
    EXPECT_EQ(u, c.asUint);
  }
}

TEST(Encoding, ReadFailsOnShortInput) {
  std::uint8_t buffer[4];
  const auto none = FromHex("");
  secsh::BytesReader empty(none);
  // No bytes at all gives Eof, while two of the four bytes gives UnexpectedEof.
  EXPECT_TRUE(secsh::ReadUint(empty, buffer).err.Is(errors::Eof()));
  const auto some = FromHex("0102");
  secsh::BytesReader shortInput(some);
  EXPECT_TRUE(secsh::ReadInt(shortInput, buffer).err.Is(errors::UnexpectedEof()));
}

TEST(Tags, HasTagValueMatchesWholeTrimmedWords) {
  struct Case {
    std::string_view list;
    std::string_view word;
    bool want;
  };
  // Items are split on commas only and trimmed of spaces and tabs, then matched whole and
  // case-sensitively.
  for (const Case& c : {Case{"ignore", "ignore", true}, Case{"omitempty,ignore", "ignore", true},
                        Case{" omitempty ,\tignore ", "omitempty", true}, Case{"a, ignore ,b", "ignore", true},
                        Case{"Ignore", "ignore", false}, Case{"ignored", "ignore", false},
                        Case{"ignore", "ign", false}, Case{"", "ignore", false},
                        Case{"omitempty ignore", "ignore", false}}) {
    EXPECT_EQ(secsh::hasTagValue(c.list, c.word), c.want) << '"' << c.list << "\" / " << c.word;
  }
}

}  // namespace
