/*
 * Runs a table of pending situations on one printer through a central reset and compares the
 * records written with the expected list. Each case gets a fresh harness, powers the central up
 * with a throwaway discover, applies its set-up, changes the state and checks that no session or
 * disconnect is left. A further connect is then sent while the central is away; it must stay
 * silent until power returns and then succeed. Records are taken after the set-up, so the expected
 * lists hold only what the reset causes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/printer_fixture.h"

// A central that resets (or falls back to unknown) after being powered on has
// dropped every link without reporting any: each one ends at once as if its
// disconnection had been reported, and nothing waits for a time-out.
namespace morvik::testing {
namespace {

using namespace std::chrono_literals;
using json = boost::json::object;

// Passing nullopt leaves the "name" key out altogether. Object comparison ignores key order, so
// adding the name last makes no difference.
json lostEvent(int n, std::optional<const char*> name = "Receipt 58") {
  json event{{"event", "statusChanged"},
             {"peripheralId", testId(n).toString()},
             {"connected", false},
             {"reason", "connection_lost"}};
  if (name) event["name"] = *name;
  return event;
}

json failure(const char* id, const char* code, const char* message) {
  return {{"id", id}, {"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

struct ResetCase {
  const char* name;
  ManagerState state;
  // Leaves something pending on printer 1; records written so far are taken.
  std::function<void(BridgeHarness&)> setUp;
  // What the reset alone writes, in order.
  std::vector<json> expected;
};

TEST(BluetoothReset, EndsEveryLinkAsIfItsDisconnectionHadBeenReported) {
  const ResetCase cases[] = {
      {"idle session",
       ManagerState::Resetting,
       [](BridgeHarness& h) { connectedPrinter(h, 1); },
       {lostEvent(1)}},
      {"idle session, central back to unknown",
       ManagerState::Unknown,
       [](BridgeHarness& h) { connectedPrinter(h, 1); },
       {lostEvent(1)}},
      {"job waiting for its acknowledgement",
       ManagerState::Resetting,
       [](BridgeHarness& h) {
         // The slow acknowledgement keeps w1 in progress and w2 queued behind it. Both must fail
         // in queue order before the session's own event.
         auto& printer = connectedPrinter(h, 1, property::kWrite);
         printer.behavior().ack.delay = 1s;
         h.request("w1", "write", writeParams(1, patternBytes(600)));
         h.request("w2", "write", writeParams(1, patternBytes(10)));
         h.advanceMs(5);
       },
       {failure("w1", "PRINTER_WRITE_FAILED",
                "The Bluetooth connection was lost before printing completed."),
        failure("w2", "PRINTER_WRITE_FAILED",
                "The Bluetooth connection was lost before printing completed."),
        lostEvent(1)}},
      {"pending disconnect",
       ManagerState::Resetting,
       [](BridgeHarness& h) {
         // The link would need 2 s to go down. The reset stands in for that report, so d1 succeeds
         // and the event's reason is "disconnected" and not "connection_lost".
         auto& printer = connectedPrinter(h, 1);
         printer.behavior().disconnectDelay = 2s;
         h.request("d1", "disconnect", {{"peripheralId", testId(1).toString()}});
       },
       {{{"id", "d1"},
         {"ok", true},
         {"result", {{"peripheralId", testId(1).toString()}, {"connected", false}}}},
        {{"event", "statusChanged"},
         {"peripheralId", testId(1).toString()},
         {"connected", false},
         {"reason", "disconnected"},
         {"name", "Receipt 58"}}}},
      {"connect whose link was requested",
       ManagerState::Resetting,
       [](BridgeHarness& h) {
         // The stack never answers this connect, so c1 is still waiting for its link when the
         // reset comes.
         addPrinter(h, 1).behavior().connectResult = SimulatedBehavior::ConnectResult::Never;
         h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
         h.advanceMs(5);
       },
       {failure("c1", "PRINTER_CONNECTION_FAILED", "The printer disconnected while connecting.")}},
      {"connect waiting for an old link to go down",
       ManagerState::Resetting,
       [](BridgeHarness& h) {
         // c0 fails in service discovery within the 30 ms, and its link then takes 2 s to go down.
         // c1 arrives in that gap and has to wait. The service error is cleared first, so that
         // only the reset can make c1 fail.
         auto& printer = addPrinter(h, 1);
         printer.behavior().servicesError = "Service discovery failed.";
         printer.behavior().disconnectDelay = 2s;
         h.request("c0", "connect", {{"peripheralId", testId(1).toString()}});
         h.advanceMs(30);
         printer.behavior().servicesError.reset();
         h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
         h.takeRecords();
       },
       {failure("c1", "PRINTER_CONNECTION_FAILED", "The printer disconnected while connecting.")}},
      // It asked for no link yet: it goes on when the central is back.
      {"connect still locating its printer",
       ManagerState::Resetting,
       [](BridgeHarness& h) {
         // The printer cannot be retrieved by its identifier, so the connect has to find it by its
         // advertising and has no link that the reset could drop.
         auto& hidden = addPrinter(h, 2);
         hidden.behavior().retrievable = false;
         h.backend.setAdvertising(testId(2), SimulatedBehavior::AdvertisingSpec{});
         h.request("c2", "connect", {{"peripheralId", testId(2).toString()}});
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    // The central exists and is powered on before anything starts.
    h.request("cap", "discover", {{"timeoutMs", 1000}});
    // 1100 ms outlasts the 1000 ms discover, so no discovery is running when the case is set up.
    h.advanceMs(1100);
    c.setUp(h);
    h.takeRecords();

    h.backend.setState(c.state);
    // One millisecond is far below the delays of 1 s and 2 s used in the set-ups, so the records
    // can only come from the reset and not from a late acknowledgement or disconnection.
    h.advanceMs(1);
    const auto written = h.takeRecords();
    EXPECT_EQ(written, c.expected);
    EXPECT_TRUE(h.bridge->sessions().empty());
    EXPECT_TRUE(h.bridge->disconnectOperations().empty());

    // Requests arriving now wait for the central; nothing else happens while
    // it resets.
    h.request("c9", "connect", {{"peripheralId", testId(1).toString()}});
    h.advance(2s);
    EXPECT_TRUE(h.takeRecords().empty());

    // Undoes the connect result Never from one case, and puts printer 1 in place for the case
    // whose set-up added only printer 2; c9 needs both to succeed.
    addPrinter(h, 1).behavior().connectResult = SimulatedBehavior::ConnectResult::Ok;
    h.backend.setState(ManagerState::PoweredOn);
    h.advanceMs(1000);
    for (const char* waiting : {"c2", "c9"}) {
      // c2 is sent in the last case only, while c9 is sent in each; an id that was not sent has no
      // answer to look up.
      if (std::find(h.requestIds.begin(), h.requestIds.end(), waiting) == h.requestIds.end()) {
        continue;
      }
      const auto answer = h.answerTo(waiting);
      EXPECT_TRUE(answer.at("ok").as_bool()) << boost::json::serialize(answer);
    }
    EXPECT_TRUE(h.bridge->connectOperations().empty());
    EXPECT_TRUE(h.everyRequestAnsweredOnce());
  }
}

}  // namespace
}  // namespace morvik::testing
