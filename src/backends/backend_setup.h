#pragma once

#include <functional>
#include <memory>
#include <stdexcept>

#include "central/bluetooth_central.h"

namespace morvik {

// A backend made and set up from the environment, ready to serve.
struct BackendSetup {
  std::unique_ptr<BluetoothBackend> backend;
  // Runs on the main queue just before the process exits; may be empty. It
  // also holds whatever the set-up keeps alive beside the backend, and is
  // destroyed before it.
  std::function<void()> beforeExit;
};

// Why a backend could not be set up, as one log line.
class BackendSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace morvik
