#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace carrier {

// The image reference of web_container.container_image when that key is absent.
inline constexpr const char* kDefaultContainerImage = "morvane/web-browser";

// The image for a browser name ("firefox", "chromium", anything else the default), tagged with
// the agent's release when the configured reference has no tag.
errors::Result<std::string> resolveContainerImage(std::string_view browser);

// Path components and a last component of letters and digits joined by single ".", "_" or
// "-", and an optional tag; a registry with a port number is refused.
bool validateContainerImageName(std::string_view reference);

}  // namespace carrier
