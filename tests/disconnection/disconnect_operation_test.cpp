/*
 * Checks how the bridge ends a connection, whether a disconnect request or a lost link is the
 * cause, using a simulated printer whose delays and errors each test sets. A live session waits
 * for the stack's report, bounded by a time-out; a pending connect, a link already down or an
 * unknown printer is answered at once. A report gives the reason "disconnected" while a disconnect
 * is pending and "connection_lost" otherwise. Order is part of the contract: job failures come
 * first, then the answer, then the event. takeRecords empties the output, so each check sees only
 * what was written since the last call.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/printer_fixture.h"

namespace morvik::testing {
namespace {

using namespace std::chrono_literals;
using Kind = SimulatedObservation::Kind;

boost::json::object disconnectParams(int n) {
  return {{"peripheralId", testId(n).toString()}};
}

// Tests compare this as a whole object, so a missing or extra field fails them, while the order of
// keys does not matter.
boost::json::object disconnectedAnswer(const char* id, int n) {
  return {{"id", id},
          {"ok", true},
          {"result", {{"peripheralId", testId(n).toString()}, {"connected", false}}}};
}

TEST(Disconnect, APrinterNeverConnectedIsAnsweredAtOnceWithoutEvent) {
  BridgeHarness h;
  h.request("d1", "disconnect", {{"peripheralId", "0000000a-0000-0000-0000-00000000000b"}});
  const auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 1u);
  // The identifier was sent in lower case and comes back in upper case: the answer holds the
  // parsed UUID, not the request's text.
  EXPECT_EQ(records[0],
            (boost::json::object{{"id", "d1"},
                                 {"ok", true},
                                 {"result",
                                  {{"peripheralId", "0000000A-0000-0000-0000-00000000000B"},
                                   {"connected", false}}}}));
  h.request("d2", "disconnect", {{"peripheralId", "nope"}});
  EXPECT_TRUE(
      isFailure(h.answerTo("d2"), "INVALID_ARGUMENT", "peripheralId must be a valid UUID string."));
  // Neither the unknown printer nor the malformed identifier needs Bluetooth, so the central must
  // not be created for them.
  EXPECT_FALSE(h.backend.centralCreated());
}

TEST(Disconnect, QueuedJobsFailAtOnceAndTheAnswerWaitsForTheReport) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWrite);
  // Without an acknowledgement w1 stays unfinished and w2 waits behind it, so the disconnect meets
  // both a started and a waiting job.
  printer.behavior().ack.never = true;
  // The delay opens a gap between the request and the report, in which the intermediate state can
  // be checked.
  printer.behavior().disconnectDelay = 100ms;
  h.request("w1", "write", writeParams(1, patternBytes(30)));
  h.request("w2", "write", writeParams(1, patternBytes(30)));
  h.request("d1", "disconnect", disconnectParams(1));

  // The clock has not moved since the request, so these failures were written while it was being
  // handled; d1 has no answer yet.
  auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_TRUE(
        isFailure(record, "PRINTER_WRITE_FAILED", "Printing was interrupted by disconnecting."));
  }
  EXPECT_EQ(textOf(records[0].at("id")), "w1");
  EXPECT_EQ(countObservations(h, Kind::Cancel), 1u);
  EXPECT_EQ(h.bridge->sessions().size(), 1u);  // registered until the report

  // A second disconnect is refused and changes nothing.
  h.request("d2", "disconnect", disconnectParams(1));
  EXPECT_TRUE(isFailure(h.answerTo("d2"), "DISCONNECT_IN_PROGRESS",
                        "This printer is already being disconnected."));
  EXPECT_EQ(countObservations(h, Kind::Cancel), 1u);
  // answerTo leaves the record in the output; without this call the refusal of d2 would be counted
  // among the records below.
  h.takeRecords();

  h.advanceMs(100);
  records = h.takeRecords();
  ASSERT_EQ(records.size(), 2u);
  // The answer to the request comes before the event that tells of the same disconnect.
  EXPECT_EQ(records[0], disconnectedAnswer("d1", 1));
  EXPECT_EQ(records[1], (boost::json::object{{"event", "statusChanged"},
                                             {"peripheralId", testId(1).toString()},
                                             {"connected", false},
                                             {"reason", "disconnected"},
                                             {"name", "Receipt 58"}}));
  EXPECT_TRUE(h.bridge->sessions().empty());
  EXPECT_TRUE(h.bridge->disconnectOperations().empty());
  h.advanceMs(10000);  // the cancelled time-out never writes
  EXPECT_TRUE(h.takeRecords().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Disconnect, NoReportInFiveSecondsFailsAndALaterReportIsALostLink) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1);
  printer.behavior().disconnectDelay.reset();  // the stack never reports it
  h.request("d1", "disconnect", disconnectParams(1));
  // Together with the next step this pins the time-out to exactly 5000 ms: silence at 4999, the
  // failure one millisecond later.
  h.advanceMs(4999);
  EXPECT_TRUE(h.takeRecords().empty());
  h.advanceMs(1);
  EXPECT_TRUE(isFailure(h.answerTo("d1"), "PRINTER_DISCONNECT_FAILED",
                        "Timed out while disconnecting from the printer."));
  // The time-out gives up the request, not the session: no report has come, so the link may still
  // be up.
  EXPECT_EQ(h.bridge->sessions().size(), 1u);
  EXPECT_EQ(countObservations(h, Kind::Cancel), 1u);  // not cancelled again
  h.takeRecords();

  // The failed disconnect is no longer pending, so this report counts as a loss and not as the end
  // of d1.
  printer.dropLink();
  h.runUntilIdle();
  const auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (boost::json::object{{"event", "statusChanged"},
                                             {"peripheralId", testId(1).toString()},
                                             {"connected", false},
                                             {"reason", "connection_lost"},
                                             {"name", "Receipt 58"}}));
  EXPECT_TRUE(h.bridge->sessions().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Disconnect, DuringAPendingConnectCancelsTheLinkFailsTheConnectAndAnswersAtOnce) {
  BridgeHarness h;
  auto& printer = addPrinter(h, 1);
  // The link attempt never finishes, which keeps the connect pending until the disconnect arrives.
  printer.behavior().connectResult = SimulatedBehavior::ConnectResult::Never;
  h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
  h.advanceMs(50);
  // A value the real count cannot reach: if no cancel is observed it stays 99 and the check for 0
  // fails.
  std::size_t recordsAtCancel = 99;
  // The observer runs at the moment of the cancel, so it captures how much had been written by
  // then. Looking at the records afterwards could not show that order.
  h.backend.setObserver([&](const SimulatedObservation& observation) {
    if (observation.kind == Kind::Cancel) recordsAtCancel = h.output.size();
  });
  h.request("d1", "disconnect", disconnectParams(1));
  EXPECT_EQ(recordsAtCancel, 0u);  // the link is cancelled before the failure
  const auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(textOf(records[0].at("id")), "c1");
  EXPECT_TRUE(isFailure(records[0], "PRINTER_CONNECTION_FAILED",
                        "Connection was cancelled by disconnecting."));
  // No statusChanged event follows, because this printer was never announced as connected.
  EXPECT_EQ(records[1], disconnectedAnswer("d1", 1));
  EXPECT_TRUE(h.bridge->connectOperations().empty());
  h.advanceMs(20000);
  EXPECT_TRUE(h.takeRecords().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Disconnect, ALocatingConnectIsFailedWithoutCancellingAnything) {
  BridgeHarness h;
  // The peripheral exists but does not advertise, so the connect keeps scanning for it and has not
  // asked for a link yet.
  h.backend.addPeripheral(testId(1));
  h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
  h.advanceMs(50);
  h.request("d1", "disconnect", disconnectParams(1));
  EXPECT_EQ(errorMessage(h.answerTo("c1")), "Connection was cancelled by disconnecting.");
  EXPECT_TRUE(h.answerTo("d1").at("ok").as_bool());
  EXPECT_EQ(countObservations(h, Kind::Cancel), 0u);
  // Only the connect needed the scan, so failing the connect must also stop it.
  EXPECT_FALSE(h.backend.isScanning());
}

TEST(Disconnect, ASessionWhoseLinkIsAlreadyDownIsRemovedAndItsJobsFailedAtOnce) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWrite);
  printer.behavior().ack.never = true;
  h.request("w1", "write", writeParams(1, patternBytes(8)));
  // This changes the state without sending a report. A disconnect that waited for one would run
  // into its time-out, so the bridge has to look at the peripheral's state first.
  printer.forceState(PeripheralState::Disconnected);
  h.request("d1", "disconnect", disconnectParams(1));
  const auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(
      isFailure(records[0], "PRINTER_WRITE_FAILED", "Printing was interrupted by disconnecting."));
  EXPECT_EQ(records[1], disconnectedAnswer("d1", 1));
  EXPECT_TRUE(h.bridge->sessions().empty());
  // The link is already down, so there is nothing to cancel.
  EXPECT_EQ(countObservations(h, Kind::Cancel), 0u);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Disconnect, AJobAcceptedWhileTheDisconnectIsPendingFailsBeforeTheAnswer) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWrite);
  printer.behavior().ack.never = true;
  printer.behavior().disconnectDelay.reset();  // still reported connected
  h.request("d1", "disconnect", disconnectParams(1));
  h.request("w1", "write", writeParams(1, patternBytes(8)));
  EXPECT_TRUE(h.answersTo("w1").empty());  // accepted
  // Supplies the report that the disconnect has been waiting for.
  printer.dropLink();
  h.runUntilIdle();

  const auto records = h.takeRecords();
  // The late job is failed with the disconnect's message, not the lost-link one, because the
  // pending request decides how the report is read.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(textOf(records[0].at("id")), "w1");
  EXPECT_TRUE(
      isFailure(records[0], "PRINTER_WRITE_FAILED", "Printing was interrupted by disconnecting."));
  EXPECT_EQ(records[1], disconnectedAnswer("d1", 1));
  EXPECT_EQ(textOf(records[2].at("reason")), "disconnected");
  // Passes the five-second limit to show that the report also cancelled the time-out.
  h.advanceMs(10000);
  EXPECT_TRUE(h.takeRecords().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Disconnect, AReportAfterAWriteFailureStillAnswersThePendingDisconnectWithoutName) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWrite);
  printer.behavior().ack.error = "Unlikely error.";
  printer.behavior().disconnectDelay.reset();  // still reported connected
  h.request("d1", "disconnect", disconnectParams(1));
  h.request("w1", "write", writeParams(1, patternBytes(8)));
  h.advanceMs(50);  // the ack error resets the session
  EXPECT_TRUE(isFailure(h.answerTo("w1"), "PRINTER_WRITE_FAILED", "Unlikely error."));
  // The session is gone while d1 is still unanswered, so the pending disconnect must outlive the
  // session for the report to find it.
  EXPECT_TRUE(h.bridge->sessions().empty());
  h.takeRecords();

  printer.dropLink();
  h.runUntilIdle();
  const auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], disconnectedAnswer("d1", 1));
  // The name is absent because the session had already been removed when the report came; compare
  // the event in QueuedJobsFailAtOnceAndTheAnswerWaitsForTheReport, which has it.
  EXPECT_EQ(records[1], (boost::json::object{{"event", "statusChanged"},
                                             {"peripheralId", testId(1).toString()},
                                             {"connected", false},
                                             {"reason", "disconnected"}}));
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(LostLink, FailsTheQueueThenAnnouncesTheLossWithThePlatformError) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWrite);
  printer.behavior().ack.never = true;
  h.request("w1", "write", writeParams(1, patternBytes(8)));
  h.request("w2", "write", writeParams(1, patternBytes(8)));
  // The stack's text appears only in the event's error; the two jobs fail with the bridge's own
  // fixed message.
  printer.dropLink("The connection has timed out unexpectedly.");
  h.runUntilIdle();
  const auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(isFailure(records[i], "PRINTER_WRITE_FAILED",
                          "The Bluetooth connection was lost before printing completed."));
  }
  EXPECT_EQ(records[2],
            (boost::json::object{{"event", "statusChanged"},
                                 {"peripheralId", testId(1).toString()},
                                 {"connected", false},
                                 {"reason", "connection_lost"},
                                 {"name", "Receipt 58"},
                                 {"error",
                                  {{"code", "PRINTER_CONNECTION_FAILED"},
                                   {"message", "The connection has timed out unexpectedly."}}}}));
  EXPECT_TRUE(h.bridge->sessions().empty());
  h.advanceMs(10000);
  EXPECT_TRUE(h.takeRecords().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());

  // A write after the loss finds no session.
  h.request("w3", "write", writeParams(1, patternBytes(8)));
  EXPECT_EQ(errorCode(h.answerTo("w3")), "PRINTER_NOT_CONNECTED");
}

// The event carries the stack's text, without white space at its ends, and
// no error when the stack gave none or only white space.
TEST(LostLink, WithNothingQueuedWritesOnlyTheEvent) {
  struct Case {
    // What the stack passes with the report; the next field is the message expected in the event,
    // where nullopt means no error object at all.
    std::optional<std::string> text;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {" \t\n", std::nullopt},
      {"Out of range.\n", "Out of range."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    BridgeHarness h;
    // The last argument leaves the printer without a name, so the expected event has no "name"
    // field either.
    auto& printer = connectedPrinter(h, 1, property::kWriteWithoutResponse, std::nullopt);
    printer.dropLink(c.text);
    h.runUntilIdle();
    const auto records = h.takeRecords();
    ASSERT_EQ(records.size(), 1u);
    boost::json::object event{{"event", "statusChanged"},
                              {"peripheralId", testId(1).toString()},
                              {"connected", false},
                              {"reason", "connection_lost"}};
    if (c.message)
      event["error"] = {{"code", "PRINTER_CONNECTION_FAILED"}, {"message", *c.message}};
    EXPECT_EQ(records[0], event);
  }
}

TEST(LostLink, ALinkLostWhileConnectingFailsTheConnectWithoutEvent) {
  // The first pair spells out its type so that the loop can deduce it; the second may then use
  // bare braces. The stack's text becomes the connect's message, and the fixed sentence stands in
  // when there is none.
  for (const auto& [error, message] :
       {std::pair<std::optional<std::string>, std::string>{"Link supervision timeout.",
                                                           "Link supervision timeout."},
        {std::nullopt, "The printer disconnected while connecting."}}) {
    BridgeHarness h;
    auto& printer = addPrinter(h, 1);
    // Service discovery takes a full second, so the drop at 100 ms falls between link-up and the
    // end of the connect.
    printer.behavior().discoveryDelay = 1s;
    h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
    h.advanceMs(100);  // the link is up, discovery runs
    printer.dropLink(error);
    // Runs past the point where discovery would have finished, so a late result would show up as a
    // second answer or a session.
    h.advanceMs(2000);
    EXPECT_TRUE(isFailure(h.answerTo("c1"), "PRINTER_CONNECTION_FAILED", message.c_str()));
    // The connect never succeeded, so no "connected" was announced and no loss may be either; the
    // failed answer says it all.
    EXPECT_TRUE(h.events().empty());
    EXPECT_TRUE(h.bridge->sessions().empty());
    EXPECT_TRUE(h.everyRequestAnsweredOnce());
  }
}

}  // namespace
}  // namespace morvik::testing
