/*
 * Turns the string-keyed variant dictionaries of D-Bus objects into the typed property structs. An
 * interface name is first matched to an enumerator, which picks the struct to fill; the property
 * table of that struct then drives the lookup, and the C++ type of each field picks the
 * decodeValue overload. Reads of a variant go through valueIn, which turns a type mismatch into an
 * absent value. No state is kept between calls.
 */
#include "backends/bluez/dbus/property_decoding.h"

#include <sdbus-c++/Error.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace morvik::bluez {

namespace {

// The value of `variant` when it holds exactly a `T`.
template <typename T>
std::optional<T> valueIn(const sdbus::Variant& variant) {
  // The type test is exact and nothing is converted: an RSSI sent as a 32-bit integer instead of
  // "n" gives nullopt. An sdbus error raised while reading ends the same way, so one bad property
  // doesn't stop the decoding of the others.
  try {
    if (variant.isEmpty() || !variant.containsValueOfType<T>()) return std::nullopt;
    return variant.get<T>();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

// The value of one property, read as its row's D-Bus type. A field's C++
// type and the row's signature together say how: a std::string field of
// type "o" holds an object path.
template <typename T>
void decodeValue(const sdbus::Variant& variant, const char* /*signature*/,
                 std::optional<T>& value) {
  value = valueIn<T>(variant);
}

void decodeValue(const sdbus::Variant& variant, const char* signature,
                 std::optional<std::string>& value) {
  // D-Bus keeps "o" and "s" as distinct types, so asking for a std::string would fail valueIn's
  // exact test on an object path, and Device1's Adapter would stay absent.
  if (std::string_view(signature) == "o") {
    if (auto path = valueIn<sdbus::ObjectPath>(variant)) value = std::string(*path);
  } else {
    value = valueIn<std::string>(variant);
  }
}

void decodeValue(const sdbus::Variant& variant, const char*, std::optional<BluetoothUuid>& value) {
  if (auto text = valueIn<std::string>(variant)) value = BluetoothUuid::parse(*text);
}

void decodeValue(const sdbus::Variant& variant, const char*,
                 std::optional<std::vector<BluetoothUuid>>& value) {
  const auto texts = valueIn<std::vector<std::string>>(variant);
  // Absent and empty differ here. A value that isn't a string array leaves the field unset, so
  // mergeProperties keeps the old list; an array whose texts all fail to parse gives an empty
  // list, which replaces it.
  if (!texts) return;
  std::vector<BluetoothUuid> uuids;
  for (const auto& text : *texts) {
    if (auto uuid = BluetoothUuid::parse(text)) uuids.push_back(*uuid);
  }
  value = std::move(uuids);
}

// a{sv} whose values are byte arrays, keyed by UUID strings.
void decodeValue(const sdbus::Variant& variant, const char*, std::optional<ServiceDataMap>& value) {
  const auto entries = valueIn<std::map<std::string, sdbus::Variant>>(variant);
  if (!entries) return;
  ServiceDataMap serviceData;
  for (const auto& [text, member] : *entries) {
    const auto uuid = BluetoothUuid::parse(text);
    auto bytes = valueIn<std::vector<std::uint8_t>>(member);
    // An entry needs both a parsed key and a byte array; otherwise it alone is dropped. If two key
    // texts parse to the same UUID, the one later in string order wins.
    if (uuid && bytes) serviceData[*uuid] = std::move(*bytes);
  }
  value = std::move(serviceData);
}

// a{qv} whose values are byte arrays, keyed by company identifiers.
void decodeValue(const sdbus::Variant& variant, const char*,
                 std::optional<ManufacturerDataMap>& value) {
  const auto entries = valueIn<std::map<std::uint16_t, sdbus::Variant>>(variant);
  if (!entries) return;
  ManufacturerDataMap manufacturerData;
  for (const auto& [company, member] : *entries) {
    if (auto bytes = valueIn<std::vector<std::uint8_t>>(member)) {
      manufacturerData[company] = std::move(*bytes);
    }
  }
  value = std::move(manufacturerData);
}

template <typename Properties>
Properties decodeProperties(const VariantMap& properties) {
  Properties decoded;
  // Walks the table rather than the dictionary, so a property without a row, such as Alias, is
  // ignored, and a row whose name wasn't sent leaves its field absent.
  forEachProperty<Properties>([&](const auto& row) {
    const auto found = properties.find(row.name);
    if (found != properties.end()) decodeValue(found->second, row.signature, decoded.*row.member);
  });
  return decoded;
}

}  // namespace

std::optional<BluezInterface> interfaceFromName(std::string_view name) {
  if (name == kAdapterInterface) return BluezInterface::Adapter;
  if (name == kDeviceInterface) return BluezInterface::Device;
  if (name == kGattServiceInterface) return BluezInterface::GattService;
  if (name == kGattCharacteristicInterface) return BluezInterface::GattCharacteristic;
  return std::nullopt;
}

const char* interfaceName(BluezInterface interface) {
  switch (interface) {
    case BluezInterface::Adapter:
      return kAdapterInterface;
    case BluezInterface::Device:
      return kDeviceInterface;
    case BluezInterface::GattService:
      return kGattServiceInterface;
    case BluezInterface::GattCharacteristic:
      return kGattCharacteristicInterface;
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new enumerator lacks a case.
  return "";
}

AdapterProperties decodeAdapterProperties(const VariantMap& properties) {
  return decodeProperties<AdapterProperties>(properties);
}

DeviceProperties decodeDeviceProperties(const VariantMap& properties) {
  return decodeProperties<DeviceProperties>(properties);
}

GattServiceProperties decodeGattServiceProperties(const VariantMap& properties) {
  return decodeProperties<GattServiceProperties>(properties);
}

GattCharacteristicProperties decodeGattCharacteristicProperties(const VariantMap& properties) {
  return decodeProperties<GattCharacteristicProperties>(properties);
}

// Replaces the whole field instead of merging into it, and leaves the other three alone. An empty
// dictionary still sets the field, to a struct with every property absent.
void decodeInterfaceInto(BluezInterface interface, const VariantMap& properties,
                         ObjectInterfaces& interfaces) {
  switch (interface) {
    case BluezInterface::Adapter:
      interfaces.adapter = decodeAdapterProperties(properties);
      break;
    case BluezInterface::Device:
      interfaces.device = decodeDeviceProperties(properties);
      break;
    case BluezInterface::GattService:
      interfaces.service = decodeGattServiceProperties(properties);
      break;
    case BluezInterface::GattCharacteristic:
      interfaces.characteristic = decodeGattCharacteristicProperties(properties);
      break;
  }
}

ObjectInterfaces decodeObjectInterfaces(const InterfaceMap& interfaces) {
  ObjectInterfaces decoded;
  for (const auto& [name, properties] : interfaces) {
    if (const auto interface = interfaceFromName(name)) {
      decodeInterfaceInto(*interface, properties, decoded);
    }
  }
  return decoded;
}

// Looks at presence, not content: an object whose known interface came with no properties isn't
// empty.
bool isEmpty(const ObjectInterfaces& interfaces) {
  return !interfaces.adapter && !interfaces.device && !interfaces.service &&
         !interfaces.characteristic;
}

std::vector<BluezInterface> decodeInterfaceNames(const std::vector<std::string>& names) {
  std::vector<BluezInterface> interfaces;
  for (const auto& name : names) {
    // A name listed twice yields its enumerator twice.
    if (const auto interface = interfaceFromName(name)) interfaces.push_back(*interface);
  }
  return interfaces;
}

}  // namespace morvik::bluez
