#pragma once

#include <string>

// The example configuration that the package ships.
inline const std::string kExampleConfig = MORVANE_SOURCE_DIR "/packaging/example-config.toml";
