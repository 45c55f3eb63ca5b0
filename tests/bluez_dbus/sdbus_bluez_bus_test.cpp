/*
 * Exercises the D-Bus layer end to end against a private bus daemon and a fake bluetoothd. A test
 * opens the layer, issues calls, steers the fake to answer, refuse, delay or leave, and runs the
 * loop until the recorded events and results show the outcome. The fixture's helpers build on one
 * another: openLayer, then discoverPrinter, then connectPrinter, because the printer's object must
 * exist before it can be connected. The start tests assemble their own pieces, since they need a
 * bus or a bluetoothd that is absent, lost or configured differently.
 */
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bluez_dbus/bus_test_harness.h"
#include "support/bluetoothd_error_names.h"
#include "support/fake_bluetoothd.h"
#include "support/private_system_bus.h"

namespace morvik::bluez {
namespace {

using morvik::bluez::testing::CallResult;
using morvik::bluez::testing::LayerOnLoop;
using morvik::testing::FakeBluetoothd;
using morvik::testing::PrivateSystemBus;
using namespace std::chrono_literals;

constexpr const char* kAdapter = "/org/bluez/hci0";
// The fake derives object paths from what SetUp registers: the address with underscores for
// colons, then handles as four hex digits, so 0x0c becomes service000c and 0x0d becomes char000d.
// Change these constants together with SetUp.
constexpr const char* kPrinter = "/org/bluez/hci0/dev_DC_0D_30_12_34_56";
constexpr const char* kService = "/org/bluez/hci0/dev_DC_0D_30_12_34_56/service000c";
constexpr const char* kCharacteristic =
    "/org/bluez/hci0/dev_DC_0D_30_12_34_56/service000c/char000d";
constexpr const char* kSecondCharacteristic =
    "/org/bluez/hci0/dev_DC_0D_30_12_34_56/service000c/char000f";
// Shorter than the loop's 10 s deadline, so an unanswered call ends with its own error before
// runUntil gives up.
constexpr Duration kCallTimeout = 5s;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A private bus with the fake bluetoothd: one adapter and one printer in
// range, with a service and a characteristic.
class SdbusBluezBusTest : public ::testing::Test {
 protected:
  // This tells the fake what is in range, not what is on the bus yet: the printer's object appears
  // during discovery and its GATT objects after connecting. That is why the tests can wait for
  // them as events.
  void SetUp() override {
    fake.addLeAdapter("hci0", "00:1A:7D:DA:71:13");
    fake.addPeripheral("hci0", "DC:0D:30:12:34:56", "public", "Printer-01",
                       {"000018f0-0000-1000-8000-00805f9b34fb"},
                       {{"0000feaa-0000-1000-8000-00805f9b34fb", {1, 2, 3}}});
    fake.addGattService(kPrinter, 0x0c, "000018f0-0000-1000-8000-00805f9b34fb");
    fake.addGattCharacteristic(kPrinter, 0x0c, 0x0d, "00002af1-0000-1000-8000-00805f9b34fb",
                               {"write-without-response", "write"});
    fake.addGattCharacteristic(kPrinter, 0x0c, 0x0f, "00002af0-0000-1000-8000-00805f9b34fb",
                               {"write"});
  }

  // Opens the layer and waits for org.bluez to be reported present.
  void openLayer() {
    loop.open(bus.address());
    ASSERT_TRUE(loop.waitForPresence(true));
  }

  // Runs a discovery until the printer's object exists.
  void discoverPrinter() {
    CallResult started;
    loop.layer->startDiscovery(kAdapter, kCallTimeout, started.completion());
    // The answer and the signal that adds the object are separate messages, so the wait covers
    // both and relies on neither coming first.
    ASSERT_TRUE(loop.runUntil([&] { return started.done() && !loop.observer.added.empty(); }));
    ASSERT_FALSE(started.error);
  }

  // Connects and waits until bluetoothd resolved the services.
  void connectPrinter() {
    CallResult connected;
    loop.layer->connectDevice(kPrinter, kCallTimeout, connected.completion());
    // The answer to Connect does not mean that the GATT objects exist; ServicesResolved=true does.
    // Tests that write need both, so the helper waits for both.
    ASSERT_TRUE(loop.runUntil([&] {
      return connected.done() && contains(loop.observer.order, std::string("device ") + kPrinter +
                                                                   " ServicesResolved=true");
    }));
    ASSERT_FALSE(connected.error) << connected.error->name;
  }

  // Waits for the answer to a call made after everything sent so far: the
  // fake has then handled all of it, and what it sent before has arrived.
  void roundTrip() {
    CallResult done;
    loop.layer->getManagedObjects(kCallTimeout, done.valuesIgnored<ManagedObjects>());
    ASSERT_TRUE(loop.runUntil([&] { return done.done(); }));
  }

  // Returns after the completion has run, because the completion writes into the local result.
  // EXPECT is used since a gtest ASSERT cannot stand in a function that returns a value.
  CallResult write(std::vector<std::uint8_t> bytes, GattWriteType type,
                   Duration timeout = kCallTimeout) {
    CallResult result;
    loop.layer->writeValue(kCharacteristic, bytes, type, timeout, result.completion());
    EXPECT_TRUE(loop.runUntil([&] { return result.done(); }));
    return result;
  }

  // The order matters: the fake is built on the bus, and destruction runs backwards, so the layer
  // closes first, then the fake, then the bus.
  PrivateSystemBus bus;
  FakeBluetoothd fake{bus};
  LayerOnLoop loop;
};

// The stock device is added before the layer opens, so it is seen through the answer to
// getManagedObjects and not through a signal.
TEST_F(SdbusBluezBusTest, ReadsTheManagedObjectsTyped) {
  // The stock template's device carries ManufacturerData and ServiceData of
  // the wrong D-Bus types: those are absent, the rest is read.
  const std::string stock = fake.addStockDevice("hci0", "11:22:33:44:55:66", "Stock");
  openLayer();

  CallResult done;
  ManagedObjects objects;
  loop.layer->getManagedObjects(kCallTimeout, [&](const auto& error, const ManagedObjects& found) {
    done.completions++;
    done.error = error;
    // The values arrive by const reference, so they are copied for the checks that follow the
    // loop.
    objects = found;
  });
  ASSERT_TRUE(loop.runUntil([&] { return done.done(); }));

  ASSERT_FALSE(done.error);
  // Checked before indexing, because operator[] would add an empty entry for a missing path and
  // the dereference below would then have nothing to read.
  ASSERT_TRUE(objects.contains(kAdapter));
  const AdapterProperties& adapter = *objects[kAdapter].adapter;
  EXPECT_EQ(adapter.address, "00:1A:7D:DA:71:13");
  EXPECT_EQ(adapter.powered, true);
  EXPECT_EQ(adapter.roles, (std::vector<std::string>{"central", "peripheral"}));
  ASSERT_TRUE(objects.contains(stock) && objects[stock].device);
  const DeviceProperties& device = *objects[stock].device;
  EXPECT_EQ(device.address, "11:22:33:44:55:66");
  EXPECT_EQ(device.name, "Stock");
  EXPECT_EQ(device.rssi, -79);
  EXPECT_EQ(device.adapter, kAdapter);
  EXPECT_FALSE(device.manufacturerData);
  EXPECT_FALSE(device.serviceData);
  // The template's own objects (/org/bluez, the root) carry no known interface.
  EXPECT_FALSE(objects.contains("/org/bluez"));
}

// Signals whose arguments are not what bluetoothd documents are dropped;
// those after them still arrive.
TEST_F(SdbusBluezBusTest, DropsMalformedSignals) {
  openLayer();
  const auto text = [](const char* value) { return sdbus::Variant(std::string(value)); };
  // Path, interface and member are genuine in all three signals, so nothing but the arguments is
  // wrong. PropertiesChanged, for instance, should carry "sa{sv}as" and here carries two strings.
  fake.emitSignal("/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", "s",
                  {text("/org/bluez/hci0/dev_00")});
  fake.emitSignal("/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", "ss",
                  {text("/org/bluez/hci0"), text("org.bluez.Adapter1")});
  fake.emitSignal(kAdapter, "org.freedesktop.DBus.Properties", "PropertiesChanged", "ss",
                  {text("org.bluez.Adapter1"), text("Powered")});
  // The stock template's device: well-formed signal, mistyped properties.
  const std::string stock = fake.addStockDevice("hci0", "11:22:33:44:55:66", "Stock");
  // The device is announced after the three bad signals on the same connection, so once it has
  // arrived they have been received too.
  ASSERT_TRUE(loop.runUntil([&] { return !loop.observer.added.empty(); }));
  roundTrip();

  // Comparing the whole list is what proves the drop: a bad signal that got through would add a
  // line.
  EXPECT_EQ(loop.observer.order, (std::vector<std::string>{"present", "added " + stock}));
  const DeviceProperties& device = *loop.observer.added.front().second.device;
  EXPECT_EQ(device.name, "Stock");
  EXPECT_EQ(device.rssi, -79);
  EXPECT_FALSE(device.manufacturerData);
}

TEST_F(SdbusBluezBusTest, ScansWithTheFilterAndReportsAdvertisementsAsSignals) {
  openLayer();
  CallResult filtered;
  loop.layer->setDiscoveryFilter(kAdapter, DiscoveryFilter{"le", true}, kCallTimeout,
                                 filtered.completion());
  ASSERT_TRUE(loop.runUntil([&] { return filtered.done(); }));
  ASSERT_FALSE(filtered.error);

  discoverPrinter();
  // A new address appears with its advertisement; later reports change RSSI.
  const auto& [path, interfaces] = loop.observer.added.front();
  // These references point into observer.added, so they are used before the loop runs again: a
  // further entry could reallocate the vector.
  EXPECT_EQ(path, kPrinter);
  ASSERT_TRUE(interfaces.device);
  EXPECT_EQ(interfaces.device->name, "Printer-01");
  EXPECT_EQ(interfaces.device->rssi, -50);
  EXPECT_EQ(interfaces.device->uuids, std::vector<BluetoothUuid>{BluetoothUuid::from16(0x18f0)});
  EXPECT_EQ(interfaces.device->serviceData,
            (ServiceDataMap{{BluetoothUuid::from16(0xfeaa), {1, 2, 3}}}));
  ASSERT_TRUE(loop.runUntil([&] {
    return std::any_of(loop.observer.deviceChanges.begin(), loop.observer.deviceChanges.end(),
                       [](const auto& change) { return std::get<1>(change).rssi.has_value(); });
  }));
  // The adapter's Discovering property changes by a signal of its own, which is awaited separately
  // from the answer to StartDiscovery.
  ASSERT_TRUE(loop.runUntil([&] {
    return std::any_of(loop.observer.adapterChanges.begin(), loop.observer.adapterChanges.end(),
                       [](const auto& change) { return std::get<1>(change).discovering == true; });
  }));

  // bluetoothd's own answers pass through unchanged.
  CallResult again;
  // The scan started by discoverPrinter is still running, so a second start is refused. Name and
  // message are both compared, to show that the layer rewrites neither.
  loop.layer->startDiscovery(kAdapter, kCallTimeout, again.completion());
  ASSERT_TRUE(loop.runUntil([&] { return again.done(); }));
  EXPECT_EQ(again.error, (BluezError{error_name::kInProgress, "Operation already in progress"}));

  CallResult stopped;
  loop.layer->stopDiscovery(kAdapter, kCallTimeout, stopped.completion());
  // The end of the scan invalidates RSSI.
  ASSERT_TRUE(loop.runUntil([&] {
    return stopped.done() &&
           std::any_of(loop.observer.deviceChanges.begin(), loop.observer.deviceChanges.end(),
                       [](const auto& change) {
                         // RSSI arrives as a name in the invalidated list, not as a new value, and
                         // the comparison demands that it is the sole name there.
                         return std::get<2>(change) == InvalidatedProperties{"RSSI"};
                       });
  }));
  EXPECT_FALSE(stopped.error);

  // Shows how the filter reached the fake: true became DuplicateData=1 and "le" became
  // Transport=le.
  EXPECT_TRUE(
      contains(fake.callLog(), "/org/bluez/hci0 SetDiscoveryFilter DuplicateData=1,Transport=le"));
}

TEST_F(SdbusBluezBusTest, ConnectsAndWritesWithTheRequestedType) {
  openLayer();
  discoverPrinter();
  connectPrinter();

  // Connected=true arrives before the answer to Connect, the GATT objects
  // before ServicesResolved.
  const auto& order = loop.observer.order;
  // A missing line yields order.size(). A characteristic that was never announced therefore cannot
  // pass the "less than" check, and connectPrinter has already made sure that the ServicesResolved
  // line is there.
  const auto position = [&](const std::string& line) {
    return std::find(order.begin(), order.end(), line) - order.begin();
  };
  EXPECT_LT(position(std::string("added ") + kCharacteristic),
            position(std::string("device ") + kPrinter + " ServicesResolved=true"));
  const auto characteristic =
      std::find_if(loop.observer.added.begin(), loop.observer.added.end(),
                   [](const auto& entry) { return entry.first == kCharacteristic; });
  // The iterator is dereferenced next, so a missing entry has to end the test here.
  ASSERT_NE(characteristic, loop.observer.added.end());
  EXPECT_EQ(characteristic->second.characteristic->flags,
            (std::vector<std::string>{"write-without-response", "write"}));
  EXPECT_EQ(characteristic->second.characteristic->service, kService);

  // The MTU exists while connected.
  CallResult read;
  ManagedObjects objects;
  // Reads the objects again over the bus, because the recorded "added" events keep the values from
  // the moment they were sent.
  loop.layer->getManagedObjects(kCallTimeout, [&](const auto& error, const ManagedObjects& found) {
    read.completions++;
    read.error = error;
    objects = found;
  });
  ASSERT_TRUE(loop.runUntil([&] { return read.done(); }));
  ASSERT_TRUE(objects.contains(kCharacteristic));
  ASSERT_TRUE(objects.at(kCharacteristic).characteristic);
  EXPECT_EQ(objects.at(kCharacteristic).characteristic->mtu, 23);

  // With an MTU of 23 a command can carry 23 - 3 = 20 bytes: these 2 bytes fit, while the 21 bytes
  // sent further down are one too many.
  EXPECT_FALSE(write({0x1b, 0x40}, GattWriteType::Command).error);
  EXPECT_FALSE(write({0x0a}, GattWriteType::Request).error);
  // A command longer than MTU - 3 is refused by bluetoothd.
  EXPECT_EQ(write(std::vector<std::uint8_t>(21, 0x41), GattWriteType::Command).error,
            (BluezError{error_name::kFailed, "Failed to initiate write"}));

  const auto writes = fake.writes(kCharacteristic);
  // Three writes were issued and two are recorded: the oversized command never reached the
  // characteristic.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].value, (std::vector<std::uint8_t>{0x1b, 0x40}));
  EXPECT_EQ(writes[0].type, "command");
  EXPECT_EQ(writes[1].value, (std::vector<std::uint8_t>{0x0a}));
  EXPECT_EQ(writes[1].type, "request");
}

TEST_F(SdbusBluezBusTest, ReportsFailedTimedOutAndCancelledCalls) {
  openLayer();
  discoverPrinter();
  connectPrinter();

  // A cancelled call's late answer is dropped. The fake answers both late
  // requests after the same delay, in order, so once the second answer is in,
  // the first one has arrived too.
  fake.setWriteMode(kCharacteristic, "late");
  // Two characteristics are used so that each write has its own mode and its own record in the
  // fake.
  fake.setWriteMode(kSecondCharacteristic, "late");
  CallResult cancelled;
  const CallId id =
      loop.layer->writeValue(kCharacteristic, std::vector<std::uint8_t>{3}, GattWriteType::Request,
                             kCallTimeout, cancelled.completion());
  CallResult second;
  loop.layer->writeValue(kSecondCharacteristic, std::vector<std::uint8_t>{4},
                         GattWriteType::Request, kCallTimeout, second.completion());
  // Both requests are already on their way. Cancelling affects the completion, not the write
  // itself, which the fake still records once.
  loop.layer->cancel(id);
  ASSERT_TRUE(loop.runUntil([&] { return second.done(); }));
  EXPECT_FALSE(second.error);
  // Zero completions means that cancelling stays silent: the caller does not even get an error, so
  // it must do its own cleaning up after cancel.
  EXPECT_EQ(cancelled.completions, 0);
  EXPECT_EQ(fake.writes(kCharacteristic).size(), 1u);

  // The error name and text are chosen here, so finding the same pair in the result shows that
  // they came from the fake and not from the layer.
  fake.setWriteMode(kCharacteristic, "fail", "org.bluez.Error.NotPermitted", "Write not permitted");
  EXPECT_EQ(write({1}, GattWriteType::Request).error,
            (BluezError{"org.bluez.Error.NotPermitted", "Write not permitted"}));

  // An answer that never comes ends with the call's own time-out.
  fake.setWriteMode(kCharacteristic, "never");
  // Taken before the call, so the measured time cannot come out shorter than the time-out. There
  // is no upper bound, because a busy machine may take longer.
  const auto before = std::chrono::steady_clock::now();
  const CallResult timedOut = write({2}, GattWriteType::Request, 300ms);
  EXPECT_EQ(timedOut.error, (BluezError{error_name::kNoReply, "Method call timed out"}));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
}

TEST_F(SdbusBluezBusTest, FollowsBluetoothdAwayAndBack) {
  openLayer();
  discoverPrinter();
  connectPrinter();
  // Leaves a call open on purpose, so that there is something to end when bluetoothd goes away.
  fake.setWriteMode(kCharacteristic, "never");
  CallResult pending;
  loop.layer->writeValue(kCharacteristic, std::vector<std::uint8_t>{1}, GattWriteType::Request,
                         kCallTimeout, pending.completion());
  // Makes sure that the fake has the write before it stops. Otherwise the call might find no owner
  // at all and end with a different error.
  roundTrip();
  ASSERT_EQ(fake.writes(kCharacteristic).size(), 1u);

  fake.stop();
  // The bus answers for the peer that left; no InterfacesRemoved comes.
  ASSERT_TRUE(loop.runUntil([&] { return pending.done(); }));
  EXPECT_EQ(pending.error,
            (BluezError{error_name::kNoReply,
                        "Message recipient disconnected from message bus without replying"}));
  ASSERT_TRUE(loop.waitForPresence(false));
  // Losing bluetoothd brings no removal for each object, so a user of the layer has to take the
  // absence itself as the end of all of them.
  EXPECT_TRUE(loop.observer.removed.empty());

  CallResult withoutOwner;
  loop.layer->getManagedObjects(kCallTimeout, withoutOwner.valuesIgnored<ManagedObjects>());
  ASSERT_TRUE(loop.runUntil([&] { return withoutOwner.done(); }));
  ASSERT_TRUE(withoutOwner.error);
  // A call made while nobody owns the name is answered with an error at once; it is not held back
  // until bluetoothd returns.
  EXPECT_EQ(withoutOwner.error->name, error_name::kNameHasNoOwner);

  fake.start();
  ASSERT_TRUE(loop.waitForPresence(true));
  // The full history shows that each change was reported exactly once, with no repeats in between.
  EXPECT_EQ(loop.observer.presence, (std::vector<bool>{true, false, true}));
}

// Another client on the bus may address signals to us directly: the bus
// daemon delivers those whatever our subscriptions say. Only the owner of
// org.bluez speaks for bluetoothd, and only the bus daemon for its names.
TEST_F(SdbusBluezBusTest, IgnoresSignalsForgedByOtherClients) {
  openLayer();
  // A second connection plays the other client. Despite the function's name it connects to
  // whatever address it is given, here the private bus.
  auto stranger = sdbus::createSessionBusConnectionWithAddress(bus.address());
  auto driver = sdbus::createProxy(*stranger, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::string bluetoothd;
  // The unique name of the real bluetoothd is needed twice: to leave it out of the recipients and
  // to name it as the old owner in the forged NameOwnerChanged.
  driver->callMethod("GetNameOwner")
      .onInterface("org.freedesktop.DBus")
      .withArguments(std::string("org.bluez"))
      .storeResultsTo(bluetoothd);
  std::vector<std::string> names;
  driver->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
  // Every client but bluetoothd and the stranger gets each signal, the layer among them.
  const auto sendToOthers = [&](const char* path, const char* interface, const char* member,
                                const std::function<void(sdbus::Signal&)>& writeArguments) {
    auto object = sdbus::createObject(*stranger, path);
    for (const auto& name : names) {
      // Names starting with ':' belong to connections; the rest, such as org.bluez, are aliases
      // and would address a client a second time.
      if (name.front() != ':' || name == bluetoothd || name == stranger->getUniqueName()) continue;
      auto signal = object->createSignal(interface, member);
      // A destination turns the broadcast into a message for one client, which is what gets it
      // past the subscriptions.
      signal.setDestination(name);
      writeArguments(signal);
      signal.send();
    }
  };

  const std::string forgedDevice = std::string(kAdapter) + "/dev_66_66_66_66_66_66";
  sendToOthers("/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
               [&](sdbus::Signal& signal) {
                 std::map<std::string, std::map<std::string, sdbus::Variant>> interfaces;
                 interfaces["org.bluez.Device1"]["Address"] =
                     sdbus::Variant(std::string("66:66:66:66:66:66"));
                 signal << sdbus::ObjectPath(forgedDevice) << interfaces;
               });
  sendToOthers(
      kAdapter, "org.freedesktop.DBus.Properties", "PropertiesChanged", [](sdbus::Signal& signal) {
        std::map<std::string, sdbus::Variant> changed{{"Powered", sdbus::Variant(false)}};
        signal << std::string("org.bluez.Adapter1") << changed << std::vector<std::string>{};
      });
  sendToOthers("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
               [&](sdbus::Signal& signal) {
                 // The arguments are the name, its old owner and its new owner, so this claims
                 // that bluetoothd has left the bus.
                 signal << std::string("org.bluez") << bluetoothd << std::string();
               });
  // The bus daemon has routed all of them once it answers the stranger again.
  driver->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
  // bluetoothd's own signal still arrives, after anything the stranger sent.
  fake.setPowered("hci0", false);
  ASSERT_TRUE(loop.runUntil([&] { return !loop.observer.adapterChanges.empty(); }));
  roundTrip();

  // The genuine change says Powered=false just like the forged one, so the values cannot tell them
  // apart, but the list can: a forged change would add a second adapter line, the forged device an
  // "added" line and the forged owner change "absent".
  EXPECT_EQ(loop.observer.order,
            (std::vector<std::string>{"present", std::string("adapter ") + kAdapter}));
  EXPECT_EQ(std::get<1>(loop.observer.adapterChanges.front()).powered, false);
}

TEST(SdbusBluezBusStartTest, ReportsAnAbsentBluetoothdWithoutStartingIt) {
  PrivateSystemBus bus;
  LayerOnLoop loop;
  loop.open(bus.address());
  // Absence is reported as an event of its own, so waiting for it differs from merely hearing
  // nothing.
  ASSERT_TRUE(loop.waitForPresence(false));

  CallResult call;
  loop.layer->startDiscovery(kAdapter, kCallTimeout, call.completion());
  ASSERT_TRUE(loop.runUntil([&] { return call.done(); }));
  ASSERT_TRUE(call.error);
  EXPECT_EQ(call.error->name, error_name::kNameHasNoOwner);

  // The fake takes the name while the layer is already running, which must be noticed without
  // opening the layer again.
  FakeBluetoothd fake(bus);
  ASSERT_TRUE(loop.waitForPresence(true));
  EXPECT_EQ(loop.observer.presence, (std::vector<bool>{false, true}));
}

TEST(SdbusBluezBusStartTest, ReportsAMissingBusAndFailsEveryCall) {
  PrivateSystemBus bus;
  LayerOnLoop loop;
  loop.open(bus.deadAddress());
  ASSERT_TRUE(loop.runUntil([&] { return loop.observer.busUnavailable == 1; }));

  CallResult call;
  loop.layer->connectDevice(kPrinter, kCallTimeout, call.completion());
  ASSERT_TRUE(loop.runUntil([&] { return call.done(); }));
  ASSERT_TRUE(call.error);
  // A missing bus gives a different error from a missing bluetoothd, which the previous test sees
  // as kNameHasNoOwner, so callers can tell the two apart.
  EXPECT_EQ(call.error->name, error_name::kDisconnected);
  // Without a bus nothing is known about bluetoothd, so neither presence nor absence may be
  // reported.
  EXPECT_TRUE(loop.observer.presence.empty());
}

TEST(SdbusBluezBusStartTest, ReportsTheLossOfTheBusAndEndsPendingCalls) {
  // Held in optionals so that the test can end the bus while the fake still exists; plain locals
  // would be destroyed the other way round.
  std::optional<PrivateSystemBus> bus(std::in_place);
  std::optional<FakeBluetoothd> fake(std::in_place, *bus);
  fake->addLeAdapter("hci0", "00:1A:7D:DA:71:13");
  LayerOnLoop loop;
  loop.open(bus->address());
  ASSERT_TRUE(loop.waitForPresence(true));

  CallResult pending;
  fake->addPeripheral("hci0", "DC:0D:30:12:34:56", "public", "Printer-01");
  CallResult started;
  loop.layer->startDiscovery(kAdapter, kCallTimeout, started.completion());
  ASSERT_TRUE(loop.runUntil([&] { return started.done() && !loop.observer.added.empty(); }));
  // Set before the call, so that Connect stays unanswered until the bus is gone.
  fake->setConnectMode(kPrinter, "never");
  loop.layer->connectDevice(kPrinter, kCallTimeout, pending.completion());
  CallResult roundTrip;
  // Sent after Connect on the same connection, so its answer shows that the fake has already
  // received Connect. The log confirms it below.
  loop.layer->stopDiscovery(kAdapter, kCallTimeout, roundTrip.completion());
  ASSERT_TRUE(loop.runUntil([&] { return roundTrip.done(); }));
  ASSERT_TRUE(contains(fake->callLog(), std::string(kPrinter) + " Connect"));

  // The bus daemon goes first, with bluetoothd still holding the call.
  bus.reset();
  ASSERT_TRUE(loop.runUntil([&] { return loop.observer.busUnavailable == 1 && pending.done(); }));
  // sd-bus ends the calls it was waiting for itself.
  EXPECT_EQ(pending.error, (BluezError{error_name::kNoReply, "Connection terminated"}));

  // A call made after the loss fails with kDisconnected, unlike the pending one, which ended with
  // kNoReply.
  CallResult later;
  loop.layer->stopDiscovery(kAdapter, kCallTimeout, later.completion());
  ASSERT_TRUE(loop.runUntil([&] { return later.done(); }));
  EXPECT_EQ(later.error->name, error_name::kDisconnected);
}

TEST(SdbusBluezBusStartTest, PassesOnAPolicyThatDeniesBluez) {
  PrivateSystemBus bus(PrivateSystemBus::Policy::DenyBluez);
  FakeBluetoothd fake(bus);
  fake.addLeAdapter("hci0", "00:1A:7D:DA:71:13");
  LayerOnLoop loop;
  loop.open(bus.address());
  // This policy refuses calls to bluetoothd but does not hide that the name has an owner, so
  // presence is reported as usual and the refusal surfaces with the first call.
  ASSERT_TRUE(loop.waitForPresence(true));

  CallResult call;
  loop.layer->getManagedObjects(kCallTimeout, call.valuesIgnored<ManagedObjects>());
  ASSERT_TRUE(loop.runUntil([&] { return call.done(); }));
  ASSERT_TRUE(call.error);
  EXPECT_EQ(call.error->name, error_name::kAccessDenied);
}

// The layer may be destroyed from inside any completion or event; what it
// still had queued is dropped.
TEST_F(SdbusBluezBusTest, CanBeDestroyedFromInsideACompletion) {
  openLayer();
  CallResult first;
  CallResult second;
  loop.layer->startDiscovery(kAdapter, kCallTimeout, [&](const auto& error) {
    first.completions++;
    first.error = error;
    // The second call is issued below before the loop runs, so it is still outstanding when the
    // first answer destroys the layer from within its own completion.
    loop.layer.reset();
  });
  loop.layer->getManagedObjects(kCallTimeout,
                                [&](const auto&, const auto&) { second.completions++; });
  ASSERT_TRUE(loop.runUntil([&] { return first.done(); }));
  const std::size_t eventsSoFar = loop.observer.order.size();
  // Whatever the layer had queued runs before this marker, and must do nothing.
  bool marker = false;
  loop.queue.post([&] { marker = true; });
  ASSERT_TRUE(loop.runUntil([&] { return marker; }));
  // Destroying the layer drops outstanding completions without calling them, not even with an
  // error, so nothing can reach state that its owner has already torn down.
  EXPECT_EQ(second.completions, 0);
  EXPECT_EQ(loop.observer.order.size(), eventsSoFar);
}

}  // namespace
}  // namespace morvik::bluez
