#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "support/bridge_harness.h"

// Printers on the simulated stack and the steps most tests start from: a
// printer that retrieval returns, connected through a `connect` request.
namespace morvik::testing {

namespace property = characteristic_property;

// A retrievable printer offering service FFE0 with characteristic FFE1.
inline SimulatedPeripheral& addPrinter(BridgeHarness& h, int n,
                                       std::uint32_t properties = property::kWriteWithoutResponse,
                                       std::optional<std::string> name = "Receipt 58") {
  auto& printer = h.backend.addPeripheral(testId(n));
  printer.behavior().name = std::move(name);
  printer.behavior().retrievable = true;
  printer.behavior().services = {{bt("FFE0"), {{bt("FFE1"), properties}}}};
  return printer;
}

// Sends `connect` for printer `n` and lets the simulated stack answer it.
inline boost::json::object connectPrinter(BridgeHarness& h, int n, const std::string& requestId,
                                          boost::json::object params = {}) {
  params["peripheralId"] = testId(n).toString();
  h.request(requestId, "connect", std::move(params));
  h.advanceMs(200);
  return h.answerTo(requestId);
}

// A connected printer `n` whose connect request is already answered; the
// records written so far are taken.
inline SimulatedPeripheral& connectedPrinter(
    BridgeHarness& h, int n, std::uint32_t properties = property::kWriteWithoutResponse,
    std::optional<std::string> name = "Receipt 58") {
  auto& printer = addPrinter(h, n, properties, std::move(name));
  const auto answer = connectPrinter(h, n, "connect-" + std::to_string(n));
  EXPECT_TRUE(answer.at("ok").as_bool()) << boost::json::serialize(answer);
  h.takeRecords();
  return printer;
}

inline std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

inline boost::json::object writeParams(int n, const std::vector<std::uint8_t>& bytes) {
  return {{"peripheralId", testId(n).toString()}, {"dataBase64", encodeBase64(bytes)}};
}

inline std::vector<std::size_t> chunkSizes(const SimulatedPeripheral& printer) {
  std::vector<std::size_t> sizes;
  for (const auto& write : printer.writes()) sizes.push_back(write.bytes.size());
  return sizes;
}

inline std::size_t countObservations(const BridgeHarness& h, SimulatedObservation::Kind kind) {
  std::size_t count = 0;
  for (const auto& observation : h.backend.observations()) count += observation.kind == kind;
  return count;
}

inline std::string textOf(const boost::json::value& value) {
  return std::string(value.as_string());
}

inline bool isFailure(const boost::json::object& record, const char* code, const char* message) {
  return record.contains("error") && errorCode(record) == code && errorMessage(record) == message;
}

}  // namespace morvik::testing
