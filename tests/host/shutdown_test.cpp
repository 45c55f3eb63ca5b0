/*
 * Drives a shutdown through the bridge harness on simulated time and checks what becomes of the
 * requests still open. The shutdown request is answered first; the open ones then fail with one
 * shared error, in a fixed order, links are cancelled, and an exit status appears 50 ms later.
 * Each test first brings requests into a particular pending state, sends "shutdown", and reads the
 * order of the answers from the records taken next. Most then let time run on to show that late
 * reports and timers add no second answer.
 */
#include <gtest/gtest.h>

#include "support/printer_fixture.h"

namespace morvik::testing {
namespace {

using namespace std::chrono_literals;
using Kind = SimulatedObservation::Kind;

// Expected both for requests that shutdown fails while they are pending and for those refused
// afterwards.
const char* kShuttingDown = "The BLE helper is shutting down.";

// Counts the link cancellations the simulated backend saw for one printer; `n` is the number the
// printer was added under. Each comparison adds 0 or 1.
std::size_t cancelsOf(const BridgeHarness& h, int n) {
  std::size_t count = 0;
  for (const auto& observation : h.backend.observations()) {
    count += observation.kind == Kind::Cancel && observation.peripheralId == testId(n);
  }
  return count;
}

TEST(Shutdown, WithNothingPendingAnswersAndExitsAfterFiftyMilliseconds) {
  BridgeHarness h;
  h.request("s1", "shutdown");
  EXPECT_EQ(h.takeRecords(),
            (std::vector<boost::json::object>{
                {{"id", "s1"}, {"ok", true}, {"result", {{"shuttingDown", true}}}}}));
  // 49 ms and then 1 ms pin the exit to exactly 50 ms, neither earlier nor later.
  h.advanceMs(49);
  EXPECT_FALSE(h.exitStatus);
  h.advanceMs(1);
  EXPECT_EQ(h.exitStatus, 0);
}

TEST(Shutdown, FailsConnectsThenDisconnectsThenWritesAndCancelsTheLinks) {
  BridgeHarness h;
  auto& printing = connectedPrinter(h, 1, property::kWrite);
  // Without an ack w1 stays in progress and w2 queued behind it, so both are open at shutdown.
  printing.behavior().ack.never = true;
  h.request("w1", "write", writeParams(1, patternBytes(30)));
  h.request("w2", "write", writeParams(1, patternBytes(30)));
  auto& leaving = connectedPrinter(h, 2);
  // With no delay set the disconnection is never reported, which keeps d1 unanswered.
  leaving.behavior().disconnectDelay.reset();
  h.request("d1", "disconnect", {{"peripheralId", testId(2).toString()}});
  auto& arriving = addPrinter(h, 3);
  // 30 ms falls inside the 50 ms before the exit, so an attempt left uncancelled would connect
  // while the test is still watching.
  arriving.behavior().connectDelay = 30ms;
  h.request("c1", "connect", {{"peripheralId", testId(3).toString()}});
  ASSERT_TRUE(h.takeRecords().empty());

  h.request("s1", "shutdown");
  const auto records = h.takeRecords();
  std::vector<std::string> order;
  for (const auto& record : records) {
    order.push_back(textOf(record.at("id")));
    // The first record is the successful answer to s1; only those after it must be failures.
    if (order.size() > 1) {
      EXPECT_TRUE(isFailure(record, "HELPER_SHUTTING_DOWN", kShuttingDown));
    }
  }
  // Sent as w1, w2, d1, c1, so this order comes from the kind of request, not from arrival.
  EXPECT_EQ(order, (std::vector<std::string>{"s1", "c1", "d1", "w1", "w2"}));
  EXPECT_EQ(cancelsOf(h, 1), 1u);
  EXPECT_EQ(cancelsOf(h, 2), 2u);  // once by the disconnect, once by shutdown
  EXPECT_EQ(cancelsOf(h, 3), 1u);  // connection attempts are cancelled too
  EXPECT_TRUE(h.bridge->connectOperations().empty());
  EXPECT_TRUE(h.bridge->disconnectOperations().empty());
  EXPECT_TRUE(h.bridge->sessions().empty());

  // During the last 50 ms requests are refused; the reported disconnections
  // find nothing to answer, and the cancelled attempt brings no link up.
  h.advanceMs(10);
  h.request("x1", "capabilities");
  EXPECT_TRUE(isFailure(h.answerTo("x1"), "HELPER_SHUTTING_DOWN", kShuttingDown));
  h.advanceMs(39);
  EXPECT_EQ(cancelsOf(h, 3), 1u);
  EXPECT_FALSE(h.exitStatus);
  // Drops the answer to x1, so that the check after the exit sees only what the last millisecond
  // wrote.
  h.takeRecords();
  h.advanceMs(1);
  EXPECT_EQ(h.exitStatus, 0);
  EXPECT_TRUE(h.takeRecords().empty());
  EXPECT_EQ(h.events().size(), 2u);  // the two "connected" events, none from shutdown
  EXPECT_TRUE(h.everyRequestAnsweredOnce());

  // A second trigger does nothing.
  h.bridge->shutdown(0);
  EXPECT_TRUE(h.takeRecords().empty());
}

TEST(Shutdown, AnswersRequestsStillWaitingForReadinessInArrivalOrder) {
  BridgeHarness h;
  // The state is reported only after 1 s, so the three requests below are still waiting when
  // shutdown comes.
  h.backend.setInitialState(ManagerState::PoweredOn, 1s);
  h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
  h.request("f1", "discover", {{"timeoutMs", 1000}});
  h.request("c2", "connect", {{"peripheralId", testId(2).toString()}});
  h.request("s1", "shutdown");

  std::vector<std::string> order;
  for (const auto& record : h.takeRecords()) {
    order.push_back(textOf(record.at("id")));
    if (order.size() > 1) {
      EXPECT_TRUE(isFailure(record, "HELPER_SHUTTING_DOWN", kShuttingDown));
    }
  }
  // Waiting requests are not grouped by kind: f1 keeps its place between the two connects.
  EXPECT_EQ(order, (std::vector<std::string>{"s1", "c1", "f1", "c2"}));
  EXPECT_EQ(h.bridge->waitingForReadinessCount(), 0u);
  h.advanceMs(2000);  // the state report finds nobody waiting
  EXPECT_TRUE(h.takeRecords().empty());
  EXPECT_TRUE(h.bridge->connectOperations().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Shutdown, AnswersTheRunningDiscoveryThenTheWaitersThenTheConnects) {
  BridgeHarness h;
  h.request("f1", "discover", {{"timeoutMs", 5000}});
  h.backend.addPeripheral(testId(5));  // never found: its connect stays locating
  h.request("c0", "connect", {{"peripheralId", testId(5).toString()}});
  h.advanceMs(20);
  ASSERT_TRUE(h.bridge->hasDiscovery());
  h.backend.setState(ManagerState::Resetting);  // new requests wait; the others stay
  h.runUntilIdle();
  h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
  ASSERT_EQ(h.bridge->waitingForReadinessCount(), 1u);

  h.request("s1", "shutdown");
  std::vector<std::string> order;
  for (const auto& record : h.takeRecords()) {
    order.push_back(textOf(record.at("id")));
    if (order.size() > 1) {
      EXPECT_TRUE(isFailure(record, "HELPER_SHUTTING_DOWN", kShuttingDown));
    }
  }
  // c0 arrived before c1 but is answered after it, since it had already left the waiting list and
  // become a connect operation.
  EXPECT_EQ(order, (std::vector<std::string>{"s1", "f1", "c1", "c0"}));
  EXPECT_FALSE(h.bridge->hasDiscovery());
  // Runs past the 5000 ms discovery time-out, which must not answer f1 again.
  h.advanceMs(10000);
  EXPECT_TRUE(h.takeRecords().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

}  // namespace
}  // namespace morvik::testing
