// The dispatcher on the virtual clock against the simulated stack.
#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/virtual_main_queue.h"
#include "support/bridge_harness.h"
#include "support/captured_writer.h"

namespace morvik {
namespace {

using std::chrono::milliseconds;
using testing::BridgeHarness;
using testing::errorCode;
using testing::errorMessage;

// Reads the last record with no queue step after the request, so the answer must already be
// written when request returns. Taking the last one lets records from an earlier request, such as
// a discovery, come before it; the id check confirms the right one was picked.
boost::json::object capabilitiesOf(BridgeHarness& h) {
  h.request("caps", "capabilities");
  auto record = h.takeRecords().back();
  EXPECT_EQ(record.at("id"), "caps");
  return record.at("result").as_object();
}

TEST(Dispatcher, CapabilitiesRecordAndAuthorizationNames) {
  // The cast value has no named enumerator here, so the last row pins the fallback: an
  // authorization the mapping does not know is reported as "unknown".
  const std::vector<std::pair<Authorization, std::string>> cases = {
      {Authorization::NotDetermined, "notDetermined"},
      {Authorization::Restricted, "restricted"},
      {Authorization::Denied, "denied"},
      {Authorization::AllowedAlways, "allowed"},
      {static_cast<Authorization>(7), "unknown"},
  };
  for (const auto& [authorization, name] : cases) {
    BridgeHarness h;
    h.backend.setAuthorization(authorization);
    // The whole object is compared, so an added, missing or renamed field fails the test too.
    // 4194304 bytes is 4 MiB.
    const boost::json::object expected{
        {"transport", "ble"},         {"backend", "Simulated"},
        {"authorization", name},      {"state", "notInitialized"},
        {"maxPayloadBytes", 4194304}, {"writeChunkBytes", 20},
        {"version", "1.1.0"},         {"extensions", {"chunkBytes", "pauseMs", "progress", "withResponse"}}};
    EXPECT_EQ(capabilitiesOf(h), expected) << name;
    // Asking for capabilities must not create the central as a side effect, which is also why the
    // state above stays "notInitialized".
    EXPECT_FALSE(h.backend.centralCreated());
  }
}

TEST(Dispatcher, CapabilitiesReportsTheStateOfACreatedCentral) {
  const std::vector<std::pair<ManagerState, std::string>> cases = {
      {ManagerState::Unknown, "unknown"},         {ManagerState::Resetting, "resetting"},
      {ManagerState::Unsupported, "unsupported"}, {ManagerState::Unauthorized, "unauthorized"},
      {ManagerState::PoweredOff, "poweredOff"},   {ManagerState::PoweredOn, "poweredOn"},
      {static_cast<ManagerState>(42), "unknown"},
  };
  for (const auto& [state, name] : cases) {
    BridgeHarness h;
    h.backend.setInitialState(state);
    // Capabilities alone creates no central, so a discovery is started to bring one up in the
    // initial state set above. The 20 ms step stays well short of its 1000 ms timeout.
    h.request("d", "discover", {{"timeoutMs", 1000}});
    h.advanceMs(20);
    ASSERT_TRUE(h.backend.centralCreated());
    EXPECT_EQ(capabilitiesOf(h).at("state"), boost::json::value(name));
  }
}

// The name serves as request id and as failure label.
struct ParameterOrderCase {
  const char* name;
  boost::json::object params;
  std::string message;
};

TEST(Dispatcher, DiscoverReportsOnlyTheFirstBadParameterAndCreatesNoCentral) {
  // The rows pin the order timeoutMs, allowPermissionPrompt, savedPeripheralIds, progress. In
  // "promptSecond" 1500.0 passes as an integer, null counts as a bad boolean rather than as
  // absent, and the bad savedPeripheralIds goes unreported because the prompt is checked first.
  // "savedThird" leaves out the first two, which is allowed.
  const std::vector<ParameterOrderCase> cases = {
      {"timeoutFirst",
       {{"timeoutMs", 999}, {"allowPermissionPrompt", "no"}, {"savedPeripheralIds", 1}},
       "timeoutMs must be an integer from 1000 to 30000."},
      {"promptSecond",
       {{"timeoutMs", 1500.0}, {"allowPermissionPrompt", nullptr}, {"savedPeripheralIds", 1}},
       "allowPermissionPrompt must be a boolean."},
      {"savedThird",
       {{"savedPeripheralIds", boost::json::array{"nope"}}, {"progress", "yes"}},
       "savedPeripheralIds must contain only valid UUID strings."},
      {"progressLast", {{"progress", nullptr}}, "progress must be a boolean."},
      {"progressNotANumber", {{"timeoutMs", 1000}, {"progress", 1}}, "progress must be a boolean."},
  };
  for (const auto& c : cases) {
    BridgeHarness h;
    h.request(c.name, "discover", c.params);
    h.runUntilIdle();
    const auto answer = h.answerTo(c.name);
    EXPECT_EQ(errorCode(answer), "INVALID_ARGUMENT") << c.name;
    EXPECT_EQ(errorMessage(answer), c.message) << c.name;
    EXPECT_FALSE(h.backend.centralCreated()) << c.name;
  }
}

TEST(Dispatcher, DiscoverWhileOneRunsIsRefusedBeforeItsParametersAreRead) {
  BridgeHarness h;
  h.request("d1", "discover", {{"timeoutMs", 5000}});
  h.advanceMs(50);
  ASSERT_TRUE(h.bridge->hasDiscovery());
  // "soon" would be an invalid timeoutMs, so getting DISCOVERY_IN_PROGRESS shows that the running
  // discovery is checked first.
  h.request("d2", "discover", {{"timeoutMs", "soon"}});
  const auto answer = h.answerTo("d2");
  EXPECT_EQ(errorCode(answer), "DISCOVERY_IN_PROGRESS");
  EXPECT_EQ(errorMessage(answer), "Bluetooth discovery is already running.");
  // Refusing the second request must neither answer nor end the first.
  EXPECT_TRUE(h.answersTo("d1").empty());
}

TEST(Dispatcher, MethodNamesAreExactAndEchoedWhenUnknown) {
  BridgeHarness h;
  // The names differ from real ones by case, a trailing space or a suffix, so any trimming or case
  // folding in the lookup would show up here.
  for (const char* method : {"Capabilities", "SHUTDOWN", "discover ", "print/all"}) {
    h.request(method, method);
    const auto answer = h.answerTo(method);
    EXPECT_EQ(errorCode(answer), "METHOD_NOT_FOUND");
    EXPECT_EQ(errorMessage(answer), std::string("Unknown BLE helper method: ") + method);
  }
  // "SHUTDOWN" must not have triggered the real shutdown.
  EXPECT_FALSE(h.bridge->isShuttingDown());
}

TEST(Dispatcher, ShutdownAnswersThenRefusesEverythingAndExits) {
  BridgeHarness h;
  h.request("s1", "shutdown");
  // Even the unknown "nope" must get the shutdown error, so that check comes before the method
  // lookup. These five and the answer to "s1" make the six records below.
  for (const char* method : {"capabilities", "shutdown", "discover", "connect", "nope"}) {
    h.request(std::string("late-") + method, method);
  }
  const auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0], (boost::json::object{
                            {"id", "s1"}, {"ok", true}, {"result", {{"shuttingDown", true}}}}));
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(errorCode(records[i]), "HELPER_SHUTTING_DOWN");
    EXPECT_EQ(errorMessage(records[i]), "The BLE helper is shutting down.");
  }
  // The exit comes 50 ms after the shutdown on the virtual clock: still pending at 49, done at 50.
  h.advanceMs(49);
  EXPECT_FALSE(h.exitStatus.has_value());
  h.advanceMs(1);
  EXPECT_EQ(h.exitStatus, 0);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

}  // namespace
}  // namespace morvik

namespace morvik {
namespace {

// A stack that fails in a way no handler expects.
class FailingBackend final : public BluetoothBackend {
 public:
  std::string name() const override { return "Failing"; }
  // Reached through the capabilities request. The line break in the text tests that the log entry
  // stays on one line.
  Authorization authorization() const override {
    throw std::runtime_error("authorization store unreadable\nat startup");
  }
  std::shared_ptr<CentralManager> createCentralManager(std::weak_ptr<CentralDelegate>,
                                                       bool) override {
    return nullptr;
  }
};

TEST(Dispatcher, AnUnexpectedFailureIsAnsweredAsInternalErrorAndLogged) {
  VirtualMainQueue queue;
  FailingBackend backend;
  testing::CapturedWriter captured;
  // Built without the harness so that the bridge gets the failing backend; the empty callback
  // ignores the exit status.
  auto bridge = std::make_shared<MorvikBleBridge>(captured.writer, queue, backend, [](int) {});
  bridge->handle("c1", "capabilities", {});
  // The client sees only the fixed message, while the exception's own text goes to the log, with
  // its line break turned into a space.
  EXPECT_EQ(
      captured.output(),
      std::vector<std::string>{
          R"({"id":"c1","ok":false,"error":{"code":"INTERNAL_ERROR","message":"The BLE helper could not process the request."}})"
          "\n"});
  EXPECT_EQ(captured.log(), std::vector<std::string>{
                                "[MorvikBleHelper] authorization store unreadable at startup\n"});
  // The bridge goes on serving.
  bridge->handle("s1", "shutdown", {});
  // One line for the failed request and one for the shutdown: the exception did not escape handle
  // or stop later requests.
  EXPECT_EQ(captured.output().size(), 2u);
}

}  // namespace
}  // namespace morvik
