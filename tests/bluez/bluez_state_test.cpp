// The central's state and the process's authorization, as bluetoothd's
// presence, its adapter and the bus's policy make them.
#include <gtest/gtest.h>

#include "bluez/bluez_world.h"

namespace morvik::bluez::testing {
namespace {

using morvik::testing::errorCode;

TEST(BluezState, ReadyStackIsPoweredOnAndAllowedWithoutTouchingTheBusFirst) {
  BluezWorld w;
  EXPECT_EQ(w.capability("backend"), "BlueZ");
  EXPECT_EQ(w.capability("authorization"), "allowed");
  EXPECT_EQ(w.capability("state"), "notInitialized");
  EXPECT_FALSE(w.bus->started());

  w.h.request("d1", "discover", {{"timeoutMs", 1000}});
  EXPECT_TRUE(w.bus->started());
  w.h.runUntilIdle();
  EXPECT_EQ(w.capability("state"), "poweredOn");
  w.h.advanceMs(1000);
  EXPECT_TRUE(w.h.answerTo("d1").at("ok").as_bool());
}

// How each situation at start-up ends a discover; none waits for its time-out.
TEST(BluezState, UnusableStacksFailDiscoverPromptly) {
  struct Case {
    const char* what;
    std::function<void(BluezWorld&)> arrange;
    const char* state;
    const char* code;
    const char* authorization;
  };
  const Case cases[] = {
      {"no owner of org.bluez",
       [](BluezWorld& w) { w.bus->onStart = [&w] { w.bus->presence(false); }; }, "unsupported",
       "BLUETOOTH_UNSUPPORTED", "allowed"},
      {"no system bus", [](BluezWorld& w) { w.bus->onStart = [&w] { w.bus->busUnavailable(); }; },
       "unsupported", "BLUETOOTH_UNSUPPORTED", "allowed"},
      {"no adapter", [](BluezWorld& w) { w.bus->objects.erase(kAdapter); }, "unsupported",
       "BLUETOOTH_UNSUPPORTED", "allowed"},
      {"an adapter that cannot be a central",
       [](BluezWorld& w) {
         w.bus->objects[kAdapter].adapter->roles = std::vector<std::string>{"peripheral"};
       },
       "unsupported", "BLUETOOTH_UNSUPPORTED", "allowed"},
      {"adapter switched off",
       [](BluezWorld& w) { w.bus->objects[kAdapter].adapter->powered = false; }, "poweredOff",
       "BLUETOOTH_DISABLED", "allowed"},
      {"adapter that does not say whether it is on",
       [](BluezWorld& w) { w.bus->objects[kAdapter].adapter->powered.reset(); }, "poweredOff",
       "BLUETOOTH_DISABLED", "allowed"},
      {"policy refuses org.bluez",
       [](BluezWorld& w) {
         w.bus->automaticAnswers["getManagedObjects"] =
             BluezError{error_name::kAccessDenied, "Rejected send message, 2 matched rules"};
       },
       "unauthorized", "BLUETOOTH_PERMISSION_DENIED", "denied"},
      {"GetManagedObjects fails otherwise",
       [](BluezWorld& w) {
         w.bus->automaticAnswers["getManagedObjects"] = BluezError{"org.example.Error.Strange", ""};
       },
       "unsupported", "BLUETOOTH_UNSUPPORTED", "allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BluezWorld w;
    c.arrange(w);
    w.h.request("d1", "discover", {{"timeoutMs", 30000}});
    w.h.runUntilIdle();
    EXPECT_EQ(errorCode(w.h.answerTo("d1")), c.code);
    EXPECT_EQ(w.capability("state"), c.state);
    EXPECT_EQ(w.capability("authorization"), c.authorization);
    EXPECT_TRUE(w.bus->callsTo("startDiscovery").empty());
    EXPECT_TRUE(w.h.everyRequestAnsweredOnce());
  }
}

TEST(BluezState, AnswerThatNeverComesEndsInUnsupportedAtItsTimeOut) {
  BluezWorld w;
  w.bus->automaticAnswers.erase("getManagedObjects");
  w.h.request("d1", "discover", {{"timeoutMs", 1000}});
  w.h.advanceMs(5000);
  EXPECT_TRUE(w.h.answersTo("d1").empty());  // readiness has no time limit
  EXPECT_EQ(w.capability("state"), "unknown");
  // The layer ends the call at its explicit time-out with NoReply.
  const auto call = w.bus->callsTo("getManagedObjects").at(0);
  EXPECT_EQ(call.timeout, kObjectsCallTimeout);
  w.bus->answer("getManagedObjects", BluezError{error_name::kNoReply, "Method call timed out"});
  w.h.runUntilIdle();
  EXPECT_EQ(errorCode(w.h.answerTo("d1")), "BLUETOOTH_UNSUPPORTED");
}

TEST(BluezState, BluetoothdAppearingLaterIsUsed) {
  BluezWorld w;
  w.bus->onStart = [&w] { w.bus->presence(false); };
  w.h.request("d1", "discover", {{"timeoutMs", 1000}});
  w.h.runUntilIdle();
  EXPECT_EQ(errorCode(w.h.answerTo("d1")), "BLUETOOTH_UNSUPPORTED");

  w.bus->presence(true);
  w.h.runUntilIdle();
  EXPECT_EQ(w.capability("state"), "poweredOn");
  w.h.request("d2", "discover", {{"timeoutMs", 1000}});
  w.h.advanceMs(1000);
  EXPECT_TRUE(w.h.answerTo("d2").at("ok").as_bool());
}

TEST(BluezState, PowerFollowsTheAdapter) {
  BluezWorld w;
  w.h.request("d1", "discover", {{"timeoutMs", 1000}});
  w.h.runUntilIdle();
  AdapterProperties off;
  off.powered = false;
  w.bus->adapterChanged(kAdapter, off);
  w.h.runUntilIdle();
  EXPECT_EQ(errorCode(w.h.answerTo("d1")), "BLUETOOTH_DISABLED");
  EXPECT_EQ(w.capability("state"), "poweredOff");

  AdapterProperties on;
  on.powered = true;
  w.bus->adapterChanged(kAdapter, on);
  w.h.runUntilIdle();
  EXPECT_EQ(w.capability("state"), "poweredOn");
  // Powering off dropped bluetoothd's filter with the session: it is set
  // again before the next scan.
  w.h.request("d2", "discover", {{"timeoutMs", 1000}});
  w.h.advanceMs(1000);
  EXPECT_TRUE(w.h.answerTo("d2").at("ok").as_bool());
  EXPECT_EQ(w.bus->callsTo("setDiscoveryFilter").size(), 2u);
  EXPECT_EQ(w.bus->callsTo("startDiscovery").size(), 2u);
}

TEST(BluezState, AdapterRemovedLeavesTheNextOrNone) {
  BluezWorld w;
  w.bus->objects["/org/bluez/hci1"] = asAdapter(adapterProperties());
  w.h.request("d1", "discover", {{"timeoutMs", 10000}});
  w.h.runUntilIdle();
  EXPECT_EQ(w.bus->callsTo("startDiscovery").at(0).path, kAdapter);

  // The scan goes on with the other adapter; the bridge sees no change.
  w.bus->removed(kAdapter, {BluezInterface::Adapter});
  w.h.runUntilIdle();
  EXPECT_EQ(w.capability("state"), "poweredOn");
  EXPECT_EQ(w.bus->callsTo("startDiscovery").back().path, "/org/bluez/hci1");

  // With none left the stack may be restarting: it gets the grace first.
  w.bus->removed("/org/bluez/hci1", {BluezInterface::Adapter});
  w.h.runUntilIdle();
  EXPECT_EQ(w.capability("state"), "resetting");
  w.h.advance(kRestartGrace);
  EXPECT_EQ(w.capability("state"), "unsupported");
  EXPECT_EQ(errorCode(w.h.answerTo("d1")), "BLUETOOTH_UNSUPPORTED");
}

// bluetoothd stops in order by removing its adapters, then leaves the bus;
// the new one takes its name first and announces its adapters as the kernel
// answers, in any order. The adapter with the lowest index is used again,
// so the printer keeps its identifier.
TEST(BluezState, ARestartedBluetoothdGetsTheLowestAdapterWhateverItsOrder) {
  struct Case {
    const char* what;
    // hci0 is announced before GetManagedObjects answers (else after).
    bool hci0InTheAnswer;
  };
  const Case cases[] = {{"hci1, then hci0, then the answer", true},
                        {"hci1, the answer, then hci0", false}};
  const ObjectPath hci1 = "/org/bluez/hci1";
  AdapterProperties second = adapterProperties();
  second.address = "00:01:02:03:04:06";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BluezWorld w;
    w.bus->objects[hci1] = asAdapter(second);
    w.connectPrinter();

    w.bus->removed(kAdapter, {BluezInterface::Adapter});
    w.bus->removed(hci1, {BluezInterface::Adapter});
    w.h.runUntilIdle();
    EXPECT_EQ(w.capability("state"), "resetting");
    w.bus->presence(false);
    w.h.runUntilIdle();
    EXPECT_EQ(w.capability("state"), "resetting");

    w.bus->automaticAnswers.erase("getManagedObjects");
    w.bus->presence(true);
    w.h.runUntilIdle();
    w.bus->added(hci1, asAdapter(second));
    if (c.hci0InTheAnswer) w.bus->added(kAdapter, asAdapter(adapterProperties()));
    w.h.runUntilIdle();
    w.bus->answer("getManagedObjects");
    w.h.runUntilIdle();
    if (!c.hci0InTheAnswer) w.bus->added(kAdapter, asAdapter(adapterProperties()));
    w.bus->automaticAnswers["getManagedObjects"] = std::nullopt;
    // bluetoothd brings back the printer it stored.
    w.bus->added(kPrinter, asDevice(deviceProperties(kPrinterAddress, "POS-80")));
    w.h.runUntilIdle();
    EXPECT_EQ(w.capability("state"), "poweredOn");

    w.h.request("d1", "discover", {{"timeoutMs", 1000}});
    w.h.runUntilIdle();
    ASSERT_FALSE(w.bus->callsTo("startDiscovery").empty());
    EXPECT_EQ(w.bus->callsTo("startDiscovery").back().path, kAdapter);
    w.bus->deviceChanged(kPrinter, rssiChange(-50));
    w.h.advanceMs(1000);
    const auto devices = w.h.answerTo("d1").at("result").at("devices").as_array();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].at("peripheralId").as_string(), printerId().toString());
    EXPECT_TRUE(w.h.everyRequestAnsweredOnce());
  }
}

// bluetoothd restarting: resetting while it is away, then whatever the new
// one reports; unsupported if it stays away past the grace.
TEST(BluezState, OwnerLossResetsThenReEvaluates) {
  BluezWorld w;
  w.h.request("d1", "discover", {{"timeoutMs", 10000}});
  w.h.runUntilIdle();
  w.bus->presence(false);
  w.h.runUntilIdle();
  EXPECT_EQ(w.capability("state"), "resetting");
  EXPECT_TRUE(w.h.answersTo("d1").empty());  // waits, as for any reset

  w.bus->presence(true);
  w.h.advanceMs(100);
  EXPECT_EQ(w.capability("state"), "poweredOn");
  // The new bluetoothd knows nothing of our session: the scan starts again.
  EXPECT_EQ(w.bus->callsTo("startDiscovery").size(), 2u);

  w.bus->presence(false);
  w.h.advance(kRestartGrace - std::chrono::milliseconds(1));
  EXPECT_EQ(w.capability("state"), "resetting");
  w.h.advanceMs(1);
  EXPECT_EQ(w.capability("state"), "unsupported");
  EXPECT_EQ(errorCode(w.h.answerTo("d1")), "BLUETOOTH_UNSUPPORTED");
  EXPECT_TRUE(w.h.everyRequestAnsweredOnce());
}

TEST(BluezState, AccessDeniedOnAnyCallIsUnauthorizedForGood) {
  BluezWorld w;
  w.bus->automaticAnswers["startDiscovery"] =
      BluezError{error_name::kAccessDenied, "Rejected send message"};
  w.h.request("d1", "discover", {{"timeoutMs", 5000}});
  w.h.runUntilIdle();
  EXPECT_EQ(errorCode(w.h.answerTo("d1")), "BLUETOOTH_PERMISSION_DENIED");
  EXPECT_EQ(w.capability("authorization"), "denied");
  EXPECT_EQ(w.capability("state"), "unauthorized");

  // A new bluetoothd changes nothing about the policy.
  w.bus->presence(false);
  w.bus->presence(true);
  w.h.advanceMs(5000);
  w.h.request("d2", "discover", {{"timeoutMs", 1000}});
  w.h.runUntilIdle();
  EXPECT_EQ(errorCode(w.h.answerTo("d2")), "BLUETOOTH_PERMISSION_DENIED");
  EXPECT_EQ(w.capability("state"), "unauthorized");
}

}  // namespace
}  // namespace morvik::bluez::testing
