/*
 * Parses arguments against registered flags, each bound to a typed target pointer held in a
 * variant. Parse scans left to right and writes each value straight into its target. It stops at
 * the first error, so targets set before a failure keep their new values. find is a linear scan,
 * so with duplicate names the first registration wins.
 */
#include "program/flag_set.hpp"

#include <charconv>
#include <optional>

#include "textfmt/textfmt.hpp"

namespace program {
namespace {

std::optional<bool> parseBool(std::string_view s) {
  // Only these spellings are accepted; "yes" or "on" fail.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// Decimal with an optional sign; the error is the reason for the message.
std::string parseInt(std::string_view s, std::int64_t* out) {
  std::string_view digits = s;
  // from_chars accepts a leading '-' but not '+', so the '+' is stripped by hand. "+-5" would then
  // parse as -5, so it is refused instead.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return "parse error";
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  // For example "9223372036854775808", one past the int64 maximum.
  if (ec == std::errc::result_out_of_range) return "value out of range";
  // A partial parse such as "12x" stops at 'x' and is refused; an empty string fails with
  // invalid_argument.
  if (ec != std::errc() || end != digits.data() + digits.size()) return "parse error";
  return "";
}

}  // namespace

void FlagSet::Bool(std::string name, bool* target) { flags_.push_back({std::move(name), target}); }
void FlagSet::Int(std::string name, std::int64_t* target) { flags_.push_back({std::move(name), target}); }
void FlagSet::String(std::string name, std::string* target) { flags_.push_back({std::move(name), target}); }

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Result FlagSet::Parse(std::span<const std::string> args) {
  auto fail = [](std::string message) { return Result{Outcome::Failed, std::move(message)}; };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or any argument without a leading dash ends parsing with outcome Parsed and is
    // left unconsumed.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view body = arg.substr(1);
    // body is never empty here because arg has at least two characters, so "-x" and "--x" are
    // treated alike.
    if (body[0] == '-') {
      if (body.size() == 1) break;  // "--" ends the options
      body.remove_prefix(1);
    }
    // Rejects forms such as "---x", "-=v" and "--=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(textfmt::Sprintf("bad flag syntax: %s", arg));

    std::string_view name = body;
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Flag* flag = find(name);
    if (!flag) {
      // This check comes after the lookup, so a declared "help" flag is parsed as an ordinary
      // flag.
      if (name == "h" || name == "help") return {Outcome::HelpRequested, ""};
      return fail(textfmt::Sprintf("flag provided but not defined: -%s", name));
    }

    if (auto* target = std::get_if<bool*>(&flag->target)) {
      bool on = true;
      // A boolean never takes the next argument. "-run false" sets run to true, and parsing then
      // stops at "false".
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed) return fail(textfmt::Sprintf("invalid boolean value %q for -%s: parse error", *value, name));
        on = *parsed;
      }
      **target = on;
      continue;
    }

    if (!value) {
      if (i + 1 == args.size()) return fail(textfmt::Sprintf("flag needs an argument: -%s", name));
      // The next argument is taken as it stands, even with a leading dash: "-config -run" sets
      // config to "-run".
      value = args[++i];
    }
    if (auto* target = std::get_if<std::string*>(&flag->target)) {
      **target = std::string(*value);
      continue;
    }
    std::int64_t n = 0;
    if (auto reason = parseInt(*value, &n); !reason.empty()) {
      return fail(textfmt::Sprintf("invalid value %q for flag -%s: %s", *value, name, reason));
    }
    *std::get<std::int64_t*>(flag->target) = n;
  }
  return {};
}

}  // namespace program
