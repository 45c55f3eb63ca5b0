/*
 * Sets up a fake bluetoothd with one adapter and one cached printer, and runs the bridge with the
 * real BlueZ backend on top of it. The builders make the objects that the fake bus lists and the
 * partial changes that it signals. A request enters through the harness, reaches the fake bus as a
 * recorded call, and comes back as an answer or a signal on the harness's virtual queue. The
 * backend starts on the first request, so a test that wants other objects or answers at start-up
 * has to set them before that.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backends/bluez/bluez_backend.h"
#include "backends/bluez/bluez_central.h"
#include "backends/bluez/peripheral_identifier.h"
#include "bluez/fake_bluez_bus.h"
#include "support/bridge_harness.h"

namespace morvik::bluez::testing {

inline const ObjectPath kAdapter = "/org/bluez/hci0";
inline const std::string kAdapterAddress = "00:01:02:03:04:05";
inline const ObjectPath kPrinter = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
inline const std::string kPrinterAddress = "AA:BB:CC:DD:EE:01";
// Object paths nest as in BlueZ: adapter, device, service, characteristic. Each is built from the
// one above, so the order of these definitions matters.
inline const ObjectPath kPrinterService = kPrinter + "/service000c";
inline const ObjectPath kPrinterCharacteristic = kPrinterService + "/char000d";
// Not among the default objects; a test that needs a second device adds it.
inline const ObjectPath kEarbuds = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02";

inline AdapterProperties adapterProperties(bool powered = true) {
  AdapterProperties adapter;
  adapter.address = kAdapterAddress;
  adapter.addressType = "public";
  adapter.name = "hci0";
  adapter.powered = powered;
  adapter.discovering = false;
  // "central" has to be among the roles, or the backend reports the stack as unsupported.
  adapter.roles = std::vector<std::string>{"central", "peripheral"};
  return adapter;
}

// A device as bluetoothd lists it: without RSSI when it comes from its cache.
inline DeviceProperties deviceProperties(const std::string& address,
                                         std::optional<std::string> name,
                                         std::optional<std::int16_t> rssi = std::nullopt) {
  DeviceProperties device;
  device.address = address;
  device.addressType = "public";
  device.name = std::move(name);
  device.uuids = std::vector<BluetoothUuid>{};
  device.rssi = rssi;
  device.connected = false;
  device.servicesResolved = false;
  // Fixed to kAdapter, so a device under another adapter needs this changed afterwards.
  device.adapter = kAdapter;
  return device;
}

// This and the next three builders fill in one interface and leave the others unset.
inline ObjectInterfaces asAdapter(AdapterProperties properties) {
  ObjectInterfaces interfaces;
  interfaces.adapter = std::move(properties);
  return interfaces;
}
inline ObjectInterfaces asDevice(DeviceProperties properties) {
  ObjectInterfaces interfaces;
  interfaces.device = std::move(properties);
  return interfaces;
}
inline ObjectInterfaces asService(const char* uuid, const ObjectPath& device = kPrinter) {
  ObjectInterfaces interfaces;
  // The parsed UUID is used unchecked, so the text has to be a valid one.
  interfaces.service = GattServiceProperties{*BluetoothUuid::parse(uuid), true, device};
  return interfaces;
}
// Without an MTU the limit for commands falls back to 20 bytes.
inline ObjectInterfaces asCharacteristic(const char* uuid, std::vector<std::string> flags,
                                         std::optional<std::uint16_t> mtu,
                                         const ObjectPath& service = kPrinterService) {
  ObjectInterfaces interfaces;
  interfaces.characteristic =
      GattCharacteristicProperties{*BluetoothUuid::parse(uuid), service, flags, mtu};
  return interfaces;
}

// Built from the same addresses and type as the default objects. A test that changes one of those
// gets a printer with another identifier.
inline Uuid printerId() {
  return peripheralIdentifier(kAdapterAddress, kPrinterAddress, "public");
}

// Only the named property is set here and in the next two; unset ones mean "not changed".
inline DeviceProperties connectedChange(bool connected) {
  DeviceProperties change;
  change.connected = connected;
  return change;
}
inline DeviceProperties resolvedChange(bool resolved) {
  DeviceProperties change;
  change.servicesResolved = resolved;
  return change;
}
inline DeviceProperties rssiChange(std::int16_t rssi) {
  DeviceProperties change;
  change.rssi = rssi;
  return change;
}

// The bridge over the BlueZ backend over a fake D-Bus layer, with a
// bluetoothd that behaves like 5.66 by default: one powered adapter, a
// receipt printer it knows from its cache (GATT objects included), discovery
// calls answered at once, and a Connect that reports Connected=true before
// its answer and ServicesResolved=true 50 ms later.
class BluezWorld {
 public:
  BluezWorld() {
    bus->useQueue(h.queue);
    bus->onStart = [this] { bus->presence(true); };
    // writeValue is left out on purpose of the list: it stays pending until a test answers it.
    // Connect and Disconnect get their answers in onCall.
    for (const char* method :
         {"getManagedObjects", "setDiscoveryFilter", "startDiscovery", "stopDiscovery"}) {
      bus->automaticAnswers[method] = std::nullopt;
    }
    bus->objects[kAdapter] = asAdapter(adapterProperties());
    bus->objects[kPrinter] = asDevice(deviceProperties(kPrinterAddress, "POS-80"));
    bus->objects[kPrinterService] = asService("18F0");
    bus->objects[kPrinterCharacteristic] =
        asCharacteristic("2AF1", {"write-without-response", "write"}, std::nullopt);
    // Runs while the call is being made, before it is answered, so the signals sent here reach the
    // backend ahead of the answer.
    bus->onCall = [this](const FakeBluezBus::Call& call) {
      if (call.method == "connectDevice" && realisticConnect) {
        bus->deviceChanged(call.path, connectedChange(true));
        bus->automaticAnswers["connectDevice"] = std::nullopt;
        // The path is copied because the call is gone when the task runs.
        h.queue.postDelayed(std::chrono::milliseconds(50), [this, path = call.path] {
          bus->deviceChanged(path, resolvedChange(true));
        });
      }
      if (call.method == "disconnectDevice" && realisticDisconnect) {
        // A Disconnect is answered while the link is still up: services go first, and
        // Connected=false follows 50 ms later.
        bus->deviceChanged(call.path, resolvedChange(false));
        bus->automaticAnswers["disconnectDevice"] = std::nullopt;
        h.queue.postDelayed(std::chrono::milliseconds(50), [this, path = call.path] {
          bus->deviceChanged(path, connectedChange(false));
        });
      }
    };
  }

  // Connects the cached printer (retrieved by its identifier) and settles.
  void connectPrinter(const std::string& id = "c1") {
    h.request(id, "connect", {{"peripheralId", printerId().toString()}});
    // Leaves ample time for the 50 ms until the services are resolved.
    h.advanceMs(200);
    // A failed ASSERT leaves only this helper; the test itself goes on.
    ASSERT_TRUE(h.answerTo(id).at("ok").as_bool()) << boost::json::serialize(h.answerTo(id));
  }

  std::string capability(const char* key) {
    // A new id for each query (cap1, cap2) keeps every request at one answer.
    const std::string id = "cap" + std::to_string(++capabilityRequests_);
    h.request(id, "capabilities");
    return std::string(h.answerTo(id).at("result").at(key).as_string());
  }

  // Read at each call, so a test can switch these after construction.
  bool realisticConnect = true;
  bool realisticDisconnect = true;
  // Has to stay above h: makeBus sets this pointer while h is initialized, and a later nullptr
  // initializer would wipe it out.
  FakeBluezBus* bus = nullptr;
  morvik::testing::BridgeHarnessOver<BluezBackend> h{makeBus()};

 private:
  std::unique_ptr<BluezBus> makeBus() {
    auto fake = std::make_unique<FakeBluezBus>();
    bus = fake.get();
    return fake;
  }
  int capabilityRequests_ = 0;
};

}  // namespace morvik::bluez::testing
