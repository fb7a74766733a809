#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/relay_server.hpp"

namespace devserver {

// Sends `text` on the data connection of a relay to an echo target and checks that it comes back.
inline void ExpectEcho(DataConnection& data, const std::string& text) {
  ASSERT_TRUE(data.Send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  std::string echoed;
  while (echoed.size() < text.size()) {
    auto got = data.Receive(std::chrono::seconds(10));
    ASSERT_TRUE(got) << "no echo of " << text;
    echoed.append(got->begin(), got->end());
  }
  EXPECT_EQ(echoed, text);
}

}  // namespace devserver
