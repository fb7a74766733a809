/*
 * Golden tests for the binary encoding of the extender protocol messages. Each Golden pairs a hex
 * layout with two closures over one stored record: one encodes it with secsh::Marshal, and the
 * other decodes given bytes with secsh::Unmarshal and compares them with operator==. The
 * parameterized suite checks both directions for every record and names each test after it. In the
 * layouts, integers take 4 or 8 big-endian bytes by width and a bool takes one byte. Strings and
 * byte lists carry a 4-byte length before their bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "extender_protocol/messages.hpp"
#include "secsh/marshal.hpp"
#include "secsh/unmarshal.hpp"
#include "support/hex.hpp"

namespace {

using namespace extender_protocol;
using testsupport::FromHex;
using testsupport::NormalHex;
using testsupport::ToHex;

// The layouts below are written out by hand from the field widths, not produced by the encoder.
struct Golden {
  std::string name;
  // The layout may contain spaces and upper-case digits, since it is normalized before use.
  std::string hex;
  std::function<errors::Result<std::vector<std::uint8_t>>()> marshal;
  // Decodes the bytes into a fresh record and compares it with the original.
  std::function<testing::AssertionResult(const std::vector<std::uint8_t>&)> decodesBack;
};

// Lets gtest show a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Golden& c, std::ostream* os) { *os << c.name; }

template <class R>
Golden Record(std::string name, R value, std::string hex) {
  // Held in a shared_ptr to const, so both closures, and every copy gtest makes of the Golden,
  // refer to the same unchanged record.
  auto original = std::make_shared<const R>(std::move(value));
  return {std::move(name), std::move(hex), [original] { return secsh::Marshal(*original); },
          [original](const std::vector<std::uint8_t>& bytes) {
            R decoded;
            if (auto err = secsh::Unmarshal(bytes, decoded)) return testing::AssertionFailure() << err.Message();
            // Relies on R's operator==, so a field left out of that comparison would not be
            // checked here.
            if (!(decoded == *original)) return testing::AssertionFailure() << "decoded record differs";
            return testing::AssertionSuccess();
          }};
}

// Every field gets a distinct small value, so a field encoded in the wrong place or width shows up
// as a different byte in the layout below.
StatusDetails_v6 Details() {
  StatusDetails_v6 d;
  d.DiskMountStatuses = {{"/", 1, 2, 3}};
  d.AvailableMemory = 4;
  d.TotalMemory = 5;
  d.HostOS = "l";
  d.HostID = "i";
  d.HostName = "n";
  d.HostArch = "a";
  d.HostPlatform = "p";
  d.ActiveConnections = 6;
  d.ExtenderUptime = 7;
  d.SSHProxies = "1";
  d.RDPProxies = "2";
  d.SSHBastions = "3";
  d.RDPBastions = "4";
  d.ExtenderServices = "5";
  d.ClientVersion = "v";
  d.BuildDate = "b";
  d.GitVersion = "g";
  d.MaxInstances = 8;
  d.CookieRefreshInterval = 9;
  d.StatusDetailsRefreshInterval = 10;
  d.StatusMessage = "m";
  d.UpgradeStatus = "u";
  d.UpgradeTimestamp = "t";
  d.DockerVersion = "d";
  d.ContainerImagesInUse = "c";
  return d;
}

class Catalogue : public testing::TestWithParam<Golden> {};

// The literal is brought to the form ToHex produces before the comparison.
TEST_P(Catalogue, EncodesToTheLiteralBytes) {
  auto [bytes, err] = GetParam().marshal();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ToHex(bytes), NormalHex(GetParam().hex));
}

// This direction catches a decoder that reads a field at the wrong width, even when the encoder is
// right.
TEST_P(Catalogue, LiteralBytesDecodeBack) { EXPECT_TRUE(GetParam().decodesBack(FromHex(GetParam().hex))); }

// Test names come from each Golden's name, so names must be unique and made of valid test-name
// characters. In the rows, 101 and 300 in CarrierDialRequest appear as 00000065 and 0000012C. In
// CarrierFileUploadResponse, 65536 and 0x100000000 take 8 bytes each, while -1 takes 4 as
// FFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Records, Catalogue,
    testing::Values(
        Record("DialRequest", DialRequest{1, "c1", "tcp", "h:22"},
               "00000001 00000002 6331 00000003 746370 00000004 683A3232"),
        Record("DialReply", DialReply{1, "c1", "no"}, "00000001 00000002 6331 00000002 6E6F"),
        Record("DialReply_success", DialReply{1, "c1", ""}, "00000001 00000002 6331 00000000"),
        Record("RegistrationRequest_v3_empty_CSR", RegistrationRequest_v3{1, "id", "s", "h", "p", "", "1.0"},
               "00000001 00000002 6964 00000001 73 00000001 68 00000001 70 00000000 00000003 312E30"),
        Record("RegistrationReply", RegistrationReply{1, true, "ok", {"a/8", "b"}, "C", "A"},
               "00000001 01 00000002 6F6B 00000002 00000003 612F38 00000001 62 00000001 43 00000001 41"),
        Record("RegistrationReply_no_subnets", RegistrationReply{1, false, "", {}, "", ""},
               "00000001 00 00000000 00000000 00000000 00000000"),
        Record("TargetRegistrationRequest", TargetRegistrationRequest{1, "id", "s"},
               "00000001 00000002 6964 00000001 73"),
        Record("TargetRegistrationReply", TargetRegistrationReply{1, false, "no"}, "00000001 00 00000002 6E6F"),
        Record("UDPDatagram", UDPDatagram{5, "a:1", {0xDE, 0xAD}}, "00000005 00000003 613A31 00000002 DEAD"),
        Record("CarrierDialRequest",
               CarrierDialRequest{101, "i", "n", "a", "w", "u", "s", "c", {'{', '}'}, "b", true, false, true,
                                  false, true, false, true, 300},
               "00000065 00000001 69 00000001 6E 00000001 61 00000001 77 00000001 75 00000001 73 "
               "00000001 63 00000002 7B7D 00000001 62 01 00 01 00 01 00 01 0000012C"),
        Record("CarrierDialReply", CarrierDialReply{101, "i", "", true}, "00000065 00000001 69 00000000 01"),
        Record("CarrierFileDownloadRequest", CarrierFileDownloadRequest{102, "i", "f", 0x102, "h", "e"},
               "00000066 00000001 69 00000001 66 0000000000000102 00000001 68 00000001 65"),
        Record("CarrierFileDownloadResponse", CarrierFileDownloadResponse{102, "i", "f", "d", "e"},
               "00000066 00000001 69 00000001 66 00000001 64 00000001 65"),
        Record("CarrierFileDownload",
               CarrierFileDownload{102, "ci", "cs", 2, 3, true, 0x0102030405, "e", "f", {1, 2, 3}},
               "00000066 00000002 6369 00000002 6373 00000002 00000003 01 0000000102030405 "
               "00000001 65 00000001 66 00000003 010203"),
        Record("CarrierFileUploadRequest", CarrierFileUploadRequest{102, "i", "f", 7, "h", "u", "e"},
               "00000066 00000001 69 00000001 66 0000000000000007 00000001 68 00000001 75 00000001 65"),
        Record("CarrierFileUploadResponse",
               CarrierFileUploadResponse{102, "i", "ci", "cs", "u", 65536, 0x100000000, -1},
               "00000066 00000001 69 00000002 6369 00000002 6373 00000001 75 0000000000010000 "
               "0000000100000000 FFFFFFFF"),
        Record("CarrierFileUpload", CarrierFileUpload{102, 1, 2, false, 9, "", "f", {0xFF}},
               "00000066 00000001 00000002 00 0000000000000009 00000000 00000001 66 00000001 FF"),
        Record("CarrierFileDeleteRequest", CarrierFileDeleteRequest{102, "i", "f"},
               "00000066 00000001 69 00000001 66"),
        Record("CarrierGenericError", CarrierGenericError{102, "e"}, "00000066 00000001 65"),
        Record("StatusMessageRequest_v6", StatusMessageRequest_v6{6, "ci", "1.0", "d", "ok", Details()},
               "00000006 00000002 6369 00000003 312E30 00000001 64 00000002 6F6B "
               // DiskMountStatuses: one MountPoints, its int threshold in 4 bytes
               "00000001 00000001 2F 0000000000000001 0000000000000002 00000003 "
               "0000000000000004 0000000000000005 "
               "00000001 6C 00000001 69 00000001 6E 00000001 61 00000001 70 "
               "00000006 0000000000000007 "  // ActiveConnections (int), ExtenderUptime (i64)
               "00000001 31 00000001 32 00000001 33 00000001 34 00000001 35 "
               "00000001 76 00000001 62 00000001 67 "
               "00000008 00000009 0000000A "  // the three int intervals
               "00000001 6D 00000001 75 00000001 74 00000001 64 00000001 63"),
        Record("UpgradeUploadRequest", UpgradeUploadRequest{6, "f", 10, "x", "v", "h", "u"},
               "00000006 00000001 66 000000000000000A 00000001 78 00000001 76 00000001 68 00000001 75"),
        Record("UpgradeUploadResponse", UpgradeUploadResponse{6, "f", "u", "e"},
               "00000006 00000001 66 00000001 75 00000001 65"),
        Record("UpgradeFileUpload", UpgradeFileUpload{6, 1, 1, true, 3, "", "u", "f", {1, 2, 3}},
               "00000006 00000001 00000001 01 0000000000000003 00000000 00000001 75 00000001 66 00000003 010203"),
        Record("CarrierKioskPasswordRequest", CarrierKioskPasswordRequest{102, "s"}, "00000066 00000001 73"),
        Record("CarrierKioskPasswordResponse", CarrierKioskPasswordResponse{102, "s", "pw"},
               "00000066 00000001 73 00000002 7077")),
    [](const auto& info) { return info.param.name; });

// A successful reply is 4 bytes of version, a 4-byte length plus the ID, and 4 bytes holding the
// empty status's zero length; the size formula holds for an empty ID and for a 300-byte one.
TEST(CatalogueWidths, SuccessfulDialReplyIsVersionIdAndEmptyStatus) {
  for (std::string id : {std::string(), std::string("c1"), std::string(300, 'x')}) {
    auto [bytes, err] = secsh::Marshal(DialReply{DialVersion, id, ""});
    ASSERT_FALSE(err);
    EXPECT_EQ(bytes.size(), 4 + 4 + id.size() + 4);
  }
}

TEST(CatalogueWidths, MachineWordFieldsReadBackUnsigned) {
  // A negative idle limit does not survive the 4-byte wire form as a negative number.
  CarrierDialRequest sent;
  sent.WebIdleTimeLimit = -1;
  auto [bytes, err] = secsh::Marshal(sent);
  ASSERT_FALSE(err);
  // The idle limit is the last field of CarrierDialRequest, so its 4 bytes end the encoding.
  EXPECT_EQ(ToHex(std::span(bytes).last(4)), "ffffffff");
  CarrierDialRequest received;
  ASSERT_FALSE(secsh::Unmarshal(bytes, received));
  // It reads back through .value as 4294967295, that is 2^32 − 1.
  EXPECT_EQ(received.WebIdleTimeLimit.value, 4294967295);
}

}  // namespace
