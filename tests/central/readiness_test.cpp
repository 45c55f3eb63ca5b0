/*
 * Checks how authorization, the permission prompt and the first state of the central decide
 * whether a request may go ahead. The table test sends one discover for each setup and expects
 * either an error code or a running discovery, and also whether a central was created on the way.
 * The other tests show that requests are held while the state is still undecided, and that asking
 * for capabilities creates no central. The simulated stack has to be configured before the request
 * is sent, because the request sets the decision going.
 */
#include <gtest/gtest.h>

#include "support/bridge_harness.h"

namespace morvik::testing {
namespace {

using namespace std::chrono_literals;

// Each case: how the stack is set up, and the record a `discover` gets. The
// discovery itself is not under test here, so every case that fails must fail
// before a scan could matter.
struct ReadinessCase {
  const char* label;
  Authorization authorization;
  bool allowPrompt;
  // Matters only where a prompt can appear, that is with NotDetermined and allowPrompt set.
  bool promptAnswer;
  // The first state the central reports; it has no effect in the rows where no central is created.
  ManagerState firstState;
  const char* expectedCode;  // nullptr: readiness succeeds
  // False in the three rows that authorization alone decides: not determined without a prompt,
  // denied and restricted.
  bool centralCreated;
};

// The case's label, not its bytes, in test output.
void PrintTo(const ReadinessCase& c, std::ostream* os) {
  *os << c.label;
}

class ReadinessTest : public ::testing::TestWithParam<ReadinessCase> {};

TEST_P(ReadinessTest, DecidesTheWaitingRequest) {
  const auto& c = GetParam();
  BridgeHarness h;
  h.backend.setAuthorization(c.authorization);
  h.backend.setPromptAnswer(c.promptAnswer);
  h.backend.setInitialState(c.firstState);
  h.request("d1", "discover", {{"timeoutMs", 1000}, {"allowPermissionPrompt", c.allowPrompt}});
  // Long enough for readiness to be decided, yet well inside the 1000 ms time-out, so a successful
  // discover is still running and has no answer.
  h.advanceMs(50);
  EXPECT_EQ(h.backend.centralCreated(), c.centralCreated);
  if (c.expectedCode) {
    auto answer = h.answerTo("d1");
    EXPECT_EQ(errorCode(answer), c.expectedCode);
  } else {
    EXPECT_TRUE(h.answersTo("d1").empty());
    EXPECT_TRUE(h.bridge->hasDiscovery());
  }
}

// Most failing rows differ from a working setup in one respect, which ties the code to its cause.
// For example, notDeterminedPromptDenied differs from notDeterminedPromptAllowed only in the
// prompt answer, and a central is created in both.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadinessTest,
    ::testing::Values(
        ReadinessCase{"notDeterminedNoPrompt", Authorization::NotDetermined, false, true,
                      ManagerState::PoweredOn, "BLUETOOTH_PERMISSION_NOT_DETERMINED", false},
        ReadinessCase{"notDeterminedPromptAllowed", Authorization::NotDetermined, true, true,
                      ManagerState::PoweredOn, nullptr, true},
        ReadinessCase{"notDeterminedPromptDenied", Authorization::NotDetermined, true, false,
                      ManagerState::PoweredOn, "BLUETOOTH_PERMISSION_DENIED", true},
        ReadinessCase{"denied", Authorization::Denied, true, true, ManagerState::PoweredOn,
                      "BLUETOOTH_PERMISSION_DENIED", false},
        ReadinessCase{"restricted", Authorization::Restricted, true, true, ManagerState::PoweredOn,
                      "BLUETOOTH_PERMISSION_DENIED", false},
        ReadinessCase{"poweredOff", Authorization::AllowedAlways, true, true,
                      ManagerState::PoweredOff, "BLUETOOTH_DISABLED", true},
        ReadinessCase{"unsupported", Authorization::AllowedAlways, true, true,
                      ManagerState::Unsupported, "BLUETOOTH_UNSUPPORTED", true},
        ReadinessCase{"unauthorized", Authorization::AllowedAlways, true, true,
                      ManagerState::Unauthorized, "BLUETOOTH_PERMISSION_DENIED", true},
        ReadinessCase{"outOfRangeState", Authorization::AllowedAlways, true, true,
                      static_cast<ManagerState>(42), "BLUETOOTH_UNSUPPORTED", true}),
    [](const auto& info) { return std::string(info.param.label); });

// Resetting and Unknown are passing states, so both requests stay held across the change between
// them. PoweredOff is a decision: it fails them in order of arrival and empties the queue.
TEST(Readiness, HeldRequestsWaitThroughUnknownAndResettingAndAreReleasedInOrder) {
  BridgeHarness h;
  h.backend.setInitialState(ManagerState::Resetting);
  h.request("d1", "discover", {{"timeoutMs", 1000}});
  // This printer was not added to the stack, yet the error is the one for Bluetooth being off:
  // readiness is settled before the printer is looked for.
  h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
  h.advanceMs(50);
  EXPECT_EQ(h.bridge->waitingForReadinessCount(), 2u);
  h.backend.setState(ManagerState::Unknown);
  h.advanceMs(10);
  EXPECT_EQ(h.bridge->waitingForReadinessCount(), 2u);
  EXPECT_TRUE(h.output.empty());

  h.backend.setState(ManagerState::PoweredOff);
  h.runUntilIdle();
  auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("id"), "d1");
  EXPECT_EQ(records[1].at("id"), "c1");
  for (auto& record : records) EXPECT_EQ(errorCode(record), "BLUETOOTH_DISABLED");
  EXPECT_EQ(h.bridge->waitingForReadinessCount(), 0u);
}

// On macOS, creating a central can bring up the permission prompt, so a mere query must answer
// without one, here with authorization still undetermined.
TEST(Readiness, CapabilitiesNeverCreatesTheCentral) {
  BridgeHarness h;
  h.backend.setAuthorization(Authorization::NotDetermined);
  h.request("c", "capabilities");
  auto answer = h.answerTo("c");
  EXPECT_EQ(answer.at("result").at("state"), "notInitialized");
  EXPECT_EQ(answer.at("result").at("authorization"), "notDetermined");
  EXPECT_EQ(answer.at("result").at("backend"), "Simulated");
  EXPECT_FALSE(h.backend.centralCreated());
}

}  // namespace
}  // namespace morvik::testing
