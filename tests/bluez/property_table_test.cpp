// Every row of the property tables is read, merged and invalidated alike, and
// the fake bluetoothd's objects carry every property bluetoothd always has.
#include <gtest/gtest.h>
#include <sdbus-c++/Types.h>

#include <set>
#include <string>

#include "backends/bluez/dbus/bluez_properties.h"
#include "backends/bluez/dbus/property_decoding.h"
#include "bluez/bluez_world.h"

namespace morvik::bluez::testing {
namespace {

// A value of each field type, and the D-Bus value bluetoothd would send for
// it under a row's signature.
void sample(std::optional<std::string>& value, const char* signature, sdbus::Variant& sent) {
  // Rows of this field type come in two D-Bus types, so the signature decides: "o" gets an object
  // path, anything else a plain string. The value is set first because the variant is built from
  // it.
  value = std::string(signature) == "o" ? "/org/bluez/hci7" : "text";
  sent = std::string(signature) == "o" ? sdbus::Variant(sdbus::ObjectPath(*value))
                                       : sdbus::Variant(*value);
}
void sample(std::optional<bool>& value, const char*, sdbus::Variant& sent) {
  value = true;
  sent = sdbus::Variant(true);
}
// The explicit std::int16_t matters: a bare -42 would make a variant holding a 32-bit int, a
// different D-Bus type from the 16-bit field.
void sample(std::optional<std::int16_t>& value, const char*, sdbus::Variant& sent) {
  value = -42;
  sent = sdbus::Variant(std::int16_t{-42});
}
void sample(std::optional<std::uint16_t>& value, const char*, sdbus::Variant& sent) {
  value = 247;
  sent = sdbus::Variant(std::uint16_t{247});
}
void sample(std::optional<BluetoothUuid>& value, const char*, sdbus::Variant& sent) {
  value = BluetoothUuid::from16(0x18F0);
  sent = sdbus::Variant(std::string("000018f0-0000-1000-8000-00805f9b34fb"));
}
void sample(std::optional<std::vector<std::string>>& value, const char*, sdbus::Variant& sent) {
  value = std::vector<std::string>{"a", "b"};
  sent = sdbus::Variant(*value);
}
// Sends the short form "ffe0", while the single UUID above is sent with all 128 bits, so both
// spellings get decoded.
void sample(std::optional<std::vector<BluetoothUuid>>& value, const char*, sdbus::Variant& sent) {
  value = std::vector<BluetoothUuid>{BluetoothUuid::from16(0xFFE0)};
  sent = sdbus::Variant(std::vector<std::string>{"ffe0"});
}
// Service data is keyed by UUID text, and each byte array sits in a variant of its own inside the
// dictionary, so decoding has two layers to unwrap.
void sample(std::optional<ServiceDataMap>& value, const char*, sdbus::Variant& sent) {
  value = ServiceDataMap{{BluetoothUuid::from16(0xFFE0), {1, 2}}};
  sent = sdbus::Variant(std::map<std::string, sdbus::Variant>{
      {"ffe0", sdbus::Variant(std::vector<std::uint8_t>{1, 2})}});
}
// Same nesting as the service data, but the key is a 16-bit number instead of text.
void sample(std::optional<ManufacturerDataMap>& value, const char*, sdbus::Variant& sent) {
  value = ManufacturerDataMap{{0x004C, {3}}};
  sent = sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{
      {0x004C, sdbus::Variant(std::vector<std::uint8_t>{3})}});
}

// Goes through the decoder for whole objects, so the interface name has to select the right
// property table as well.
ObjectInterfaces decoded(const char* interface, const VariantMap& properties) {
  return decodeObjectInterfaces(InterfaceMap{{interface, properties}});
}

// Picks the part of ObjectInterfaces that belongs to a property type. There is no general
// definition, so a type without a specialisation fails to link. The specialisations dereference
// directly, so the interface must have been decoded.
template <typename Properties>
Properties& in(ObjectInterfaces& interfaces);
template <>
AdapterProperties& in(ObjectInterfaces& interfaces) {
  return *interfaces.adapter;
}
template <>
DeviceProperties& in(ObjectInterfaces& interfaces) {
  return *interfaces.device;
}
template <>
GattServiceProperties& in(ObjectInterfaces& interfaces) {
  return *interfaces.service;
}
template <>
GattCharacteristicProperties& in(ObjectInterfaces& interfaces) {
  return *interfaces.characteristic;
}

// Each row alone: decoded from its name and type, merged into what is known
// without touching the other fields, and gone once invalidated.
template <typename Properties>
void checkEveryRow() {
  forEachProperty<Properties>([](const auto& row) {
    SCOPED_TRACE(std::string(PropertyTable<Properties>::interface) + "." + row.name);
    // One field is set and the rest stay empty. Comparing whole structs below therefore also
    // notices a value decoded into the wrong field.
    Properties expected;
    sdbus::Variant sent;
    sample(expected.*row.member, row.signature, sent);
    auto interfaces = decoded(PropertyTable<Properties>::interface, {{row.name, sent}});
    // A failed ASSERT returns from this lambda alone, so the remaining rows are still checked.
    ASSERT_TRUE(in<Properties>(interfaces) == expected);

    // Starts from a struct with each field filled, so that a field lost in a merge shows up. The
    // variants are not needed here.
    Properties known;
    forEachProperty<Properties>([&](const auto& other) {
      sdbus::Variant ignored;
      sample(known.*other.member, other.signature, ignored);
    });
    Properties merged = known;
    // An empty field in a change means "not mentioned", not "cleared", so merging an empty change
    // must alter nothing.
    mergeProperties(merged, Properties{}, {});
    EXPECT_TRUE(merged == known);
    mergeProperties(merged, Properties{}, {row.name});
    EXPECT_FALSE(merged.*row.member);
    // Putting back this one field must restore equality; had the merge cleared another field too,
    // the structs would still differ.
    merged.*row.member = known.*row.member;
    EXPECT_TRUE(merged == known) << "invalidating one property touched another";
    // Looks up the name from the member pointer, the reverse of decoding. Two rows with different
    // names bound to one member could not both pass.
    EXPECT_EQ(std::string(propertyName(row.member)), row.name);
  });
}

TEST(PropertyTable, EveryRowIsDecodedMergedAndInvalidatedAlike) {
  checkEveryRow<AdapterProperties>();
  checkEveryRow<DeviceProperties>();
  checkEveryRow<GattServiceProperties>();
  checkEveryRow<GattCharacteristicProperties>();
}

TEST(PropertyTable, NamesEachPropertyOfAnInterfaceOnce) {
  std::set<std::string> seen;
  for (const auto& row : describeProperties()) {
    // insert() reports false for a duplicate. The interface is part of the key because different
    // interfaces may use the same property name.
    EXPECT_TRUE(seen.insert(std::string(row.interface) + "." + row.name).second) << row.name;
  }
}

// The fake's objects stand for what bluetoothd 5.66 lists: a test that passes
// against them must not lack a property bluetoothd always has.
template <typename Properties>
void expectAlwaysPresent(const Properties& properties, const ObjectPath& path) {
  forEachProperty<Properties>([&](const auto& row) {
    if (row.presence == Presence::Always) {
      EXPECT_TRUE(properties.*row.member) << path << " lacks " << row.name;
    }
  });
}

TEST(PropertyTable, TheFakeBluetoothdsObjectsCarryEveryPropertyBluetoothdAlwaysHas) {
  BluezWorld world;
  // Without any objects the loop below would pass while checking nothing.
  ASSERT_FALSE(world.bus->objects.empty());
  for (const auto& [path, interfaces] : world.bus->objects) {
    if (interfaces.adapter) expectAlwaysPresent(*interfaces.adapter, path);
    if (interfaces.device) expectAlwaysPresent(*interfaces.device, path);
    if (interfaces.service) expectAlwaysPresent(*interfaces.service, path);
    if (interfaces.characteristic) expectAlwaysPresent(*interfaces.characteristic, path);
  }
}

}  // namespace
}  // namespace morvik::bluez::testing
