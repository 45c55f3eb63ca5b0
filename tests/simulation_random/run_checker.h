#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "central/morvik_ble_bridge.h"

// The helper's promises, checked against what a randomized run has sent and
// seen so far, whatever stack the bridge runs on.
namespace morvik::testing::random_simulation {

// Jobs are tagged with two bytes below 0xFF; larger tags are not written.
inline constexpr std::uint32_t kMaximumTag = 254 * 254;

// The bytes of the job tagged `tag`: 0xFF, the tag in two bytes below 0xFF,
// then bytes below 0xFF. So a received stream splits into the jobs it came
// from.
std::vector<std::uint8_t> jobBytes(std::uint32_t tag, std::size_t size);

class RunChecker {
 public:
  explicit RunChecker(int printers);

  // A request was sent with this id.
  void sent(const std::string& id);
  // The request `id` asks `printer` to print `data`, tagged `tag`.
  void sentJob(const std::string& id, std::uint32_t tag, int printer,
               std::vector<std::uint8_t> data);

  // The records written since the last call: each one valid and on one
  // line, each request answered once, write results matching what arrived.
  std::optional<std::string> checkRecords(const std::vector<std::string>& output);
  // The bytes `printer` received since the last call are accepted jobs' bytes
  // in order, none repeated, skipped or interleaved.
  std::optional<std::string> checkReceived(int printer, const std::vector<std::uint8_t>& received);
  // With every request answered, no operation is left in the bridge's tables.
  std::optional<std::string> checkNothingLeftWhenIdle(const MorvikBleBridge& bridge) const;

  bool allAnswered() const { return unanswered_ == 0; }
  // The id of a request still waiting for its answer.
  std::optional<std::string> firstUnanswered() const;

 private:
  struct Job {
    int printer = 0;
    std::vector<std::uint8_t> data;
    std::size_t bytesSeen = 0;
    bool refused = false;
    bool answered = false;
  };
  // How far the bytes a printer received have been checked.
  struct ReceivedCursor {
    std::size_t position = 0;
    std::optional<std::uint32_t> job;  // the tag of the job being received
    std::size_t offset = 0;
    std::optional<std::uint32_t> lastJob;
  };

  std::optional<std::string> checkAnnouncement(const boost::json::object& event);

  std::map<std::string, bool> answered_;  // every request id; true once answered
  std::size_t unanswered_ = 0;
  std::map<std::uint32_t, Job> jobs_;  // by tag
  std::map<std::string, std::uint32_t> jobByRequest_;
  std::vector<ReceivedCursor> cursors_;
  std::map<std::string, bool> announcedConnected_;  // by peripheral id
  std::size_t outputChecked_ = 0;
};

}  // namespace morvik::testing::random_simulation
