/*
 * Binds each option to its field in a fresh Options and returns the fields together with the parse
 * result. After a failure, the fields may hold values parsed before the error.
 */
#include "program/options.hpp"

namespace program {

ParsedOptions ParseOptions(std::span<const std::string> args) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  FlagSet flags;
  flags.Bool("version", &o.version);
  flags.Bool("v", &o.v);
  flags.Bool("help", &o.help);
  flags.Bool("run", &o.run);
  flags.Bool("register", &o.registerMode);
  flags.Int("exit-on-failures-after", &o.exitOnFailuresAfter);
  flags.String("config", &o.config);
  parsed.result = flags.Parse(args);
  return parsed;
}

}  // namespace program
