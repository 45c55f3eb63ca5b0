/*
 * Builds the simulated world from environment variables and wraps it as a backend with its
 * shutdown step. The scenario is applied before the control socket opens, so a client finds the
 * world already populated. Configuration errors are rethrown as the setup error that callers of
 * the outer function expect.
 */
#include "backends/simulated/simulation_environment.h"

#include <cstdlib>
#include <string>

#include "backends/simulated/scenario.h"

namespace morvik::simulation {
namespace {

// Folds unset into empty, so callers need a single check.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

std::unique_ptr<ControlServer> setUpSimulationFromEnvironment(SimulatedBackend& backend,
                                                              boost::asio::io_context& context) {
  const std::string scenarioPath = variable(kScenarioVariable);
  applyScenario(scenarioPath.empty() ? demoScenario() : loadScenarioFile(scenarioPath), backend);

  const std::string controlPath = variable(kControlVariable);
  if (controlPath.empty()) return nullptr;
  return std::make_unique<ControlServer>(context, backend, controlPath);
}

BackendSetup setUpSimulatedBackend(AsioMainQueue& queue) {
  auto backend = std::make_unique<SimulatedBackend>(queue);
  // Printing for hours must not grow memory; observers still see everything.
  backend->setKeepsObservationHistory(false);
  std::shared_ptr<ControlServer> control;
  try {
    control = setUpSimulationFromEnvironment(*backend, queue.context());
  } catch (const ConfigError& error) {
    throw BackendSetupError(error.what());
  }
  // Moving the unique_ptr leaves the backend at the same address, so the reference given to the
  // control server stays valid.
  return {std::move(backend), [control] {
            if (control) control->close();
          }};
}

}  // namespace morvik::simulation
