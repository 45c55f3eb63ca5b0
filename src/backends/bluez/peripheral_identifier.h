#pragma once

#include <string_view>

#include "central/uuid.h"

namespace morvik::bluez {

// The namespace of every peripheral identifier the BlueZ backend makes.
// Frozen: changing it changes every printer's identifier.
inline constexpr std::string_view kPeripheralIdNamespace = "be781df8-84a4-40f8-a8e5-190912078075";

// A name-based (version 5, SHA-1) UUID of `name` under `nameSpace`.
Uuid nameBasedUuid(const Uuid& nameSpace, std::string_view name);

// The identifier of a device as seen through one adapter: a version 5 UUID of
// "<adapter address>/<device address>/<address type>" under the project
// namespace, addresses exactly as bluetoothd reports them. The same printer
// keeps it across restarts of the helper and of bluetoothd; it changes with
// the adapter, and with the address of a printer that rotates its address.
Uuid peripheralIdentifier(std::string_view adapterAddress, std::string_view deviceAddress,
                          std::string_view addressType);

}  // namespace morvik::bluez
