// The scenario file of the simulated stack over arbitrary text. Promises
// checked:
// - text is either a scenario or refused with ConfigError (nothing else is
//   thrown), and a refusal is a sentence;
// - an accepted scenario holds no identifier twice, no name longer than a
//   Bluetooth name can be, and only values within their documented ranges;
// - an accepted scenario can be applied to a fresh simulated stack.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "backends/simulated/scenario.h"
#include "fuzz_support.h"
#include "runtime/virtual_main_queue.h"

namespace morvik::fuzz {
namespace {

constexpr Duration kOneDay = std::chrono::hours(24);

bool isDuration(Duration value) {
  return value >= Duration::zero() && value <= kOneDay;
}

bool isName(const std::optional<std::string>& name) {
  return !name || name->size() <= 248;
}

void checkBehavior(const SimulatedBehavior& behavior) {
  check(isName(behavior.name), "a peripheral name fits a Bluetooth name");
  if (behavior.advertising) {
    const auto& advertising = *behavior.advertising;
    check(isName(advertising.localName), "an advertised name fits a Bluetooth name");
    check(advertising.interval >= std::chrono::milliseconds(1) && advertising.interval <= kOneDay,
          "advertising interval is from 1 ms to a day");
    check(advertising.rssi >= -128 && advertising.rssi <= 127, "rssi is a signed byte");
  }
  check(isDuration(behavior.connectDelay) && isDuration(behavior.readyAfter) &&
            isDuration(behavior.ack.delay),
        "durations are from 0 to a day");
  check(!behavior.disconnectDelay || isDuration(*behavior.disconnectDelay),
        "the disconnect delay is from 0 to a day");
  check(behavior.maxWriteWithResponse >= 0 && behavior.maxWriteWithResponse <= 65535 &&
            behavior.maxWriteWithoutResponse >= 0 && behavior.maxWriteWithoutResponse <= 65535,
        "write lengths are from 0 to 65535");
  check(!behavior.withoutResponseBudget ||
            (*behavior.withoutResponseBudget >= 1 && *behavior.withoutResponseBudget <= 1000000),
        "the budget is from 1 to 1000000");
  check(!behavior.outputFile || !behavior.outputFile->empty(), "an output file is named");
}

}  // namespace
}  // namespace morvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvik;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  simulation::Scenario scenario;
  try {
    scenario = simulation::parseScenario(text);
  } catch (const simulation::ConfigError& error) {
    const std::string_view message = error.what();
    fuzz::check(!message.empty() && message.back() == '.', "a refusal is a sentence");
    return 0;
  }
  fuzz::check(scenario.stateDelay >= Duration::zero() && scenario.stateDelay <= fuzz::kOneDay,
              "the state delay is from 0 to a day");
  std::set<Uuid> identifiers;
  for (const auto& peripheral : scenario.peripherals) {
    fuzz::check(identifiers.insert(peripheral.id).second, "no identifier is used twice");
    fuzz::checkBehavior(peripheral.behavior);
  }
  VirtualMainQueue queue;
  SimulatedBackend backend(queue);
  simulation::applyScenario(scenario, backend);
  fuzz::check(backend.peripherals().size() == scenario.peripherals.size(),
              "every peripheral of the scenario exists");
  return 0;
}
