#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "simulation_random/bluez_random_world.h"
#include "simulation_random/simulated_random_world.h"

// Random runs on the virtual clock, checked after every step: against the
// simulated stack, and against the BlueZ backend over a fake bluetoothd on
// its D-Bus layer. Every run is fixed by its seed, so a failure replays
// exactly:
//
//   MORVIK_RANDOM_SEED=<seed> MORVIK_RANDOM_STEPS=<steps> build/morvik_tests
//     --gtest_filter='RandomSimulation.<test>'
//
// runs that one seed on the test's stack. MORVIK_RANDOM_RUNS=<runs> with
// MORVIK_RANDOM_SEED as the first seed is a longer soak (runs of
// MORVIK_RANDOM_STEPS steps each).
namespace morvik::testing::random_simulation {
namespace {

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

void runSeeds(WorldFactory makeWorld) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  const std::uint64_t firstSeed = fromEnvironment("MORVIK_RANDOM_SEED", 1);
  const std::uint64_t runs =
      fromEnvironment("MORVIK_RANDOM_RUNS", std::getenv("MORVIK_RANDOM_SEED") ? 1 : 50);
  const std::size_t steps = fromEnvironment("MORVIK_RANDOM_STEPS", 2000);
  for (std::uint64_t seed = firstSeed; seed < firstSeed + runs; ++seed) {
    const auto generated = generateSteps(seed, steps);
    const auto broken = runSteps(makeWorld, generated);
    if (!broken) continue;
    const auto shortest = shrink(makeWorld, generated);
    std::string listing;
    for (const auto& step : shortest) {
      listing += "  ";
      listing += describe(step);
      listing += '\n';
    }
    FAIL() << "seed " << seed << " with " << steps << " steps: " << *broken << "\n"
           << "shortest failing list (" << shortest.size() << " steps), failing "
           << runSteps(makeWorld, shortest).value_or("(no longer)") << ":\n"
           << listing << "replay: MORVIK_RANDOM_SEED=" << seed << " MORVIK_RANDOM_STEPS=" << steps
           << " build/morvik_tests --gtest_filter='" << filter << "'";
  }
}

TEST(RandomSimulation, EveryRequestIsAnsweredOnceAndEveryAcceptedByteArrivesOnceInOrder) {
  runSeeds(&makeSimulatedWorld);
}

TEST(RandomSimulation, OverBluezEveryRequestIsAnsweredOnceAndEveryAcceptedByteArrivesOnceInOrder) {
  runSeeds(&makeBluezWorld);
}

}  // namespace
}  // namespace morvik::testing::random_simulation
