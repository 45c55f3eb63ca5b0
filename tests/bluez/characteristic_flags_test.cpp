#include "backends/bluez/characteristic_flags.h"

#include <gtest/gtest.h>

namespace morvik::bluez {
namespace {

TEST(BluezCharacteristicFlags, MapToPropertyBits) {
  struct Case {
    std::vector<std::string> flags;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {{}, 0},
      {{"write"}, 0x08},
      {{"write-without-response"}, 0x04},
      {{"write-without-response", "write"}, 0x0C},
      {{"broadcast", "read", "notify", "indicate", "authenticated-signed-writes",
        "extended-properties"},
       0xF3},
      // Flags without a property bit, and ones we do not know, add nothing;
      // near-misses are not taken for the real thing.
      {{"reliable-write", "writable-auxiliaries", "encrypt-write", "authorize", "Write",
        "write-without", "", "write "},
       0},
      {{"write", "write"}, 0x08},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(characteristicProperties(c.flags), c.expected) << ::testing::PrintToString(c.flags);
  }
}

}  // namespace
}  // namespace morvik::bluez
