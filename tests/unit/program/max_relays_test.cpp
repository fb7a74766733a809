/*
 * Checks that MaxRelays keeps a positive max_relays and falls back to 100000 when the key is
 * absent, zero, negative or a string.
 */
#include "fixture.hpp"
#include "program/base_parameters.hpp"

namespace assemblytest {
namespace {

TEST_F(Assembly, MaxRelaysDefaultsTo100000) {
  struct Case {
    std::string toml;
    std::int64_t want;
  };
  for (const auto& c : {Case{"", 100000}, Case{"max_relays = 250", 250}, Case{"max_relays = 0", 100000},
                        Case{"max_relays = -3", 100000}, Case{"max_relays = \"many\"", 100000}}) {
    SCOPED_TRACE(c.toml);
    Configure(c.toml);
    EXPECT_EQ(program::baseClientParameters().MaxRelays, c.want);
  }
}

}  // namespace
}  // namespace assemblytest
