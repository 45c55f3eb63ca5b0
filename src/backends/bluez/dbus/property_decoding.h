#pragma once

#include <sdbus-c++/Types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/bluez/dbus/bluez_properties.h"
#include "backends/bluez/dbus/bluez_types.h"

// Decoding of bluetoothd's property dictionaries into typed values, as the
// property tables (bluez_properties.h) describe them. Pure functions: a property of an unexpected
// D-Bus type, an entry that does not parse, or a variant that cannot be read leaves the field
// absent; nothing here throws.
namespace morvik::bluez {

// One interface's properties: a{sv}.
using VariantMap = std::map<std::string, sdbus::Variant>;
// One object's interfaces: a{sa{sv}}.
using InterfaceMap = std::map<std::string, VariantMap>;

std::optional<BluezInterface> interfaceFromName(std::string_view name);
const char* interfaceName(BluezInterface interface);

AdapterProperties decodeAdapterProperties(const VariantMap& properties);
DeviceProperties decodeDeviceProperties(const VariantMap& properties);
GattServiceProperties decodeGattServiceProperties(const VariantMap& properties);
GattCharacteristicProperties decodeGattCharacteristicProperties(const VariantMap& properties);

// Sets the field of `interfaces` that `interface` names.
void decodeInterfaceInto(BluezInterface interface, const VariantMap& properties,
                         ObjectInterfaces& interfaces);

// Only the known interfaces; the result is empty when there are none.
ObjectInterfaces decodeObjectInterfaces(const InterfaceMap& interfaces);

// True when no interface is set.
bool isEmpty(const ObjectInterfaces& interfaces);

// Known interfaces among `names`, in their order, unknown names dropped.
std::vector<BluezInterface> decodeInterfaceNames(const std::vector<std::string>& names);

}  // namespace morvik::bluez
