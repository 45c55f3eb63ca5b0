#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "central/bluetooth_central.h"
#include "central/bluetooth_uuid.h"

// Typed values of bluetoothd's D-Bus objects, as the D-Bus layer hands them to
// the backend. Every property is optional: a property that bluetoothd did not
// send, or sent with an unexpected D-Bus type, is absent, never an error.
namespace morvik::bluez {

// A D-Bus object path such as "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF".
using ObjectPath = std::string;

// A D-Bus error answer (or one the layer makes itself, see error_name).
struct BluezError {
  std::string name;     // e.g. "org.bluez.Error.Failed"
  std::string message;  // e.g. "le-connection-abort-by-local"; may be empty

  bool operator==(const BluezError&) const = default;
};

// Error names the backend maps. Names bluetoothd invents are passed through
// unchanged; these are only the ones worth naming.
namespace error_name {
inline constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
// The explicit time-out of a call ran out (message "Method call timed out"),
// or the peer left the bus without answering.
inline constexpr const char* kNoReply = "org.freedesktop.DBus.Error.NoReply";
inline constexpr const char* kNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";
inline constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
// A call made while the layer has no bus connection, or cut off by its loss.
inline constexpr const char* kDisconnected = "org.freedesktop.DBus.Error.Disconnected";
// A reply whose arguments are not of the documented types.
inline constexpr const char* kInvalidSignature = "org.freedesktop.DBus.Error.InvalidSignature";
inline constexpr const char* kFailed = "org.bluez.Error.Failed";
inline constexpr const char* kInProgress = "org.bluez.Error.InProgress";
inline constexpr const char* kNotConnected = "org.bluez.Error.NotConnected";
}  // namespace error_name

// The bluetoothd interfaces the layer decodes; others are ignored.
enum class BluezInterface { Adapter, Device, GattService, GattCharacteristic };

// org.bluez.Adapter1
struct AdapterProperties {
  std::optional<std::string> address;      // "00:1A:7D:DA:71:13"
  std::optional<std::string> addressType;  // "public" | "random"
  std::optional<std::string> name;
  std::optional<bool> powered;
  std::optional<bool> discovering;
  std::optional<std::vector<std::string>> roles;  // "central", "peripheral", ...
  std::optional<std::string> powerState;          // experimental in bluetoothd 5.66

  bool operator==(const AdapterProperties&) const = default;
};

using ManufacturerDataMap = std::map<std::uint16_t, std::vector<std::uint8_t>>;

// org.bluez.Device1
struct DeviceProperties {
  std::optional<std::string> address;      // "AA:BB:CC:DD:EE:FF"
  std::optional<std::string> addressType;  // "public" | "random"
  std::optional<std::string> name;         // from Name only, never Alias
  // Entries that are not UUIDs are left out; so are ServiceData entries whose
  // key is not a UUID or whose value is not a byte array.
  std::optional<std::vector<BluetoothUuid>> uuids;
  std::optional<ServiceDataMap> serviceData;
  std::optional<ManufacturerDataMap> manufacturerData;
  std::optional<std::int16_t> rssi;
  std::optional<std::int16_t> txPower;
  std::optional<bool> connected;
  std::optional<bool> servicesResolved;
  std::optional<ObjectPath> adapter;

  bool operator==(const DeviceProperties&) const = default;
};

// org.bluez.GattService1
struct GattServiceProperties {
  std::optional<BluetoothUuid> uuid;
  std::optional<bool> primary;
  std::optional<ObjectPath> device;

  bool operator==(const GattServiceProperties&) const = default;
};

// org.bluez.GattCharacteristic1
struct GattCharacteristicProperties {
  std::optional<BluetoothUuid> uuid;
  std::optional<ObjectPath> service;
  std::optional<std::vector<std::string>> flags;  // "write", "write-without-response", ...
  std::optional<std::uint16_t> mtu;               // only while connected

  bool operator==(const GattCharacteristicProperties&) const = default;
};

// The interfaces of one object that the layer knows; the others are dropped.
struct ObjectInterfaces {
  std::optional<AdapterProperties> adapter;
  std::optional<DeviceProperties> device;
  std::optional<GattServiceProperties> service;
  std::optional<GattCharacteristicProperties> characteristic;

  bool operator==(const ObjectInterfaces&) const = default;
};

// The answer of ObjectManager.GetManagedObjects, sorted by path. Objects with
// none of the known interfaces are left out.
using ManagedObjects = std::map<ObjectPath, ObjectInterfaces>;

// The names of invalidated properties in a PropertiesChanged signal, as sent
// (the D-Bus names of the property tables, bluez_properties.h). bluetoothd
// lists a property there when it stopped existing.
using InvalidatedProperties = std::vector<std::string>;

// Adapter1.SetDiscoveryFilter keys the backend sets; absent keys are not sent.
struct DiscoveryFilter {
  std::optional<std::string> transport;  // "le"
  std::optional<bool> duplicateData;

  bool operator==(const DiscoveryFilter&) const = default;
};

// The "type" option of GattCharacteristic1.WriteValue.
enum class GattWriteType {
  Request,  // "request": answered when the peer acknowledges
  Command,  // "command": answered when bluetoothd has queued it
};

}  // namespace morvik::bluez
