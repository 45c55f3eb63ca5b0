#include "simulation_random/random_world.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "protocol/base64.h"
#include "protocol/error_catalog.h"

namespace morvik::testing::random_simulation {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A job's bytes begin with 0xFF and its tag in two bytes below 0xFF; no other
// byte is 0xFF. So the received stream splits into the jobs it came from.
constexpr std::uint8_t kJobStart = 0xFF;
constexpr std::uint32_t kMaximumTag = 254 * 254;

std::vector<std::uint8_t> jobBytes(std::uint32_t tag, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  bytes[0] = kJobStart;
  bytes[1] = static_cast<std::uint8_t>(tag / 254);
  bytes[2] = static_cast<std::uint8_t>(tag % 254);
  for (std::size_t i = 3; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((tag * 31 + i * 7) % 255);
  return bytes;
}

Uuid printerId(int printer) {
  // The last printer is one the stack has never heard of.
  return testId(printer < kPrinterCount ? printer + 1 : 0x99);
}

const std::set<std::string> kErrorCodes = {
    errors::kInvalidArgument,        errors::kInvalidJson,
    errors::kRequestTooLarge,        errors::kMethodNotFound,
    errors::kInternalError,          errors::kHelperShuttingDown,
    errors::kDiscoveryInProgress,    errors::kPermissionNotDetermined,
    errors::kPermissionDenied,       errors::kBluetoothDisabled,
    errors::kBluetoothUnsupported,   errors::kConnectionInProgress,
    errors::kDisconnectInProgress,   errors::kPrinterConnectionFailed,
    errors::kPrinterNotConnected,    errors::kPrinterWriteFailed,
    errors::kPrinterDisconnectFailed};
const std::set<std::string> kReasons = {"connected", "disconnected", "connection_lost",
                                        "write_failed", "bluetooth_unavailable"};

bool hasExactly(const json::object& object, std::initializer_list<const char*> required,
                std::initializer_list<const char*> optional = {}) {
  for (const char* key : required) {
    if (!object.contains(key)) return false;
  }
  for (const auto& member : object) {
    const auto key = std::string(member.key());
    const auto listed = [&](std::initializer_list<const char*> keys) {
      return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; });
    };
    if (!listed(required) && !listed(optional)) return false;
  }
  return true;
}

bool isErrorObject(const json::value& value) {
  if (!value.is_object()) return false;
  const auto& error = value.get_object();
  if (!hasExactly(error, {"code", "message"})) return false;
  if (!error.at("code").is_string() || !error.at("message").is_string()) return false;
  return kErrorCodes.contains(std::string(error.at("code").get_string())) &&
         !error.at("message").get_string().empty();
}

bool isUpperCaseUuid(const json::value& value) {
  if (!value.is_string()) return false;
  const auto text = std::string(value.get_string());
  const auto parsed = Uuid::parse(text);
  return parsed && parsed->toString() == text;
}

// Why the record is not one the protocol allows; nothing when it is.
std::optional<std::string> invalidRecord(const json::object& record) {
  if (record.contains("event")) {
    if (!hasExactly(record, {"event", "peripheralId", "connected", "reason"}, {"name", "error"}) ||
        record.at("event") != "statusChanged" || !isUpperCaseUuid(record.at("peripheralId")) ||
        !record.at("connected").is_bool() || !record.at("reason").is_string() ||
        !kReasons.contains(std::string(record.at("reason").get_string())) ||
        (record.contains("name") && !record.at("name").is_string()) ||
        (record.contains("error") && !isErrorObject(record.at("error")))) {
      return "invalid event";
    }
    const bool connected = record.at("connected").get_bool();
    if (connected != (record.at("reason") == "connected")) return "event with the wrong state";
    return std::nullopt;
  }
  if (!record.contains("id") || !record.at("id").is_string() || !record.contains("ok") ||
      !record.at("ok").is_bool()) {
    return "record without id or ok";
  }
  if (record.at("ok").get_bool()) {
    if (!hasExactly(record, {"id", "ok", "result"}) || !record.at("result").is_object()) {
      return "invalid response";
    }
  } else if (!hasExactly(record, {"id", "ok", "error"}) || !isErrorObject(record.at("error"))) {
    return "invalid failure";
  }
  return std::nullopt;
}

std::optional<std::string> failed(const std::string& what) {
  return what;
}

}  // namespace

RandomWorld::RandomWorld() : cursors_(kPrinterCount) {
  namespace property = characteristic_property;
  // A printer written with response, one without response that only a scan
  // finds and that runs out of room often, and one that offers both.
  const std::uint32_t properties[kPrinterCount] = {
      property::kWrite, property::kWriteWithoutResponse,
      property::kWrite | property::kWriteWithoutResponse};
  for (int i = 0; i < kPrinterCount; ++i) {
    auto& printer = h_.backend.addPeripheral(printerId(i));
    printer.behavior().name = "Printer " + std::to_string(i);
    printer.behavior().retrievable = i != 1;
    printer.behavior().services = {{bt("FFE0"), {{bt("FFE1"), properties[i]}}}};
    printer.behavior().maxWriteWithResponse = 20 + 97 * i;
    printer.behavior().maxWriteWithoutResponse = 20 + 53 * i;
    if (i == 1) printer.behavior().withoutResponseBudget = 3;
  }
  SimulatedBehavior::AdvertisingSpec advertising;
  advertising.localName = "Printer 1";
  advertising.serviceUuids = {bt("FFE0")};
  advertising.isConnectable = true;
  h_.backend.setAdvertising(printerId(1), advertising);
}

void RandomWorld::request(const std::string& id, const std::string& method, json::object params) {
  answered_[id] = false;
  ++unanswered_;
  h_.request(id, method, std::move(params));
}

void RandomWorld::perform(const Step& step) {
  const std::string id = "r" + std::to_string(step.index);
  const Uuid peripheral = printerId(step.printer);
  const auto simulated = h_.backend.peripheral(peripheral);
  switch (step.kind) {
    case StepKind::Capabilities:
      request(id, "capabilities", {});
      break;
    case StepKind::Discover: {
      json::object params{{"timeoutMs", step.variant == 7 ? 5 : 1000 + step.amount % 5000}};
      if (step.variant >= 5) params["savedPeripheralIds"] = json::array{peripheral.toString()};
      request(id, "discover", std::move(params));
      break;
    }
    case StepKind::Connect: {
      json::object params{{"peripheralId", step.variant == 7 ? "printer" : peripheral.toString()}};
      if (step.variant == 6) params["serviceUuid"] = "FFE0";
      if (step.variant == 5) params["name"] = 42;
      request(id, "connect", std::move(params));
      break;
    }
    case StepKind::Write: {
      if (step.variant == 7) {
        request(id, "write", {{"peripheralId", peripheral.toString()}, {"dataBase64", "@@=="}});
        break;
      }
      const std::uint32_t tag = step.index;
      if (tag >= kMaximumTag) break;
      const std::size_t size = 4 + step.amount % (step.variant < 2 ? 1500 : 200);
      auto data = jobBytes(tag, size);
      jobs_[tag] = Job{step.printer, data};
      jobByRequest_[id] = tag;
      request(id, "write",
              {{"peripheralId", peripheral.toString()}, {"dataBase64", encodeBase64(data)}});
      break;
    }
    case StepKind::Disconnect:
      request(id, "disconnect",
              {{"peripheralId",
                step.variant == 7 ? json::value(7) : json::value(peripheral.toString())}});
      break;
    case StepKind::InvalidRequest:
      request(id, step.variant < 4 ? "print" : "write", {});
      break;
    case StepKind::Advertise:
      if (simulated && step.printer != 1) {
        SimulatedBehavior::AdvertisingSpec advertising;
        advertising.localName = "Printer " + std::to_string(step.printer);
        advertising.serviceUuids = {bt("FFE0")};
        h_.backend.advertise(peripheral, SimulatedBackend::advertisementData(advertising),
                             -40 - step.variant);
      }
      break;
    case StepKind::StrangerAdvertises: {
      // Strangers rotate identifiers, names and 128-bit services.
      const Uuid stranger = testId(0x1000 + static_cast<int>(step.amount % 4000));
      h_.backend.addPeripheral(stranger);
      static const char* const kNames[] = {
          "Earbuds", "TV", "Receipt Printer X", "", "  \n ", "POS-58 printer", "\xff\xfe", "Watch"};
      AdvertisementData data;
      if (step.variant != 3)
        data[advertisement_key::kLocalName] = std::string(kNames[step.variant]);
      std::vector<BluetoothUuid> services;
      for (int i = 0; i <= step.variant; ++i) {
        char text[37];
        std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", step.amount + i, i);
        services.push_back(*BluetoothUuid::parse(text));
      }
      data[advertisement_key::kServiceUuids] = std::move(services);
      if (step.variant % 2) data[advertisement_key::kIsConnectable] = 1.0;
      h_.backend.advertise(stranger, std::move(data), step.variant == 0 ? kNoRssiReading : -70);
      break;
    }
    case StepKind::DropLink:
      if (simulated) {
        simulated->dropLink(step.variant % 2 ? std::optional<std::string>("Out of range.")
                                             : std::nullopt);
      }
      break;
    case StepKind::LoseLinkSilently:
      if (simulated) simulated->dropLinkSilently();
      break;
    case StepKind::SetAck:
      if (simulated) {
        auto& ack = simulated->behavior().ack;
        ack = {};
        if (step.variant < 4) ack.delay = std::chrono::milliseconds(step.amount % 50);
        if (step.variant == 4) ack.delay = std::chrono::milliseconds(4000 + step.amount % 4000);
        if (step.variant == 5) ack.error = "Write rejected.";
        if (step.variant == 6) ack.never = true;
        // Now and then the peripheral reports a write size it cannot take.
        const std::int64_t size =
            step.variant == 7 && step.amount % 4 == 0 ? 0 : 20 + 97 * step.printer;
        simulated->behavior().maxWriteWithResponse = size;
        simulated->behavior().maxWriteWithoutResponse = size;
      }
      break;
    case StepKind::SetCanSend:
      if (simulated) simulated->setCanSendWriteWithoutResponse(step.variant % 2 == 0);
      break;
    case StepKind::SetConnectBehavior:
      if (simulated) {
        auto& behavior = simulated->behavior();
        behavior.connectResult = step.variant == 5   ? SimulatedBehavior::ConnectResult::Fail
                                 : step.variant == 6 ? SimulatedBehavior::ConnectResult::Never
                                                     : SimulatedBehavior::ConnectResult::Ok;
        behavior.servicesError =
            step.variant == 7 ? std::optional<std::string>("No GATT.") : std::nullopt;
        behavior.characteristicsErrors.clear();
        if (step.variant == 4) behavior.characteristicsErrors = {{bt("FFE0"), "Unreadable."}};
      }
      break;
    case StepKind::SetDisconnectDelay:
      if (simulated) {
        auto& delay = simulated->behavior().disconnectDelay;
        delay = std::chrono::milliseconds(10);
        if (step.variant == 5) delay = 2s;
        if (step.variant == 6) delay.reset();
        if (step.variant == 7) delay = 8s;
      }
      break;
    case StepKind::SetBluetoothState: {
      static const ManagerState kStates[] = {ManagerState::PoweredOn,    ManagerState::PoweredOn,
                                             ManagerState::PoweredOn,    ManagerState::PoweredOn,
                                             ManagerState::PoweredOff,   ManagerState::Resetting,
                                             ManagerState::Unauthorized, ManagerState::Unknown};
      h_.backend.setState(kStates[step.variant]);
      break;
    }
    case StepKind::Advance: {
      static const Duration kPast[] = {kPacingPause + 1ms, kWriteProgressTimeout + 1ms,
                                       kDisconnectTimeout + 1ms, kConnectTimeout + 1ms};
      if (step.variant < 5) h_.advance(std::chrono::milliseconds(step.amount % 50));
      if (step.variant == 5) h_.advance(std::chrono::milliseconds(step.amount % 1000));
      if (step.variant == 6) h_.advance(kPast[step.amount % 4]);
      if (step.variant == 7) h_.runUntilIdle();
      break;
    }
    case StepKind::Shutdown:
      request(id, "shutdown", {});
      shutDown_ = true;
      break;
  }
}

std::optional<std::string> RandomWorld::apply(const Step& step) {
  perform(step);
  if (auto broken = check()) return broken;
  if (!shutDown_) return std::nullopt;

  // After shutdown: the exit comes on time, everything is answered, nothing is
  // left registered, and nothing more is ever written.
  h_.advance(kExitDelay);
  if (auto broken = check()) return broken;
  if (h_.exitStatus != 0) return failed("no exit with status 0 after shutdown");
  if (unanswered_ != 0) return failed("requests left unanswered by shutdown");
  const std::size_t written = h_.output.size();
  h_.advance(60s);
  if (h_.output.size() != written)
    return failed("records written after shutdown: " + h_.output.back());
  return check();
}

std::optional<std::string> RandomWorld::finish() {
  if (shutDown_) return std::nullopt;
  // A job acknowledged slowly, but within the time-out, is still making
  // progress; from here on every printer answers promptly.
  for (int printer = 0; printer < kPrinterCount; ++printer) {
    const auto simulated = h_.backend.peripheral(printerId(printer));
    simulated->behavior().ack = {};
    simulated->setCanSendWriteWithoutResponse(true);
  }
  h_.backend.setState(ManagerState::PoweredOn);
  for (int second = 0; second < 60; ++second) {
    h_.advance(1s);
    if (auto broken = check()) return broken;
  }
  if (unanswered_ != 0) {
    for (const auto& [id, done] : answered_) {
      if (!done) return failed("request " + id + " was never answered");
    }
  }
  return std::nullopt;
}

std::optional<std::string> RandomWorld::check() {
  for (int printer = 0; printer < kPrinterCount; ++printer) {
    if (auto broken = checkReceived(printer)) return broken;
  }
  if (auto broken = checkRecords()) return broken;
  return checkNothingLeftWhenIdle();
}

std::optional<std::string> RandomWorld::checkReceived(int printer) {
  const auto simulated = h_.backend.peripheral(printerId(printer));
  const auto& received = simulated->received();
  auto& cursor = cursors_[static_cast<std::size_t>(printer)];
  while (cursor.position < received.size()) {
    const std::uint8_t byte = received[cursor.position];
    if (byte == kJobStart) {
      if (received.size() - cursor.position < 3) break;  // the rest of the tag is still to come
      const std::uint32_t tag =
          received[cursor.position + 1] * 254u + received[cursor.position + 2];
      const auto found = jobs_.find(tag);
      if (found == jobs_.end() || found->second.printer != printer) {
        return failed("printer " + std::to_string(printer) +
                      " received bytes of no job of its own");
      }
      if (found->second.refused) return failed("a refused job's bytes were sent");
      if (cursor.lastJob && *cursor.lastJob >= tag) {
        return failed("job " + std::to_string(tag) + " sent again or out of order after job " +
                      std::to_string(*cursor.lastJob));
      }
      cursor.job = tag;
      cursor.lastJob = tag;
      cursor.offset = 0;
    }
    if (!cursor.job) return failed("bytes that begin no job");
    Job& job = jobs_.at(*cursor.job);
    if (job.answered)
      return failed("job " + std::to_string(*cursor.job) + " sent after its answer");
    if (cursor.offset >= job.data.size() || job.data[cursor.offset] != byte) {
      return failed("job " + std::to_string(*cursor.job) + " received a wrong byte at offset " +
                    std::to_string(cursor.offset) + ": a chunk repeated, skipped or mixed in");
    }
    ++cursor.offset;
    job.bytesSeen = cursor.offset;
    ++cursor.position;
  }
  return std::nullopt;
}

std::optional<std::string> RandomWorld::checkRecords() {
  for (; outputChecked_ < h_.output.size(); ++outputChecked_) {
    const std::string& line = h_.output[outputChecked_];
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
      return failed("record not on exactly one line: " + line);
    }
    json::object record;
    try {
      record = json::parse(line).as_object();
    } catch (const std::exception&) {
      return failed("record is not a JSON object: " + line);
    }
    if (auto invalid = invalidRecord(record)) return failed(*invalid + ": " + line);
    if (record.contains("event")) {
      if (auto broken = checkAnnouncement(record)) return failed(*broken + ": " + line);
      continue;
    }
    const std::string id(record.at("id").get_string());
    const auto request = answered_.find(id);
    if (request == answered_.end()) return failed("record for a request never sent: " + line);
    if (request->second) return failed("second record for " + id + ": " + line);
    request->second = true;
    --unanswered_;

    // The answer to a `disconnect` tells the client the printer is no longer
    // connected, whether or not an event follows.
    if (const auto* result = record.if_contains("result");
        result && result->get_object().size() == 2 &&
        result->get_object().if_contains("connected") &&
        result->get_object().at("connected") == false) {
      announcedConnected_[std::string(result->at("peripheralId").get_string())] = false;
    }
    const auto job = jobByRequest_.find(id);
    if (job == jobByRequest_.end()) continue;
    Job& written = jobs_.at(job->second);
    written.answered = true;
    if (record.at("ok").get_bool()) {
      if (record.at("result") != json::object{{"bytesAccepted", written.data.size()}}) {
        return failed("wrong write result: " + line);
      }
      if (written.bytesSeen != written.data.size()) {
        return failed("job answered as accepted but not received whole: " + line);
      }
    } else {
      const auto code = record.at("error").at("code");
      if (code == errors::kPrinterNotConnected || code == errors::kInvalidArgument ||
          code == errors::kHelperShuttingDown) {
        if (written.bytesSeen != 0 && code != errors::kHelperShuttingDown) {
          return failed("a refused job had bytes sent: " + line);
        }
        if (code != errors::kHelperShuttingDown) written.refused = true;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> RandomWorld::checkAnnouncement(const json::object& event) {
  // Each connection is announced once and its end once: "connected" never
  // follows "connected". A requested disconnection may be announced after its
  // session already ended (a write failure); every other end needs a session.
  bool& connected = announcedConnected_[std::string(event.at("peripheralId").get_string())];
  const bool nowConnected = event.at("connected").get_bool();
  if (nowConnected && connected) return "a second connection announced before the first ended";
  if (!nowConnected && !connected && event.at("reason") != "disconnected") {
    return "the end of a connection announced twice, or of none";
  }
  connected = nowConnected;
  return std::nullopt;
}

std::optional<std::string> RandomWorld::checkNothingLeftWhenIdle() {
  if (unanswered_ != 0) return std::nullopt;
  const auto& bridge = *h_.bridge;
  if (!bridge.connectOperations().empty())
    return failed("a connect operation outlived its request");
  if (!bridge.disconnectOperations().empty()) {
    return failed("a disconnect operation outlived its request");
  }
  if (bridge.hasDiscovery()) return failed("a discovery outlived its request");
  if (bridge.waitingForReadinessCount() != 0)
    return failed("a readiness wait outlived its request");
  for (const auto& [id, session] : bridge.sessions()) {
    if (!session->jobs.empty()) return failed("a job outlived its request");
  }
  return std::nullopt;
}

std::optional<std::string> runSteps(const std::vector<Step>& steps) {
  RandomWorld world;
  for (const auto& step : steps) {
    if (auto broken = world.apply(step)) return "after step " + describe(step) + ": " + *broken;
    if (world.isShutDown()) return std::nullopt;
  }
  if (auto broken = world.finish()) return "at the end: " + *broken;
  return std::nullopt;
}

std::vector<Step> shrink(std::vector<Step> steps) {
  for (std::size_t run = std::max<std::size_t>(steps.size() / 2, 1); run >= 1; run /= 2) {
    for (std::size_t start = 0; start + run <= steps.size();) {
      std::vector<Step> shorter(steps.begin(), steps.begin() + static_cast<long>(start));
      shorter.insert(shorter.end(), steps.begin() + static_cast<long>(start + run), steps.end());
      if (runSteps(shorter)) {
        steps = std::move(shorter);
      } else {
        start += run;
      }
    }
    if (run == 1) break;
  }
  return steps;
}

}  // namespace morvik::testing::random_simulation
