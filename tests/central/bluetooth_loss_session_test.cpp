/*
 * Drives a simulated Bluetooth stack until connects, disconnects and write jobs are pending, then
 * takes the central out of service and compares what the bridge writes with an expected list.
 * Requests go in through the harness, setState changes the central, runUntilIdle lets the bridge
 * react, and takeRecords hands over the records written so far. The first test fixes the order and
 * wording of failures and events, the second the error code for a withdrawn permission. Records
 * are read by index, so the size is asserted before the first access.
 */
#include <gtest/gtest.h>

#include "support/printer_fixture.h"

namespace morvik::testing {
namespace {

using namespace std::chrono_literals;

// Loss of Bluetooth with connections, disconnections and printing under way.
TEST(BluetoothLossWithPrinters, FailsConnectsThenDisconnectsThenJobsThenAnnouncesEachSession) {
  BridgeHarness h;
  auto& printing = connectedPrinter(h, 1, property::kWrite);
  // The acknowledgement takes 1 s and no time is advanced before Bluetooth goes off, so w1 is
  // still unfinished and w2 is queued behind it.
  printing.behavior().ack.delay = 1s;
  h.request("w1", "write", writeParams(1, patternBytes(30)));
  h.request("w2", "write", writeParams(1, patternBytes(30)));
  auto& leaving = connectedPrinter(h, 2, property::kWriteWithoutResponse, std::nullopt);
  // Emptied rather than set to a duration, so that d1 is still unanswered when the state changes.
  leaving.behavior().disconnectDelay.reset();
  h.request("d1", "disconnect", {{"peripheralId", testId(2).toString()}});
  h.backend.addPeripheral(testId(3));  // never found: locating
  h.request("c1", "connect", {{"peripheralId", testId(3).toString()}});
  // w1, w2, d1 and c1 must all be open here; an early answer would upset the count below.
  ASSERT_TRUE(h.takeRecords().empty());

  h.backend.setState(ManagerState::PoweredOff);
  h.runUntilIdle();
  const auto records = h.takeRecords();
  // One failed connect, one failed disconnect, two failed jobs and one event for each of the two
  // sessions make six.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(textOf(records[0].at("id")), "c1");
  EXPECT_TRUE(isFailure(records[0], "BLUETOOTH_DISABLED", "Bluetooth is turned off."));
  EXPECT_EQ(textOf(records[1].at("id")), "d1");
  EXPECT_TRUE(isFailure(records[1], "PRINTER_DISCONNECT_FAILED", "Bluetooth is turned off."));
  // The sessions in table order: printer 1 (two jobs, then its event), then
  // printer 2 (only its event: it has no name and no jobs).
  EXPECT_EQ(textOf(records[2].at("id")), "w1");
  EXPECT_EQ(textOf(records[3].at("id")), "w2");
  for (int i = 2; i < 4; ++i) {
    EXPECT_TRUE(isFailure(records[i], "PRINTER_WRITE_FAILED",
                          "Bluetooth became unavailable while printing."));
  }
  const boost::json::object error{{"code", "BLUETOOTH_DISABLED"},
                                  {"message", "Bluetooth is turned off."}};
  EXPECT_EQ(records[4], (boost::json::object{{"event", "statusChanged"},
                                             {"peripheralId", testId(1).toString()},
                                             {"connected", false},
                                             {"reason", "bluetooth_unavailable"},
                                             {"name", "Receipt 58"},
                                             {"error", error}}));
  // The whole object is compared, so a "name" key would fail the test even if its value were null.
  EXPECT_EQ(records[5], (boost::json::object{{"event", "statusChanged"},
                                             {"peripheralId", testId(2).toString()},
                                             {"connected", false},
                                             {"reason", "bluetooth_unavailable"},
                                             {"error", error}}));
  EXPECT_TRUE(h.bridge->sessions().empty());
  EXPECT_TRUE(h.bridge->connectOperations().empty());
  EXPECT_TRUE(h.bridge->disconnectOperations().empty());

  // Late pauses, watchdogs and time-outs find nothing; the printers are gone.
  h.advanceMs(20000);
  EXPECT_TRUE(h.takeRecords().empty());
  h.request("w3", "write", writeParams(1, patternBytes(8)));
  EXPECT_EQ(errorCode(h.answerTo("w3")), "PRINTER_NOT_CONNECTED");
  // Unlike the write, a disconnect for a printer without a session succeeds, because the state it
  // asks for already holds.
  h.request("d2", "disconnect", {{"peripheralId", testId(1).toString()}});
  EXPECT_FALSE(h.answerTo("d2").at("result").at("connected").as_bool());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

// Both sessions are idle, so the two records are their events alone; the test does not check which
// printer comes first.
TEST(BluetoothLossWithPrinters, PermissionWithdrawnAnnouncesEveryConnectedPrinter) {
  BridgeHarness h;
  connectedPrinter(h, 1);
  connectedPrinter(h, 2);
  h.backend.setState(ManagerState::Unauthorized);
  h.runUntilIdle();
  const auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(textOf(record.at("reason")), "bluetooth_unavailable");
    EXPECT_EQ(textOf(record.at("error").at("code")), "BLUETOOTH_PERMISSION_DENIED");
  }
}

}  // namespace
}  // namespace morvik::testing
