#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backends/simulated/scenario.h"
#include "support/bridge_harness.h"

namespace morvik::testing {
namespace {

// The built-in world is what the demo and people without a scenario see:
// discovery must offer the printer and nothing else.
TEST(DemoWorldTest, DiscoveryOffersOnlyThePrinter) {
  BridgeHarness h;
  simulation::applyScenario(simulation::demoScenario(), h.backend);
  h.request("d1", "discover", {{"timeoutMs", 1000}});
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
  EXPECT_EQ(answer.at("result").at("devices"), expected);
}

}  // namespace
}  // namespace morvik::testing
