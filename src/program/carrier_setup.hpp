#pragma once

#include <string>

#include "errors/error.hpp"
#include "extender/client.hpp"

// The Carrier's own start-up: its container runtime, its file-transfer directory and the
// container settings of each relay client.
namespace program {

// Adds the web-application dial to the control loops of clients made from now on.
void registerCarrierHandlers();

// The runtime's version text, after the file-transfer directory has been made ready (or
// turned off) for the relay clients to come. Installs the lister of images in use. In run mode,
// environment files that an earlier run left behind are removed; register mode, which may run
// beside the service, leaves them.
std::string prepareCarrier(bool registerMode);

// Copies the container settings onto a new client when web applications are enabled. Fails when
// the runtime executable is missing.
errors::Error fillContainerSettings(extender::Client& client);

}  // namespace program
