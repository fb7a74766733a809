#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

namespace extender_protocol {

// MSG_DIAL: the server asks for a connection to a target.
struct DialRequest {
  std::uint32_t Version = 0;
  std::string ID;  // names the data connection
  std::string Network;  // "tcp" or "udp"
  std::string Address;  // host and port
  bool operator==(const DialRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(DialRequest, (), (Version, ID, Network, Address))

// MSG_DIAL_REPLY: empty Status on success, else the error text.
struct DialReply {
  std::uint32_t Version = 0;
  std::string ID;
  std::string Status;
  bool operator==(const DialReply&) const = default;
};
BOOST_DESCRIBE_STRUCT(DialReply, (), (Version, ID, Status))

// MSG_TARGET_REGISTER: first message on a target data connection.
struct TargetRegistrationRequest {
  std::uint32_t Version = 0;
  std::string ClientID;
  std::string ClientSecret;
  bool operator==(const TargetRegistrationRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(TargetRegistrationRequest, (), (Version, ClientID, ClientSecret))

// MSG_TARGET_REGISTER_REPLY.
struct TargetRegistrationReply {
  std::uint32_t Version = 0;
  bool Success = false;
  std::string Message;
  bool operator==(const TargetRegistrationReply&) const = default;
};
BOOST_DESCRIBE_STRUCT(TargetRegistrationReply, (), (Version, Success, Message))

// The whole of each binary message of a UDP relay, both ways; no frame header.
struct UDPDatagram {
  std::uint32_t Version = 0;
  std::string Addr;  // the server-side peer, echoed on replies
  std::vector<std::uint8_t> Payload;
  bool operator==(const UDPDatagram&) const = default;
};
BOOST_DESCRIBE_STRUCT(UDPDatagram, (), (Version, Addr, Payload))

}  // namespace extender_protocol
