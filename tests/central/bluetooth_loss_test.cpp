/*
 * Changes the simulated central's state during or after a discover and checks what the bridge
 * writes and whether it scans. One parameterized test runs the same scenario for each state that
 * ends a running discover; two plain tests cover a loss after the answer and a discover after
 * power has returned. All of them begin with startDiscovery and move simulated time by hand, so
 * the order of clock steps and state changes decides what each test proves.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "support/bridge_harness.h"

namespace morvik::testing {
namespace {

using Kind = SimulatedObservation::Kind;

// Starts a discover on a central that reports powered on, with one printer
// advertising every 100 ms.
void startDiscovery(BridgeHarness& h, const std::string& id, int timeoutMs) {
  SimulatedBehavior::AdvertisingSpec printer;
  printer.localName = "Receipt printer";
  h.backend.setAdvertising(testId(1), printer);
  h.request(id, "discover", {{"timeoutMs", timeoutMs}});
  // The simulated central reports its first state 10 ms after creation, and the discover waits for
  // it.
  h.advanceMs(10);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(h.bridge->hasDiscovery());
}

struct LossCase {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters, digits
  // or underscores.
  const char* label;
  ManagerState state;
  const char* code;
  const char* message;
};

// The case's label, not its bytes, in test output.
void PrintTo(const LossCase& c, std::ostream* os) {
  *os << c.label;
}

class LossDuringDiscovery : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossDuringDiscovery, FailsTheDiscoverWithTheStateErrorAndNoResult) {
  const auto& c = GetParam();
  BridgeHarness h;
  startDiscovery(h, "d1", 1000);
  // With an advertisement every 100 ms the printer has been heard by now, so the discover holds a
  // device that the failure must leave out.
  h.advanceMs(250);
  ASSERT_FALSE(h.bridge->evidenceById().empty());

  h.backend.setState(c.state);
  h.runUntilIdle();
  auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("id"), "d1");
  EXPECT_EQ(records[0].at("ok"), false);
  EXPECT_EQ(errorCode(records[0]), c.code);
  EXPECT_EQ(errorMessage(records[0]), c.message);
  EXPECT_FALSE(h.bridge->hasDiscovery());

  // The time-out is gone: nothing more is written for the request.
  h.advanceMs(5000);
  EXPECT_TRUE(h.takeRecords().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

// The last row casts a number to the enum: a state the bridge does not recognise must end the
// discover like Unsupported, not leave it pending.
INSTANTIATE_TEST_SUITE_P(
    States, LossDuringDiscovery,
    ::testing::Values(LossCase{"poweredOff", ManagerState::PoweredOff, "BLUETOOTH_DISABLED",
                               "Bluetooth is turned off."},
                      LossCase{"unauthorized", ManagerState::Unauthorized,
                               "BLUETOOTH_PERMISSION_DENIED",
                               "Bluetooth permission is required to connect to a printer."},
                      LossCase{"unsupported", ManagerState::Unsupported, "BLUETOOTH_UNSUPPORTED",
                               "Bluetooth Low Energy is not supported on this computer."},
                      LossCase{"outOfRange", static_cast<ManagerState>(9), "BLUETOOTH_UNSUPPORTED",
                               "Bluetooth Low Energy is not supported on this computer."}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(BluetoothLoss, WithNothingPendingWritesNothing) {
  BridgeHarness h;
  startDiscovery(h, "d1", 1000);
  // The time-out counts from readiness, which startDiscovery has already reached, so the discover
  // ends exactly here.
  h.advanceMs(1000);
  h.takeRecords();
  h.backend.setState(ManagerState::PoweredOff);
  h.runUntilIdle();
  EXPECT_TRUE(h.takeRecords().empty());
}

// The platform ends the scan when Bluetooth goes off. A discover after
// Bluetooth came back must scan again and find what advertises.
TEST(BluetoothLoss, DiscoverAfterSwitchingOffAndOnScansAgain) {
  BridgeHarness h;
  startDiscovery(h, "d1", 1000);
  h.advanceMs(300);
  h.backend.setState(ManagerState::PoweredOff);
  h.runUntilIdle();
  // The bridge tracks scanning separately from the backend, and both must agree that the scan has
  // ended.
  EXPECT_FALSE(h.bridge->isScanning());
  h.backend.setState(ManagerState::PoweredOn);
  h.runUntilIdle();
  EXPECT_FALSE(h.backend.isScanning()) << "nothing needs a scan while no discovery runs";

  h.request("d2", "discover", {{"timeoutMs", 1000}});
  EXPECT_TRUE(h.backend.isScanning());
  h.advanceMs(1000);
  const auto answer = h.answerTo("d2");
  ASSERT_EQ(answer.at("ok"), true);
  const auto& devices = answer.at("result").at("devices").as_array();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("name"), "Receipt printer");
  const auto& seen = h.backend.observations();
  // One start belongs to d1 and one to d2; a third would mean that power returning had started a
  // scan by itself.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const auto& o) { return o.kind == Kind::ScanStarted; }),
            2);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

}  // namespace
}  // namespace morvik::testing
