/*
 * Builds the usage text from the base name of the program path and a fixed list of commands and
 * options.
 */
#include "program/usage.hpp"

#include "textfmt/textfmt.hpp"

namespace program {
namespace {

// The trailing blanks on two lines belong to the text.
constexpr std::string_view kOptionsText =
    "\n"
    "Possible commands are:\n"
    "  -version:                  Show version number\n"
    "  -help:                     Show this help text\n"
    "  -register:                 Register Morvane Zirovize to server\n"
    "  -run:                      Start Morvane Zirovize\n"
    "  -config:                   Use alternate config file\n"
    "\n"
    "Possible options are: \n"
    "  -exit-on-failures-after N: Stop retrying and exit after N seconds, \n"
    "                             if connection to server cannot be established.\n";

}  // namespace

std::string Usage(std::string_view argv0) {
  // Example: "/usr/local/bin/agent" gives "agent"; a path with no slash is used whole.
  auto slash = argv0.rfind('/');
  std::string_view program = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  return textfmt::Sprintf("\nUsage: %s [COMMAND] [OPTION]\n", program) + std::string(kOptionsText);
}

}  // namespace program
