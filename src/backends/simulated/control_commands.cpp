/*
 * Turns one line of JSON into an action on the simulated backend plus a reply object, and turns
 * backend observations into JSON records. executeControlCommand parses the line, wraps the object
 * in a MemberReader, resolves `op` to an Operation by its index and hands over to execute, which
 * reads the remaining members from that same reader. Helpers report bad input by throwing
 * ConfigError, which executeControlCommand turns into an `ok: false` reply. Whether a controller
 * wants observations is kept between commands in the caller's ControllerSettings.
 */
#include "backends/simulated/control_commands.h"

#include <array>
#include <boost/json/parser.hpp>

#include "backends/simulated/scenario.h"
#include "protocol/base64.h"

namespace morvik::simulation {
namespace {

// The operations, in the order of `kOperations`.
enum class Operation {
  SetState,
  SetAuthorization,
  Advertise,
  SetAdvertising,
  SetBehavior,
  DropLink,
  SetCanSendWriteWithoutResponse,
  Written,
  Observations,
};
// The position of a name is the numeric value of its Operation, because the index found by
// `choice` is cast straight to the enum. "dropLink" sits at index 5 and so becomes
// Operation::DropLink; reordering one list alone would run the wrong command.
constexpr std::array<std::string_view, 9> kOperations = {"setState",
                                                         "setAuthorization",
                                                         "advertise",
                                                         "setAdvertising",
                                                         "setBehavior",
                                                         "dropLink",
                                                         "setCanSendWriteWithoutResponse",
                                                         "written",
                                                         "observations"};

boost::json::object success() {
  return {{"ok", true}};
}

// The peripheral named by the command's `peripheralId`, which must exist.
std::shared_ptr<SimulatedPeripheral> requiredPeripheral(SimulatedBackend& backend,
                                                        MemberReader& reader) {
  const auto id = reader.canonicalUuid("peripheralId");
  // Only absence is left to report here; a malformed id has already thrown inside canonicalUuid.
  if (!id) throw ConfigError("peripheralId is required.");
  auto peripheral = backend.peripheral(*id);
  if (!peripheral) {
    throw ConfigError("peripheralId " + id->toString() + " names no simulated peripheral.");
  }
  return peripheral;
}

// The reference points into the parsed command, so it is valid only while executeControlCommand
// holds that value. An explicit null counts as present and is left to the caller to judge.
const boost::json::value& required(MemberReader& reader, std::string_view name) {
  const auto* value = reader.take(name);
  if (!value) throw ConfigError(reader.pathOf(name) + " is required.");
  return *value;
}

// A value outside `names` has already thrown inside `choice`, so the returned index is below N and
// can be mapped to an enum by position.
template <std::size_t N>
std::size_t requiredChoice(MemberReader& reader, std::string_view name,
                           const std::array<std::string_view, N>& names) {
  const auto index = reader.choice(name, names);
  if (!index) throw ConfigError(reader.pathOf(name) + " is required.");
  return *index;
}

bool requiredBool(MemberReader& reader, std::string_view name) {
  const auto value = reader.boolean(name);
  if (!value) throw ConfigError(reader.pathOf(name) + " is required.");
  return *value;
}

// Every command reads all of its members and finishes the reader before it
// changes anything, so that a command with a bad member changes nothing.
boost::json::object execute(SimulatedBackend& backend, MemberReader& reader, Operation operation,
                            ControllerSettings& settings) {
  switch (operation) {
    case Operation::SetState: {
      const auto state = stateFromIndex(requiredChoice(reader, "state", kStateNames));
      reader.finish();
      // Before the central exists, the state is what it will report first.
      if (backend.centralCreated()) {
        backend.setState(state);
      } else {
        // setInitialState takes state and delay together; passing the current delay back keeps it
        // unchanged.
        backend.setInitialState(state, backend.initialStateDelay());
      }
      return success();
    }
    case Operation::SetAuthorization: {
      const auto authorization =
          authorizationFromIndex(requiredChoice(reader, "authorization", kAuthorizationNames));
      reader.finish();
      backend.setAuthorization(authorization);
      return success();
    }
    case Operation::Advertise: {
      auto peripheral = requiredPeripheral(backend, reader);
      // Members left out are those of the peripheral's own advertising.
      auto definition =
          peripheral->behavior().advertising.value_or(SimulatedBehavior::AdvertisingSpec{});
      // `definition` is a copy, so a member that fails to read leaves the peripheral's own
      // advertising as it was. The merged values go into this one advertise call and are not
      // written back to the behavior here.
      readAdvertisingMembers(reader, definition, false);
      reader.finish();
      backend.advertise(peripheral->identifier(), SimulatedBackend::advertisementData(definition),
                        definition.rssi);
      return success();
    }
    case Operation::SetAdvertising: {
      auto peripheral = requiredPeripheral(backend, reader);
      auto advertising = readAdvertising(required(reader, "advertising"), "advertising");
      reader.finish();
      backend.setAdvertising(peripheral->identifier(), std::move(advertising));
      return success();
    }
    case Operation::SetBehavior: {
      auto peripheral = requiredPeripheral(backend, reader);
      // Edits a copy of the current behavior, so an error while reading or checking leaves the
      // peripheral's own behavior untouched.
      SimulatedBehavior behavior = peripheral->behavior();
      readPeripheralMembers(reader, behavior);
      reader.finish();
      // A command that repeats the current path skips the check. The check comes before the
      // assignment because its failure, too, must change nothing.
      if (behavior.outputFile && behavior.outputFile != peripheral->behavior().outputFile) {
        checkOutputFile(*behavior.outputFile, "outputFile");
      }
      // The new advertising is lifted out and the old one put back before the assignment, so the
      // change reaches the peripheral through setAdvertising instead of slipping in with the other
      // members. `has` looks at the object itself, so it still answers after the member was taken.
      const bool advertisingChanged = reader.has("advertising");
      auto advertising = behavior.advertising;
      behavior.advertising = peripheral->behavior().advertising;
      peripheral->behavior() = std::move(behavior);
      if (advertisingChanged) backend.setAdvertising(peripheral->identifier(), advertising);
      return success();
    }
    case Operation::DropLink: {
      auto peripheral = requiredPeripheral(backend, reader);
      // A missing member and an explicit null end up the same: value_or turns the empty outer
      // optional into the empty inner one that null gives.
      const auto error = reader.nullableString("error").value_or(std::nullopt);
      reader.finish();
      // Only Disconnected is refused; in every other state the drop goes ahead.
      if (peripheral->state() == PeripheralState::Disconnected) {
        throw ConfigError("The peripheral has no link to drop.");
      }
      peripheral->dropLink(error);
      return success();
    }
    case Operation::SetCanSendWriteWithoutResponse: {
      auto peripheral = requiredPeripheral(backend, reader);
      const bool value = requiredBool(reader, "value");
      reader.finish();
      peripheral->setCanSendWriteWithoutResponse(value);
      return success();
    }
    case Operation::Written: {
      auto peripheral = requiredPeripheral(backend, reader);
      reader.finish();
      auto reply = success();
      reply["bytesBase64"] = encodeBase64(peripheral->received());
      return reply;
    }
    case Operation::Observations: {
      const bool on = requiredBool(reader, "on");
      reader.finish();
      // The server looks at this flag whenever an observation arrives, so the change counts from
      // the next observation on.
      settings.observing = on;
      return success();
    }
  }
  // `choice` has already refused unknown names, so this is reached only by a value without a case
  // above; it keeps the function from ending without a return.
  throw ConfigError("op is not known.");
}

}  // namespace

boost::json::object executeControlCommand(SimulatedBackend& backend, std::string_view line,
                                          ControllerSettings& settings) {
  // One catch serves every helper below, so a refused command costs the controller an error line
  // and not its connection.
  try {
    boost::json::parser parser;
    boost::system::error_code error;
    // `write` expects the line to be one complete document: a cut-off object fails, and so does
    // text after the closing brace.
    parser.write(line.data(), line.size(), error);
    if (error) throw ConfigError("The command is not valid JSON: " + error.message() + ".");
    const boost::json::value command = parser.release();
    if (!command.is_object()) throw ConfigError("The command must be a JSON object.");
    // The reader keeps a reference to the object, so `command` must outlive it. The empty path
    // makes errors name top-level members plainly, such as "op".
    MemberReader reader(command.get_object(), "");
    const auto operation = reader.choice("op", kOperations);
    if (!operation) throw ConfigError("op is required.");
    return execute(backend, reader, static_cast<Operation>(*operation), settings);
  } catch (const ConfigError& error) {
    return {{"ok", false}, {"error", error.what()}};
  }
}

// Starting and stopping a scan share the name "scan" and differ in `on`. Write leaves the switch
// and is built below it, which also gives the function a return after the switch.
boost::json::object observationRecord(const SimulatedObservation& observation) {
  using Kind = SimulatedObservation::Kind;
  switch (observation.kind) {
    case Kind::CentralCreated:
      return {{"observed", "centralCreated"}};
    case Kind::ScanStarted:
      return {{"observed", "scan"}, {"on", true}, {"allowDuplicates", observation.allowDuplicates}};
    case Kind::ScanStopped:
      return {{"observed", "scan"}, {"on", false}};
    case Kind::Retrieve:
      return {{"observed", "retrieve"}, {"peripheralId", observation.peripheralId.toString()}};
    case Kind::Connect:
      return {{"observed", "connect"}, {"peripheralId", observation.peripheralId.toString()}};
    case Kind::Cancel:
      return {{"observed", "cancel"}, {"peripheralId", observation.peripheralId.toString()}};
    case Kind::Write:
      break;
  }
  const auto& write = observation.write;
  return {{"observed", "write"},
          {"peripheralId", observation.peripheralId.toString()},
          {"characteristicUuid", write.characteristicUuid.toString()},
          {"type", write.type == WriteType::WithResponse ? "withResponse" : "withoutResponse"},
          {"bytesBase64", encodeBase64(write.bytes)}};
}

}  // namespace morvik::simulation
