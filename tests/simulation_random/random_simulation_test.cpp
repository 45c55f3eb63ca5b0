#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "simulation_random/random_world.h"

// Random runs against the simulated stack on the virtual clock, checked after
// every step. Every run is fixed by its seed, so a failure replays exactly:
//
//   MORVIK_RANDOM_SEED=<seed> MORVIK_RANDOM_STEPS=<steps> build/morvik_tests
//     --gtest_filter='RandomSimulation.*'
//
// runs that one seed. MORVIK_RANDOM_RUNS=<runs> with MORVIK_RANDOM_SEED as the
// first seed is a longer soak (runs of MORVIK_RANDOM_STEPS steps each).
namespace morvik::testing::random_simulation {
namespace {

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(RandomSimulation, EveryRequestIsAnsweredOnceAndEveryAcceptedByteArrivesOnceInOrder) {
  const std::uint64_t firstSeed = fromEnvironment("MORVIK_RANDOM_SEED", 1);
  const std::uint64_t runs =
      fromEnvironment("MORVIK_RANDOM_RUNS", std::getenv("MORVIK_RANDOM_SEED") ? 1 : 50);
  const std::size_t steps = fromEnvironment("MORVIK_RANDOM_STEPS", 2000);
  for (std::uint64_t seed = firstSeed; seed < firstSeed + runs; ++seed) {
    const auto generated = generateSteps(seed, steps);
    const auto broken = runSteps(generated);
    if (!broken) continue;
    const auto shortest = shrink(generated);
    std::string listing;
    for (const auto& step : shortest) listing += "  " + describe(step) + "\n";
    FAIL() << "seed " << seed << " with " << steps << " steps: " << *broken << "\n"
           << "shortest failing list (" << shortest.size() << " steps), failing "
           << runSteps(shortest).value_or("(no longer)") << ":\n"
           << listing << "replay: MORVIK_RANDOM_SEED=" << seed << " MORVIK_RANDOM_STEPS=" << steps
           << " build/morvik_tests --gtest_filter='RandomSimulation.*'";
  }
}

}  // namespace
}  // namespace morvik::testing::random_simulation
