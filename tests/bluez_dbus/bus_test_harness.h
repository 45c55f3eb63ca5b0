/*
 * Runs the D-Bus layer on a real event loop inside a test and keeps what it reports. LayerOnLoop
 * opens the layer on a given bus address and turns the loop until a condition holds; meanwhile
 * events land in RecordingObserver and answers to calls in CallResult. Conditions read those
 * records, so a test must run the loop before it can see anything new. The observer and the
 * results have to outlive the calls and events that write to them.
 */
#pragma once

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "backends/bluez/dbus/bluez_bus.h"
#include "runtime/asio_main_queue.h"

namespace morvik::bluez::testing {

// Records every event of the D-Bus layer.
struct RecordingObserver : BluezBusObserver {
  std::vector<bool> presence;
  int busUnavailable = 0;
  std::vector<std::pair<ObjectPath, ObjectInterfaces>> added;
  std::vector<std::pair<ObjectPath, std::vector<BluezInterface>>> removed;
  std::vector<std::tuple<ObjectPath, AdapterProperties, InvalidatedProperties>> adapterChanges;
  std::vector<std::tuple<ObjectPath, DeviceProperties, InvalidatedProperties>> deviceChanges;
  std::vector<std::tuple<ObjectPath, GattCharacteristicProperties, InvalidatedProperties>>
      characteristicChanges;
  // Everything in arrival order, e.g. "device /org/bluez/hci0/dev_X Connected=true".
  std::vector<std::string> order;
  // Optional hook, run by note() once the event is already in the records, so it can inspect them.
  std::function<void()> onAnyEvent;

  void onBluezPresenceChanged(bool present) override {
    presence.push_back(present);
    note(present ? "present" : "absent");
  }
  void onBusUnavailable() override {
    ++busUnavailable;
    note("bus unavailable");
  }
  void onInterfacesAdded(const ObjectPath& path, const ObjectInterfaces& interfaces) override {
    added.emplace_back(path, interfaces);
    note("added " + path);
  }
  void onInterfacesRemoved(const ObjectPath& path,
                           const std::vector<BluezInterface>& interfaces) override {
    removed.emplace_back(path, interfaces);
    note("removed " + path);
  }
  void onAdapterPropertiesChanged(const ObjectPath& path, const AdapterProperties& changed,
                                  const InvalidatedProperties& invalidated) override {
    adapterChanges.emplace_back(path, changed, invalidated);
    note("adapter " + path);
  }
  void onDevicePropertiesChanged(const ObjectPath& path, const DeviceProperties& changed,
                                 const InvalidatedProperties& invalidated) override {
    deviceChanges.emplace_back(path, changed, invalidated);
    std::string text = "device " + path;
    // Both properties are optional and add text when present: a change of RSSI alone gives "device
    // <path>", one carrying both gives a single line with both suffixes. Searches for an exact
    // line depend on this.
    if (changed.connected) text += *changed.connected ? " Connected=true" : " Connected=false";
    if (changed.servicesResolved) {
      text += *changed.servicesResolved ? " ServicesResolved=true" : " ServicesResolved=false";
    }
    note(text);
  }
  void onGattServicePropertiesChanged(const ObjectPath& path, const GattServiceProperties&,
                                      const InvalidatedProperties&) override {
    note("service " + path);
  }
  void onGattCharacteristicPropertiesChanged(const ObjectPath& path,
                                             const GattCharacteristicProperties& changed,
                                             const InvalidatedProperties& invalidated) override {
    characteristicChanges.emplace_back(path, changed, invalidated);
    note("characteristic " + path);
  }

  void note(std::string text) {
    order.push_back(std::move(text));
    if (onAnyEvent) onAnyEvent();
  }
};

// A completion's result, once it ran.
struct CallResult {
  // A count instead of a flag, so a test can tell that a completion never ran, or ran twice.
  int completions = 0;
  std::optional<BluezError> error;

  // The returned function points at this object, so the result must stay where it is until the
  // completion has run or been dropped.
  CallCompletion completion() {
    return [this](const std::optional<BluezError>& result) {
      ++completions;
      error = result;
    };
  }
  // For a call that also answers with values, which are not kept.
  template <typename Values>
  std::function<void(const std::optional<BluezError>&, const Values&)> valuesIgnored() {
    return [this](const std::optional<BluezError>& result, const Values&) {
      ++completions;
      error = result;
    };
  }
  bool done() const { return completions > 0; }
};

// The layer on the main Asio loop, run by the test until a condition holds.
class LayerOnLoop {
 public:
  static constexpr std::chrono::seconds kDeadline{10};

  // Opens the layer on the bus at `address` as DBUS_SYSTEM_BUS_ADDRESS.
  void open(const std::string& address) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    // The variable has to be set before this call, which connects to the address it names.
    layer = openSystemBluezBus(queue.context(), queue);
    layer->start(observer);
  }

  // Runs the loop until `done` holds; false if the deadline passed first.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::steady_clock::duration limit = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running a handler.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Runs at most one handler and then tests the condition again, so the loop stops right after
      // the event that fulfils it. It wakes at the deadline if nothing happens.
      queue.context().run_one_until(deadline);
    }
    return true;
  }

  // Runs until the layer reported whether org.bluez has an owner.
  bool waitForPresence(bool present) {
    // Looks at the latest report, which may be an old one: to see bluetoothd return, wait for
    // false first and then for true.
    return runUntil(
        [&] { return !observer.presence.empty() && observer.presence.back() == present; });
  }

  // Members are destroyed in reverse order, so the layer goes first, while the observer and the
  // queue it was given still exist.
  AsioMainQueue queue;
  RecordingObserver observer;
  std::unique_ptr<BluezBus> layer;
};

}  // namespace morvik::bluez::testing
