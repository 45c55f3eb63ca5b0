/*
 * Turns property dictionaries, already read from a message as maps of variants, into the structs
 * of optional fields that the backend works with. An interface name first selects a
 * BluezInterface, which then picks the struct decoder. The decoders look up fixed keys through
 * property and valueIn, where the D-Bus type is checked and library errors end. A value that is
 * missing, mistyped or unparsable therefore costs its own field or list entry and leaves the rest
 * of the object usable. The functions share no state.
 */
#include "backends/bluez/dbus/property_decoding.h"

#include <sdbus-c++/Error.h>

#include <cstdint>

namespace morvik::bluez {

namespace {

// The value of `variant` when it holds exactly a `T`.
template <typename T>
std::optional<T> valueIn(const sdbus::Variant& variant) {
  // The match is exact, with no numeric conversion: a variant holding an int32 gives nothing when
  // an int16 is asked for. The try covers the check as well as the read, so a variant that cannot
  // be read looks like an absent property to the callers.
  try {
    if (variant.isEmpty() || !variant.containsValueOfType<T>()) return std::nullopt;
    return variant.get<T>();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

// A missing key and a value of the wrong type give the same empty result; callers cannot tell them
// apart.
template <typename T>
std::optional<T> property(const VariantMap& properties, const char* key) {
  const auto found = properties.find(key);
  if (found == properties.end()) return std::nullopt;
  return valueIn<T>(found->second);
}

// Asks for the D-Bus object path type, which a variant holding a plain string does not match, then
// converts to the std::string that ObjectPath is in this layer.
std::optional<ObjectPath> pathProperty(const VariantMap& properties, const char* key) {
  if (auto path = property<sdbus::ObjectPath>(properties, key)) return ObjectPath(*path);
  return std::nullopt;
}

std::optional<BluetoothUuid> uuidProperty(const VariantMap& properties, const char* key) {
  if (auto text = property<std::string>(properties, key)) return BluetoothUuid::parse(*text);
  return std::nullopt;
}

// An absent property and an empty list stay distinct: no such key gives nullopt, while a list of
// two entries that both fail to parse gives a vector that is set but empty.
std::optional<std::vector<BluetoothUuid>> uuidListProperty(const VariantMap& properties,
                                                           const char* key) {
  const auto texts = property<std::vector<std::string>>(properties, key);
  if (!texts) return std::nullopt;
  std::vector<BluetoothUuid> uuids;
  for (const auto& text : *texts) {
    if (auto uuid = BluetoothUuid::parse(text)) uuids.push_back(*uuid);
  }
  return uuids;
}

// a{sv} whose values are byte arrays, keyed by UUID strings.
std::optional<ServiceDataMap> serviceDataProperty(const VariantMap& properties, const char* key) {
  const auto entries = property<std::map<std::string, sdbus::Variant>>(properties, key);
  if (!entries) return std::nullopt;
  ServiceDataMap serviceData;
  for (const auto& [text, value] : *entries) {
    const auto uuid = BluetoothUuid::parse(text);
    auto bytes = valueIn<std::vector<std::uint8_t>>(value);
    // Both halves must be good before the entry is stored, so a bad value does not leave an empty
    // byte array under a valid UUID.
    if (uuid && bytes) serviceData[*uuid] = std::move(*bytes);
  }
  return serviceData;
}

// a{qv} whose values are byte arrays, keyed by company identifiers.
std::optional<ManufacturerDataMap> manufacturerDataProperty(const VariantMap& properties,
                                                            const char* key) {
  const auto entries = property<std::map<std::uint16_t, sdbus::Variant>>(properties, key);
  if (!entries) return std::nullopt;
  ManufacturerDataMap manufacturerData;
  for (const auto& [company, value] : *entries) {
    // The key is already a number and needs no parsing, so the value alone decides. An empty byte
    // array is still a value and keeps its entry.
    if (auto bytes = valueIn<std::vector<std::uint8_t>>(value)) {
      manufacturerData[company] = std::move(*bytes);
    }
  }
  return manufacturerData;
}

}  // namespace

// Compares whole names, so "org.bluez.Device1" gives Device while "org.bluez.Device" gives
// nullopt, which the decoders below take as a reason to skip the interface.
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
  // Reached only with a value outside the enumeration. A new enumerator needs a case here, in
  // interfaceFromName and in decodeInterfaceInto.
  return "";
}

// Serves full dictionaries and change signals alike, so an empty field means "not carried":
// {"Powered": false} sets powered to false and leaves the other six fields empty.
AdapterProperties decodeAdapterProperties(const VariantMap& properties) {
  AdapterProperties adapter;
  adapter.address = property<std::string>(properties, "Address");
  adapter.addressType = property<std::string>(properties, "AddressType");
  adapter.name = property<std::string>(properties, "Name");
  adapter.powered = property<bool>(properties, "Powered");
  adapter.discovering = property<bool>(properties, "Discovering");
  adapter.roles = property<std::vector<std::string>>(properties, "Roles");
  adapter.powerState = property<std::string>(properties, "PowerState");
  return adapter;
}

DeviceProperties decodeDeviceProperties(const VariantMap& properties) {
  DeviceProperties device;
  device.address = property<std::string>(properties, "Address");
  device.addressType = property<std::string>(properties, "AddressType");
  device.name = property<std::string>(properties, "Name");
  device.uuids = uuidListProperty(properties, "UUIDs");
  device.serviceData = serviceDataProperty(properties, "ServiceData");
  device.manufacturerData = manufacturerDataProperty(properties, "ManufacturerData");
  device.rssi = property<std::int16_t>(properties, "RSSI");
  device.txPower = property<std::int16_t>(properties, "TxPower");
  device.connected = property<bool>(properties, "Connected");
  device.servicesResolved = property<bool>(properties, "ServicesResolved");
  device.adapter = pathProperty(properties, "Adapter");
  return device;
}

GattServiceProperties decodeGattServiceProperties(const VariantMap& properties) {
  GattServiceProperties service;
  service.uuid = uuidProperty(properties, "UUID");
  service.primary = property<bool>(properties, "Primary");
  service.device = pathProperty(properties, "Device");
  return service;
}

GattCharacteristicProperties decodeGattCharacteristicProperties(const VariantMap& properties) {
  GattCharacteristicProperties characteristic;
  characteristic.uuid = uuidProperty(properties, "UUID");
  characteristic.service = pathProperty(properties, "Service");
  characteristic.flags = property<std::vector<std::string>>(properties, "Flags");
  characteristic.mtu = property<std::uint16_t>(properties, "MTU");
  return characteristic;
}

// Replaces one field and leaves the other three alone, so repeated calls build up one object. The
// field is set even for an empty dictionary, which records that the interface exists.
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

// Looks at which interfaces are set, not at their contents: a Device1 without a single readable
// property still counts as present.
bool isEmpty(const ObjectInterfaces& interfaces) {
  return !interfaces.adapter && !interfaces.device && !interfaces.service &&
         !interfaces.characteristic;
}

std::vector<BluezInterface> decodeInterfaceNames(const std::vector<std::string>& names) {
  std::vector<BluezInterface> interfaces;
  for (const auto& name : names) {
    if (const auto interface = interfaceFromName(name)) interfaces.push_back(*interface);
  }
  return interfaces;
}

}  // namespace morvik::bluez
