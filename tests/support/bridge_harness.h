#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/simulated/simulated_backend.h"
#include "central/morvik_ble_bridge.h"
#include "protocol/json_line_writer.h"
#include "runtime/virtual_main_queue.h"

namespace morvik::testing {

// A peripheral identifier for tests: 00000000-0000-0000-0000-0000000000NN.
inline Uuid testId(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012X", n);
  return *Uuid::parse(text);
}

inline BluetoothUuid bt(const char* text) {
  return *BluetoothUuid::parse(text);
}

// The bridge on a virtual clock against a backend made from the queue and
// `backendArguments`, with every output line captured. Requests go straight
// to the dispatcher, as the reader would hand them over on the main queue.
template <typename Backend>
class BridgeHarnessOver {
 public:
  template <typename... BackendArguments>
  explicit BridgeHarnessOver(BackendArguments&&... backendArguments)
      : backend(queue, std::forward<BackendArguments>(backendArguments)...),
        writer(
            [this](std::string_view bytes) {
              output.emplace_back(bytes);
              return true;
            },
            [this](std::string_view line) { logs.emplace_back(line); }),
        bridge(std::make_shared<MorvikBleBridge>(writer, queue, backend,
                                                 [this](int status) { exitStatus = status; })) {}

  void request(const std::string& id, const std::string& method, boost::json::object params = {}) {
    requestIds.push_back(id);
    bridge->handle(id, method, params);
  }

  void advance(Duration delta) { queue.advance(delta); }
  void advanceMs(long long ms) { queue.advance(std::chrono::milliseconds(ms)); }
  void runUntilIdle() { queue.runUntilIdle(); }

  // Every record written so far, parsed.
  std::vector<boost::json::object> records() const {
    std::vector<boost::json::object> parsed;
    for (const auto& line : output) parsed.push_back(boost::json::parse(line).as_object());
    return parsed;
  }

  // The records written since the last call.
  std::vector<boost::json::object> takeRecords() {
    std::vector<boost::json::object> all = records();
    std::vector<boost::json::object> fresh(all.begin() + static_cast<long>(taken_), all.end());
    taken_ = all.size();
    return fresh;
  }

  // The records that answer `id`.
  std::vector<boost::json::object> answersTo(const std::string& id) const {
    std::vector<boost::json::object> found;
    for (auto& record : records()) {
      const auto* value = record.if_contains("id");
      if (value && value->is_string() && value->get_string() == id) found.push_back(record);
    }
    return found;
  }

  // The one answer to `id`; fails the test when there is not exactly one.
  boost::json::object answerTo(const std::string& id) const {
    auto found = answersTo(id);
    EXPECT_EQ(found.size(), 1u) << "records answering " << id;
    return found.empty() ? boost::json::object{} : found.front();
  }

  std::vector<boost::json::object> events() const {
    std::vector<boost::json::object> found;
    for (auto& record : records()) {
      if (record.contains("event")) found.push_back(record);
    }
    return found;
  }

  // Every request made through `request` got exactly one record carrying its
  // id, and no record answers a request that was never made.
  ::testing::AssertionResult everyRequestAnsweredOnce() const {
    std::map<std::string, int> counts;
    for (const auto& id : requestIds) counts[id];
    for (auto& record : records()) {
      const auto* id = record.if_contains("id");
      if (!id || !id->is_string()) continue;
      const std::string key(id->get_string());
      if (!counts.contains(key)) {
        return ::testing::AssertionFailure() << "record for unknown request " << key;
      }
      ++counts[key];
    }
    for (const auto& [id, count] : counts) {
      if (count != 1) {
        return ::testing::AssertionFailure() << "request " << id << " got " << count << " records";
      }
    }
    return ::testing::AssertionSuccess();
  }

  VirtualMainQueue queue;
  Backend backend;
  std::vector<std::string> output;
  std::vector<std::string> logs;
  JsonLineWriter writer;
  std::optional<int> exitStatus;
  std::shared_ptr<MorvikBleBridge> bridge;
  std::vector<std::string> requestIds;

 private:
  std::size_t taken_ = 0;
};

// The bridge against the simulated stack.
using BridgeHarness = BridgeHarnessOver<SimulatedBackend>;

inline std::string errorCode(const boost::json::object& record) {
  return std::string(record.at("error").at("code").as_string());
}
inline std::string errorMessage(const boost::json::object& record) {
  return std::string(record.at("error").at("message").as_string());
}

}  // namespace morvik::testing
