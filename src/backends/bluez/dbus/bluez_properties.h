#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "backends/bluez/dbus/bluez_types.h"

// Every property of bluetoothd's interfaces that the backend reads, described
// once: its D-Bus name, its D-Bus type, the field it fills, and whether
// bluetoothd 5.66 always has it. Decoding, the merging of PropertiesChanged
// with its invalidated names, the tests' fake bluetoothd objects and the
// fuzzer's dictionary are all driven by these tables, so that a property
// added here is read, merged, faked and fuzzed alike.
namespace morvik::bluez {

inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kGattServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristicInterface = "org.bluez.GattCharacteristic1";

// Whether bluetoothd has the property on every object of its interface, or
// only at times (a Name once heard, an RSSI while in range, an MTU while
// connected, an experimental property when experimental features are on).
enum class Presence { Always, AtTimes };

// One row of a table: `member` is the field of `Properties` it fills.
template <typename Properties, typename Value>
struct PropertyField {
  const char* name;
  const char* signature;
  std::optional<Value> Properties::*member;
  Presence presence;
};

// Whether a field of C++ type `Value` can hold a property of D-Bus type
// `signature`; checked for every row when this header is compiled.
template <typename Value>
constexpr bool holds(std::string_view signature) {
  if constexpr (std::is_same_v<Value, std::string>) return signature == "s" || signature == "o";
  if constexpr (std::is_same_v<Value, bool>) return signature == "b";
  if constexpr (std::is_same_v<Value, std::int16_t>) return signature == "n";
  if constexpr (std::is_same_v<Value, std::uint16_t>) return signature == "q";
  if constexpr (std::is_same_v<Value, BluetoothUuid>) return signature == "s";
  if constexpr (std::is_same_v<Value, std::vector<std::string>>) return signature == "as";
  if constexpr (std::is_same_v<Value, std::vector<BluetoothUuid>>) return signature == "as";
  if constexpr (std::is_same_v<Value, ServiceDataMap>) return signature == "a{sv}";
  if constexpr (std::is_same_v<Value, ManufacturerDataMap>) return signature == "a{qv}";
  return false;
}

template <typename Properties, typename Value>
constexpr PropertyField<Properties, Value> field(const char* name, const char* signature,
                                                 std::optional<Value> Properties::*member,
                                                 Presence presence = Presence::Always) {
  return {name, signature, member, presence};
}

// The table of each interface's properties, specialised below.
template <typename Properties>
struct PropertyTable;

template <>
struct PropertyTable<AdapterProperties> {
  using P = AdapterProperties;
  static constexpr const char* interface = kAdapterInterface;
  static constexpr auto fields = std::make_tuple(
      field("Address", "s", &P::address), field("AddressType", "s", &P::addressType),
      field("Name", "s", &P::name), field("Powered", "b", &P::powered),
      field("Discovering", "b", &P::discovering), field("Roles", "as", &P::roles),
      field("PowerState", "s", &P::powerState, Presence::AtTimes));
};

template <>
struct PropertyTable<DeviceProperties> {
  using P = DeviceProperties;
  static constexpr const char* interface = kDeviceInterface;
  static constexpr auto fields = std::make_tuple(
      field("Address", "s", &P::address), field("AddressType", "s", &P::addressType),
      field("Name", "s", &P::name, Presence::AtTimes), field("UUIDs", "as", &P::uuids),
      field("ServiceData", "a{sv}", &P::serviceData, Presence::AtTimes),
      field("ManufacturerData", "a{qv}", &P::manufacturerData, Presence::AtTimes),
      field("RSSI", "n", &P::rssi, Presence::AtTimes),
      field("TxPower", "n", &P::txPower, Presence::AtTimes), field("Connected", "b", &P::connected),
      field("ServicesResolved", "b", &P::servicesResolved), field("Adapter", "o", &P::adapter));
};

template <>
struct PropertyTable<GattServiceProperties> {
  using P = GattServiceProperties;
  static constexpr const char* interface = kGattServiceInterface;
  static constexpr auto fields =
      std::make_tuple(field("UUID", "s", &P::uuid), field("Primary", "b", &P::primary),
                      field("Device", "o", &P::device));
};

template <>
struct PropertyTable<GattCharacteristicProperties> {
  using P = GattCharacteristicProperties;
  static constexpr const char* interface = kGattCharacteristicInterface;
  static constexpr auto fields = std::make_tuple(
      field("UUID", "s", &P::uuid), field("Service", "o", &P::service),
      field("Flags", "as", &P::flags), field("MTU", "q", &P::mtu, Presence::AtTimes));
};

// Calls `visit` with each row of the table of `Properties`, in order.
template <typename Properties, typename Visit>
constexpr void forEachProperty(Visit&& visit) {
  std::apply([&](const auto&... rows) { (visit(rows), ...); }, PropertyTable<Properties>::fields);
}

// Calls `visit` with each interface's properties type (as a null pointer).
template <typename Visit>
constexpr void forEachInterface(Visit&& visit) {
  visit(static_cast<AdapterProperties*>(nullptr));
  visit(static_cast<DeviceProperties*>(nullptr));
  visit(static_cast<GattServiceProperties*>(nullptr));
  visit(static_cast<GattCharacteristicProperties*>(nullptr));
}

namespace detail {
template <typename Properties>
constexpr bool rowsFit() {
  bool fit = true;
  forEachProperty<Properties>([&](const auto& row) {
    using Value = typename std::remove_reference_t<decltype(std::declval<Properties>().*
                                                            row.member)>::value_type;
    fit = fit && holds<Value>(row.signature);
  });
  return fit;
}
static_assert(rowsFit<AdapterProperties>() && rowsFit<DeviceProperties>() &&
                  rowsFit<GattServiceProperties>() && rowsFit<GattCharacteristicProperties>(),
              "a property's D-Bus type does not fit its field");
}  // namespace detail

// The D-Bus name of the property that fills `member`.
template <typename Properties, typename Value>
constexpr const char* propertyName(std::optional<Value> Properties::*member) {
  const char* name = nullptr;
  forEachProperty<Properties>([&](const auto& row) {
    if constexpr (std::is_same_v<decltype(row.member), std::optional<Value> Properties::*>) {
      if (row.member == member) name = row.name;
    }
  });
  return name;
}

// Whether a PropertiesChanged's invalidated names include the property that
// fills `member`.
template <typename Properties, typename Value>
bool isInvalidated(const InvalidatedProperties& invalidated,
                   std::optional<Value> Properties::*member) {
  const std::string_view name = propertyName(member);
  return std::find(invalidated.begin(), invalidated.end(), name) != invalidated.end();
}

// Applies a PropertiesChanged to what is known of one object's interface: a
// changed property takes its new value, and an invalidated one is gone.
template <typename Properties>
void mergeProperties(Properties& ours, const Properties& changed,
                     const InvalidatedProperties& invalidated) {
  forEachProperty<Properties>([&](const auto& row) {
    if (changed.*row.member) ours.*row.member = changed.*row.member;
    if (std::find(invalidated.begin(), invalidated.end(), std::string_view(row.name)) !=
        invalidated.end()) {
      (ours.*row.member).reset();
    }
  });
}

// One row of any table, for what lists them all (the tests' fake bluetoothd
// and the fuzzer).
struct PropertyDescription {
  const char* interface;
  const char* name;
  const char* signature;
  Presence presence;
};

inline std::vector<PropertyDescription> describeProperties() {
  std::vector<PropertyDescription> all;
  forEachInterface([&](auto* tag) {
    using Properties = std::remove_pointer_t<decltype(tag)>;
    forEachProperty<Properties>([&](const auto& row) {
      all.push_back({PropertyTable<Properties>::interface, row.name, row.signature, row.presence});
    });
  });
  return all;
}

}  // namespace morvik::bluez
