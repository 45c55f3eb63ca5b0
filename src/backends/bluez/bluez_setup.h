#pragma once

#include "backends/backend_setup.h"
#include "runtime/asio_main_queue.h"

namespace morvik::bluez {

// The BlueZ backend on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set),
// driven by the main loop. Never fails: without a bus or bluetoothd the
// central reports Bluetooth as unsupported.
BackendSetup setUpBluezBackend(AsioMainQueue& queue);

}  // namespace morvik::bluez
