#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backends/backend_setup.h"
#include "runtime/asio_main_queue.h"

namespace morvik {

// The environment variable that names the Bluetooth stack to use.
inline constexpr const char* kBackendVariable = "MORVIK_BLE_BACKEND";

// The value of MORVIK_BLE_BACKEND, or "" when it is not set.
std::string backendNameFromEnvironment();

// Makes the backend called `name` ("bluez", or "" for the default, which is
// BlueZ; "simulated") and sets it up from the environment. Throws
// BackendSetupError when no backend has that name or its set-up fails.
BackendSetup setUpBackend(std::string_view name, AsioMainQueue& queue);

}  // namespace morvik
