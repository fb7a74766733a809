/*
 * Records of MSG_CARRIER_DIAL, which asks for a web-application session along with its browser
 * settings, and of MSG_CARRIER_DIAL_REPLY, which answers it. Per versions.hpp, both belong to the
 * family whose Version is CarrierDialVersion, 101. Each BOOST_DESCRIBE_STRUCT names every member
 * in declaration order, so a new field must be added to that list as well.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "secsh/word.hpp"

namespace extender_protocol {

// MSG_CARRIER_DIAL: a web-application session.
struct CarrierDialRequest {
  std::uint32_t Version = 0;
  std::string ID;
  std::string Network;
  std::string Address;
  std::string WebServiceName;
  std::string WebServiceURL;
  std::string SessionID;
  std::string ContainerSessionID;
  // Raw bytes rather than a std::string; the defaulted operator== compares them byte for byte.
  std::vector<std::uint8_t> ProfileData;  // JSON document
  std::string Browser;
  bool BrowserKioskMode = false;
  bool BrowserUrlBar = false;
  bool BrowserNaviBar = false;
  bool BrowserNaviBarAutoHide = false;
  bool BrowserDevTools = false;
  bool BrowserPopups = false;
  bool BrowserWebCompatibleMode = false;
  secsh::Int WebIdleTimeLimit;
  bool operator==(const CarrierDialRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(CarrierDialRequest, (),
                      (Version, ID, Network, Address, WebServiceName, WebServiceURL, SessionID,
                       ContainerSessionID, ProfileData, Browser, BrowserKioskMode, BrowserUrlBar,
                       BrowserNaviBar, BrowserNaviBarAutoHide, BrowserDevTools, BrowserPopups,
                       BrowserWebCompatibleMode, WebIdleTimeLimit))

// MSG_CARRIER_DIAL_REPLY.
struct CarrierDialReply {
  std::uint32_t Version = 0;
  std::string ID;
  std::string Status;
  // Tells the session whether Carrier file transfers are enabled for it.
  bool CarrierFileTransferEnabled = false;
  bool operator==(const CarrierDialReply&) const = default;
};
BOOST_DESCRIBE_STRUCT(CarrierDialReply, (), (Version, ID, Status, CarrierFileTransferEnabled))

}  // namespace extender_protocol
