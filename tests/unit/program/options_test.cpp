/*
 * Checks program::ParseOptions on argument lists that do not include the program name. It covers
 * the accepted spellings and the Options they set, the boolean words it knows, and the outcome and
 * exact error text for the arguments it refuses.
 */
#include "program/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using program::FlagSet;
using program::Options;

// Brackets each argument so that empty ones and spaces show in failure messages; for example,
// {"-config=", "-run"} prints [-config=][-run].
std::string describe(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// Applies one change to a default Options, so each expected value names only the fields that
// differ from the defaults.
Options with(void (*change)(Options&)) {
  Options o;
  change(o);
  return o;
}

// Compares the seven fields the cases set, tagging each mismatch with the arguments that produced
// it.
void expectSame(const Options& got, const Options& want, const std::string& where) {
  EXPECT_EQ(got.version, want.version) << where;
  EXPECT_EQ(got.v, want.v) << where;
  EXPECT_EQ(got.help, want.help) << where;
  EXPECT_EQ(got.run, want.run) << where;
  EXPECT_EQ(got.registerMode, want.registerMode) << where;
  EXPECT_EQ(got.exitOnFailuresAfter, want.exitOnFailuresAfter) << where;
  EXPECT_EQ(got.config, want.config) << where;
}

// Worked cases below: a later use of a flag replaces an earlier one, so -run followed by
// -run=false ends at the default. One or two dashes, "=" forms and a sign on the number are all
// accepted. "-config=" takes an empty value and leaves -run to be parsed as a flag. A boolean
// never takes the next argument, so with -run false -register, parsing stops at "false". "-", "--"
// and any bare word also end parsing there.
TEST(ParseOptions, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  } cases[] = {
      {{}, Options{}},
      {{"-run"}, with([](Options& o) { o.run = true; })},
      {{"--register"}, with([](Options& o) { o.registerMode = true; })},
      {{"-help=false"}, with([](Options& o) { o.help = false; })},
      {{"-help=0", "-help"}, Options{}},
      {{"-run", "-run=false"}, Options{}},
      {{"-version", "-v"}, with([](Options& o) { o.version = o.v = true; })},
      {{"-exit-on-failures-after", "5"}, with([](Options& o) { o.exitOnFailuresAfter = 5; })},
      {{"--exit-on-failures-after=-3"}, with([](Options& o) { o.exitOnFailuresAfter = -3; })},
      {{"-exit-on-failures-after=+7"}, with([](Options& o) { o.exitOnFailuresAfter = 7; })},
      {{"-config", "/opt/morvane/etc/a.toml"}, with([](Options& o) { o.config = "/opt/morvane/etc/a.toml"; })},
      // A non-boolean takes the next argument whatever it looks like.
      {{"-config", "-run"}, with([](Options& o) { o.config = "-run"; })},
      {{"-config=", "-run"}, with([](Options& o) { o.run = true; })},
      {{"-config=a=b"}, with([](Options& o) { o.config = "a=b"; })},
      // Parsing stops at the first argument that is not an option.
      {{"run", "-register"}, Options{}},
      {{"-run", "false", "-register"}, with([](Options& o) { o.run = true; })},
      {{"-", "-run"}, Options{}},
      {{"--", "-run"}, Options{}},
      {{"-run", "--", "-x"}, with([](Options& o) { o.run = true; })},
  };
  for (const auto& c : cases) {
    auto parsed = program::ParseOptions(c.args);
    // Every accepted case must end with the Parsed outcome; the error text is printed if it does
    // not.
    EXPECT_EQ(parsed.result.outcome, FlagSet::Outcome::Parsed) << describe(c.args) << parsed.result.error;
    expectSame(parsed.options, c.want, describe(c.args));
  }
}

// Only the listed case forms are tried here; "yes" and an empty value are refused in the next
// test.
TEST(ParseOptions, BooleanSpellings) {
  for (std::string on : {"1", "t", "T", "true", "TRUE", "True"}) {
    auto parsed = program::ParseOptions(std::vector<std::string>{"-run=" + on});
    EXPECT_EQ(parsed.result.outcome, FlagSet::Outcome::Parsed) << on;
    EXPECT_TRUE(parsed.options.run) << on;
  }
  for (std::string off : {"0", "f", "F", "false", "FALSE", "False"}) {
    auto parsed = program::ParseOptions(std::vector<std::string>{"-help=" + off});
    EXPECT_EQ(parsed.result.outcome, FlagSet::Outcome::Parsed) << off;
    EXPECT_FALSE(parsed.options.help) << off;
  }
}

// -h or --h gives HelpRequested with no error, even when an unknown flag follows. Flag names are
// case-sensitive, and an unknown name is reported with one dash however many it was given with.
// The number must be a bare whole number with at most one sign; 99999999999999999999 reports out
// of range rather than a parse error. A value-taking flag with nothing after it needs an argument,
// and three dashes or an empty name are bad syntax.
TEST(ParseOptions, RefusedArguments) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::HelpRequested, ""},
      {{"--h", "-x"}, FlagSet::Outcome::HelpRequested, ""},
      {{"-x"}, FlagSet::Outcome::Failed, "flag provided but not defined: -x"},
      {{"-run", "--nope=1"}, FlagSet::Outcome::Failed, "flag provided but not defined: -nope"},
      {{"-Run"}, FlagSet::Outcome::Failed, "flag provided but not defined: -Run"},
      {{"-run=yes"}, FlagSet::Outcome::Failed, "invalid boolean value \"yes\" for -run: parse error"},
      {{"-help="}, FlagSet::Outcome::Failed, "invalid boolean value \"\" for -help: parse error"},
      {{"-exit-on-failures-after", "x"}, FlagSet::Outcome::Failed,
       "invalid value \"x\" for flag -exit-on-failures-after: parse error"},
      {{"-exit-on-failures-after= 5"}, FlagSet::Outcome::Failed,
       "invalid value \" 5\" for flag -exit-on-failures-after: parse error"},
      {{"-exit-on-failures-after=+-5"}, FlagSet::Outcome::Failed,
       "invalid value \"+-5\" for flag -exit-on-failures-after: parse error"},
      {{"-exit-on-failures-after=1.5"}, FlagSet::Outcome::Failed,
       "invalid value \"1.5\" for flag -exit-on-failures-after: parse error"},
      {{"-exit-on-failures-after=99999999999999999999"}, FlagSet::Outcome::Failed,
       "invalid value \"99999999999999999999\" for flag -exit-on-failures-after: value out of range"},
      {{"-exit-on-failures-after"}, FlagSet::Outcome::Failed, "flag needs an argument: -exit-on-failures-after"},
      {{"-config"}, FlagSet::Outcome::Failed, "flag needs an argument: -config"},
      {{"---run"}, FlagSet::Outcome::Failed, "bad flag syntax: ---run"},
      {{"-=run"}, FlagSet::Outcome::Failed, "bad flag syntax: -=run"},
  };
  for (const auto& c : cases) {
    auto parsed = program::ParseOptions(c.args);
    EXPECT_EQ(parsed.result.outcome, c.outcome) << describe(c.args);
    EXPECT_EQ(parsed.result.error, c.error) << describe(c.args);
  }
}

}  // namespace
