#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "central/bluetooth_central.h"
#include "host/main_queue.h"

namespace morvik {

// The environment variable that names the Bluetooth stack to use.
inline constexpr const char* kBackendVariable = "MORVIK_BLE_BACKEND";

// The value of MORVIK_BLE_BACKEND, or "" when it is not set.
std::string backendNameFromEnvironment();

// The backend called `name` ("simulated"; "" means the default, which is the
// simulated central for now), or nothing when no backend has that name.
std::unique_ptr<BluetoothBackend> createBackend(std::string_view name, MainQueue& queue);

}  // namespace morvik
