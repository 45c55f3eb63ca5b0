/*
 * Turns scenario JSON into a Scenario value and applies it to a simulated backend. The text comes
 * from a file or from the built-in demo and goes through parseScenario, which hands nested values
 * to small readers together with a path such as peripherals[0].services for error messages.
 * Readers take the members they know and finish refuses what is left, so finish has to come last.
 * Problems travel as ConfigError, and loadScenarioFile puts the file's path in front. Nothing
 * reaches a backend until applyScenario runs.
 */
#include "backends/simulated/scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/parser.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "backends/simulated/output_file.h"

namespace morvik::simulation {
namespace {

// A scenario file larger than this is refused before it is read.
constexpr std::uintmax_t kMaximumScenarioBytes = 16 * 1024 * 1024;

// readConnect casts the position of a name straight to ConnectResult, so the order here has to
// match the enumerators.
constexpr std::array<std::string_view, 3> kConnectResultNames = {"ok", "fail", "never"};
// parseScenario treats index 0 as consent, so "allowed" has to stay first.
constexpr std::array<std::string_view, 2> kPromptAnswerNames = {"allowed", "denied"};
constexpr std::array<std::string_view, 5> kPropertyNames = {"read", "write", "writeWithoutResponse",
                                                            "notify", "indicate"};
// Runs parallel to kPropertyNames: the bit at an index belongs to the name at the same index, so
// both lists have to change together.
constexpr std::array<std::uint32_t, 5> kPropertyBits = {
    characteristic_property::kRead, characteristic_property::kWrite,
    characteristic_property::kWriteWithoutResponse, characteristic_property::kNotify,
    characteristic_property::kIndicate};

// Write lengths a stack could report; 0 is allowed so that a broken printer
// can be scripted.
constexpr std::int64_t kMaximumWriteLength = 65535;
constexpr std::int64_t kMaximumBudget = 1'000'000;

// The longest name a Bluetooth stack reports: a device name or an advertised
// local name is at most 248 bytes.
constexpr std::size_t kMaximumNameBytes = 248;

// A name member: a string of at most kMaximumNameBytes, or null.
std::optional<std::optional<std::string>> readName(MemberReader& reader, std::string_view member) {
  // The outer optional is empty when the member is absent, the inner one when it is null, so a
  // caller can tell "leave as is" from "clear". The limit counts bytes, not characters.
  auto name = reader.nullableString(member);
  if (name && *name && (*name)->size() > kMaximumNameBytes) {
    throw ConfigError(reader.pathOf(member) + " must be no longer than " +
                      std::to_string(kMaximumNameBytes) + " bytes.");
  }
  return name;
}

std::string indexed(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// ORs in one bit per listed name, so order and repeats make no difference and an empty list gives
// 0. For example, ["read", "notify"] gives kRead | kNotify. An element that is not a string is
// refused like an unknown name.
std::uint32_t readProperties(const boost::json::value& value, const std::string& path) {
  std::uint32_t bits = 0;
  const auto& list = read::array(value, path);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto* text = list[i].if_string();
    bool known = false;
    for (std::size_t p = 0; text && p < kPropertyNames.size(); ++p) {
      if (std::string_view(text->data(), text->size()) == kPropertyNames[p]) {
        bits |= kPropertyBits[p];
        known = true;
      }
    }
    if (!known) {
      throw ConfigError(indexed(path, i) + " must be one of " + listOfNames(kPropertyNames) + ".");
    }
  }
  return bits;
}

// Services and characteristics keep the order of the scenario. Each needs a uuid, while a missing
// characteristics list gives a service without any, and missing properties leave the default of
// the spec.
std::vector<SimulatedBehavior::ServiceSpec> readServices(const boost::json::value& value,
                                                         const std::string& path) {
  std::vector<SimulatedBehavior::ServiceSpec> services;
  const auto& list = read::array(value, path);
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto reader = MemberReader::of(list[i], indexed(path, i));
    SimulatedBehavior::ServiceSpec service;
    const auto uuid = reader.bluetoothUuid("uuid");
    if (!uuid) throw ConfigError(reader.pathOf("uuid") + " is required.");
    service.uuid = *uuid;
    if (const auto* characteristics = reader.take("characteristics")) {
      const auto listPath = reader.pathOf("characteristics");
      const auto& entries = read::array(*characteristics, listPath);
      for (std::size_t c = 0; c < entries.size(); ++c) {
        auto entry = MemberReader::of(entries[c], indexed(listPath, c));
        SimulatedBehavior::CharacteristicSpec characteristic;
        const auto characteristicUuid = entry.bluetoothUuid("uuid");
        if (!characteristicUuid) throw ConfigError(entry.pathOf("uuid") + " is required.");
        characteristic.uuid = *characteristicUuid;
        if (const auto* properties = entry.take("properties")) {
          characteristic.properties = readProperties(*properties, entry.pathOf("properties"));
        }
        entry.finish();
        service.characteristics.push_back(characteristic);
      }
    }
    reader.finish();
    services.push_back(std::move(service));
  }
  return services;
}

// The keys are data here, UUIDs chosen by the scenario, so the object is walked directly and not
// through a MemberReader, which is asked for members by fixed names.
std::vector<std::pair<BluetoothUuid, std::string>> readCharacteristicsErrors(
    const boost::json::value& value, const std::string& path) {
  const auto* object = value.if_object();
  if (!object) throw ConfigError(path + " must be a JSON object from service UUID to error text.");
  std::vector<std::pair<BluetoothUuid, std::string>> errors;
  for (const auto& member : *object) {
    const std::string memberPath = path + "." + std::string(member.key());
    const auto uuid = BluetoothUuid::parse(member.key());
    if (!uuid) {
      throw ConfigError(memberPath +
                        " is not a Bluetooth UUID: 4 or 8 hexadecimal digits or a canonical UUID.");
    }
    errors.emplace_back(*uuid, read::string(member.value(), memberPath));
  }
  return errors;
}

// Starts from a default AckBehavior, so an ack object replaces the former one as a whole: giving
// only delayMs also resets error and never.
SimulatedBehavior::AckBehavior readAck(const boost::json::value& value, const std::string& path) {
  auto reader = MemberReader::of(value, path);
  SimulatedBehavior::AckBehavior ack;
  if (auto delay = reader.milliseconds("delayMs")) ack.delay = *delay;
  if (auto error = reader.nullableString("error")) ack.error = *error;
  if (auto never = reader.boolean("never")) ack.never = *never;
  reader.finish();
  return ack;
}

void readConnect(const boost::json::value& value, const std::string& path,
                 SimulatedBehavior& behavior) {
  auto reader = MemberReader::of(value, path);
  // The connect knobs are separate fields of behavior, not a struct of their own, so the defaults
  // are restored by hand before the members present are laid over them. Without this, {"delayMs":
  // 50} would keep an earlier result of "fail".
  behavior.connectResult = SimulatedBehavior::ConnectResult::Ok;
  behavior.connectDelay = std::chrono::milliseconds(20);
  behavior.connectError.reset();
  if (auto result = reader.choice("result", kConnectResultNames)) {
    behavior.connectResult = static_cast<SimulatedBehavior::ConnectResult>(*result);
  }
  if (auto delay = reader.milliseconds("delayMs")) behavior.connectDelay = *delay;
  if (auto error = reader.nullableString("error")) behavior.connectError = *error;
  reader.finish();
}

std::string describeJsonError(std::string_view text, std::size_t offset,
                              const boost::system::error_code& error) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "is not valid JSON (line " + std::to_string(line) + ", column " + std::to_string(column) +
         "): " + error.message() + ".";
}

// The whole text of an open scenario file, which must be a regular file of
// at most kMaximumScenarioBytes. Closes `fd`.
std::string readScenarioText(int fd, const std::string& prefix) {
  // Failures are collected in problem and thrown at the end, so that the descriptor is closed
  // first. A problem found by these checks also keeps the read loop from starting.
  struct stat file {};
  std::string problem;
  if (::fstat(fd, &file) != 0) {
    problem = std::string("cannot be read: ") + std::strerror(errno) + ".";
  } else if (!S_ISREG(file.st_mode)) {
    problem = "is not a regular file.";
  } else if (static_cast<std::uintmax_t>(file.st_size) > kMaximumScenarioBytes) {
    problem = "is larger than " + std::to_string(kMaximumScenarioBytes) + " bytes.";
  }
  std::string text;
  char block[65536];
  while (problem.empty()) {
    const ssize_t count = ::read(fd, block, sizeof block);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) problem = std::string("cannot be read: ") + std::strerror(errno) + ".";
    if (count <= 0) break;
    text.append(block, static_cast<std::size_t>(count));
    // The file may grow while it is read.
    if (text.size() > kMaximumScenarioBytes) {
      problem = "is larger than " + std::to_string(kMaximumScenarioBytes) + " bytes.";
    }
  }
  ::close(fd);
  if (!problem.empty()) throw ConfigError(prefix + problem);
  return text;
}

// The built-in world, in the scenario format itself.
constexpr std::string_view kDemoScenario = R"({
  "peripherals": [
    {
      "id": "D3E0A001-5C1A-4B7E-9F00-000000000001",
      "name": "Demo Printer",
      "retrievable": true,
      "advertising": {"rssi": -52, "localName": "Demo Printer", "serviceUuids": ["FFE0"],
                      "isConnectable": true},
      "services": [{"uuid": "FFE0", "characteristics": [
        {"uuid": "FFE1", "properties": ["writeWithoutResponse"]}]}]
    },
    {
      "id": "D3E0A001-5C1A-4B7E-9F00-000000000002",
      "name": "Acme Earbuds",
      "advertising": {"rssi": -45, "localName": "Acme Earbuds", "serviceUuids": ["FE2C"],
                      "isConnectable": true}
    },
    {
      "id": "D3E0A001-5C1A-4B7E-9F00-000000000003",
      "advertising": {"intervalMs": 250, "rssi": -78, "serviceDataUuids": ["FEAA"]}
    }
  ]
})";

}  // namespace

// Pairs with kStateNames by position: index 3 is "unauthorized" there and Unauthorized here. An
// index past the end throws std::out_of_range.
ManagerState stateFromIndex(std::size_t index) {
  constexpr std::array<ManagerState, 6> states = {
      ManagerState::PoweredOn,    ManagerState::PoweredOff, ManagerState::Unsupported,
      ManagerState::Unauthorized, ManagerState::Resetting,  ManagerState::Unknown};
  return states.at(index);
}

Authorization authorizationFromIndex(std::size_t index) {
  constexpr std::array<Authorization, 4> values = {
      Authorization::AllowedAlways, Authorization::NotDetermined, Authorization::Denied,
      Authorization::Restricted};
  return values.at(index);
}

// Overwrites only what is present, so the definition passed in decides what absent members mean.
// With withInterval false, intervalMs stays unread and is left for the caller's finish to refuse.
void readAdvertisingMembers(MemberReader& reader, SimulatedBehavior::AdvertisingSpec& definition,
                            bool withInterval) {
  if (withInterval) {
    // At least 1 ms: a zero interval would keep the main queue busy.
    if (auto interval = reader.milliseconds("intervalMs", 1)) definition.interval = *interval;
  }
  if (auto rssi = reader.integer("rssi", -128, 127)) definition.rssi = static_cast<int>(*rssi);
  if (auto localName = readName(reader, "localName")) definition.localName = *localName;
  if (auto uuids = reader.bluetoothUuids("serviceUuids")) definition.serviceUuids = *uuids;
  if (auto uuids = reader.bluetoothUuids("overflowServiceUuids")) {
    definition.overflowServiceUuids = *uuids;
  }
  if (auto uuids = reader.bluetoothUuids("serviceDataUuids")) definition.serviceDataUuids = *uuids;
  // There are three outcomes, so a plain boolean read would not do: null clears the value, and
  // advertisementData then leaves the key out, which differs from advertising false.
  if (const auto* connectable = reader.take("isConnectable")) {
    if (connectable->is_null()) {
      definition.isConnectable.reset();
    } else if (connectable->is_bool()) {
      definition.isConnectable = connectable->get_bool();
    } else {
      throw ConfigError(reader.pathOf("isConnectable") + " must be true, false or null.");
    }
  }
}

std::optional<SimulatedBehavior::AdvertisingSpec> readAdvertising(const boost::json::value& value,
                                                                  const std::string& path) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) throw ConfigError(path + " must be a JSON object or null.");
  auto reader = MemberReader::of(value, path);
  // A fresh definition, so the object inherits nothing from the advertising it replaces.
  SimulatedBehavior::AdvertisingSpec definition;
  readAdvertisingMembers(reader, definition, true);
  reader.finish();
  return definition;
}

// Changes behavior as it goes and throws at the first bad member, so after a ConfigError the
// earlier members have already been applied. A caller that needs all or nothing has to pass a
// copy. Calling finish is left to the caller, which may have members of its own to take, such as
// id.
void readPeripheralMembers(MemberReader& reader, SimulatedBehavior& behavior) {
  if (auto name = readName(reader, "name")) behavior.name = *name;
  if (auto retrievable = reader.boolean("retrievable")) behavior.retrievable = *retrievable;
  if (const auto* advertising = reader.take("advertising")) {
    behavior.advertising = readAdvertising(*advertising, reader.pathOf("advertising"));
  }
  if (const auto* connect = reader.take("connect")) {
    readConnect(*connect, reader.pathOf("connect"), behavior);
  }
  // Read by hand because null is a value of its own here: it empties the optional, while an absent
  // member keeps the current setting. The upper bound is 24 hours in milliseconds.
  if (const auto* disconnectDelay = reader.take("disconnectDelayMs")) {
    if (disconnectDelay->is_null()) {
      behavior.disconnectDelay.reset();
    } else {
      behavior.disconnectDelay = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(
          read::integer(*disconnectDelay, reader.pathOf("disconnectDelayMs"), 0, 86'400'000)));
    }
  }
  if (const auto* services = reader.take("services")) {
    behavior.services = readServices(*services, reader.pathOf("services"));
  }
  if (auto error = reader.nullableString("servicesError")) behavior.servicesError = *error;
  if (const auto* errors = reader.take("characteristicsErrors")) {
    behavior.characteristicsErrors =
        readCharacteristicsErrors(*errors, reader.pathOf("characteristicsErrors"));
  }
  if (auto length = reader.integer("maxWriteWithResponse", 0, kMaximumWriteLength)) {
    behavior.maxWriteWithResponse = *length;
  }
  if (auto length = reader.integer("maxWriteWithoutResponse", 0, kMaximumWriteLength)) {
    behavior.maxWriteWithoutResponse = *length;
  }
  if (const auto* ack = reader.take("ack")) behavior.ack = readAck(*ack, reader.pathOf("ack"));
  // Here too null empties the optional. A number must be at least 1, and the upper bound of
  // 1,000,000 keeps the cast to int lossless.
  if (const auto* budget = reader.take("withoutResponseBudget")) {
    if (budget->is_null()) {
      behavior.withoutResponseBudget.reset();
    } else {
      behavior.withoutResponseBudget = static_cast<int>(
          read::integer(*budget, reader.pathOf("withoutResponseBudget"), 1, kMaximumBudget));
    }
  }
  if (auto readyAfter = reader.milliseconds("readyAfterMs")) behavior.readyAfter = *readyAfter;
  if (auto outputFile = reader.nullableString("outputFile")) {
    // null clears the output file, but an empty string is refused because it names no file. The
    // file is not opened here; loadScenarioFile does that through checkOutputFile.
    if (*outputFile && (*outputFile)->empty()) {
      throw ConfigError(reader.pathOf("outputFile") + " must not be empty.");
    }
    behavior.outputFile = *outputFile;
  }
}

// Starts from the defaults of Scenario, so {} is valid and gives a powered-on central with no
// peripherals.
Scenario parseScenario(std::string_view text) {
  boost::json::parser parser;
  boost::system::error_code error;
  // write expects one complete document, so text after the closing brace is an error as well, and
  // release is reached only with a finished value. The returned count tells where parsing stopped.
  const std::size_t used = parser.write(text.data(), text.size(), error);
  if (error) throw ConfigError("The scenario " + describeJsonError(text, used, error));
  const boost::json::value root = parser.release();
  if (!root.is_object()) throw ConfigError("The scenario must be a JSON object.");

  auto reader = MemberReader::of(root, "");
  Scenario scenario;
  if (auto authorization = reader.choice("authorization", kAuthorizationNames)) {
    scenario.authorization = authorizationFromIndex(*authorization);
  }
  if (auto answer = reader.choice("promptAnswer", kPromptAnswerNames)) {
    scenario.promptAllows = *answer == 0;
  }
  if (auto state = reader.choice("state", kStateNames)) scenario.state = stateFromIndex(*state);
  if (auto delay = reader.milliseconds("stateDelayMs")) scenario.stateDelay = *delay;
  if (const auto* peripherals = reader.take("peripherals")) {
    const auto& list = read::array(*peripherals, "peripherals");
    // Where each id was first seen, so that a repeat is found at once.
    std::unordered_map<Uuid, std::size_t, UuidHash> indexById;
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto member = MemberReader::of(list[i], indexed("peripherals", i));
      PeripheralScenario peripheral;
      const auto id = member.canonicalUuid("id");
      if (!id) throw ConfigError(member.pathOf("id") + " is required.");
      // emplace leaves an existing entry alone, so first still leads to the earlier index. If
      // items 0 and 2 share an id, item 2 is reported as repeating the id of peripherals[0].
      const auto [first, isNew] = indexById.emplace(*id, i);
      if (!isNew) {
        throw ConfigError(member.pathOf("id") + " repeats the id of " +
                          indexed("peripherals", first->second) + ".");
      }
      peripheral.id = *id;
      readPeripheralMembers(member, peripheral.behavior);
      member.finish();
      scenario.peripherals.push_back(std::move(peripheral));
    }
  }
  reader.finish();
  return scenario;
}

// Opening creates a missing file, so a successful check can leave a new empty file behind. The
// problem text is worded to follow the quoted path.
void checkOutputFile(const std::string& path, const std::string& member) {
  std::string problem;
  const int fd = openOutputFile(path, problem);
  if (fd < 0) throw ConfigError(member + " \"" + path + "\" " + problem);
  ::close(fd);
}

Scenario loadScenarioFile(const std::string& path) {
  const std::string prefix = "Scenario file " + path + ": ";
  // Opened without waiting: a FIFO is refused below instead of blocking the
  // start until someone writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw ConfigError(prefix + "cannot be read: " + std::strerror(errno) + ".");
  // Stays outside the try block because its errors already carry the prefix; inside, the path
  // would appear twice.
  const std::string text = readScenarioText(fd, prefix);
  try {
    Scenario scenario = parseScenario(text);
    // Runs only after the whole text has parsed, so a scenario with a faulty member creates no
    // output files.
    for (std::size_t i = 0; i < scenario.peripherals.size(); ++i) {
      const auto& outputFile = scenario.peripherals[i].behavior.outputFile;
      if (outputFile) checkOutputFile(*outputFile, indexed("peripherals", i) + ".outputFile");
    }
    return scenario;
  } catch (const ConfigError& error) {
    throw ConfigError(prefix + error.what());
  }
}

Scenario demoScenario() {
  return parseScenario(kDemoScenario);
}

// Has to run before createCentralManager, which settles the prompt and starts the initial state
// timer from these values only once. Behaviors are copied, so the scenario can be applied again
// elsewhere. They are set directly, not through setAdvertising, so no advertising timer starts
// here; the next scan start picks them up. A peripheral the backend already knows gets its
// behavior replaced, and peripherals absent from the scenario stay as they are.
void applyScenario(const Scenario& scenario, SimulatedBackend& backend) {
  backend.setAuthorization(scenario.authorization);
  backend.setPromptAnswer(scenario.promptAllows);
  backend.setInitialState(scenario.state, scenario.stateDelay);
  for (const auto& peripheral : scenario.peripherals) {
    backend.addPeripheral(peripheral.id).behavior() = peripheral.behavior;
  }
}

}  // namespace morvik::simulation
