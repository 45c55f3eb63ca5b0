#include <gtest/gtest.h>

#include "support/printer_fixture.h"

namespace morvik::testing {
namespace {

using namespace std::chrono_literals;
using Kind = SimulatedObservation::Kind;

// The records after a session failed: one failure per job, in queue order,
// then the "write_failed" event carrying the same error.
void expectSessionFailed(const std::vector<boost::json::object>& records,
                         const std::vector<std::string>& jobIds, const char* message,
                         const std::optional<std::string>& name = "Receipt 58") {
  ASSERT_EQ(records.size(), jobIds.size() + 1);
  for (std::size_t i = 0; i < jobIds.size(); ++i) {
    EXPECT_EQ(textOf(records[i].at("id")), jobIds[i]);
    EXPECT_TRUE(isFailure(records[i], "PRINTER_WRITE_FAILED", message)) << records[i];
  }
  boost::json::object event{{"event", "statusChanged"},
                            {"peripheralId", testId(1).toString()},
                            {"connected", false},
                            {"reason", "write_failed"},
                            {"error", {{"code", "PRINTER_WRITE_FAILED"}, {"message", message}}}};
  if (name) event["name"] = *name;
  EXPECT_EQ(records.back(), event);
}

TEST(WriteWatchdog, AMissingAckFailsEveryJobAfterFiveSecondsAndCancelsTheLink) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWrite);
  printer.behavior().ack.never = true;
  const std::size_t before = h.output.size();
  std::size_t recordsAtCancel = 0;
  h.backend.setObserver([&](const SimulatedObservation& observation) {
    if (observation.kind == Kind::Cancel) recordsAtCancel = h.output.size() - before;
  });
  for (const char* id : {"w1", "w2", "w3"}) h.request(id, "write", writeParams(1, patternBytes(8)));
  h.advanceMs(4999);
  EXPECT_TRUE(h.takeRecords().empty());
  h.advanceMs(1);
  expectSessionFailed(h.takeRecords(), {"w1", "w2", "w3"}, "Timed out while sending printer data.");
  EXPECT_EQ(recordsAtCancel, 4u);  // after the failures and the event
  EXPECT_TRUE(h.bridge->sessions().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(WriteWatchdog, AcksWithinFiveSecondsNeverTimeOutHoweverLongTheJob) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWrite);
  printer.behavior().ack.delay = 4900ms;
  h.request("w1", "write", writeParams(1, patternBytes(60)));
  h.advanceMs(20000);
  EXPECT_EQ(h.answerTo("w1").at("result").at("bytesAccepted").as_int64(), 60);
  EXPECT_EQ(h.events().size(), 1u);  // only "connected"
}

TEST(WriteWatchdog, APeripheralThatNeverBecomesReadyFailsFiveSecondsAfterThePumpsLastTry) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWriteWithoutResponse, std::nullopt);
  printer.setCanSendWriteWithoutResponse(false);
  h.runUntilIdle();
  h.request("w1", "write", writeParams(1, patternBytes(8)));
  EXPECT_TRUE(printer.writes().empty());
  h.advanceMs(4999);
  EXPECT_TRUE(h.takeRecords().empty());
  h.advanceMs(1);
  expectSessionFailed(h.takeRecords(), {"w1"}, "Timed out while sending printer data.",
                      std::nullopt);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(WriteReadiness, TheReadinessSignalResumesAPeripheralThatCouldNotTakeMore) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1);
  printer.behavior().withoutResponseBudget = 2;
  printer.behavior().readyAfter = 100ms;
  std::vector<Duration> times;
  const auto start = h.queue.now();
  h.backend.setObserver([&](const SimulatedObservation& observation) {
    if (observation.kind == Kind::Write) times.push_back(h.queue.now() - start);
  });
  h.request("w1", "write", writeParams(1, patternBytes(50)));
  h.advanceMs(1000);
  // Two chunks, then no chunk until the stack reports readiness at 120 ms.
  EXPECT_EQ(times, (std::vector<Duration>{0ms, 20ms, 120ms}));
  EXPECT_EQ(h.answerTo("w1").at("result").at("bytesAccepted").as_int64(), 50);
}

TEST(WriteReadiness, ASignalDuringThePacingPauseSendsNothing) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1);
  h.request("w1", "write", writeParams(1, patternBytes(30)));
  ASSERT_EQ(printer.writes().size(), 1u);
  printer.setCanSendWriteWithoutResponse(true);  // the signal, 0 ms into the pause
  h.advanceMs(19);
  EXPECT_EQ(printer.writes().size(), 1u);
  h.advanceMs(1);
  EXPECT_EQ(printer.writes().size(), 2u);
}

// The stack's text is the message, without white space at its ends; a text
// of white space only says nothing, and the helper's own message stands in.
TEST(WriteFailure, AnAckErrorFailsTheQueueWithItsDescription) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"Writing is not permitted.", "Writing is not permitted."},
      {" Writing is not permitted.\n", "Writing is not permitted."},
      {"\r\n", "The printer refused the data."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BridgeHarness h;
    auto& printer = connectedPrinter(h, 1, property::kWrite);
    printer.behavior().ack.error = c.text;
    h.request("w1", "write", writeParams(1, patternBytes(30)));
    h.request("w2", "write", writeParams(1, patternBytes(5)));
    h.advanceMs(100);
    expectSessionFailed(h.takeRecords(), {"w1", "w2"}, c.message);
    EXPECT_EQ(printer.writes().size(), 1u);
    EXPECT_EQ(countObservations(h, Kind::Cancel), 1u);
    EXPECT_TRUE(h.everyRequestAnsweredOnce());
  }
}

TEST(WriteFailure, AMaximumWriteLengthOfZeroIsAnInvalidWriteSize) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1);
  printer.behavior().maxWriteWithoutResponse = 0;
  h.request("w1", "write", writeParams(1, patternBytes(5)));
  expectSessionFailed(h.takeRecords(), {"w1"}, "The printer reported an invalid BLE write size.");
  EXPECT_TRUE(printer.writes().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(WriteFailure, ALinkGoneBeforeTheCompletionCheckIsNotReportedAsAccepted) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1);
  h.request("w1", "write", writeParams(1, patternBytes(12)));
  ASSERT_EQ(printer.received().size(), 12u);  // every byte handed over
  printer.forceState(PeripheralState::Disconnected);
  h.advanceMs(20);
  expectSessionFailed(h.takeRecords(), {"w1"},
                      "The printer disconnected before all data was sent.");
  EXPECT_EQ(countObservations(h, Kind::Cancel), 0u);  // nothing left to cancel
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(WriteIdentity, LateAcksSignalsAndTimersOfAResetSessionDoNothing) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWrite);
  printer.behavior().ack.never = true;
  const auto old = h.bridge->sessions().at(testId(1));
  h.request("w1", "write", writeParams(1, patternBytes(40)));
  h.advanceMs(5000);  // the watchdog resets the session and cancels the link
  ASSERT_EQ(h.answersTo("w1").size(), 1u);
  h.advanceMs(100);
  printer.behavior().ack.never = false;
  printer.behavior().ack.delay = 1s;
  EXPECT_TRUE(connectPrinter(h, 1, "c2").at("ok").as_bool());
  const auto fresh = h.bridge->sessions().at(testId(1));
  h.request("w2", "write", writeParams(1, patternBytes(40)));
  h.takeRecords();
  const auto writes = printer.writes().size();

  // A late ack for the old session's characteristic object, and readiness.
  h.bridge->didWriteValue(printer.shared_from_this(), old->characteristic, std::nullopt);
  h.bridge->isReadyToSendWriteWithoutResponse(printer.shared_from_this());
  EXPECT_TRUE(fresh->waitingForResponse);
  EXPECT_EQ(fresh->jobs.front()->offset, 0);
  EXPECT_EQ(printer.writes().size(), writes);
  // The reset session's old timers find it unregistered.
  h.advanceMs(900);
  EXPECT_TRUE(h.takeRecords().empty());
  h.advanceMs(5000);
  EXPECT_EQ(h.answerTo("w2").at("result").at("bytesAccepted").as_int64(), 40);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

// A disconnect fails the queue while a chunk written with response still
// awaits its ack, and the stack never reports the disconnection, so the
// session stays and takes a new job. The old chunk's ack must not count for
// the new job's chunk, which goes out only once the old one is answered.
TEST(WriteIdentity, AnAckOwedToAFailedJobIsNotCountedForTheNextJob) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWrite);
  printer.behavior().ack.delay = 50ms;
  printer.behavior().disconnectDelay.reset();  // still reported connected
  std::vector<Duration> times;
  const auto start = h.queue.now();
  h.backend.setObserver([&](const SimulatedObservation& observation) {
    if (observation.kind == Kind::Write) times.push_back(h.queue.now() - start);
  });
  h.request("w1", "write", writeParams(1, patternBytes(30)));  // its ack comes at 50 ms
  h.advanceMs(10);
  h.request("d1", "disconnect", {{"peripheralId", testId(1).toString()}});
  ASSERT_EQ(errorMessage(h.answerTo("w1")), "Printing was interrupted by disconnecting.");
  // The printer rejects what it is sent from now on.
  printer.behavior().ack.delay = 100ms;
  printer.behavior().ack.error = "Write rejected.";
  h.request("w2", "write", writeParams(1, patternBytes(8)));
  h.advanceMs(300);
  // The old ack at 50 ms, its pause, then the new job's one chunk.
  EXPECT_EQ(times, (std::vector<Duration>{0ms, 70ms}));
  EXPECT_TRUE(isFailure(h.answerTo("w2"), "PRINTER_WRITE_FAILED", "Write rejected."))
      << h.answerTo("w2");
  h.advanceMs(5000);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());

  // An ack that never comes holds the next job only until the watchdog.
  BridgeHarness g;
  auto& silent = connectedPrinter(g, 1, property::kWrite);
  silent.behavior().ack.never = true;
  silent.behavior().disconnectDelay.reset();
  g.request("w1", "write", writeParams(1, patternBytes(30)));
  g.request("d1", "disconnect", {{"peripheralId", testId(1).toString()}});
  g.request("w2", "write", writeParams(1, patternBytes(8)));
  g.advanceMs(4999);
  EXPECT_TRUE(g.answersTo("w2").empty());
  g.advanceMs(1);
  EXPECT_TRUE(
      isFailure(g.answerTo("w2"), "PRINTER_WRITE_FAILED", "Timed out while sending printer data."));
  g.advanceMs(1000);
  EXPECT_TRUE(g.everyRequestAnsweredOnce());
}

}  // namespace
}  // namespace morvik::testing
