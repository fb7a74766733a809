#pragma once

#include <cstdint>
#include <string>

namespace extender_protocol {

// The one-byte message numbers of control frames.
inline constexpr std::uint8_t MSG_DIAL = 0;
inline constexpr std::uint8_t MSG_DIAL_REPLY = 1;
inline constexpr std::uint8_t MSG_REGISTER = 2;
inline constexpr std::uint8_t MSG_REGISTER_REPLY = 3;
inline constexpr std::uint8_t MSG_TARGET_REGISTER = 4;
inline constexpr std::uint8_t MSG_TARGET_REGISTER_REPLY = 5;
inline constexpr std::uint8_t MSG_CARRIER_DIAL = 6;
inline constexpr std::uint8_t MSG_CARRIER_DIAL_REPLY = 7;
inline constexpr std::uint8_t MSG_CARRIER_FILE_DOWNLOAD_REQUEST = 8;
inline constexpr std::uint8_t MSG_CARRIER_FILE_DOWNLOAD_RESPONSE = 9;
inline constexpr std::uint8_t MSG_CARRIER_FILE_DOWNLOAD = 10;
inline constexpr std::uint8_t MSG_CARRIER_FILE_UPLOAD_REQUEST = 11;
// Number 12 carries CarrierFileUploadResponse but has no MSG_ name, so MessageName does not
// know it either.
inline constexpr std::uint8_t CarrierFileUploadResponseNumber = 12;
inline constexpr std::uint8_t MSG_CARRIER_FILE_UPLOAD = 13;
inline constexpr std::uint8_t MSG_CARRIER_FILE_DELETE_REQUEST = 14;
inline constexpr std::uint8_t MSG_CARRIER_GENERIC_ERROR = 15;
inline constexpr std::uint8_t MSG_STATUS_MESSAGE_REQUEST = 16;
inline constexpr std::uint8_t MSG_UPGRADE_UPLOAD_REQUEST = 17;
inline constexpr std::uint8_t MSG_UPGRADE_UPLOAD_RESPONSE = 18;
inline constexpr std::uint8_t MSG_UPGRADE_FILE_UPLOAD = 19;
inline constexpr std::uint8_t MSG_CARRIER_KIOSK_PASSWORD_REQUEST = 20;
inline constexpr std::uint8_t MSG_CARRIER_KIOSK_PASSWORD_RESPONSE = 21;

// "MSG_DIAL[0]" and the like for log lines; "{unknown 12}" for a number without a name.
std::string MessageName(int number);

}  // namespace extender_protocol
