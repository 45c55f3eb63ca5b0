/*
 * Checks how facts about the bus, the owner of org.bluez and the adapter reduce to one manager
 * state. Each table row pairs a set of facts with the expected state, and most start from a
 * working stack with one thing changed, so a failing row points at the fact that was misjudged.
 */
#include "backends/bluez/stack_state.h"

#include <gtest/gtest.h>

namespace morvik::bluez {
namespace {

// The baseline for most rows: bus reachable and owner present. Passing nullopt leaves the stack
// without an adapter.
StackFacts running(std::optional<AdapterFacts> adapter) {
  StackFacts facts;
  facts.answered = facts.busReachable = facts.ownerPresent = true;
  facts.adapter = std::move(adapter);
  return facts;
}

TEST(BluezStackState, FollowsTheBusBluetoothdAndTheAdapter) {
  using Roles = std::vector<std::string>;
  const AdapterFacts on{Roles{"central", "peripheral"}, true};
  struct Case {
    const char* what;
    StackFacts facts;
    ManagerState expected;
  };
  // Differs from the unanswered facts only in the answered flag, which is what separates
  // Unsupported from Unknown.
  StackFacts noBus;
  noBus.answered = true;
  StackFacts noOwner = running(on);
  noOwner.ownerPresent = false;
  StackFacts denied = running(on);
  denied.accessDenied = true;
  // Copied after accessDenied was set, so both flags hold at once and the row settles which one
  // wins.
  StackFacts deniedWhileResetting = denied;
  deniedWhileResetting.resetting = true;
  // The adapter facts still describe a powered central, so this row shows that resetting takes
  // precedence over PoweredOn.
  StackFacts resetting = running(on);
  resetting.resetting = true;
  StackFacts unanswered;

  const Case cases[] = {
      {"before any answer", unanswered, ManagerState::Unknown},
      {"no bus", noBus, ManagerState::Unsupported},
      {"no owner of org.bluez", noOwner, ManagerState::Unsupported},
      {"no adapter", running(std::nullopt), ManagerState::Unsupported},
      {"adapter without the central role", running(AdapterFacts{Roles{"peripheral"}, true}),
       ManagerState::Unsupported},
      {"no role at all", running(AdapterFacts{Roles{}, true}), ManagerState::Unsupported},
      {"roles not reported", running(AdapterFacts{std::nullopt, true}), ManagerState::PoweredOn},
      {"central-peripheral alone is not the central role",
       running(AdapterFacts{Roles{"central-peripheral"}, true}), ManagerState::Unsupported},
      {"powered off", running(AdapterFacts{Roles{"central"}, false}), ManagerState::PoweredOff},
      {"power not reported", running(AdapterFacts{Roles{"central"}, std::nullopt}),
       ManagerState::PoweredOff},
      {"powered on", running(on), ManagerState::PoweredOn},
      {"owner lost", resetting, ManagerState::Resetting},
      {"access denied", denied, ManagerState::Unauthorized},
      {"access denied outlasts a reset", deniedWhileResetting, ManagerState::Unauthorized},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(managerState(c.facts), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace morvik::bluez
