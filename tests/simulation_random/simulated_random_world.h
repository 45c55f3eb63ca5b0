#pragma once

#include "simulation_random/random_world.h"

namespace morvik::testing::random_simulation {

// The world on the built-in simulated stack: three printers with their own
// behaviour, strangers around, and Bluetooth states set directly.
class SimulatedRandomWorld final : public RandomWorldOver<SimulatedBackend> {
 public:
  SimulatedRandomWorld();

 private:
  Uuid printerId(int printer) const override;
  const std::vector<std::uint8_t>& received(int printer) const override;
  void move(const Step& step) override;
  void settle() override;
};

std::unique_ptr<RandomWorld> makeSimulatedWorld();

}  // namespace morvik::testing::random_simulation
