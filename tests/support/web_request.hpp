#pragma once

#include <string>

#include "extender_protocol/messages.hpp"

namespace devserver {

// A web-application dial as the server sends it to a Carrier, for the container session.
inline extender_protocol::CarrierDialRequest WebRequest(const std::string& id, const std::string& containerSession,
                                                        const std::string& browser = "firefox") {
  extender_protocol::CarrierDialRequest r;
  r.Version = extender_protocol::CarrierDialVersion;
  r.ID = id;
  r.Network = "tcp";
  r.Address = "app.example:443";
  r.WebServiceName = "Wiki";
  r.WebServiceURL = "https://wiki.example/start";
  r.SessionID = "web-" + id;
  r.ContainerSessionID = containerSession;
  r.Browser = browser;
  r.WebIdleTimeLimit = 900;
  return r;
}

}  // namespace devserver
