/*
 * Plain holders for the command-line options and the outcome of parsing them.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "program/flag_set.hpp"

namespace program {

struct Options {
  bool version = false;
  bool v = false;
  // help starts as true, so it stays set unless "-help=false" or "-help=0" is given.
  bool help = true;
  bool run = false;
  bool registerMode = false;
  std::int64_t exitOnFailuresAfter = 0;
  std::string config;
};

struct ParsedOptions {
  Options options;
  FlagSet::Result result;
};

// Parses the arguments after the program name.
ParsedOptions ParseOptions(std::span<const std::string> args);

}  // namespace program
