#pragma once

#include <memory>

#include "backends/bluez/dbus/bluez_bus.h"
#include "central/bluetooth_central.h"
#include "runtime/main_queue.h"

namespace morvik::bluez {

class BluezCentral;

// The Linux Bluetooth stack: bluetoothd, reached through the D-Bus layer.
// Nothing touches the bus before the central is created.
class BluezBackend final : public BluetoothBackend {
 public:
  BluezBackend(MainQueue& queue, std::unique_ptr<BluezBus> bus);
  ~BluezBackend() override;

  std::string name() const override { return "BlueZ"; }
  // Linux asks nobody: the bus's policy allows bluetoothd or refuses it,
  // which shows only when a call is refused.
  Authorization authorization() const override;
  std::shared_ptr<CentralManager> createCentralManager(std::weak_ptr<CentralDelegate> delegate,
                                                       bool showPowerAlert) override;

 private:
  MainQueue& queue_;
  std::shared_ptr<BluezCentral> central_;
  // Declared last: destroyed first, so that it delivers nothing to the
  // central once the backend goes.
  std::unique_ptr<BluezBus> bus_;
};

}  // namespace morvik::bluez
