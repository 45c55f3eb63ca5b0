/*
 * Plays the built-in scenario through the bridge, from a JSON request to the JSON answer. A test
 * applies the scenario to the harness's backend, sends a request under an id, advances the time
 * itself and then fetches the answer by that id. The advance has to cover the work requested, or
 * there is no answer to read yet.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backends/simulated/scenario.h"
#include "protocol/base64.h"
#include "support/bridge_harness.h"

namespace morvik::testing {
namespace {

// The built-in world is what the demo and people without a scenario see:
// discovery must offer the printer and nothing else.
TEST(DemoWorldTest, DiscoveryOffersOnlyThePrinter) {
  BridgeHarness h;
  simulation::applyScenario(simulation::demoScenario(), h.backend);
  h.request("d1", "discover", {{"timeoutMs", 1000}});
  // 100 ms more than the discovery's own timeout of 1000 ms, so the answer is due by then.
  h.advanceMs(1100);

  const auto answer = h.answerTo("d1");
  ASSERT_EQ(answer.at("ok"), true) << boost::json::serialize(answer);
  const boost::json::array expected = {boost::json::object{
      {"peripheralId", simulation::kDemoPrinterId},
      {"name", "Demo Printer"},
      {"rssi", -52},
      {"isConnectable", true},
      {"serviceUuids", {"FFE0"}},
      {"matchPriority", 0},
      {"matchReason", "known_service:FFE0"},
  }};
  // The whole array is compared, so an extra device or an extra member fails the test too.
  EXPECT_EQ(answer.at("result").at("devices"), expected);
}

TEST(DemoWorldTest, TheDemoPrinterTakesAReceiptWithoutResponse) {
  BridgeHarness h;
  simulation::applyScenario(simulation::demoScenario(), h.backend);
  const std::string printer(simulation::kDemoPrinterId);
  h.request("c1", "connect", {{"peripheralId", printer}});
  h.advanceMs(200);
  const auto connected = h.answerTo("c1");
  ASSERT_EQ(connected.at("ok"), true) << boost::json::serialize(connected);
  EXPECT_EQ(connected.at("result"), (boost::json::object{{"peripheralId", printer},
                                                         {"connected", true},
                                                         {"serviceUuid", "FFE0"},
                                                         {"characteristicUuid", "FFE1"},
                                                         {"writeType", "withoutResponse"},
                                                         {"name", "Demo Printer"}}));

  const std::vector<std::uint8_t> receipt = {0x1B, 0x40, 'T',  'e',  'a',  ' ',  '2', '.',
                                             '0',  '0',  0x0A, 0x0A, 0x1D, 0x56, 0x00};
  h.request("w1", "write", {{"peripheralId", printer}, {"dataBase64", encodeBase64(receipt)}});
  h.advanceMs(500);
  // The receipt is 15 bytes long, counting the zero at its end. Comparing the received bytes as
  // well shows that the zero survives Base64 and the write.
  EXPECT_EQ(h.answerTo("w1").at("result"), (boost::json::object{{"bytesAccepted", 15}}));
  EXPECT_EQ(h.backend.peripheral(*Uuid::parse(printer))->received(), receipt);
}

}  // namespace
}  // namespace morvik::testing
