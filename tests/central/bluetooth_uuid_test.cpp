#include "central/bluetooth_uuid.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace morvik {
namespace {

// Whatever form a UUID arrives in, it is written in the shortest form its
// value allows, in upper case.
TEST(BluetoothUuid, WritesTheShortestFormOfItsValue) {
  const struct {
    const char* input;
    const char* written;
  } cases[] = {
      {"ffe0", "FFE0"},
      {"0000ffe0-0000-1000-8000-00805f9b34fb", "FFE0"},
      {"000018F0", "18F0"},
      {"12345678", "12345678"},
      {"12345678-0000-1000-8000-00805F9B34FB", "12345678"},
      {"6e400001-b5a3-f393-e0a9-e50e24dcca9e", "6E400001-B5A3-F393-E0A9-E50E24DCCA9E"},
      // One bit off the Base UUID is a 128-bit UUID of its own.
      {"0000ffe0-0000-1000-8000-00805f9b34fc", "0000FFE0-0000-1000-8000-00805F9B34FC"},
  };
  for (const auto& c : cases) {
    const auto uuid = BluetoothUuid::parse(c.input);
    ASSERT_TRUE(uuid) << c.input;
    EXPECT_EQ(uuid->toString(), c.written) << c.input;
  }
}

TEST(BluetoothUuid, ShortAndLongFormsOfOneValueAreEqualAndHashAlike) {
  const auto shortForm = *BluetoothUuid::parse("FFE0");
  const auto longForm = *BluetoothUuid::parse("0000FFE0-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(shortForm, longForm);
  EXPECT_EQ(shortForm, BluetoothUuid::from16(0xFFE0));
  EXPECT_NE(shortForm, *BluetoothUuid::parse("FFE1"));
  std::unordered_set<BluetoothUuid, BluetoothUuidHash> set{shortForm, longForm};
  EXPECT_EQ(set.size(), 1u);
}

TEST(BluetoothUuid, OnlyFourOrEightHexDigitsOrACanonicalUuidParse) {
  for (const char* bad : {"", "FFE", "FFE00", "0xFFE0", "FFG0", " FFE0", "1234567",
                          "0000ffe000001000800000805f9b34fb"}) {
    EXPECT_FALSE(BluetoothUuid::parse(bad)) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace morvik
