#include "backends/backend_factory.h"

#include <cstdlib>

#include "backends/simulated/simulated_backend.h"

namespace morvik {

std::string backendNameFromEnvironment() {
  const char* value = std::getenv(kBackendVariable);
  return value ? std::string(value) : std::string();
}

std::unique_ptr<BluetoothBackend> createBackend(std::string_view name, MainQueue& queue) {
  if (name.empty() || name == "simulated") return std::make_unique<SimulatedBackend>(queue);
  return nullptr;
}

}  // namespace morvik
