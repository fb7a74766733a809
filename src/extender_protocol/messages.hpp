#pragma once

// The whole catalogue: message numbers, versions and records.
#include "extender_protocol/carrier_dial.hpp"
#include "extender_protocol/carrier_files.hpp"
#include "extender_protocol/kiosk.hpp"
#include "extender_protocol/message_numbers.hpp"
#include "extender_protocol/registration.hpp"
#include "extender_protocol/relay.hpp"
#include "extender_protocol/status.hpp"
#include "extender_protocol/upgrade.hpp"
#include "extender_protocol/versions.hpp"
