/*
 * Judges a randomized run from the outside: what the bridge wrote, what each printer received and
 * what the bridge's tables still hold, against the requests registered beforehand. A request has
 * to be registered before its answer or its bytes are checked, because an unknown id or tag counts
 * as a failure. Received bytes must be checked before the records: the byte checks count what
 * arrived of a job, the record checks compare that count with the answer, and bytes found after
 * the answer are a failure. Both resume where their last call stopped.
 */
#include "simulation_random/run_checker.h"

#include <algorithm>
#include <set>

#include "protocol/error_catalog.h"

namespace morvik::testing::random_simulation {
namespace {

namespace json = boost::json;

constexpr std::uint8_t kJobStart = 0xFF;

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

// Two passes: the first finds a required key that is missing, the second a key in neither list, so
// an unexpected member makes the record invalid instead of being ignored.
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

// Parsing alone is not enough: the text must also equal what toString prints, so the same
// identifier in another spelling is rejected.
bool isUpperCaseUuid(const json::value& value) {
  if (!value.is_string()) return false;
  const auto text = std::string(value.get_string());
  const auto parsed = Uuid::parse(text);
  return parsed && parsed->toString() == text;
}

// Why the record is not one the protocol allows; nothing when it is.
std::optional<std::string> invalidRecord(const json::object& record) {
  if (record.contains("event")) {
    // The order of these tests matters: hasExactly first proves that the required members exist,
    // and each type test comes before the value is read as that type.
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

// `size` must be at least 3, as the marker and the tag are written unconditionally. Tag 300 gives
// 0xFF, 300 / 254 = 1 and 300 % 254 = 46; checkReceived turns 1 and 46 back into 300.
std::vector<std::uint8_t> jobBytes(std::uint32_t tag, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  bytes[0] = kJobStart;
  bytes[1] = static_cast<std::uint8_t>(tag / 254);
  bytes[2] = static_cast<std::uint8_t>(tag % 254);
  // The remainder is at most 254, so it never looks like a marker. As 7 and 255 share no factor,
  // the pattern runs for 255 bytes before it repeats, and a shift by fewer bytes shows as a
  // mismatch.
  for (std::size_t i = 3; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((tag * 31 + i * 7) % 255);
  return bytes;
}

RunChecker::RunChecker(int printers) : cursors_(static_cast<std::size_t>(printers)) {}

// Each id may be registered once only: a second call would put its entry back to unanswered and
// raise the count again.
void RunChecker::sent(const std::string& id) {
  answered_[id] = false;
  ++unanswered_;
}

// Only adds the print data; the id must be registered with sent as well, which is where
// checkRecords looks it up first. A tag used twice would replace the earlier job.
void RunChecker::sentJob(const std::string& id, std::uint32_t tag, int printer,
                         std::vector<std::uint8_t> data) {
  jobs_[tag] = Job{printer, std::move(data)};
  jobByRequest_[id] = tag;
}

// Goes by the map's order, not by age: "r10" is returned before "r9".
std::optional<std::string> RunChecker::firstUnanswered() const {
  for (const auto& [id, done] : answered_) {
    if (!done) return id;
  }
  return std::nullopt;
}

std::optional<std::string> RunChecker::checkReceived(int printer,
                                                     const std::vector<std::uint8_t>& received) {
  // The cursor outlives the call, so a job may arrive over several calls. Its position is an index
  // into the whole stream, so `received` must hold everything since the start.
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
      // Tags have to rise at each printer: an equal one is a repeat, a lower one came out of
      // order. Gaps are fine, since a job may fail before its first byte.
      if (cursor.lastJob && *cursor.lastJob >= tag) {
        return failed("job " + std::to_string(tag) + " sent again or out of order after job " +
                      std::to_string(*cursor.lastJob));
      }
      // The job before may have stopped halfway; whether it had to be whole is decided by its
      // answer in checkRecords. The marker itself is not skipped: it and the tag are compared
      // below as offsets 0 to 2.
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

std::optional<std::string> RunChecker::checkRecords(const std::vector<std::string>& output) {
  for (; outputChecked_ < output.size(); ++outputChecked_) {
    const std::string& line = output[outputChecked_];
    // The first newline must also be the last character: "{}\n" passes, while in "{}\n\n" it is
    // found at 2 and not at 3.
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
      // Without this, the next "connected" event for this printer would count as a second
      // connection.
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
      // Success means every byte has arrived already, not that it is on its way.
      if (written.bytesSeen != written.data.size()) {
        return failed("job answered as accepted but not received whole: " + line);
      }
    } else {
      // Other failures, such as a failed write, may leave any part of the job at the printer, so
      // nothing is asked of them. A shutdown may also cut a job short, which is why it is exempt
      // from the byte count.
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

std::optional<std::string> RunChecker::checkAnnouncement(const json::object& event) {
  // Each connection is announced once and its end once: "connected" never
  // follows "connected". A requested disconnection may be announced after its
  // session already ended (a write failure); every other end needs a session.
  bool& connected = announcedConnected_[std::string(event.at("peripheralId").get_string())];
  // A peripheral without an entry starts as not connected, so its first event must be a connection
  // or a requested disconnection.
  const bool nowConnected = event.at("connected").get_bool();
  if (nowConnected && connected) return "a second connection announced before the first ended";
  if (!nowConnected && !connected && event.at("reason") != "disconnected") {
    return "the end of a connection announced twice, or of none";
  }
  connected = nowConnected;
  return std::nullopt;
}

// Judges only when no request is pending, since operations may exist until then. Sessions
// themselves may stay open; only jobs left in them count.
std::optional<std::string> RunChecker::checkNothingLeftWhenIdle(
    const MorvikBleBridge& bridge) const {
  if (unanswered_ != 0) return std::nullopt;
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

}  // namespace morvik::testing::random_simulation
