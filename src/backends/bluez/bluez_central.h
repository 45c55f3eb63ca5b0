#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "backends/bluez/dbus/bluez_bus.h"
#include "backends/bluez/object_tree.h"
#include "backends/bluez/stack_state.h"
#include "central/bluetooth_central.h"
#include "runtime/epoch.h"
#include "runtime/main_queue.h"

namespace morvik::bluez {

class BluezPeripheral;

// Explicit time-outs of the calls to bluetoothd. Each is longer than the
// bridge's own limit for the same step, which decides first and cancels.
inline constexpr Duration kObjectsCallTimeout = std::chrono::seconds(10);
inline constexpr Duration kDiscoveryCallTimeout = std::chrono::seconds(10);
inline constexpr Duration kConnectCallTimeout = std::chrono::seconds(20);
inline constexpr Duration kDisconnectCallTimeout = std::chrono::seconds(10);
inline constexpr Duration kWriteCallTimeout = std::chrono::seconds(10);
// While bluetoothd still drains a write socket given back, it refuses a
// write with response ("Write acquired"), which is sent again this much
// later: draining can take as long as the link needs for everything the
// socket held, and a call every round trip would keep bluetoothd busy.
inline constexpr Duration kWriteAcquiredRetryDelay = std::chrono::milliseconds(10);
// How long the stack counts as restarting, after bluetoothd or the adapter
// in use vanished, before the central says Bluetooth is unsupported.
inline constexpr Duration kRestartGrace = std::chrono::seconds(3);
// When bluetoothd reports a link down, how long the backend waits before
// it says why: an adapter being switched off reports its links down shortly
// before its own power, and that is a loss of Bluetooth, not of the printer.
inline constexpr Duration kLinkEndGrace = std::chrono::milliseconds(500);
// bluetoothd answers StartDiscovery with InProgress both when this client
// already has a session and when the kernel refused to start one: the scan
// is stopped and started again this long after, at most this many times.
inline constexpr Duration kDiscoveryRetryDelay = std::chrono::milliseconds(500);
inline constexpr int kDiscoveryRetries = 3;

// The central manager over bluetoothd: tracks its objects, maps them to the
// central's state and to peripherals, and drives discovery. Every callback to
// the bridge is posted to the main queue.
class BluezCentral final : public CentralManager,
                           public BluezBusObserver,
                           public std::enable_shared_from_this<BluezCentral> {
 public:
  BluezCentral(MainQueue& queue, BluezBus& bus, std::weak_ptr<CentralDelegate> delegate);

  // Starts listening to the bus; the first state report follows its answer.
  void start();
  // The backend is going away with the bus: nothing is called on it again.
  void detach() { bus_ = nullptr; }

  bool accessDenied() const { return facts_.accessDenied; }

  // CentralManager.
  ManagerState state() const override { return managerState(facts_); }
  void scanForPeripherals(bool allowDuplicates) override;
  void stopScan() override;
  std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(
      const std::vector<Uuid>& identifiers) override;
  void connect(const std::shared_ptr<Peripheral>& peripheral) override;
  void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) override;

  // BluezBusObserver.
  void onBluezPresenceChanged(bool present) override;
  void onBusUnavailable() override;
  void onInterfacesAdded(const ObjectPath& path, const ObjectInterfaces& interfaces) override;
  void onInterfacesRemoved(const ObjectPath& path,
                           const std::vector<BluezInterface>& interfaces) override;
  void onAdapterPropertiesChanged(const ObjectPath& path, const AdapterProperties& changed,
                                  const InvalidatedProperties& invalidated) override;
  void onDevicePropertiesChanged(const ObjectPath& path, const DeviceProperties& changed,
                                 const InvalidatedProperties& invalidated) override;
  void onGattServicePropertiesChanged(const ObjectPath& path, const GattServiceProperties& changed,
                                      const InvalidatedProperties& invalidated) override;
  void onGattCharacteristicPropertiesChanged(const ObjectPath& path,
                                             const GattCharacteristicProperties& changed,
                                             const InvalidatedProperties& invalidated) override;

  // --- For the peripherals ------------------------------------------------
  BluezBus* bus() const { return bus_; }
  MainQueue& queue() const { return queue_; }
  const ObjectTree& tree() const { return tree_; }
  // Runs `callback` with the delegate on the main queue, after the work
  // already queued, unless the central or the delegate is gone by then.
  void deliver(std::function<void(CentralDelegate&, CentralManager&)> callback);
  // Every failed call passes here: a refusal by the bus's policy makes the
  // central unauthorized.
  void noteError(const BluezError& error);
  // A peripheral started or stopped waiting for its device to be seen.
  void scanNeedChanged();
  // Asks bluetoothd for its objects and replaces what the tree holds of
  // `device` (the device and its GATT objects) with its answer, then calls
  // `then` with the call's error, if any. Signals only say what changed, and
  // bluetoothd does not signal every change (a link that came up through
  // its ATT channel, services exported after ServicesResolved); its answer
  // is the state at that moment, all signals sent before it included.
  CallId refreshDevice(const ObjectPath& device, CallCompletion then);

 private:
  enum class ScanPhase { Idle, Filtering, Starting, Restarting, Active, Stopping };

  void loadObjects();
  // bluetoothd's objects are gone with it (or with the bus).
  void dropObjects();
  // Takes the adapter with the lowest index. The one in use is kept while a
  // link on it is up or being made or taken down.
  void refreshAdapter();
  bool hasLinkOn(const ObjectPath& adapter) const;
  // The stack counts as resetting until an adapter is back or the grace
  // runs out.
  void beginResetting();
  void endResetting();
  // Reports the state if it is not the one last reported. Leaving powered
  // on ends the scan and every link, each reported with `reason`.
  void stateMayHaveChanged(const char* reason);
  void endLinks(const PlatformError& reason);
  // The scan bluetoothd ran for us is gone. `keepRequest`: the bridge still
  // wants one (the adapter changed while powered on).
  void forgetScan(bool keepRequest);
  void advanceScan();
  // StartDiscovery answered `error` (none: the scan runs).
  void discoveryStartAnswered(const std::optional<BluezError>& error);
  // The bridge asked for a scan, or a connect waits for its device.
  bool scanWanted() const;
  std::optional<Uuid> identifierAt(const ObjectPath& devicePath) const;
  std::shared_ptr<BluezPeripheral> peripheralAt(const ObjectPath& devicePath);
  std::vector<std::shared_ptr<BluezPeripheral>> peripheralsAt(const ObjectPath& devicePath) const;
  void reportSighting(const ObjectPath& devicePath);

  MainQueue& queue_;
  BluezBus* bus_;
  std::weak_ptr<CentralDelegate> delegate_;
  ObjectTree tree_;
  StackFacts facts_;
  std::optional<ObjectPath> adapterPath_;
  ManagerState reportedState_ = ManagerState::Unknown;
  // Advanced whenever bluetoothd's objects are loaded afresh or dropped, so
  // that answers to calls made before are dropped too.
  Epoch objectsEpoch_;
  std::optional<CallId> objectsCall_;
  // Until GetManagedObjects has answered, the tree may hold only the
  // adapters announced so far: no adapter is chosen from it.
  bool objectsLoaded_ = false;
  std::shared_ptr<TimeoutWorkItem> restartGrace_;

  bool scanRequested_ = false;
  bool allowDuplicates_ = true;
  ScanPhase scanPhase_ = ScanPhase::Idle;
  // Advanced whenever the scan is forgotten, so that answers for it are dropped.
  Epoch scanEpoch_;
  // StartDiscovery answered InProgress this many times in a row; at the
  // limit the scan counts as not running until it is asked for again.
  int discoveryRefusals_ = 0;
  std::shared_ptr<TimeoutWorkItem> discoveryRetry_;

  std::map<Uuid, std::shared_ptr<BluezPeripheral>> peripherals_;
};

}  // namespace morvik::bluez
