#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

namespace extender_protocol {

// MSG_REGISTER: first message on the control connection.
struct RegistrationRequest_v3 {
  std::uint32_t Version = 0;
  std::string ClientID;
  std::string ClientSecret;
  std::string Hostname;
  std::string Protocol;  // the service's name
  std::string CSR;  // PEM certificate request, or empty
  std::string ClientVersion;
  bool operator==(const RegistrationRequest_v3&) const = default;
};
BOOST_DESCRIBE_STRUCT(RegistrationRequest_v3, (),
                      (Version, ClientID, ClientSecret, Hostname, Protocol, CSR, ClientVersion))

// MSG_REGISTER_REPLY.
struct RegistrationReply {
  std::uint32_t Version = 0;
  bool Success = false;
  std::string Message;  // reason when not successful
  std::vector<std::string> Subnets;  // allowed target subnets, CIDR
  std::string Cert;  // PEM certificate issued for the CSR, or empty
  std::string CA;  // PEM certificate of the issuing CA
  bool operator==(const RegistrationReply&) const = default;
};
BOOST_DESCRIBE_STRUCT(RegistrationReply, (), (Version, Success, Message, Subnets, Cert, CA))

}  // namespace extender_protocol
