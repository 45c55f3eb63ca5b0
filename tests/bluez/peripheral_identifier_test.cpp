#include "backends/bluez/peripheral_identifier.h"

#include <gtest/gtest.h>

namespace morvik::bluez {
namespace {

// Published version 5 vectors: the RFC's DNS example, and two computed
// independently for names shaped like ours.
TEST(BluezPeripheralIdentifier, NameBasedUuidMatchesIndependentVectors) {
  struct Case {
    const char* nameSpace;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "www.example.com",
       "2ED6657D-E927-568B-95E1-2665A8AEA6A2"},
      {"6f0e5b1c-3d2a-4b7e-9c1f-2a8d4e6b7c90", "00:1A:7D:DA:71:13/DC:0D:30:12:34:56/public",
       "D55BE056-6055-5B74-87E2-62B76BD05811"},
      {"6f0e5b1c-3d2a-4b7e-9c1f-2a8d4e6b7c90", "00:1A:7D:DA:71:13/C4:11:22:33:44:55/random",
       "9EBE81AC-433D-5B6A-ACA2-4AFF775BDEAD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameBasedUuid(*Uuid::parse(c.nameSpace), c.name).toString(), c.expected) << c.name;
  }
}

TEST(BluezPeripheralIdentifier, EveryPartOfTheNameCounts) {
  const Uuid base = peripheralIdentifier("00:01:02:03:04:05", "AA:BB:CC:DD:EE:01", "public");
  EXPECT_EQ(peripheralIdentifier("00:01:02:03:04:05", "AA:BB:CC:DD:EE:01", "public"), base);
  EXPECT_NE(peripheralIdentifier("00:01:02:03:04:06", "AA:BB:CC:DD:EE:01", "public"), base);
  EXPECT_NE(peripheralIdentifier("00:01:02:03:04:05", "AA:BB:CC:DD:EE:02", "public"), base);
  EXPECT_NE(peripheralIdentifier("00:01:02:03:04:05", "AA:BB:CC:DD:EE:01", "random"), base);
  // The project namespace is part of it: the same name elsewhere differs.
  EXPECT_NE(nameBasedUuid(*Uuid::parse("6f0e5b1c-3d2a-4b7e-9c1f-2a8d4e6b7c90"),
                          "00:01:02:03:04:05/AA:BB:CC:DD:EE:01/public"),
            base);
}

// Frozen: a printer saved by an application must keep its identifier in
// every later version of the helper.
TEST(BluezPeripheralIdentifier, ProjectIdentifiersAreFrozen) {
  EXPECT_EQ(peripheralIdentifier("00:01:02:03:04:05", "AA:BB:CC:DD:EE:01", "public").toString(),
            "E5169F15-799F-5711-801B-C838FDE37C06");
}

}  // namespace
}  // namespace morvik::bluez
