/*
 * Reads a backend name from the environment and matches it exactly, case included, to a set-up
 * function. An unset and an empty variable look the same from here on, and both select BlueZ.
 */
#include "backends/backend_factory.h"

#include <cstdlib>

#include "backends/bluez/bluez_setup.h"
#include "backends/simulated/simulation_environment.h"

namespace morvik {

std::string backendNameFromEnvironment() {
  const char* value = std::getenv(kBackendVariable);
  return value ? std::string(value) : std::string();
}

BackendSetup setUpBackend(std::string_view name, AsioMainQueue& queue) {
  if (name.empty() || name == "bluez") return bluez::setUpBluezBackend(queue);
  if (name == "simulated") return simulation::setUpSimulatedBackend(queue);
  throw BackendSetupError("Unknown Bluetooth backend in " + std::string(kBackendVariable) + ": \"" +
                          std::string(name) + "\".");
}

}  // namespace morvik
