#include <gtest/gtest.h>

#include <functional>

#include "support/printer_fixture.h"

// A session whose link went down must never look connected again: a new
// connect ends it first, and nothing is accepted on it while the new link
// comes up.
namespace morvik::testing {
namespace {

using namespace std::chrono_literals;

std::vector<boost::json::object> eventsWithReason(const BridgeHarness& h, const char* reason) {
  std::vector<boost::json::object> found;
  for (const auto& event : h.events()) {
    if (textOf(event.at("reason")) == reason) found.push_back(event);
  }
  return found;
}

struct StaleCase {
  const char* name;
  // Queues job "w1" on the connected printer and takes its link down.
  std::function<void(BridgeHarness&, SimulatedPeripheral&)> loseLink;
  // How the stale session's job ends.
  const char* jobMessage;
  // How the first `connect` after the loss ends; the client retries on failure.
  std::optional<const char*> firstConnectFailure;
};

TEST(StaleSession, ANewConnectEndsTheOldSessionOnceAndNothingUsesItMeanwhile) {
  const StaleCase cases[] = {
      {"report before the new connect",
       [](BridgeHarness& h, SimulatedPeripheral& printer) {
         h.request("w1", "write", writeParams(1, patternBytes(40, 1)));
         printer.dropLink();
         h.runUntilIdle();
       },
       "The Bluetooth connection was lost before printing completed.", std::nullopt},
      // The state changes at once, the report comes a moment later: the new
      // connect finds the session registered but its peripheral disconnected.
      // The report then takes down the link the new attempt asked for.
      {"report after the new connect",
       [](BridgeHarness& h, SimulatedPeripheral& printer) {
         h.request("w1", "write", writeParams(1, patternBytes(40, 1)));
         printer.dropLink();
       },
       "The printer disconnected before all data was sent.",
       "The printer disconnected while connecting."},
      // The disconnect timed out and the link then went away silently: no
      // report will ever come.
      {"disconnect timed out, link lost silently",
       [](BridgeHarness& h, SimulatedPeripheral& printer) {
         printer.behavior().disconnectDelay.reset();
         h.request("d1", "disconnect", {{"peripheralId", testId(1).toString()}});
         h.advance(kDisconnectTimeout);
         h.request("w1", "write", writeParams(1, patternBytes(40, 1)));
         printer.forceState(PeripheralState::Disconnected);
         printer.behavior().disconnectDelay = 10ms;
       },
       "The printer disconnected before all data was sent.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    auto& printer = connectedPrinter(h, 1, property::kWrite);
    // The first chunk is never acknowledged: the job stays queued.
    printer.behavior().ack.never = true;
    c.loseLink(h, printer);
    printer.behavior().ack.never = false;
    const std::size_t receivedBefore = printer.received().size();

    h.request("c2", "connect", {{"peripheralId", testId(1).toString()}});
    // While the new attempt runs, the old session is gone for every request.
    h.request("w2", "write", writeParams(1, patternBytes(8)));
    EXPECT_EQ(errorCode(h.answerTo("w2")), "PRINTER_NOT_CONNECTED");
    h.request("c3", "connect", {{"peripheralId", testId(1).toString()}});
    EXPECT_EQ(errorCode(h.answerTo("c3")), "CONNECTION_IN_PROGRESS");
    h.advanceMs(200);

    EXPECT_TRUE(isFailure(h.answerTo("w1"), "PRINTER_WRITE_FAILED", c.jobMessage));
    std::string finalConnect = "c2";
    if (c.firstConnectFailure) {
      EXPECT_TRUE(isFailure(h.answerTo("c2"), "PRINTER_CONNECTION_FAILED", *c.firstConnectFailure))
          << boost::json::serialize(h.answerTo("c2"));
      h.request("c4", "connect", {{"peripheralId", testId(1).toString()}});
      h.advanceMs(200);
      finalConnect = "c4";
    }
    EXPECT_TRUE(h.answerTo(finalConnect).at("ok").as_bool());

    // One "connection_lost" for the one lost link, before the new "connected".
    std::vector<std::string> reasons;
    for (const auto& event : h.events()) reasons.push_back(textOf(event.at("reason")));
    EXPECT_EQ(reasons, (std::vector<std::string>{"connected", "connection_lost", "connected"}));
    const auto lost = eventsWithReason(h, "connection_lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(textOf(lost[0].at("name")), "Receipt 58");

    // The new session prints; nothing of the failed job was sent again.
    const auto data = patternBytes(100, 3);
    h.request("w3", "write", writeParams(1, data));
    h.advanceMs(1000);
    EXPECT_EQ(h.answerTo("w3").at("result").at("bytesAccepted").as_int64(), 100);
    const std::vector<std::uint8_t> fresh(
        printer.received().begin() + static_cast<long>(receivedBefore), printer.received().end());
    EXPECT_EQ(fresh, data);
    EXPECT_TRUE(h.everyRequestAnsweredOnce());
  }
}

}  // namespace
}  // namespace morvik::testing
