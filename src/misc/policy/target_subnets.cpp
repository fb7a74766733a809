/*
 * Checks that every address a target resolved to lies in one of the allowed subnets. The subnet
 * strings are parsed into networks on each call, then each address is tested against all of them.
 * The first failure ends the check, is logged with the full subnet list, and is returned as an
 * error.
 */
#include "misc/policy/target_subnets.hpp"

#include <algorithm>

#include "logging/logging.hpp"
#include "misc/policy/address.hpp"
#include "misc/policy/ipnet.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace misc {

errors::Error checkResolvedTarget(std::string_view target, const std::vector<hostport::IP>& resolved,
                                  const std::vector<std::string>& allowedSubnets) {
  std::vector<IPNet> nets;
  for (const auto& subnet : allowedSubnets) {
    // A single subnet that does not parse refuses the target outright, even when the others would
    // match.
    auto [net, err] = ParseCIDR(subnet);
    if (err) {
      logging::Errorf("Failed to parse allowed subnet %s, rejecting access", textfmt::Clip(subnet));
      return errors::New("Failed to parse allowed subnets");
    }
    nets.push_back(net);
  }
  // An empty `resolved` passes, since no address can fail; an empty subnet list refuses any
  // address.
  for (const auto& ip : resolved) {
    bool inside = std::any_of(nets.begin(), nets.end(), [&](const IPNet& net) { return net.Contains(ip); });
    if (!inside) {
      std::string text = ip.String();
      logging::Errorf("Target %s (%s) does not match any allowed subnet %v", text, textfmt::Clip(target),
                      allowedSubnets);
      // The returned error names only the address; the requested text and the subnet list go only
      // to the log.
      return textfmt::Errorf("Target %s does not match any allowed subnet", text);
    }
  }
  return {};
}

}  // namespace misc
