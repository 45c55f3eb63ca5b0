// Scanning through bluetoothd: the discovery session, which signals count as
// advertisements, and what the bridge hears of them.
#include <gtest/gtest.h>

#include "bluez/bluez_world.h"
#include "support/bluetoothd_error_names.h"

namespace morvik::bluez::testing {
namespace {

boost::json::array devicesOf(const boost::json::object& answer) {
  return answer.at("result").at("devices").as_array();
}

TEST(BluezDiscovery, SetsTheFilterThenStartsAndStopsAtTheEnd) {
  BluezWorld world;
  world.h.request("d1", "discover", {{"timeoutMs", 1000}});
  world.h.runUntilIdle();
  std::vector<std::string> methods;
  for (const auto& call : world.bus->calls) methods.push_back(call.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"getManagedObjects", "setDiscoveryFilter",
                                               "startDiscovery"}));
  const auto filter = world.bus->callsTo("setDiscoveryFilter").at(0).filter;
  EXPECT_EQ(filter, (DiscoveryFilter{"le", true}));
  EXPECT_EQ(world.bus->callsTo("setDiscoveryFilter").at(0).path, kAdapter);

  world.h.advanceMs(1000);
  EXPECT_EQ(world.bus->callsTo("stopDiscovery").size(), 1u);
  EXPECT_TRUE(world.h.answerTo("d1").at("ok").as_bool());
}

TEST(BluezDiscovery, ReportsFreshSightingsOnlyWithBluetoothdsValues) {
  BluezWorld world;
  // Cached: listed by GetManagedObjects, never heard during our scan.
  world.bus->objects[kEarbuds] = asDevice(deviceProperties("AA:BB:CC:DD:EE:02", "Receipt Cache"));
  world.h.request("d1", "discover", {{"timeoutMs", 2000}});
  world.h.runUntilIdle();

  // A new printer, heard for the first time.
  const ObjectPath fresh = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_03";
  DeviceProperties heard = deviceProperties("AA:BB:CC:DD:EE:03", "Kitchen Printer", -48);
  heard.uuids =
      std::vector<BluetoothUuid>{*BluetoothUuid::parse("000018f0-0000-1000-8000-00805f9b34fb")};
  world.bus->added(fresh, asDevice(heard));
  // The cached printer is heard again: its RSSI comes back.
  world.bus->deviceChanged(kPrinter, rssiChange(-60));
  // A name learnt without an advertisement (GATT, storage) is no sighting.
  DeviceProperties renamed;
  renamed.name = "Receipt Printer Too";
  world.bus->deviceChanged(kEarbuds, renamed);
  world.h.advanceMs(2000);

  const auto devices = devicesOf(world.h.answerTo("d1"));
  ASSERT_EQ(devices.size(), 2u) << boost::json::serialize(devices);
  const auto& first = devices[0].as_object();
  EXPECT_EQ(first.at("peripheralId").as_string(),
            peripheralIdentifier(kAdapterAddress, "AA:BB:CC:DD:EE:03", "public").toString());
  EXPECT_EQ(first.at("name").as_string(), "Kitchen Printer");
  EXPECT_EQ(first.at("rssi").as_int64(), -48);
  EXPECT_EQ(boost::json::serialize(first.at("serviceUuids")), R"(["18F0"])");
  // bluetoothd cannot tell whether an advertiser is connectable.
  EXPECT_FALSE(first.contains("isConnectable"));
  const auto& second = devices[1].as_object();
  EXPECT_EQ(second.at("peripheralId").as_string(), printerId().toString());
  EXPECT_EQ(second.at("rssi").as_int64(), -60);
}

// bluetoothd's "no reading" reaches the bridge as 127, which the bridge
// reports as the weakest signal.
TEST(BluezDiscovery, SightingWithoutSignalStrengthIsNoReading) {
  BluezWorld world;
  world.h.request("d1", "discover", {{"timeoutMs", 1000}});
  world.h.runUntilIdle();
  DeviceProperties data;
  data.serviceData = ServiceDataMap{{*BluetoothUuid::parse("18F0"), {1, 2}}};
  // RSSI reset by bluetoothd: invalidated in the same signal.
  world.bus->deviceChanged(kPrinter, data, {"RSSI"});
  world.h.advanceMs(1000);
  const auto devices = devicesOf(world.h.answerTo("d1"));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("rssi").as_int64(), -127);
}

TEST(BluezDiscovery, NothingIsHeardOutsideOurScan) {
  BluezWorld world;
  world.h.request("d1", "discover", {{"timeoutMs", 1000}});
  world.h.advanceMs(1000);
  ASSERT_TRUE(devicesOf(world.h.answerTo("d1")).empty());
  // Another program's scan: bluetoothd still signals, we do not listen.
  world.bus->deviceChanged(kPrinter, rssiChange(-50));
  world.h.runUntilIdle();
  world.h.request("d2", "discover", {{"timeoutMs", 1000}});
  world.h.advanceMs(1000);
  EXPECT_TRUE(devicesOf(world.h.answerTo("d2")).empty());
}

// The session's steps finish in order whatever the bridge asks meanwhile.
TEST(BluezDiscovery, StopDuringStartWaitsForTheStartAnswer) {
  BluezWorld world;
  world.bus->automaticAnswers.erase("startDiscovery");
  world.h.request("d1", "discover", {{"timeoutMs", 1000}});
  world.h.advanceMs(1000);  // discovery over while StartDiscovery is unanswered
  EXPECT_TRUE(world.h.answerTo("d1").at("ok").as_bool());
  EXPECT_TRUE(world.bus->callsTo("stopDiscovery").empty());
  world.bus->answer("startDiscovery");
  world.h.runUntilIdle();
  EXPECT_EQ(world.bus->callsTo("stopDiscovery").size(), 1u);

  // InProgress: bluetoothd may still run a session for us, or none at all.
  // Whatever there is gets stopped, and the scan starts again.
  world.bus->automaticAnswers["startDiscovery"] =
      BluezError{error_name::kInProgress, "Operation already in progress"};
  world.h.request("d2", "discover", {{"timeoutMs", 1000}});
  world.h.runUntilIdle();
  EXPECT_EQ(world.bus->callsTo("stopDiscovery").size(), 2u);
  world.bus->automaticAnswers["startDiscovery"] = std::nullopt;
  world.h.advance(kDiscoveryRetryDelay);
  world.bus->deviceChanged(kPrinter, rssiChange(-70));
  world.h.advanceMs(1000);
  EXPECT_EQ(devicesOf(world.h.answerTo("d2")).size(), 1u);
  EXPECT_EQ(world.bus->callsTo("startDiscovery").size(), 3u);
  EXPECT_EQ(world.bus->callsTo("stopDiscovery").size(), 3u);
}

// Devices whose identity is incomplete cannot be told apart across runs, so
// they are not reported; nothing else suffers.
TEST(BluezDiscovery, DevicesWithoutAddressOrTypeAreSkipped) {
  BluezWorld world;
  world.h.request("d1", "discover", {{"timeoutMs", 1000}});
  world.h.runUntilIdle();
  DeviceProperties noAddress = deviceProperties("AA:BB:CC:DD:EE:04", "Receipt A", -40);
  noAddress.address.reset();
  DeviceProperties noType = deviceProperties("AA:BB:CC:DD:EE:05", "Receipt B", -40);
  noType.addressType.reset();
  world.bus->added("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_04", asDevice(noAddress));
  world.bus->added("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_05", asDevice(noType));
  // A device signal for an object we never heard of.
  world.bus->deviceChanged("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_06", rssiChange(-40));
  world.bus->deviceChanged(kPrinter, rssiChange(-41));
  world.h.advanceMs(1000);
  const auto devices = devicesOf(world.h.answerTo("d1"));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("peripheralId").as_string(), printerId().toString());
}

// bluetoothd answers InProgress also when the kernel refused to start its
// scan, and then runs none for us: only a scan seen to start counts.
TEST(BluezDiscovery, StartsAgainAfterInProgress) {
  BluezWorld world;
  world.bus->automaticAnswers.erase("startDiscovery");
  world.bus->automaticAnswers["stopDiscovery"] =
      BluezError{error_name::kFailed, "No discovery started"};
  world.h.request("d1", "discover", {{"timeoutMs", 3000}});
  world.h.runUntilIdle();
  world.bus->answer("startDiscovery",
                    BluezError{error_name::kInProgress, "Operation already in progress"});
  world.h.runUntilIdle();
  EXPECT_EQ(world.bus->callsTo("stopDiscovery").size(), 1u);
  EXPECT_EQ(world.bus->callsTo("startDiscovery").size(), 1u);
  world.h.advance(kDiscoveryRetryDelay);
  ASSERT_EQ(world.bus->callsTo("startDiscovery").size(), 2u);
  world.bus->answer("startDiscovery");
  world.h.runUntilIdle();
  world.bus->deviceChanged(kPrinter, rssiChange(-50));
  world.h.advanceMs(3000);
  EXPECT_EQ(devicesOf(world.h.answerTo("d1")).size(), 1u);
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
}

TEST(BluezDiscovery, GivesUpAfterRepeatedInProgress) {
  BluezWorld world;
  world.bus->automaticAnswers["startDiscovery"] =
      BluezError{error_name::kInProgress, "Operation already in progress"};
  world.h.request("d1", "discover", {{"timeoutMs", 10000}});
  world.h.advanceMs(10000);
  EXPECT_EQ(world.bus->callsTo("startDiscovery").size(), 1u + kDiscoveryRetries);
  EXPECT_TRUE(world.h.answerTo("d1").at("ok").as_bool());
  // A new discover tries again.
  world.h.request("d2", "discover", {{"timeoutMs", 1000}});
  world.h.runUntilIdle();
  EXPECT_EQ(world.bus->callsTo("startDiscovery").size(), 2u + kDiscoveryRetries);
  world.h.advanceMs(5000);
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
}

// A step of a scan that was forgotten meanwhile (its adapter went, and the
// scan goes on with the next) is answered late: the answer is dropped, not
// taken for the new scan's.
TEST(BluezDiscovery, AnAnswerForAForgottenScanIsDropped) {
  BluezWorld world;
  const ObjectPath hci1 = "/org/bluez/hci1";
  world.bus->objects[hci1] = asAdapter(adapterProperties());
  world.bus->automaticAnswers.erase("startDiscovery");
  world.h.request("d1", "discover", {{"timeoutMs", 5000}});
  world.h.runUntilIdle();
  ASSERT_EQ(world.bus->callsTo("startDiscovery").size(), 1u);

  world.bus->removed(kAdapter, {BluezInterface::Adapter});
  world.h.runUntilIdle();
  ASSERT_EQ(world.bus->callsTo("startDiscovery").size(), 2u);
  EXPECT_EQ(world.bus->callsTo("startDiscovery").back().path, hci1);
  const auto stopsBefore = world.bus->callsTo("stopDiscovery").size();

  // The old adapter's refusal would make a scan stop and start again.
  world.bus->answer("startDiscovery",
                    BluezError{error_name::kInProgress, "Operation already in progress"});
  world.h.advance(kDiscoveryRetryDelay * 2);
  EXPECT_EQ(world.bus->callsTo("stopDiscovery").size(), stopsBefore);
  EXPECT_EQ(world.bus->callsTo("startDiscovery").size(), 2u);

  world.bus->answer("startDiscovery");
  world.h.advanceMs(5000);
  EXPECT_TRUE(world.h.answerTo("d1").at("ok").as_bool());
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
}

}  // namespace
}  // namespace morvik::bluez::testing
