#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "backends/simulated/json_member_reader.h"
#include "backends/simulated/simulated_backend.h"

// The scenario file of the simulated stack: which peripherals exist and how
// the central and each peripheral behave. docs/simulation.md describes the
// format; every member is optional and a member nobody knows is an error.
namespace morvik::simulation {

struct PeripheralScenario {
  Uuid id;
  SimulatedBehavior behavior;
};

struct Scenario {
  Authorization authorization = Authorization::AllowedAlways;
  bool promptAllows = true;
  ManagerState state = ManagerState::PoweredOn;
  Duration stateDelay = std::chrono::milliseconds(10);
  std::vector<PeripheralScenario> peripherals;
};

// Parses scenario JSON text. Throws ConfigError naming the member at fault.
Scenario parseScenario(std::string_view text);

// Reads and parses a scenario file and checks that every output file can be
// opened for appending. Throws ConfigError whose message starts with the
// file's path.
Scenario loadScenarioFile(const std::string& path);

// The world used when no scenario file is named: "Demo Printer", a pair of
// earbuds and an unnamed beacon. Only the printer is a printer.
Scenario demoScenario();
inline constexpr std::string_view kDemoPrinterId = "D3E0A001-5C1A-4B7E-9F00-000000000001";
inline constexpr std::string_view kDemoEarbudsId = "D3E0A001-5C1A-4B7E-9F00-000000000002";
inline constexpr std::string_view kDemoBeaconId = "D3E0A001-5C1A-4B7E-9F00-000000000003";

// Configures a backend whose central does not exist yet.
void applyScenario(const Scenario& scenario, SimulatedBackend& backend);

// Member-level readers, shared with the control commands. Each reads the
// members it knows from `reader` and leaves the others for `finish`.
//
// The peripheral members (all but `id`) onto `behavior`: a member that is
// present replaces that knob as a whole; a nested object's absent members
// take their defaults.
void readPeripheralMembers(MemberReader& reader, SimulatedBehavior& behavior);
// The members of an advertising object onto `definition`. `withInterval` false
// refuses `intervalMs` (a single advertisement has no interval).
void readAdvertisingMembers(MemberReader& reader, SimulatedBehavior::AdvertisingSpec& definition,
                            bool withInterval);
// An advertising value: null (not advertising) or an object.
std::optional<SimulatedBehavior::AdvertisingSpec> readAdvertising(const boost::json::value& value,
                                                                  const std::string& path);

// The names used by the format.
ManagerState stateFromIndex(std::size_t index);
inline constexpr std::array<std::string_view, 6> kStateNames = {
    "poweredOn", "poweredOff", "unsupported", "unauthorized", "resetting", "unknown"};
Authorization authorizationFromIndex(std::size_t index);
inline constexpr std::array<std::string_view, 4> kAuthorizationNames = {"allowed", "notDetermined",
                                                                        "denied", "restricted"};

// Throws ConfigError when `path` cannot be opened for appending.
void checkOutputFile(const std::string& path, const std::string& member);

}  // namespace morvik::simulation
