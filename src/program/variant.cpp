/*
 * Tells the build variant by an exact match of the build flags against "carrier".
 */
#include "program/variant.hpp"

#include "version/version.hpp"

namespace program {

bool IsCarrier() { return std::string_view(version::BuildFlags) == "carrier"; }

std::string_view DisplayName() { return IsCarrier() ? "Carrier" : "Zirovize"; }

}  // namespace program
