/*
 * Turns a control-frame message number into a name for log lines by indexing a table whose
 * positions match the MSG_ constants 0 to 21.
 */
#include "extender_protocol/message_numbers.hpp"

#include <array>
#include <string_view>

#include "textfmt/textfmt.hpp"

namespace extender_protocol {
namespace {

// The 22 entries must stay in message-number order; position 12 is empty because that number has
// no MSG_ name.
constexpr std::array<std::string_view, 22> names = {
    "MSG_DIAL",
    "MSG_DIAL_REPLY",
    "MSG_REGISTER",
    "MSG_REGISTER_REPLY",
    "MSG_TARGET_REGISTER",
    "MSG_TARGET_REGISTER_REPLY",
    "MSG_CARRIER_DIAL",
    "MSG_CARRIER_DIAL_REPLY",
    "MSG_CARRIER_FILE_DOWNLOAD_REQUEST",
    "MSG_CARRIER_FILE_DOWNLOAD_RESPONSE",
    "MSG_CARRIER_FILE_DOWNLOAD",
    "MSG_CARRIER_FILE_UPLOAD_REQUEST",
    "",
    "MSG_CARRIER_FILE_UPLOAD",
    "MSG_CARRIER_FILE_DELETE_REQUEST",
    "MSG_CARRIER_GENERIC_ERROR",
    "MSG_STATUS_MESSAGE_REQUEST",
    "MSG_UPGRADE_UPLOAD_REQUEST",
    "MSG_UPGRADE_UPLOAD_RESPONSE",
    "MSG_UPGRADE_FILE_UPLOAD",
    "MSG_CARRIER_KIOSK_PASSWORD_REQUEST",
    "MSG_CARRIER_KIOSK_PASSWORD_RESPONSE",
};

}  // namespace

std::string MessageName(int number) {
  // Negative numbers, numbers past 21 and the empty slot all give "{unknown N}", while 17 gives
  // "MSG_UPGRADE_UPLOAD_REQUEST[17]".
  if (number < 0 || number >= static_cast<int>(names.size()) || names[number].empty()) {
    return textfmt::Sprintf("{unknown %d}", number);
  }
  return textfmt::Sprintf("%s[%d]", names[number], number);
}

}  // namespace extender_protocol
