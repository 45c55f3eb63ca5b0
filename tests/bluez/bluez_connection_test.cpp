// Connecting through bluetoothd: finding a known printer by its identifier,
// the Connect call and its time-out, and services only once resolved.
#include <gtest/gtest.h>

#include "bluez/bluez_world.h"

namespace morvik::bluez::testing {
namespace {

using morvik::testing::errorCode;
using morvik::testing::errorMessage;

TEST(BluezConnection, ConnectsAKnownPrinterByItsIdentifier) {
  BluezWorld world;
  world.connectPrinter();
  const auto result = world.h.answerTo("c1").at("result").as_object();
  EXPECT_EQ(result.at("peripheralId").as_string(), printerId().toString());
  EXPECT_EQ(result.at("serviceUuid").as_string(), "18F0");
  EXPECT_EQ(result.at("characteristicUuid").as_string(), "2AF1");
  EXPECT_EQ(result.at("writeType").as_string(), "withoutResponse");
  EXPECT_EQ(result.at("name").as_string(), "POS-80");
  // Known to bluetoothd: no scan needed.
  EXPECT_TRUE(world.bus->callsTo("startDiscovery").empty());
  const auto connects = world.bus->callsTo("connectDevice");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].path, kPrinter);
  EXPECT_EQ(connects[0].timeout, kConnectCallTimeout);
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
}

TEST(BluezConnection, AnUnknownIdentifierIsLocatedByScanning) {
  BluezWorld world;
  world.bus->objects.erase(kPrinter);
  world.bus->objects.erase(kPrinterService);
  world.bus->objects.erase(kPrinterCharacteristic);
  world.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  world.h.runUntilIdle();
  ASSERT_EQ(world.bus->callsTo("startDiscovery").size(), 1u);

  world.bus->added(kPrinter, asDevice(deviceProperties(kPrinterAddress, "POS-80", -55)));
  world.h.runUntilIdle();
  ASSERT_EQ(world.bus->callsTo("connectDevice").size(), 1u);
  EXPECT_EQ(world.bus->callsTo("stopDiscovery").size(), 1u);
  // bluetoothd exports the GATT objects, then says they are resolved.
  world.bus->added(kPrinterService, asService("18F0"));
  world.bus->added(kPrinterCharacteristic, asCharacteristic("2AF1", {"write"}, 185));
  world.h.advanceMs(200);
  EXPECT_EQ(world.h.answerTo("c1").at("result").at("writeType").as_string(), "withResponse");
}

// bluetoothd keeps GATT objects from the last link; they may be stale until
// it has resolved the services again.
TEST(BluezConnection, CachedServicesWaitForServicesResolved) {
  BluezWorld world;
  world.realisticConnect = false;
  world.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  world.h.runUntilIdle();
  world.bus->deviceChanged(kPrinter, connectedChange(true));
  world.bus->answer("connectDevice");
  world.h.advanceMs(1000);
  EXPECT_TRUE(world.h.answersTo("c1").empty());

  // bluetoothd found a different database this time.
  world.bus->removed(kPrinterCharacteristic, {BluezInterface::GattCharacteristic});
  ObjectInterfaces replaced = asCharacteristic("2AF2", {"write"}, std::nullopt);
  world.bus->added(kPrinterService + "/char000f", replaced);
  world.bus->deviceChanged(kPrinter, resolvedChange(true));
  world.h.runUntilIdle();
  EXPECT_EQ(world.h.answerTo("c1").at("result").at("characteristicUuid").as_string(), "2AF2");
}

TEST(BluezConnection, ResolvedWithoutServicesFails) {
  BluezWorld world;
  world.bus->objects.erase(kPrinterService);
  world.bus->objects.erase(kPrinterCharacteristic);
  world.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  world.h.advanceMs(200);
  EXPECT_EQ(errorMessage(world.h.answerTo("c1")),
            "No Bluetooth services were found on the printer.");
  EXPECT_EQ(world.bus->callsTo("disconnectDevice").size(), 1u);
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
      // A name nobody documents, and no message at all, or only white space.
      {{"com.example.Weird", ""}, "com.example.Weird"},
      {{"com.example.Weird", " \n"}, "com.example.Weird"},
      // White space at the ends of a text is not part of the message.
      {{"org.bluez.Error.Failed", "Input/output error\n"},
       "org.bluez.Error.Failed: Input/output error"},
      // bluetoothd's bus library only says that the object is gone: the
      // message says what happened to the printer.
      {{"org.freedesktop.DBus.Error.UnknownObject",
        "Method \"Connect\" with signature \"\" on interface \"org.bluez.Device1\" doesn't "
        "exist\n"},
       "bluetoothd removed the printer's device object."},
      {{"org.freedesktop.DBus.Error.UnknownMethod", "Unknown method Connect"},
       "bluetoothd removed the printer's device object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    BluezWorld world;
    world.realisticConnect = false;
    world.bus->automaticAnswers["connectDevice"] = c.error;
    world.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
    world.h.runUntilIdle();
    EXPECT_EQ(errorCode(world.h.answerTo("c1")), "PRINTER_CONNECTION_FAILED");
    EXPECT_EQ(errorMessage(world.h.answerTo("c1")), c.message);
    EXPECT_EQ(world.capability("state"), "poweredOn");
  }
}

// The bridge's own time-out decides; Disconnect stops bluetoothd's attempt,
// and the answer that comes after is dropped.
TEST(BluezConnection, ConnectThatNeverAnswersIsCancelledByDisconnect) {
  BluezWorld world;
  world.realisticConnect = false;
  world.realisticDisconnect = false;
  world.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  world.h.advanceMs(15000);
  EXPECT_EQ(errorMessage(world.h.answerTo("c1")), "Timed out while connecting to the printer.");
  ASSERT_EQ(world.bus->callsTo("disconnectDevice").size(), 1u);
  EXPECT_TRUE(world.bus->callsTo("connectDevice").at(0).cancelled);

  world.bus->answerCancelled("connectDevice");
  world.h.advanceMs(1000);
  EXPECT_TRUE(world.h.bridge->sessions().empty());
  // A new attempt works once the old link is down.
  world.bus->answer("disconnectDevice");
  world.h.runUntilIdle();
  world.realisticConnect = true;
  world.connectPrinter("c2");
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
}

TEST(BluezConnection, OurCallTimeOutAlsoStopsBluetoothd) {
  BluezWorld world;
  world.realisticConnect = false;
  world.bus->automaticAnswers["connectDevice"] =
      BluezError{error_name::kNoReply, "Method call timed out"};
  world.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  world.h.runUntilIdle();
  EXPECT_EQ(errorMessage(world.h.answerTo("c1")),
            "org.freedesktop.DBus.Error.NoReply: Method call timed out");
  EXPECT_EQ(world.bus->callsTo("disconnectDevice").size(), 1u);
}

TEST(BluezConnection, DeviceVanishingMidConnectFailsTheAttemptAndTheNextOneFindsItAgain) {
  BluezWorld world;
  world.realisticConnect = false;
  world.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  world.h.runUntilIdle();
  world.bus->removed(kPrinter, {BluezInterface::Device});
  world.h.runUntilIdle();
  EXPECT_EQ(errorCode(world.h.answerTo("c1")), "PRINTER_CONNECTION_FAILED");
  EXPECT_EQ(errorMessage(world.h.answerTo("c1")),
            "bluetoothd removed the printer's device object.");
  // Its late answer changes nothing.
  world.bus->answerCancelled("connectDevice", BluezError{error_name::kUnknownObject, ""});
  world.h.runUntilIdle();
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());

  // bluetoothd forgot the printer: the next attempt scans until it is heard
  // again, without reporting the scan's sightings to anyone.
  world.h.request("c2", "connect", {{"peripheralId", printerId().toString()}});
  world.h.runUntilIdle();
  EXPECT_EQ(world.bus->callsTo("startDiscovery").size(), 1u);
  EXPECT_EQ(world.bus->callsTo("connectDevice").size(), 1u);
  world.realisticConnect = true;
  world.bus->added(kPrinter, asDevice(deviceProperties(kPrinterAddress, "POS-80", -50)));
  world.bus->added(kPrinterService, asService("18F0"));
  world.bus->added(kPrinterCharacteristic, asCharacteristic("2AF1", {"write"}, std::nullopt));
  world.h.advanceMs(200);
  EXPECT_TRUE(world.h.answerTo("c2").at("ok").as_bool());
  EXPECT_EQ(world.bus->callsTo("connectDevice").size(), 2u);
  EXPECT_EQ(world.bus->callsTo("stopDiscovery").size(), 1u);
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
}

// GATT objects bluetoothd sends without the properties that identify them
// cannot be used; the others still can.
TEST(BluezConnection, GattObjectsWithoutTheirPropertiesAreSkipped) {
  BluezWorld world;
  ObjectInterfaces noUuid = asService("18F0");
  noUuid.service->uuid.reset();
  world.bus->objects[kPrinter + "/service0001"] = noUuid;
  world.bus->objects[kPrinter + "/service0001/char0002"] =
      asCharacteristic("2AF1", {"write"}, std::nullopt);
  ObjectInterfaces secondary = asService("18F0");
  secondary.service->primary = false;
  world.bus->objects[kPrinter + "/service0005"] = secondary;
  ObjectInterfaces unnamed = asCharacteristic("2AF1", {"write"}, std::nullopt);
  unnamed.characteristic->uuid.reset();
  world.bus->objects[kPrinterService + "/char000b"] = unnamed;
  ObjectInterfaces noFlags = asCharacteristic("FF01", {}, std::nullopt);
  noFlags.characteristic->flags.reset();
  world.bus->objects[kPrinterService + "/char000c"] = noFlags;
  world.connectPrinter();
  const auto result = world.h.answerTo("c1").at("result").as_object();
  EXPECT_EQ(result.at("serviceUuid").as_string(), "18F0");
  EXPECT_EQ(result.at("characteristicUuid").as_string(), "2AF1");
  EXPECT_EQ(result.at("writeType").as_string(), "withoutResponse");
}

TEST(BluezConnection, WaitForAForgottenPrinterEndsWithTheAttempt) {
  BluezWorld world;
  world.h.request("d1", "discover", {{"timeoutMs", 1000}});
  world.h.runUntilIdle();
  world.bus->deviceChanged(kPrinter, rssiChange(-50));
  world.h.advanceMs(1000);
  // bluetoothd forgets the printer after the scan.
  world.bus->removed(kPrinter, {BluezInterface::Device});
  world.h.runUntilIdle();

  world.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  world.h.runUntilIdle();
  EXPECT_EQ(world.bus->callsTo("startDiscovery").size(), 2u);
  world.h.advanceMs(15000);
  EXPECT_EQ(errorMessage(world.h.answerTo("c1")), "Timed out while connecting to the printer.");
  EXPECT_TRUE(world.bus->callsTo("connectDevice").empty());
  EXPECT_TRUE(world.bus->callsTo("disconnectDevice").empty());
  // Nobody wants the scan any more.
  EXPECT_EQ(world.bus->callsTo("stopDiscovery").size(), 2u);
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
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
  const auto resolveLater = [](BluezWorld& world, const ObjectPath& path) {
    world.h.queue.postDelayed(std::chrono::milliseconds(50), [&world, path] {
      world.bus->deviceChanged(path, resolvedChange(true));
    });
  };
  const Case cases[] = {
      {"Connected=true never signalled (the link came up through its ATT channel)", false,
       [resolveLater](BluezWorld& world, const ObjectPath& path) {
         world.bus->changeSilently(path, connectedChange(true));
         world.bus->answer("connectDevice");
         resolveLater(world, path);
       },
       "withoutResponse"},
      {"ServicesResolved signalled before the services are announced", true,
       [](BluezWorld& world, const ObjectPath& path) {
         world.bus->deviceChanged(path, connectedChange(true));
         world.bus->answer("connectDevice");
         world.h.queue.postDelayed(std::chrono::milliseconds(50), [&world, path] {
           const ObjectInterfaces service = asService("18F0");
           const ObjectInterfaces characteristic = asCharacteristic("2AF1", {"write"}, 247);
           world.bus->store(kPrinterService, service);
           world.bus->store(kPrinterCharacteristic, characteristic);
           world.bus->deviceChanged(path, resolvedChange(true));
           world.bus->added(kPrinterService, service);
           world.bus->added(kPrinterCharacteristic, characteristic);
         });
       },
       "withResponse"},
      {"Connect never answered while the link comes up", false,
       [resolveLater](BluezWorld& world, const ObjectPath& path) {
         world.bus->deviceChanged(path, connectedChange(true));
         resolveLater(world, path);
       },
       "withoutResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BluezWorld world;
    world.realisticConnect = false;
    if (c.firstConnection) {
      world.bus->objects.erase(kPrinterService);
      world.bus->objects.erase(kPrinterCharacteristic);
    }
    world.bus->onCall = [&](const FakeBluezBus::Call& call) {
      if (call.method == "connectDevice") {
        world.h.queue.post([&world, &c, path = call.path] { c.onConnect(world, path); });
      }
    };
    world.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
    world.h.advanceMs(500);
    ASSERT_EQ(world.h.answersTo("c1").size(), 1u);
    EXPECT_TRUE(world.h.answerTo("c1").at("ok").as_bool())
        << boost::json::serialize(world.h.answerTo("c1"));
    EXPECT_EQ(world.h.answerTo("c1").at("result").at("writeType").as_string(), c.writeType);
    EXPECT_TRUE(world.bus->callsTo("disconnectDevice").empty());
    // A Connect still pending is no longer wanted.
    EXPECT_TRUE(world.bus->pending("connectDevice") == nullptr);

    // The link is usable: a job goes out and is accepted.
    world.h.request("w1", "write",
                    {{"peripheralId", printerId().toString()}, {"dataBase64", "G0A="}});
    world.h.runUntilIdle();
    world.bus->answer("writeValue");
    world.h.advanceMs(100);
    EXPECT_EQ(world.h.answerTo("w1").at("result").at("bytesAccepted").as_int64(), 2);
    EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
  }
}

// bluetoothd answers success to a Connect whose link was aborted.
TEST(BluezConnection, ASuccessfulAnswerWithoutALinkFails) {
  BluezWorld world;
  world.realisticConnect = false;
  world.bus->automaticAnswers["connectDevice"] = std::nullopt;
  world.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  world.h.advanceMs(100);
  EXPECT_EQ(errorMessage(world.h.answerTo("c1")),
            "bluetoothd answered the connect, but the printer is not connected.");
  EXPECT_EQ(world.bus->callsTo("disconnectDevice").size(), 1u);
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
}

// At shutdown bluetoothd is told to stop connecting: it would otherwise
// finish the attempt after we left and keep the printer connected.
TEST(BluezConnection, ShutdownCancelsAConnectInProgress) {
  BluezWorld world;
  world.realisticConnect = false;
  world.h.request("c1", "connect", {{"peripheralId", printerId().toString()}});
  world.h.runUntilIdle();
  ASSERT_EQ(world.bus->callsTo("connectDevice").size(), 1u);
  world.h.request("s1", "shutdown");
  world.h.runUntilIdle();
  EXPECT_EQ(errorCode(world.h.answerTo("c1")), "HELPER_SHUTTING_DOWN");
  ASSERT_EQ(world.bus->callsTo("disconnectDevice").size(), 1u);
  EXPECT_EQ(world.bus->callsTo("disconnectDevice").at(0).path, kPrinter);
  world.h.advanceMs(50);
  EXPECT_EQ(world.h.exitStatus, 0);
}

}  // namespace
}  // namespace morvik::bluez::testing
