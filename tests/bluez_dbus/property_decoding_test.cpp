/*
 * Checks the decoding of D-Bus property maps into the backend's typed structures. The inputs are
 * built as sdbus variants with explicit C++ types, because the D-Bus type of a value decides
 * whether it is accepted. Together the tests pin one rule: what is unknown, malformed or of the
 * wrong type is left out, without an error and without harming the valid values beside it.
 */
#include "backends/bluez/dbus/property_decoding.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace morvik::bluez {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Dereferences the parse result unchecked, so pass only text that is a valid UUID.
BluetoothUuid uuid(const char* text) {
  return *BluetoothUuid::parse(text);
}

// Mixes well-formed properties with collections that hold some bad entries, to show that a bad
// entry costs only itself and not the whole property.
TEST(PropertyDecodingTest, DecodesADeviceAsBluetoothdSendsIt) {
  const VariantMap properties{
      {"Address", sdbus::Variant(std::string("DC:0D:30:12:34:56"))},
      {"AddressType", sdbus::Variant(std::string("public"))},
      {"Name", sdbus::Variant(std::string("Printer-01"))},
      {"Alias", sdbus::Variant(std::string("Kitchen"))},
      {"RSSI", sdbus::Variant(std::int16_t{-48})},
      {"TxPower", sdbus::Variant(std::int16_t{4})},
      {"Connected", sdbus::Variant(false)},
      {"ServicesResolved", sdbus::Variant(true)},
      {"Adapter", sdbus::Variant(sdbus::ObjectPath("/org/bluez/hci0"))},
      {"UUIDs",
       sdbus::Variant(std::vector<std::string>{"000018f0-0000-1000-8000-00805f9b34fb", "not a uuid",
                                               "E7810A71-73AE-499D-8C15-FAA9AEF0C3F2"})},
      {"ServiceData",
       sdbus::Variant(std::map<std::string, sdbus::Variant>{
           {"0000feaa-0000-1000-8000-00805f9b34fb", sdbus::Variant(Bytes{1, 2})},
           {"bad key", sdbus::Variant(Bytes{3})},
           {"0000fe9f-0000-1000-8000-00805f9b34fb", sdbus::Variant(std::string("not bytes"))}})},
      {"ManufacturerData",
       sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{
           {0x0a12, sdbus::Variant(Bytes{9, 8})}, {0x004c, sdbus::Variant(std::uint32_t{7})}})},
  };

  const DeviceProperties device = decodeDeviceProperties(properties);

  EXPECT_EQ(device.address, "DC:0D:30:12:34:56");
  EXPECT_EQ(device.addressType, "public");
  EXPECT_EQ(device.name, "Printer-01");  // never the alias
  EXPECT_EQ(device.rssi, -48);
  EXPECT_EQ(device.txPower, 4);
  // Compares an optional with false, so it fails on an absent value too: a reported false must
  // stay distinct from not reported.
  EXPECT_EQ(device.connected, false);
  EXPECT_EQ(device.servicesResolved, true);
  EXPECT_EQ(device.adapter, "/org/bluez/hci0");
  // Three strings go in and two UUIDs come out, in their original order, with "not a uuid"
  // skipped. The full-length text of the first must equal the UUID built from the 16-bit 0x18f0,
  // and the upper-case spelling of the last must parse.
  EXPECT_EQ(device.uuids,
            (std::vector<BluetoothUuid>{BluetoothUuid::from16(0x18f0),
                                        uuid("E7810A71-73AE-499D-8C15-FAA9AEF0C3F2")}));
  // One of three entries survives: the second has a key that is no UUID, the third a valid key
  // whose value is a string instead of bytes.
  EXPECT_EQ(device.serviceData, (ServiceDataMap{{BluetoothUuid::from16(0xfeaa), Bytes{1, 2}}}));
  // The entry for 0x004c holds an integer instead of a byte array and is dropped; the one for
  // 0x0a12 stays.
  EXPECT_EQ(device.manufacturerData, (ManufacturerDataMap{{0x0a12, Bytes{9, 8}}}));
}

// Every property of a type other than the documented one is absent, as are
// missing ones; the stock test template sends some of these.
TEST(PropertyDecodingTest, LeavesPropertiesOfTheWrongTypeAbsent) {
  // The values are plausible on purpose, such as -48 as a 32-bit integer or the string "true", so
  // a decoder that converted between types would be caught.
  const VariantMap properties{
      {"Address", sdbus::Variant(std::int32_t{1})},
      {"Name", sdbus::Variant(std::vector<std::string>{"x"})},
      {"RSSI", sdbus::Variant(std::int32_t{-48})},  // i instead of n
      {"Connected", sdbus::Variant(std::string("true"))},
      {"Adapter", sdbus::Variant(std::string("/org/bluez/hci0"))},  // s instead of o
      {"UUIDs", sdbus::Variant(std::string("000018f0-0000-1000-8000-00805f9b34fb"))},
      {"ServiceData", sdbus::Variant(std::vector<std::map<std::string, sdbus::Variant>>{})},
      {"ManufacturerData", sdbus::Variant(std::vector<std::map<std::uint16_t, sdbus::Variant>>{})},
      {"ServicesResolved", sdbus::Variant()},
  };

  // Comparing with a default-constructed structure covers every field at once, so a single value
  // that slipped through fails the test.
  EXPECT_EQ(decodeDeviceProperties(properties), DeviceProperties{});
  EXPECT_EQ(decodeAdapterProperties({{"Powered", sdbus::Variant(std::uint32_t{1})},
                                     {"Roles", sdbus::Variant(std::string("central"))}}),
            AdapterProperties{});
  // The MTU of 185 would fit in 16 bits but arrives as a 32-bit integer, so it is refused. The
  // UUID is the other kind of failure: a string, as expected, but one that does not parse.
  EXPECT_EQ(decodeGattCharacteristicProperties({{"MTU", sdbus::Variant(std::uint32_t{185})},
                                                {"UUID", sdbus::Variant(std::string("zz"))},
                                                {"Flags", sdbus::Variant(false)}}),
            GattCharacteristicProperties{});
}

TEST(PropertyDecodingTest, DecodesTheKnownInterfacesOfAnObjectOnly) {
  const InterfaceMap interfaces{
      {"org.freedesktop.DBus.Introspectable", {}},
      {"org.bluez.GattCharacteristic1",
       {{"UUID", sdbus::Variant(std::string("00002af1-0000-1000-8000-00805f9b34fb"))},
        {"Service", sdbus::Variant(sdbus::ObjectPath("/org/bluez/hci0/dev_X/service000c"))},
        {"Flags", sdbus::Variant(std::vector<std::string>{"write-without-response", "write"})},
        {"MTU", sdbus::Variant(std::uint16_t{185})}}},
  };

  const ObjectInterfaces decoded = decodeObjectInterfaces(interfaces);

  // ASSERT rather than EXPECT, since the lines below dereference the characteristic and must not
  // run without it.
  ASSERT_TRUE(decoded.characteristic);
  EXPECT_FALSE(decoded.adapter || decoded.device || decoded.service);
  EXPECT_EQ(decoded.characteristic->uuid, BluetoothUuid::from16(0x2af1));
  EXPECT_EQ(decoded.characteristic->service, "/org/bluez/hci0/dev_X/service000c");
  EXPECT_EQ(decoded.characteristic->flags,
            (std::vector<std::string>{"write-without-response", "write"}));
  EXPECT_EQ(decoded.characteristic->mtu, 185);
  // An object that has only unknown interfaces decodes to an empty result, not to an error.
  EXPECT_TRUE(isEmpty(decodeObjectInterfaces({{"org.bluez.Battery1", {}}})));
  // Names are filtered the same way: the unknown one in the middle vanishes and the other two keep
  // their order.
  EXPECT_EQ(
      decodeInterfaceNames({"org.bluez.Device1", "org.bluez.Battery1", "org.bluez.GattService1"}),
      (std::vector<BluezInterface>{BluezInterface::Device, BluezInterface::GattService}));
}

}  // namespace
}  // namespace morvik::bluez
