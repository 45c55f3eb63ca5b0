// Connecting through bluetoothd: finding a known printer by its identifier,
// the Connect call and its time-out, and services only once resolved.
#include <gtest/gtest.h>

#include "bluez/bluez_world.h"

namespace morvik::bluez::testing {
namespace {

using morvik::testing::errorCode;
using morvik::testing::errorMessage;

TEST(BluezConnection, ConnectsAKnownPrinterByItsIdentifier) {
  BluezWorld w;
  w.connectPrinter();
  const auto result = w.h.answerTo("c1").at("result").as_object();
  EXPECT_EQ(result.at("peripheralId").as_string(), printerId().toString());
  EXPECT_EQ(result.at("serviceUuid").as_string(), "18F0");
  EXPECT_EQ(result.at("characteristicUuid").as_string(), "2AF1");
  EXPECT_EQ(result.at("writeType").as_string(), "withoutResponse");
  EXPECT_EQ(result.at("name").as_string(), "POS-80");
  // Known to bluetoothd: no scan needed.
  EXPECT_TRUE(w.bus->callsTo("startDiscovery").empty());
  const auto connects = w.bus->callsTo("connectDevice");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].path, kPrinter);
  EXPECT_EQ(connects[0].timeout, kConnectCallTimeout);
  EXPECT_TRUE(w.h.everyRequestAnsweredOnce());
}

TEST(BluezConnection, AnUnknownIdentifierIsLocatedByScanning) {
  BluezWorld w;
  w.bus->objects.erase(kPrinter);
  w.bus->objects.erase(kPrinterService);
  w.bus->objects.erase(kPrinterCharacteristic);
  w.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  w.h.runUntilIdle();
  ASSERT_EQ(w.bus->callsTo("startDiscovery").size(), 1u);

  w.bus->added(kPrinter, asDevice(deviceProperties(kPrinterAddress, "POS-80", -55)));
  w.h.runUntilIdle();
  ASSERT_EQ(w.bus->callsTo("connectDevice").size(), 1u);
  EXPECT_EQ(w.bus->callsTo("stopDiscovery").size(), 1u);
  // bluetoothd exports the GATT objects, then says they are resolved.
  w.bus->added(kPrinterService, asService("18F0"));
  w.bus->added(kPrinterCharacteristic, asCharacteristic("2AF1", {"write"}, 185));
  w.h.advanceMs(200);
  EXPECT_EQ(w.h.answerTo("c1").at("result").at("writeType").as_string(), "withResponse");
}

// bluetoothd keeps GATT objects from the last link; they may be stale until
// it has resolved the services again.
TEST(BluezConnection, CachedServicesWaitForServicesResolved) {
  BluezWorld w;
  w.realisticConnect = false;
  w.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  w.h.runUntilIdle();
  w.bus->deviceChanged(kPrinter, connectedChange(true));
  w.bus->answer("connectDevice");
  w.h.advanceMs(1000);
  EXPECT_TRUE(w.h.answersTo("c1").empty());

  // bluetoothd found a different database this time.
  w.bus->removed(kPrinterCharacteristic, {BluezInterface::GattCharacteristic});
  ObjectInterfaces replaced = asCharacteristic("2AF2", {"write"}, std::nullopt);
  w.bus->added(kPrinterService + "/char000f", replaced);
  w.bus->deviceChanged(kPrinter, resolvedChange(true));
  w.h.runUntilIdle();
  EXPECT_EQ(w.h.answerTo("c1").at("result").at("characteristicUuid").as_string(), "2AF2");
}

TEST(BluezConnection, ResolvedWithoutServicesFails) {
  BluezWorld w;
  w.bus->objects.erase(kPrinterService);
  w.bus->objects.erase(kPrinterCharacteristic);
  w.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  w.h.advanceMs(200);
  EXPECT_EQ(errorMessage(w.h.answerTo("c1")), "No Bluetooth services were found on the printer.");
  EXPECT_EQ(w.bus->callsTo("disconnectDevice").size(), 1u);
}

TEST(BluezConnection, FailuresKeepBluetoothdsErrorNameAndMessage) {
  struct Case {
    BluezError error;
    const char* message;
  };
  const Case cases[] = {
      {{"org.bluez.Error.Failed", "le-connection-abort-by-local"},
       "org.bluez.Error.Failed: le-connection-abort-by-local"},
      {{"org.bluez.Error.NotAvailable", "br-connection-profile-unavailable"},
       "org.bluez.Error.NotAvailable: br-connection-profile-unavailable"},
      // A name nobody documents, and no message at all.
      {{"com.example.Weird", ""}, "com.example.Weird"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    BluezWorld w;
    w.realisticConnect = false;
    w.bus->automaticAnswers["connectDevice"] = c.error;
    w.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
    w.h.runUntilIdle();
    EXPECT_EQ(errorCode(w.h.answerTo("c1")), "PRINTER_CONNECTION_FAILED");
    EXPECT_EQ(errorMessage(w.h.answerTo("c1")), c.message);
    EXPECT_EQ(w.capability("state"), "poweredOn");
  }
}

// The bridge's own time-out decides; Disconnect stops bluetoothd's attempt,
// and the answer that comes after is dropped.
TEST(BluezConnection, ConnectThatNeverAnswersIsCancelledByDisconnect) {
  BluezWorld w;
  w.realisticConnect = false;
  w.realisticDisconnect = false;
  w.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  w.h.advanceMs(15000);
  EXPECT_EQ(errorMessage(w.h.answerTo("c1")), "Timed out while connecting to the printer.");
  ASSERT_EQ(w.bus->callsTo("disconnectDevice").size(), 1u);
  EXPECT_TRUE(w.bus->callsTo("connectDevice").at(0).cancelled);

  w.bus->answerCancelled("connectDevice");
  w.h.advanceMs(1000);
  EXPECT_TRUE(w.h.bridge->sessions().empty());
  // A new attempt works once the old link is down.
  w.bus->answer("disconnectDevice");
  w.h.runUntilIdle();
  w.realisticConnect = true;
  w.connectPrinter("c2");
  EXPECT_TRUE(w.h.everyRequestAnsweredOnce());
}

TEST(BluezConnection, OurCallTimeOutAlsoStopsBluetoothd) {
  BluezWorld w;
  w.realisticConnect = false;
  w.bus->automaticAnswers["connectDevice"] =
      BluezError{error_name::kNoReply, "Method call timed out"};
  w.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  w.h.runUntilIdle();
  EXPECT_EQ(errorMessage(w.h.answerTo("c1")),
            "org.freedesktop.DBus.Error.NoReply: Method call timed out");
  EXPECT_EQ(w.bus->callsTo("disconnectDevice").size(), 1u);
}

TEST(BluezConnection, DeviceVanishingMidConnectFailsTheAttemptAndTheNextOneFindsItAgain) {
  BluezWorld w;
  w.realisticConnect = false;
  w.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  w.h.runUntilIdle();
  w.bus->removed(kPrinter, {BluezInterface::Device});
  w.h.runUntilIdle();
  EXPECT_EQ(errorCode(w.h.answerTo("c1")), "PRINTER_CONNECTION_FAILED");
  EXPECT_EQ(errorMessage(w.h.answerTo("c1")), "bluetoothd removed the printer's device object.");
  // Its late answer changes nothing.
  w.bus->answerCancelled("connectDevice", BluezError{error_name::kUnknownObject, ""});
  w.h.runUntilIdle();
  EXPECT_TRUE(w.h.everyRequestAnsweredOnce());

  // bluetoothd forgot the printer: the next attempt scans until it is heard
  // again, without reporting the scan's sightings to anyone.
  w.h.request("c2", "connect", {{"peripheralId", printerId().toString()}});
  w.h.runUntilIdle();
  EXPECT_EQ(w.bus->callsTo("startDiscovery").size(), 1u);
  EXPECT_EQ(w.bus->callsTo("connectDevice").size(), 1u);
  w.realisticConnect = true;
  w.bus->added(kPrinter, asDevice(deviceProperties(kPrinterAddress, "POS-80", -50)));
  w.bus->added(kPrinterService, asService("18F0"));
  w.bus->added(kPrinterCharacteristic, asCharacteristic("2AF1", {"write"}, std::nullopt));
  w.h.advanceMs(200);
  EXPECT_TRUE(w.h.answerTo("c2").at("ok").as_bool());
  EXPECT_EQ(w.bus->callsTo("connectDevice").size(), 2u);
  EXPECT_EQ(w.bus->callsTo("stopDiscovery").size(), 1u);
  EXPECT_TRUE(w.h.everyRequestAnsweredOnce());
}

// GATT objects bluetoothd sends without the properties that identify them
// cannot be used; the others still can.
TEST(BluezConnection, GattObjectsWithoutTheirPropertiesAreSkipped) {
  BluezWorld w;
  ObjectInterfaces noUuid = asService("18F0");
  noUuid.service->uuid.reset();
  w.bus->objects[kPrinter + "/service0001"] = noUuid;
  w.bus->objects[kPrinter + "/service0001/char0002"] =
      asCharacteristic("2AF1", {"write"}, std::nullopt);
  ObjectInterfaces secondary = asService("18F0");
  secondary.service->primary = false;
  w.bus->objects[kPrinter + "/service0005"] = secondary;
  ObjectInterfaces unnamed = asCharacteristic("2AF1", {"write"}, std::nullopt);
  unnamed.characteristic->uuid.reset();
  w.bus->objects[kPrinterService + "/char000b"] = unnamed;
  ObjectInterfaces noFlags = asCharacteristic("FF01", {}, std::nullopt);
  noFlags.characteristic->flags.reset();
  w.bus->objects[kPrinterService + "/char000c"] = noFlags;
  w.connectPrinter();
  const auto result = w.h.answerTo("c1").at("result").as_object();
  EXPECT_EQ(result.at("serviceUuid").as_string(), "18F0");
  EXPECT_EQ(result.at("characteristicUuid").as_string(), "2AF1");
  EXPECT_EQ(result.at("writeType").as_string(), "withoutResponse");
}

TEST(BluezConnection, WaitForAForgottenPrinterEndsWithTheAttempt) {
  BluezWorld w;
  w.h.request("d1", "discover", {{"timeoutMs", 1000}});
  w.h.runUntilIdle();
  w.bus->deviceChanged(kPrinter, rssiChange(-50));
  w.h.advanceMs(1000);
  // bluetoothd forgets the printer after the scan.
  w.bus->removed(kPrinter, {BluezInterface::Device});
  w.h.runUntilIdle();

  w.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  w.h.runUntilIdle();
  EXPECT_EQ(w.bus->callsTo("startDiscovery").size(), 2u);
  w.h.advanceMs(15000);
  EXPECT_EQ(errorMessage(w.h.answerTo("c1")), "Timed out while connecting to the printer.");
  EXPECT_TRUE(w.bus->callsTo("connectDevice").empty());
  EXPECT_TRUE(w.bus->callsTo("disconnectDevice").empty());
  // Nobody wants the scan any more.
  EXPECT_EQ(w.bus->callsTo("stopDiscovery").size(), 2u);
  EXPECT_TRUE(w.h.everyRequestAnsweredOnce());
}

// bluetoothd 5.66 tells of a new link in several ways; the connect follows
// what it reports of the device, not one particular signal or answer.
TEST(BluezConnection, ConnectsHoweverBluetoothdReportsTheLink) {
  struct Case {
    const char* what;
    // bluetoothd has no services of the printer yet.
    bool firstConnection;
    // Runs when the Connect call is made.
    std::function<void(BluezWorld&, const ObjectPath&)> onConnect;
    const char* writeType;
  };
  const auto resolveLater = [](BluezWorld& w, const ObjectPath& path) {
    w.h.queue.postDelayed(std::chrono::milliseconds(50),
                          [&w, path] { w.bus->deviceChanged(path, resolvedChange(true)); });
  };
  const Case cases[] = {
      {"Connected=true never signalled (the link came up through its ATT channel)", false,
       [resolveLater](BluezWorld& w, const ObjectPath& path) {
         w.bus->changeSilently(path, connectedChange(true));
         w.bus->answer("connectDevice");
         resolveLater(w, path);
       },
       "withoutResponse"},
      {"ServicesResolved signalled before the services are announced", true,
       [](BluezWorld& w, const ObjectPath& path) {
         w.bus->deviceChanged(path, connectedChange(true));
         w.bus->answer("connectDevice");
         w.h.queue.postDelayed(std::chrono::milliseconds(50), [&w, path] {
           const ObjectInterfaces service = asService("18F0");
           const ObjectInterfaces characteristic = asCharacteristic("2AF1", {"write"}, 247);
           w.bus->store(kPrinterService, service);
           w.bus->store(kPrinterCharacteristic, characteristic);
           w.bus->deviceChanged(path, resolvedChange(true));
           w.bus->added(kPrinterService, service);
           w.bus->added(kPrinterCharacteristic, characteristic);
         });
       },
       "withResponse"},
      {"Connect never answered while the link comes up", false,
       [resolveLater](BluezWorld& w, const ObjectPath& path) {
         w.bus->deviceChanged(path, connectedChange(true));
         resolveLater(w, path);
       },
       "withoutResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BluezWorld w;
    w.realisticConnect = false;
    if (c.firstConnection) {
      w.bus->objects.erase(kPrinterService);
      w.bus->objects.erase(kPrinterCharacteristic);
    }
    w.bus->onCall = [&](const FakeBluezBus::Call& call) {
      if (call.method == "connectDevice") {
        w.h.queue.post([&w, &c, path = call.path] { c.onConnect(w, path); });
      }
    };
    w.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
    w.h.advanceMs(500);
    ASSERT_EQ(w.h.answersTo("c1").size(), 1u);
    EXPECT_TRUE(w.h.answerTo("c1").at("ok").as_bool())
        << boost::json::serialize(w.h.answerTo("c1"));
    EXPECT_EQ(w.h.answerTo("c1").at("result").at("writeType").as_string(), c.writeType);
    EXPECT_TRUE(w.bus->callsTo("disconnectDevice").empty());
    // A Connect still pending is no longer wanted.
    EXPECT_TRUE(w.bus->pending("connectDevice") == nullptr);

    // The link is usable: a job goes out and is accepted.
    w.h.request("w1", "write", {{"peripheralId", printerId().toString()}, {"dataBase64", "G0A="}});
    w.h.runUntilIdle();
    w.bus->answer("writeValue");
    w.h.advanceMs(100);
    EXPECT_EQ(w.h.answerTo("w1").at("result").at("bytesAccepted").as_int64(), 2);
    EXPECT_TRUE(w.h.everyRequestAnsweredOnce());
  }
}

// bluetoothd answers success to a Connect whose link was aborted.
TEST(BluezConnection, ASuccessfulAnswerWithoutALinkFails) {
  BluezWorld w;
  w.realisticConnect = false;
  w.bus->automaticAnswers["connectDevice"] = std::nullopt;
  w.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  w.h.advanceMs(100);
  EXPECT_EQ(errorMessage(w.h.answerTo("c1")),
            "bluetoothd answered the connect, but the printer is not connected.");
  EXPECT_EQ(w.bus->callsTo("disconnectDevice").size(), 1u);
  EXPECT_TRUE(w.h.everyRequestAnsweredOnce());
}

// At shutdown bluetoothd is told to stop connecting: it would otherwise
// finish the attempt after we left and keep the printer connected.
TEST(BluezConnection, ShutdownCancelsAConnectInProgress) {
  BluezWorld w;
  w.realisticConnect = false;
  w.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  w.h.runUntilIdle();
  ASSERT_EQ(w.bus->callsTo("connectDevice").size(), 1u);
  w.h.request("s1", "shutdown");
  w.h.runUntilIdle();
  EXPECT_EQ(errorCode(w.h.answerTo("c1")), "HELPER_SHUTTING_DOWN");
  ASSERT_EQ(w.bus->callsTo("disconnectDevice").size(), 1u);
  EXPECT_EQ(w.bus->callsTo("disconnectDevice").at(0).path, kPrinter);
  w.h.advanceMs(50);
  EXPECT_EQ(w.h.exitStatus, 0);
}

}  // namespace
}  // namespace morvik::bluez::testing
