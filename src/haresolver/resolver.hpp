#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>

#include "errors/error.hpp"

namespace haresolver {

// A load-balancer session cookie, name and value only.
struct Cookie {
  std::string Name;
  std::string Value;

  std::string String() const { return Name + "=" + Value; }
  bool operator==(const Cookie&) const = default;
};

// Application identifier of each HA instance found, with the cookie that leads to it, if any.
using Instances = std::map<std::string, std::optional<Cookie>>;

// The error of a verification that reached another instance than the one asked for. Never
// destroyed: io threads may still compare with it while the process exits.
inline const errors::Error& ErrMismatchingAppID() {
  static const errors::Error* mismatch = new errors::Error("mismatching appID");
  return *mismatch;
}

// Finds the HA instances of one service and checks that a cookie still leads to its instance.
class Resolver {
 public:
  virtual ~Resolver() = default;

  virtual boost::asio::awaitable<errors::Result<Instances>> ResolveHAInstances() = 0;

  // Gives the cookie to keep using (renewed when the instance set a new value), or
  // ErrMismatchingAppID when the cookie now leads to another instance.
  virtual boost::asio::awaitable<errors::Result<std::optional<Cookie>>> VerifyHAInstance(
      std::string appId, std::optional<Cookie> cookie) = 0;
};

}  // namespace haresolver
