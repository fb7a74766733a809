/*
 * Chooses the container image a browser session runs: the configured image for a known browser
 * name, else the default, checked against a reference pattern and tagged with the agent's release
 * when it has no tag.
 */
#include "carrier/container_image.hpp"

#include <regex>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"
#include "version/version.hpp"

namespace carrier {
namespace {

// web_browsers.default wins when non-empty; else the older key, then kDefaultContainerImage.
std::string baseImage() {
  std::string image = config::GetString("web_browsers.default");
  if (!image.empty()) return image;
  logging::Warningf("Morvane-Carrier using old configuration file. Recommended re-downloading config file");
  return config::GetStringWithDefault("web_container.container_image", kDefaultContainerImage);
}

std::string imageForBrowser(std::string_view browser) {
  std::string base = baseImage();
  // Only "firefox" and "chromium" have their own keys; a known name whose key is unset takes the
  // base silently, an unknown one with a warning.
  for (std::string_view known : {"firefox", "chromium"}) {
    if (browser != known) continue;
    std::string key = "web_browsers." + std::string(known);
    return config::HasSetting(key) ? config::GetString(key) : base;
  }
  logging::Warningf("using default browser variant %v", textfmt::Clip(base));
  return base;
}

}  // namespace

bool validateContainerImageName(std::string_view reference) {
  static const std::regex pattern(
      "([a-zA-Z0-9]+(?:[._-][a-zA-Z0-9]+)*/)*[a-zA-Z0-9]+(?:[._-][a-zA-Z0-9]+)*(?::[a-zA-Z0-9_.-]+)?");
  // A colon may appear only once, before the tag at the end, so "host:5000/image" does not match.
  return std::regex_match(reference.begin(), reference.end(), pattern);
}

errors::Result<std::string> resolveContainerImage(std::string_view browser) {
  std::string image = imageForBrowser(browser);
  if (!validateContainerImageName(image)) {
    auto err = textfmt::Errorf("Invalid container image name %s", textfmt::Clip(image));
    logging::Errorf(err.Message());
    return err;
  }
  // The release up to its first "-": version "2.4.1-rc1" turns "morvane/web-browser" into
  // "morvane/web-browser:2.4.1".
  if (image.find(':') == std::string::npos) {
    std::string_view release = version::Version;
    image += ":" + std::string(release.substr(0, release.find('-')));
  }
  return image;
}

}  // namespace carrier
