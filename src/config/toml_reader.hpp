#pragma once

#include <string_view>

#include "config/store.hpp"
#include "errors/error.hpp"

namespace config {

// Parses TOML text and merges its keys over the store; a key given again replaces the earlier
// value. Nothing is merged when the text does not parse.
errors::Error MergeToml(Store& store, std::string_view text, std::string_view source);

}  // namespace config
