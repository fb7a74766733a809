#include <cstddef>
#include <cstdint>
#include <string_view>

#include "secsh/pkix_name.hpp"

// Whatever parses prints back to a text that parses to the same attributes, and encodes as a
// certificate subject or fails cleanly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [name, err] = secsh::ParsePKIXName(text, "/", '\\');
  if (err) {
    if (err.Message() != "Invalid x509 dn string") __builtin_trap();
    return 0;
  }
  // A text whose only element ends in the escape parses to no attributes, which print as "".
  if (name.Attributes.empty()) return 0;
  auto [again, againErr] = secsh::ParsePKIXName(secsh::PKIXNameToString("/", '\\', name), "/", '\\');
  if (againErr || again.Attributes.size() != name.Attributes.size()) __builtin_trap();
  for (size_t i = 0; i < name.Attributes.size(); ++i) {
    if (again.Attributes[i].Type != name.Attributes[i].Type || again.Attributes[i].Value != name.Attributes[i].Value) {
      __builtin_trap();
    }
  }
  auto [subject, subjectErr] = secsh::NameToX509(name);
  if (!subjectErr && !subject) __builtin_trap();
  return 0;
}
