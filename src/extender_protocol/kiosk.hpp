/*
 * Request and response for a Carrier kiosk password: the request names a session by SessionID, and
 * the response carries that SessionID back together with the Password. versions.hpp puts both in
 * the CarrierVersion family, 102.
 */
#pragma once

#include <cstdint>
#include <string>

#include <boost/describe/class.hpp>

namespace extender_protocol {

// MSG_CARRIER_KIOSK_PASSWORD_REQUEST.
struct CarrierKioskPasswordRequest {
  std::uint32_t Version = 0;
  std::string SessionID;
  bool operator==(const CarrierKioskPasswordRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(CarrierKioskPasswordRequest, (), (Version, SessionID))

// MSG_CARRIER_KIOSK_PASSWORD_RESPONSE.
struct CarrierKioskPasswordResponse {
  std::uint32_t Version = 0;
  std::string SessionID;
  std::string Password;
  bool operator==(const CarrierKioskPasswordResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(CarrierKioskPasswordResponse, (), (Version, SessionID, Password))

}  // namespace extender_protocol
