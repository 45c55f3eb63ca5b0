// The central's state and the process's authorization, as bluetoothd's
// presence, its adapter and the bus's policy make them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bluez/bluez_world.h"
#include "protocol/base64.h"

namespace morvik::bluez::testing {
namespace {

using morvik::testing::errorCode;

TEST(BluezState, ReadyStackIsPoweredOnAndAllowedWithoutTouchingTheBusFirst) {
  BluezWorld world;
  EXPECT_EQ(world.capability("backend"), "BlueZ");
  EXPECT_EQ(world.capability("authorization"), "allowed");
  EXPECT_EQ(world.capability("state"), "notInitialized");
  EXPECT_FALSE(world.bus->started());

  world.h.request("d1", "discover", {{"timeoutMs", 1000}});
  EXPECT_TRUE(world.bus->started());
  world.h.runUntilIdle();
  EXPECT_EQ(world.capability("state"), "poweredOn");
  world.h.advanceMs(1000);
  EXPECT_TRUE(world.h.answerTo("d1").at("ok").as_bool());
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
       [](BluezWorld& world) { world.bus->onStart = [&world] { world.bus->presence(false); }; },
       "unsupported", "BLUETOOTH_UNSUPPORTED", "allowed"},
      {"no system bus",
       [](BluezWorld& world) { world.bus->onStart = [&world] { world.bus->busUnavailable(); }; },
       "unsupported", "BLUETOOTH_UNSUPPORTED", "allowed"},
      {"no adapter", [](BluezWorld& world) { world.bus->objects.erase(kAdapter); }, "unsupported",
       "BLUETOOTH_UNSUPPORTED", "allowed"},
      {"an adapter that cannot be a central",
       [](BluezWorld& world) {
         world.bus->objects[kAdapter].adapter->roles = std::vector<std::string>{"peripheral"};
       },
       "unsupported", "BLUETOOTH_UNSUPPORTED", "allowed"},
      {"adapter switched off",
       [](BluezWorld& world) { world.bus->objects[kAdapter].adapter->powered = false; },
       "poweredOff", "BLUETOOTH_DISABLED", "allowed"},
      {"adapter that does not say whether it is on",
       [](BluezWorld& world) { world.bus->objects[kAdapter].adapter->powered.reset(); },
       "poweredOff", "BLUETOOTH_DISABLED", "allowed"},
      {"policy refuses org.bluez",
       [](BluezWorld& world) {
         world.bus->automaticAnswers["getManagedObjects"] =
             BluezError{error_name::kAccessDenied, "Rejected send message, 2 matched rules"};
       },
       "unauthorized", "BLUETOOTH_PERMISSION_DENIED", "denied"},
      {"GetManagedObjects fails otherwise",
       [](BluezWorld& world) {
         world.bus->automaticAnswers["getManagedObjects"] =
             BluezError{"org.example.Error.Strange", ""};
       },
       "unsupported", "BLUETOOTH_UNSUPPORTED", "allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BluezWorld world;
    c.arrange(world);
    world.h.request("d1", "discover", {{"timeoutMs", 30000}});
    world.h.runUntilIdle();
    EXPECT_EQ(errorCode(world.h.answerTo("d1")), c.code);
    EXPECT_EQ(world.capability("state"), c.state);
    EXPECT_EQ(world.capability("authorization"), c.authorization);
    EXPECT_TRUE(world.bus->callsTo("startDiscovery").empty());
    EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
  }
}

TEST(BluezState, AnswerThatNeverComesEndsInUnsupportedAtItsTimeOut) {
  BluezWorld world;
  world.bus->automaticAnswers.erase("getManagedObjects");
  world.h.request("d1", "discover", {{"timeoutMs", 1000}});
  world.h.advanceMs(5000);
  EXPECT_TRUE(world.h.answersTo("d1").empty());  // readiness has no time limit
  EXPECT_EQ(world.capability("state"), "unknown");
  // The layer ends the call at its explicit time-out with NoReply.
  const auto call = world.bus->callsTo("getManagedObjects").at(0);
  EXPECT_EQ(call.timeout, kObjectsCallTimeout);
  world.bus->answer("getManagedObjects", BluezError{error_name::kNoReply, "Method call timed out"});
  world.h.runUntilIdle();
  EXPECT_EQ(errorCode(world.h.answerTo("d1")), "BLUETOOTH_UNSUPPORTED");
}

TEST(BluezState, BluetoothdAppearingLaterIsUsed) {
  BluezWorld world;
  world.bus->onStart = [&world] { world.bus->presence(false); };
  world.h.request("d1", "discover", {{"timeoutMs", 1000}});
  world.h.runUntilIdle();
  EXPECT_EQ(errorCode(world.h.answerTo("d1")), "BLUETOOTH_UNSUPPORTED");

  world.bus->presence(true);
  world.h.runUntilIdle();
  EXPECT_EQ(world.capability("state"), "poweredOn");
  world.h.request("d2", "discover", {{"timeoutMs", 1000}});
  world.h.advanceMs(1000);
  EXPECT_TRUE(world.h.answerTo("d2").at("ok").as_bool());
}

TEST(BluezState, PowerFollowsTheAdapter) {
  BluezWorld world;
  world.h.request("d1", "discover", {{"timeoutMs", 1000}});
  world.h.runUntilIdle();
  AdapterProperties off;
  off.powered = false;
  world.bus->adapterChanged(kAdapter, off);
  world.h.runUntilIdle();
  EXPECT_EQ(errorCode(world.h.answerTo("d1")), "BLUETOOTH_DISABLED");
  EXPECT_EQ(world.capability("state"), "poweredOff");

  AdapterProperties on;
  on.powered = true;
  world.bus->adapterChanged(kAdapter, on);
  world.h.runUntilIdle();
  EXPECT_EQ(world.capability("state"), "poweredOn");
  // Powering off dropped bluetoothd's filter with the session: it is set
  // again before the next scan.
  world.h.request("d2", "discover", {{"timeoutMs", 1000}});
  world.h.advanceMs(1000);
  EXPECT_TRUE(world.h.answerTo("d2").at("ok").as_bool());
  EXPECT_EQ(world.bus->callsTo("setDiscoveryFilter").size(), 2u);
  EXPECT_EQ(world.bus->callsTo("startDiscovery").size(), 2u);
}

TEST(BluezState, AdapterRemovedLeavesTheNextOrNone) {
  BluezWorld world;
  world.bus->objects["/org/bluez/hci1"] = asAdapter(adapterProperties());
  world.h.request("d1", "discover", {{"timeoutMs", 10000}});
  world.h.runUntilIdle();
  EXPECT_EQ(world.bus->callsTo("startDiscovery").at(0).path, kAdapter);

  // The scan goes on with the other adapter; the bridge sees no change.
  world.bus->removed(kAdapter, {BluezInterface::Adapter});
  world.h.runUntilIdle();
  EXPECT_EQ(world.capability("state"), "poweredOn");
  EXPECT_EQ(world.bus->callsTo("startDiscovery").back().path, "/org/bluez/hci1");

  // With none left the stack may be restarting: it gets the grace first.
  world.bus->removed("/org/bluez/hci1", {BluezInterface::Adapter});
  world.h.runUntilIdle();
  EXPECT_EQ(world.capability("state"), "resetting");
  world.h.advance(kRestartGrace);
  EXPECT_EQ(world.capability("state"), "unsupported");
  EXPECT_EQ(errorCode(world.h.answerTo("d1")), "BLUETOOTH_UNSUPPORTED");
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
    BluezWorld world;
    world.bus->objects[hci1] = asAdapter(second);
    world.connectPrinter();

    world.bus->removed(kAdapter, {BluezInterface::Adapter});
    world.bus->removed(hci1, {BluezInterface::Adapter});
    world.h.runUntilIdle();
    EXPECT_EQ(world.capability("state"), "resetting");
    world.bus->presence(false);
    world.h.runUntilIdle();
    EXPECT_EQ(world.capability("state"), "resetting");

    world.bus->automaticAnswers.erase("getManagedObjects");
    world.bus->presence(true);
    world.h.runUntilIdle();
    world.bus->added(hci1, asAdapter(second));
    if (c.hci0InTheAnswer) world.bus->added(kAdapter, asAdapter(adapterProperties()));
    world.h.runUntilIdle();
    world.bus->answer("getManagedObjects");
    world.h.runUntilIdle();
    if (!c.hci0InTheAnswer) world.bus->added(kAdapter, asAdapter(adapterProperties()));
    world.bus->automaticAnswers["getManagedObjects"] = std::nullopt;
    // bluetoothd brings back the printer it stored.
    world.bus->added(kPrinter, asDevice(deviceProperties(kPrinterAddress, "POS-80")));
    world.h.runUntilIdle();
    EXPECT_EQ(world.capability("state"), "poweredOn");

    world.h.request("d1", "discover", {{"timeoutMs", 1000}});
    world.h.runUntilIdle();
    ASSERT_FALSE(world.bus->callsTo("startDiscovery").empty());
    EXPECT_EQ(world.bus->callsTo("startDiscovery").back().path, kAdapter);
    world.bus->deviceChanged(kPrinter, rssiChange(-50));
    world.h.advanceMs(1000);
    const auto devices = world.h.answerTo("d1").at("result").at("devices").as_array();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].at("peripheralId").as_string(), printerId().toString());
    EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
  }
}

// bluetoothd restarting: resetting while it is away, then whatever the new
// one reports; unsupported if it stays away past the grace.
TEST(BluezState, OwnerLossResetsThenReEvaluates) {
  BluezWorld world;
  world.h.request("d1", "discover", {{"timeoutMs", 10000}});
  world.h.runUntilIdle();
  world.bus->presence(false);
  world.h.runUntilIdle();
  EXPECT_EQ(world.capability("state"), "resetting");
  EXPECT_TRUE(world.h.answersTo("d1").empty());  // waits, as for any reset

  world.bus->presence(true);
  world.h.advanceMs(100);
  EXPECT_EQ(world.capability("state"), "poweredOn");
  // The new bluetoothd knows nothing of our session: the scan starts again.
  EXPECT_EQ(world.bus->callsTo("startDiscovery").size(), 2u);

  world.bus->presence(false);
  world.h.advance(kRestartGrace - std::chrono::milliseconds(1));
  EXPECT_EQ(world.capability("state"), "resetting");
  world.h.advanceMs(1);
  EXPECT_EQ(world.capability("state"), "unsupported");
  EXPECT_EQ(errorCode(world.h.answerTo("d1")), "BLUETOOTH_UNSUPPORTED");
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
}

// An adapter with the given name and address, and, below it, the printer of
// the default world (device, service and characteristic) when `withPrinter`.
void placeAdapter(BluezWorld& w, const std::string& name, const std::string& address,
                  bool withPrinter) {
  const ObjectPath adapter = "/org/bluez/" + name;
  AdapterProperties properties = adapterProperties();
  properties.name = name;
  properties.address = address;
  w.bus->objects[adapter] = asAdapter(properties);
  if (!withPrinter) return;
  const ObjectPath device = adapter + "/dev_AA_BB_CC_DD_EE_01";
  DeviceProperties printer = deviceProperties(kPrinterAddress, "POS-80");
  printer.adapter = adapter;
  w.bus->objects[device] = asDevice(printer);
  w.bus->objects[device + "/service000c"] = asService("18F0", device);
  w.bus->objects[device + "/service000c/char000d"] = asCharacteristic(
      "2AF1", {"write-without-response", "write"}, std::nullopt, device + "/service000c");
}

// The adapter in use is the lowest hciN by number: hci2 before hci10, whose
// path sorts first as text, whichever bluetoothd announces first.
TEST(BluezState, TheAdapterWithTheLowestNumberIsUsedNotTheFirstPath) {
  struct Case {
    const char* what;
    const char* inTheAnswer;  // the other one is announced after it
  };
  const Case cases[] = {{"both in the answer", nullptr},
                        {"hci10 in the answer, hci2 announced after it", "hci10"},
                        {"hci2 in the answer, hci10 announced after it", "hci2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BluezWorld w;
    w.bus->objects.clear();
    placeAdapter(w, "hci2", "00:01:02:03:04:02", false);
    placeAdapter(w, "hci10", "00:01:02:03:04:10", false);
    std::optional<std::pair<ObjectPath, ObjectInterfaces>> later;
    if (c.inTheAnswer) {
      const ObjectPath other =
          std::string(c.inTheAnswer) == "hci2" ? "/org/bluez/hci10" : "/org/bluez/hci2";
      later.emplace(other, w.bus->objects.at(other));
      w.bus->objects.erase(other);
    }
    w.h.request("d1", "discover", {{"timeoutMs", 1000}});
    w.h.runUntilIdle();
    if (later) {
      w.bus->added(later->first, later->second);
      w.h.runUntilIdle();
    }
    EXPECT_EQ(w.capability("state"), "poweredOn");
    ASSERT_FALSE(w.bus->callsTo("startDiscovery").empty());
    EXPECT_EQ(w.bus->callsTo("startDiscovery").back().path, "/org/bluez/hci2");
    EXPECT_EQ(w.bus->callsTo("setDiscoveryFilter").back().path, "/org/bluez/hci2");
    w.h.advanceMs(1000);
    EXPECT_TRUE(w.h.answerTo("d1").at("ok").as_bool());
  }
}

// hci0 appearing while a printer is linked through hci1 (a dongle plugged
// in, or bluetoothd announcing it late) must not take the link away: the
// adapter stays, the link stays, and the job goes out whole through hci1.
TEST(BluezState, ALowerAdapterAppearingKeepsALinkOnTheOneInUse) {
  BluezWorld w;
  w.bus->objects.clear();
  const std::string hci1Address = "00:01:02:03:04:06";
  placeAdapter(w, "hci1", hci1Address, true);
  const ObjectPath characteristic = "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_01/service000c/char000d";
  const std::string printer =
      peripheralIdentifier(hci1Address, kPrinterAddress, "public").toString();
  w.h.request("c1", "connect", {{"peripheralId", printer}});
  w.h.advanceMs(200);
  ASSERT_TRUE(w.h.answerTo("c1").at("ok").as_bool()) << boost::json::serialize(w.h.answerTo("c1"));

  const std::vector<std::uint8_t> bytes = {0x1b, 0x40, 'k',  'i',  't',  'c',  'h', 'e',
                                           'n',  '\n', 0x1b, 0x40, 'c',  'o',  'u', 'n',
                                           't',  'e',  'r',  '\n', 0x1d, 0x56, 0x00};
  w.h.request("w1", "write", {{"peripheralId", printer}, {"dataBase64", encodeBase64(bytes)}});
  w.h.advanceMs(30);
  ASSERT_EQ(w.bus->callsTo("writeValue").size(), 1u);

  AdapterProperties hci0 = adapterProperties();
  w.bus->added(kAdapter, asAdapter(hci0));
  w.h.runUntilIdle();
  w.bus->answer("writeValue");
  w.h.advanceMs(100);
  w.bus->answer("writeValue");
  w.h.advanceMs(100);

  const auto answer = w.h.answerTo("w1");
  ASSERT_TRUE(answer.at("ok").as_bool()) << boost::json::serialize(answer);
  EXPECT_EQ(answer.at("result").at("bytesAccepted").as_int64(), 23);
  std::vector<std::uint8_t> sent;
  for (const auto& call : w.bus->callsTo("writeValue")) {
    EXPECT_EQ(call.path, characteristic);
    sent.insert(sent.end(), call.value.begin(), call.value.end());
  }
  EXPECT_EQ(sent, bytes);
  ASSERT_EQ(w.h.events().size(), 1u);
  EXPECT_EQ(w.h.events().front().at("reason"), "connected");
  EXPECT_TRUE(w.bus->callsTo("disconnectDevice").empty());

  // Still connected through hci1: a second job goes there too.
  w.h.request("w2", "write", {{"peripheralId", printer}, {"dataBase64", "SGk="}});
  w.h.advanceMs(30);
  ASSERT_EQ(w.bus->callsTo("writeValue").size(), 3u);
  EXPECT_EQ(w.bus->callsTo("writeValue").back().path, characteristic);
  w.bus->answer("writeValue");
  w.h.advanceMs(100);
  EXPECT_TRUE(w.h.answerTo("w2").at("ok").as_bool());
  EXPECT_TRUE(w.h.everyRequestAnsweredOnce());
}

TEST(BluezState, AccessDeniedOnAnyCallIsUnauthorizedForGood) {
  BluezWorld world;
  world.bus->automaticAnswers["startDiscovery"] =
      BluezError{error_name::kAccessDenied, "Rejected send message"};
  world.h.request("d1", "discover", {{"timeoutMs", 5000}});
  world.h.runUntilIdle();
  EXPECT_EQ(errorCode(world.h.answerTo("d1")), "BLUETOOTH_PERMISSION_DENIED");
  EXPECT_EQ(world.capability("authorization"), "denied");
  EXPECT_EQ(world.capability("state"), "unauthorized");

  // A new bluetoothd changes nothing about the policy.
  world.bus->presence(false);
  world.bus->presence(true);
  world.h.advanceMs(5000);
  world.h.request("d2", "discover", {{"timeoutMs", 1000}});
  world.h.runUntilIdle();
  EXPECT_EQ(errorCode(world.h.answerTo("d2")), "BLUETOOTH_PERMISSION_DENIED");
  EXPECT_EQ(world.capability("state"), "unauthorized");
}

}  // namespace
}  // namespace morvik::bluez::testing
