#pragma once

#include <string>
#include <string_view>

#include "configcheck/report.hpp"
#include "errors/error.hpp"

// Tells an operator what the agent will make of a configuration file, and whether it would
// start and connect with it.
namespace configcheck {

// The file the agent reads when started without -config.
std::string DefaultPath(Variant variant);

// Checks configuration text read from `path`; an error (with its line) when it does not parse.
errors::Result<Report> CheckText(std::string_view text, std::string_view path, Variant variant);
// Reads and checks the file; an error when it cannot be read or parsed.
errors::Result<Report> CheckFile(const std::string& path, Variant variant);

// One "path:line: text" line per finding, file order first, and a closing verdict.
std::string FormatReport(const Report& report, std::string_view path);

}  // namespace configcheck
