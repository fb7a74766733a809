/*
 * Checks MessageName, which renders a protocol message number as its constant's name followed by
 * the number in brackets. Any other number renders as "{unknown n}". One test covers the named
 * numbers from 0 to 21. A second covers gaps and values out of range, including 12, which has a
 * constant of its own but no name.
 */
#include <gtest/gtest.h>

#include <string>

#include "extender_protocol/message_numbers.hpp"

namespace {

using namespace extender_protocol;

TEST(MessageName, NamedNumbers) {
  struct Case {
    std::uint8_t number;
    std::string name;
  };
  // Each expected text repeats the constant's value, so renumbering a constant fails here as well
  // as renaming it. No named case uses 12: the upload request is 11 and the upload is 13.
  for (const Case& c : {
           Case{MSG_DIAL, "MSG_DIAL[0]"},
           Case{MSG_DIAL_REPLY, "MSG_DIAL_REPLY[1]"},
           Case{MSG_REGISTER, "MSG_REGISTER[2]"},
           Case{MSG_REGISTER_REPLY, "MSG_REGISTER_REPLY[3]"},
           Case{MSG_TARGET_REGISTER, "MSG_TARGET_REGISTER[4]"},
           Case{MSG_TARGET_REGISTER_REPLY, "MSG_TARGET_REGISTER_REPLY[5]"},
           Case{MSG_CARRIER_DIAL, "MSG_CARRIER_DIAL[6]"},
           Case{MSG_CARRIER_DIAL_REPLY, "MSG_CARRIER_DIAL_REPLY[7]"},
           Case{MSG_CARRIER_FILE_DOWNLOAD_REQUEST, "MSG_CARRIER_FILE_DOWNLOAD_REQUEST[8]"},
           Case{MSG_CARRIER_FILE_DOWNLOAD_RESPONSE, "MSG_CARRIER_FILE_DOWNLOAD_RESPONSE[9]"},
           Case{MSG_CARRIER_FILE_DOWNLOAD, "MSG_CARRIER_FILE_DOWNLOAD[10]"},
           Case{MSG_CARRIER_FILE_UPLOAD_REQUEST, "MSG_CARRIER_FILE_UPLOAD_REQUEST[11]"},
           Case{MSG_CARRIER_FILE_UPLOAD, "MSG_CARRIER_FILE_UPLOAD[13]"},
           Case{MSG_CARRIER_FILE_DELETE_REQUEST, "MSG_CARRIER_FILE_DELETE_REQUEST[14]"},
           Case{MSG_CARRIER_GENERIC_ERROR, "MSG_CARRIER_GENERIC_ERROR[15]"},
           Case{MSG_STATUS_MESSAGE_REQUEST, "MSG_STATUS_MESSAGE_REQUEST[16]"},
           Case{MSG_UPGRADE_UPLOAD_REQUEST, "MSG_UPGRADE_UPLOAD_REQUEST[17]"},
           Case{MSG_UPGRADE_UPLOAD_RESPONSE, "MSG_UPGRADE_UPLOAD_RESPONSE[18]"},
           Case{MSG_UPGRADE_FILE_UPLOAD, "MSG_UPGRADE_FILE_UPLOAD[19]"},
           Case{MSG_CARRIER_KIOSK_PASSWORD_REQUEST, "MSG_CARRIER_KIOSK_PASSWORD_REQUEST[20]"},
           Case{MSG_CARRIER_KIOSK_PASSWORD_RESPONSE, "MSG_CARRIER_KIOSK_PASSWORD_RESPONSE[21]"},
       }) {
    EXPECT_EQ(MessageName(c.number), c.name);
  }
}

TEST(MessageName, NumbersWithoutName) {
  // 255 and -1 lie outside the named range at both ends. The text echoes the number as passed, so
  // -1 gives "{unknown -1}".
  for (int number : {12, 22, 30, 255, -1}) {
    EXPECT_EQ(MessageName(number), "{unknown " + std::to_string(number) + "}");
  }
  // 12 is CarrierFileUploadResponseNumber, yet MessageName has no name for it.
  EXPECT_EQ(CarrierFileUploadResponseNumber, 12);
}

}  // namespace
