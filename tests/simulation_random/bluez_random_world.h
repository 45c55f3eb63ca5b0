#pragma once

#include "backends/bluez/bluez_backend.h"
#include "simulation_random/random_world.h"
#include "simulation_random/scripted_bluetoothd.h"

namespace morvik::testing::random_simulation {

// The world on the BlueZ backend: its logic over the fake D-Bus layer, with a
// fake bluetoothd playing the stack and the printers. Each step of the world
// becomes what bluetoothd would send or answer in its place.
class BluezRandomWorld final : public RandomWorldOver<bluez::BluezBackend> {
 public:
  BluezRandomWorld() : BluezRandomWorld(new bluez::testing::FakeBluezBus) {}

 private:
  // Takes ownership of `bus` at once; the backend keeps it, the world
  // drives it.
  explicit BluezRandomWorld(bluez::testing::FakeBluezBus* bus)
      : RandomWorldOver(std::unique_ptr<bluez::BluezBus>(bus)), bluetoothd_(*bus, h_.queue) {}

  Uuid printerId(int printer) const override { return ScriptedBluetoothd::printerId(printer); }
  const std::vector<std::uint8_t>& received(int printer) const override {
    return bluetoothd_.received(printer);
  }
  void move(const Step& step) override;
  void settle() override;

  ScriptedBluetoothd bluetoothd_;
};

std::unique_ptr<RandomWorld> makeBluezWorld();

}  // namespace morvik::testing::random_simulation
