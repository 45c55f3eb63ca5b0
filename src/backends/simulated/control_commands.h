#pragma once

#include <boost/json/object.hpp>
#include <string_view>

#include "backends/simulated/simulated_backend.h"

// The commands of the simulation control socket, one JSON object per line,
// and the records of what the bridge asked of the stack. docs/simulation.md
// describes both.
namespace morvik::simulation {

// What one controller has asked for beyond single commands.
struct ControllerSettings {
  bool observing = false;
};

// Carries out one command line on `backend` and returns its reply:
// {"ok":true,...} or {"ok":false,"error":"..."}. A command that is not valid
// changes nothing. Runs on the main queue, like everything that touches the
// simulated stack.
boost::json::object executeControlCommand(SimulatedBackend& backend, std::string_view line,
                                          ControllerSettings& settings);

// The pushed record of one observation: {"observed":"write",...}.
boost::json::object observationRecord(const SimulatedObservation& observation);

}  // namespace morvik::simulation
