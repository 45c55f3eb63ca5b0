// Scanning through bluetoothd: the discovery session, which signals count as
// advertisements, and what the bridge hears of them.
#include <gtest/gtest.h>

#include "bluez/bluez_world.h"

namespace morvik::bluez::testing {
namespace {

boost::json::array devicesOf(const boost::json::object& answer) {
  return answer.at("result").at("devices").as_array();
}

TEST(BluezDiscovery, SetsTheFilterThenStartsAndStopsAtTheEnd) {
  BluezWorld w;
  w.h.request("d1", "discover", {{"timeoutMs", 1000}});
  w.h.runUntilIdle();
  std::vector<std::string> methods;
  for (const auto& call : w.bus->calls) methods.push_back(call.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"getManagedObjects", "setDiscoveryFilter",
                                               "startDiscovery"}));
  const auto filter = w.bus->callsTo("setDiscoveryFilter").at(0).filter;
  EXPECT_EQ(filter, (DiscoveryFilter{"le", true}));
  EXPECT_EQ(w.bus->callsTo("setDiscoveryFilter").at(0).path, kAdapter);

  w.h.advanceMs(1000);
  EXPECT_EQ(w.bus->callsTo("stopDiscovery").size(), 1u);
  EXPECT_TRUE(w.h.answerTo("d1").at("ok").as_bool());
}

TEST(BluezDiscovery, ReportsFreshSightingsOnlyWithBluetoothdsValues) {
  BluezWorld w;
  // Cached: listed by GetManagedObjects, never heard during our scan.
  w.bus->objects[kEarbuds] = asDevice(deviceProperties("AA:BB:CC:DD:EE:02", "Receipt Cache"));
  w.h.request("d1", "discover", {{"timeoutMs", 2000}});
  w.h.runUntilIdle();

  // A new printer, heard for the first time.
  const ObjectPath fresh = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_03";
  DeviceProperties heard = deviceProperties("AA:BB:CC:DD:EE:03", "Kitchen Printer", -48);
  heard.uuids =
      std::vector<BluetoothUuid>{*BluetoothUuid::parse("000018f0-0000-1000-8000-00805f9b34fb")};
  w.bus->added(fresh, asDevice(heard));
  // The cached printer is heard again: its RSSI comes back.
  w.bus->deviceChanged(kPrinter, rssiChange(-60));
  // A name learnt without an advertisement (GATT, storage) is no sighting.
  DeviceProperties renamed;
  renamed.name = "Receipt Printer Too";
  w.bus->deviceChanged(kEarbuds, renamed);
  w.h.advanceMs(2000);

  const auto devices = devicesOf(w.h.answerTo("d1"));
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
  BluezWorld w;
  w.h.request("d1", "discover", {{"timeoutMs", 1000}});
  w.h.runUntilIdle();
  DeviceProperties data;
  data.serviceData = ServiceDataMap{{*BluetoothUuid::parse("18F0"), {1, 2}}};
  // RSSI reset by bluetoothd: invalidated in the same signal.
  w.bus->deviceChanged(kPrinter, data, {"RSSI"});
  w.h.advanceMs(1000);
  const auto devices = devicesOf(w.h.answerTo("d1"));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("rssi").as_int64(), -127);
}

TEST(BluezDiscovery, NothingIsHeardOutsideOurScan) {
  BluezWorld w;
  w.h.request("d1", "discover", {{"timeoutMs", 1000}});
  w.h.advanceMs(1000);
  ASSERT_TRUE(devicesOf(w.h.answerTo("d1")).empty());
  // Another program's scan: bluetoothd still signals, we do not listen.
  w.bus->deviceChanged(kPrinter, rssiChange(-50));
  w.h.runUntilIdle();
  w.h.request("d2", "discover", {{"timeoutMs", 1000}});
  w.h.advanceMs(1000);
  EXPECT_TRUE(devicesOf(w.h.answerTo("d2")).empty());
}

// The session's steps finish in order whatever the bridge asks meanwhile.
TEST(BluezDiscovery, StopDuringStartWaitsForTheStartAnswer) {
  BluezWorld w;
  w.bus->automaticAnswers.erase("startDiscovery");
  w.h.request("d1", "discover", {{"timeoutMs", 1000}});
  w.h.advanceMs(1000);  // discovery over while StartDiscovery is unanswered
  EXPECT_TRUE(w.h.answerTo("d1").at("ok").as_bool());
  EXPECT_TRUE(w.bus->callsTo("stopDiscovery").empty());
  w.bus->answer("startDiscovery");
  w.h.runUntilIdle();
  EXPECT_EQ(w.bus->callsTo("stopDiscovery").size(), 1u);

  // InProgress: bluetoothd may still run a session for us, or none at all.
  // Whatever there is gets stopped, and the scan starts again.
  w.bus->automaticAnswers["startDiscovery"] =
      BluezError{error_name::kInProgress, "Operation already in progress"};
  w.h.request("d2", "discover", {{"timeoutMs", 1000}});
  w.h.runUntilIdle();
  EXPECT_EQ(w.bus->callsTo("stopDiscovery").size(), 2u);
  w.bus->automaticAnswers["startDiscovery"] = std::nullopt;
  w.h.advance(kDiscoveryRetryDelay);
  w.bus->deviceChanged(kPrinter, rssiChange(-70));
  w.h.advanceMs(1000);
  EXPECT_EQ(devicesOf(w.h.answerTo("d2")).size(), 1u);
  EXPECT_EQ(w.bus->callsTo("startDiscovery").size(), 3u);
  EXPECT_EQ(w.bus->callsTo("stopDiscovery").size(), 3u);
}

// Devices whose identity is incomplete cannot be told apart across runs, so
// they are not reported; nothing else suffers.
TEST(BluezDiscovery, DevicesWithoutAddressOrTypeAreSkipped) {
  BluezWorld w;
  w.h.request("d1", "discover", {{"timeoutMs", 1000}});
  w.h.runUntilIdle();
  DeviceProperties noAddress = deviceProperties("AA:BB:CC:DD:EE:04", "Receipt A", -40);
  noAddress.address.reset();
  DeviceProperties noType = deviceProperties("AA:BB:CC:DD:EE:05", "Receipt B", -40);
  noType.addressType.reset();
  w.bus->added("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_04", asDevice(noAddress));
  w.bus->added("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_05", asDevice(noType));
  // A device signal for an object we never heard of.
  w.bus->deviceChanged("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_06", rssiChange(-40));
  w.bus->deviceChanged(kPrinter, rssiChange(-41));
  w.h.advanceMs(1000);
  const auto devices = devicesOf(w.h.answerTo("d1"));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("peripheralId").as_string(), printerId().toString());
}

// bluetoothd answers InProgress also when the kernel refused to start its
// scan, and then runs none for us: only a scan seen to start counts.
TEST(BluezDiscovery, StartsAgainAfterInProgress) {
  BluezWorld w;
  w.bus->automaticAnswers.erase("startDiscovery");
  w.bus->automaticAnswers["stopDiscovery"] =
      BluezError{error_name::kFailed, "No discovery started"};
  w.h.request("d1", "discover", {{"timeoutMs", 3000}});
  w.h.runUntilIdle();
  w.bus->answer("startDiscovery",
                BluezError{error_name::kInProgress, "Operation already in progress"});
  w.h.runUntilIdle();
  EXPECT_EQ(w.bus->callsTo("stopDiscovery").size(), 1u);
  EXPECT_EQ(w.bus->callsTo("startDiscovery").size(), 1u);
  w.h.advance(kDiscoveryRetryDelay);
  ASSERT_EQ(w.bus->callsTo("startDiscovery").size(), 2u);
  w.bus->answer("startDiscovery");
  w.h.runUntilIdle();
  w.bus->deviceChanged(kPrinter, rssiChange(-50));
  w.h.advanceMs(3000);
  EXPECT_EQ(devicesOf(w.h.answerTo("d1")).size(), 1u);
  EXPECT_TRUE(w.h.everyRequestAnsweredOnce());
}

TEST(BluezDiscovery, GivesUpAfterRepeatedInProgress) {
  BluezWorld w;
  w.bus->automaticAnswers["startDiscovery"] =
      BluezError{error_name::kInProgress, "Operation already in progress"};
  w.h.request("d1", "discover", {{"timeoutMs", 10000}});
  w.h.advanceMs(10000);
  EXPECT_EQ(w.bus->callsTo("startDiscovery").size(), 1u + kDiscoveryRetries);
  EXPECT_TRUE(w.h.answerTo("d1").at("ok").as_bool());
  // A new discover tries again.
  w.h.request("d2", "discover", {{"timeoutMs", 1000}});
  w.h.runUntilIdle();
  EXPECT_EQ(w.bus->callsTo("startDiscovery").size(), 2u + kDiscoveryRetries);
  w.h.advanceMs(5000);
  EXPECT_TRUE(w.h.everyRequestAnsweredOnce());
}

}  // namespace
}  // namespace morvik::bluez::testing
