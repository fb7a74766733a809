#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace program {

// A small command-line parser: "-name" or "--name", the value after "=" or, for options that
// are not booleans, in the next argument. Parsing stops at the first argument that is not an
// option, or at a lone "--", which is consumed.
class FlagSet {
 public:
  enum class Outcome { Parsed, HelpRequested, Failed };
  struct Result {
    Outcome outcome = Outcome::Parsed;
    std::string error;  // the message for Failed
  };

  // The targets keep their values as defaults and must outlive Parse.
  void Bool(std::string name, bool* target);
  void Int(std::string name, std::int64_t* target);
  void String(std::string name, std::string* target);

  // "-h" and "-help" ask for help when they are not declared.
  Result Parse(std::span<const std::string> args);

 private:
  struct Flag {
    std::string name;
    std::variant<bool*, std::int64_t*, std::string*> target;
  };
  const Flag* find(std::string_view name) const;

  std::vector<Flag> flags_;
};

}  // namespace program
