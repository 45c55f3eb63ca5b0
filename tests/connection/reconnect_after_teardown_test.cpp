/*
 * Checks that a new connect to a printer whose old link is still going down holds back its own
 * link request until the old link's report arrives. Each case first brings printer 1 into the
 * disconnecting state in a different way, then runs the same retry and a write over the new link.
 * A second test makes the old link outlast the connect time-out, which must end the wait.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/printer_fixture.h"

// A link the helper cancelled is still going down when a client reconnects at
// once; the report of that old link must not fail the new attempt.
namespace morvik::testing {
namespace {

using namespace std::chrono_literals;
using Kind = SimulatedObservation::Kind;

// Must be long enough for the old link to be still going down at the check 100 ms into the retry,
// and short enough for the retry to finish within the 500 ms after it.
constexpr auto kSlowDisconnection = 300ms;

struct TeardownCase {
  const char* name;
  // Leaves printer 1 disconnecting, its report `kSlowDisconnection` away, and
  // answers the request that caused it.
  std::function<void(BridgeHarness&, SimulatedPeripheral&)> tearDown;
};

// Does not advance the clock, so the caller decides how far the attempt gets.
void startConnect(BridgeHarness& h, const std::string& id) {
  h.request(id, "connect", {{"peripheralId", testId(1).toString()}});
}

TEST(ReconnectAfterTeardown, TheRetryWaitsForTheOldLinkToGoDownThenConnects) {
  const TeardownCase cases[] = {
      {"disconnect during a pending connect",
       [](BridgeHarness& h, SimulatedPeripheral& printer) {
         // The link never comes up, so the disconnect meets a connect that is still pending. The
         // setting goes back to `Ok` afterwards, or the retry could not succeed either.
         printer.behavior().connectResult = SimulatedBehavior::ConnectResult::Never;
         startConnect(h, "c0");
         h.advanceMs(50);
         h.request("d0", "disconnect", {{"peripheralId", testId(1).toString()}});
         EXPECT_FALSE(h.answerTo("d0").at("result").at("connected").as_bool());
         printer.behavior().connectResult = SimulatedBehavior::ConnectResult::Ok;
       }},
      {"a failed write tears the session down",
       [](BridgeHarness& h, SimulatedPeripheral& printer) {
         startConnect(h, "c0");
         h.advanceMs(200);
         // The rejected write ends the whole session, not just the job. The error is cleared
         // afterwards so that the final write can pass.
         printer.behavior().ack.error = "Write rejected.";
         h.request("w0", "write", writeParams(1, patternBytes(10)));
         h.advanceMs(20);
         EXPECT_EQ(errorCode(h.answerTo("w0")), "PRINTER_WRITE_FAILED");
         printer.behavior().ack.error.reset();
       }},
      {"the connect time-out",
       [](BridgeHarness& h, SimulatedPeripheral& printer) {
         printer.behavior().connectResult = SimulatedBehavior::ConnectResult::Never;
         startConnect(h, "c0");
         // The time-out counts from readiness, slightly after the request, hence the extra 50 ms.
         // That margin stays well below the 300 ms of the disconnection, so the old link is still
         // going down on return.
         h.advance(kConnectTimeout + 50ms);
         EXPECT_EQ(errorMessage(h.answerTo("c0")), "Timed out while connecting to the printer.");
         printer.behavior().connectResult = SimulatedBehavior::ConnectResult::Ok;
       }},
      {"GATT discovery fails",
       [](BridgeHarness& h, SimulatedPeripheral& printer) {
         printer.behavior().servicesError = "Service discovery failed.";
         startConnect(h, "c0");
         h.advanceMs(100);
         EXPECT_EQ(errorMessage(h.answerTo("c0")), "Service discovery failed.");
         printer.behavior().servicesError.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    auto& printer = addPrinter(h, 1, property::kWrite);
    printer.behavior().disconnectDelay = kSlowDisconnection;
    c.tearDown(h, printer);
    // The rest proves nothing unless the old link is still going down, so a case that misses this
    // state stops the test here.
    ASSERT_EQ(printer.state(), PeripheralState::Disconnecting);
    // The teardown has already asked for a link of its own; the retry is measured against this
    // count.
    const auto linksAsked = countObservations(h, Kind::Connect);

    startConnect(h, "c1");
    // Nothing is asked of the stack until the old link's report arrives.
    h.advanceMs(100);
    EXPECT_EQ(countObservations(h, Kind::Connect), linksAsked);
    EXPECT_EQ(h.bridge->connectOperations().at(testId(1))->phase,
              ConnectPhase::AwaitingDisconnection);
    // Now 600 ms into the retry: the report has arrived after at most 300 ms, and the rest is left
    // for the new link and its discovery.
    h.advanceMs(500);

    const auto answer = h.answerTo("c1");
    EXPECT_TRUE(answer.at("ok").as_bool()) << boost::json::serialize(answer);
    EXPECT_EQ(countObservations(h, Kind::Connect), linksAsked + 1);
    h.request("w1", "write", writeParams(1, patternBytes(30)));
    h.advanceMs(200);
    EXPECT_EQ(h.answerTo("w1").at("result").at("bytesAccepted").as_int64(), 30);
    EXPECT_TRUE(h.everyRequestAnsweredOnce());
  }
}

TEST(ReconnectAfterTeardown, TheConnectTimeOutStillBoundsTheWait) {
  BridgeHarness h;
  auto& printer = addPrinter(h, 1);
  // Longer than the connect time-out, so the old link's report cannot arrive before the retry has
  // failed.
  printer.behavior().disconnectDelay = 20s;
  printer.behavior().servicesError = "Service discovery failed.";
  startConnect(h, "c0");
  h.advanceMs(100);
  printer.behavior().servicesError.reset();
  const auto cancels = countObservations(h, Kind::Cancel);

  startConnect(h, "c1");
  // The adapter is already ready, so the time-out counts from the request itself: no answer 1 ms
  // before the limit, a failure exactly at it.
  h.advance(kConnectTimeout - 1ms);
  EXPECT_TRUE(h.answersTo("c1").empty());
  h.advanceMs(1);
  EXPECT_TRUE(isFailure(h.answerTo("c1"), "PRINTER_CONNECTION_FAILED",
                        "Timed out while connecting to the printer."));
  // No link was asked for, so none is cancelled again.
  EXPECT_EQ(countObservations(h, Kind::Cancel), cancels);
  // The old link's report, when it finally comes, finds nothing to end.
  h.takeRecords();
  // Together with the time-out already spent, this passes the 20 s after which the old link
  // reports.
  h.advance(10s);
  EXPECT_TRUE(h.takeRecords().empty());
  EXPECT_TRUE(h.bridge->connectOperations().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

}  // namespace
}  // namespace morvik::testing
