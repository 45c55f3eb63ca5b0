/*
 * Builds the backend around a system bus connection driven by the same main queue.
 */
#include "backends/bluez/bluez_setup.h"

#include "backends/bluez/bluez_backend.h"

namespace morvik::bluez {

BackendSetup setUpBluezBackend(AsioMainQueue& queue) {
  return {std::make_unique<BluezBackend>(queue, openSystemBluezBus(queue.context(), queue)), {}};
}

}  // namespace morvik::bluez
