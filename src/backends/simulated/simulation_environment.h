#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "backends/backend_setup.h"
#include "backends/simulated/control_server.h"
#include "backends/simulated/json_member_reader.h"
#include "backends/simulated/simulated_backend.h"
#include "runtime/asio_main_queue.h"

namespace morvik::simulation {

// Names a scenario file; the built-in demo world is used without it.
inline constexpr const char* kScenarioVariable = "MORVIK_BLE_SIMULATION";
// Names the path of the control socket; there is none without it.
inline constexpr const char* kControlVariable = "MORVIK_BLE_SIMULATION_CONTROL";

// Sets the simulated world up as the environment asks, before the helper
// serves: applies the scenario (or the demo world) to `backend` and opens the
// control socket on `context` when one is named. An empty variable counts as
// unset. Returns the control server, or nothing when none was asked for.
// Throws ConfigError with a message for the log when the scenario is not
// valid or the socket cannot be created.
std::unique_ptr<ControlServer> setUpSimulationFromEnvironment(SimulatedBackend& backend,
                                                              boost::asio::io_context& context);

// The simulated stack as a long-running helper serves with it: no history of
// observations kept, the world and control socket from the environment, and
// the socket removed before the process exits. Throws BackendSetupError with
// the message of a bad scenario or socket.
BackendSetup setUpSimulatedBackend(AsioMainQueue& queue);

}  // namespace morvik::simulation
