// Reads arbitrary bytes as a configuration file: it must either merge or be refused, never crash,
// and every getter must answer for every key it merged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/conversions.hpp"
#include "config/store.hpp"
#include "config/toml_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  config::Store store;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (config::MergeToml(store, text, "fuzz.toml")) return 0;
  for (const auto& [key, value] : store.values) {
    (void)key;
    (void)config::ToString(value);
    (void)config::ToBool(value);
    (void)config::ToInt(value);
    (void)config::ToStringSlice(value);
  }
  return 0;
}
