/*
 * Keeps a local tree of bluetoothd's objects and derives from it the adapter in use, the manager
 * state, the peripherals and the discovery session. Bus signals update the tree first and then act
 * on what changed, while delegate callbacks are posted to the main queue instead of being called
 * from within these methods. Answers can arrive late, so object loads and discovery steps each
 * carry an epoch, and an answer from a past epoch is not applied. Methods that alter the facts
 * behind the state do so before calling stateMayHaveChanged, which reports a change once and
 * clears up when power is lost. Discovery moves one step at a time through advanceScan.
 */
#include "backends/bluez/bluez_central.h"

#include <algorithm>
#include <set>

#include "backends/bluez/bluez_error_text.h"
#include "backends/bluez/bluez_peripheral.h"
#include "backends/bluez/dbus/bluez_properties.h"
#include "backends/bluez/peripheral_identifier.h"

namespace morvik::bluez {
namespace {

// A device signal that stands for an advertisement heard now. Name and UUIDs
// alone do not: bluetoothd also changes them from a connected printer's GATT
// database and from its storage.
bool isSighting(const DeviceProperties& properties) {
  // These are tests for presence, so an RSSI reading of 0 counts as a sighting too.
  return properties.rssi || properties.manufacturerData || properties.serviceData;
}

}  // namespace

BluezCentral::BluezCentral(MainQueue& queue, BluezBus& bus, std::weak_ptr<CentralDelegate> delegate)
    : queue_(queue), bus_(&bus), delegate_(std::move(delegate)) {}

// Kept apart from the constructor because the callbacks rely on weak_from_this, which gives an
// empty pointer until a shared_ptr owns the central.
void BluezCentral::start() {
  if (bus_) bus_->start(*this);
}

// The queued call holds the central weakly, so it does not prolong its life, and looks the
// delegate up only when it runs. If either is gone by then, the callback is dropped.
void BluezCentral::deliver(std::function<void(CentralDelegate&, CentralManager&)> callback) {
  queue_.post([weak = weak_from_this(), callback = std::move(callback)] {
    const auto self = weak.lock();
    if (!self) return;
    if (const auto delegate = self->delegate_.lock()) callback(*delegate, *self);
  });
}

void BluezCentral::noteError(const BluezError& error) {
  // Other errors are left to the caller. A first denial can change the state, and through
  // stateMayHaveChanged that can forget the scan, so scan code must check its epoch again after
  // calling this.
  if (!isAccessDenied(error) || facts_.accessDenied) return;
  facts_.accessDenied = true;
  stateMayHaveChanged("Access to bluetoothd was denied.");
}

// --- State -----------------------------------------------------------------

void BluezCentral::stateMayHaveChanged(const char* reason) {
  const ManagerState now = state();
  if (now == reportedState_) return;
  const bool wasOn = reportedState_ == ManagerState::PoweredOn;
  // Recorded before anything else happens, so that a nested call made while links end does not
  // report the same change twice.
  reportedState_ = now;
  // The callback carries no state: the delegate reads it from the central when the callback runs,
  // by which time it may have changed again.
  deliver([](CentralDelegate& delegate, CentralManager& central) {
    delegate.centralManagerDidUpdateState(central);
  });
  // Leaving PoweredOn drops the scan request as well, so the client has to ask for a scan again
  // once power returns.
  if (wasOn && now != ManagerState::PoweredOn) {
    forgetScan(/*keepRequest=*/false);
    endLinks(PlatformError{reason});
  }
}

// Reaches each known peripheral whatever its state, and can run twice for one event:
// onBusUnavailable calls it after stateMayHaveChanged may already have done so. endLink therefore
// has to accept a link that has ended.
void BluezCentral::endLinks(const PlatformError& reason) {
  for (const auto& [id, peripheral] : peripherals_) peripheral->endLink(reason);
}

void BluezCentral::onBusUnavailable() {
  // A missing bus counts as an answer too. The facts are all set and the objects dropped before
  // the state is worked out, so that no half-updated state is reported.
  facts_.answered = true;
  facts_.busReachable = false;
  facts_.ownerPresent = false;
  endResetting();
  dropObjects();
  stateMayHaveChanged("The system bus went away.");
  // stateMayHaveChanged ends links only on leaving PoweredOn; this call covers the other states.
  endLinks(PlatformError{"The system bus went away."});
}

void BluezCentral::onBluezPresenceChanged(bool present) {
  facts_.busReachable = true;
  if (present) {
    facts_.ownerPresent = true;
    // The new state is not reported here but once the objects have answered, when it is known
    // whether there is an adapter.
    loadObjects();
    return;
  }
  // bluetoothd sends no InterfacesRemoved when it goes: everything it had
  // exported is gone at once. (A bluetoothd that stops in order removes its
  // adapters first, which already began the reset.)
  const bool wasInUse = adapterPath_.has_value();
  // wasInUse had to be read before this point, because dropObjects clears adapterPath_.
  facts_.ownerPresent = false;
  facts_.answered = true;
  dropObjects();
  if (wasInUse) beginResetting();
  stateMayHaveChanged("bluetoothd left the system bus.");
  endLinks(PlatformError{"bluetoothd left the system bus."});
}

void BluezCentral::beginResetting() {
  // A second call does not extend the grace period that is already running.
  if (facts_.resetting) return;
  facts_.resetting = true;
  restartGrace_ = queue_.scheduleTimeout(kRestartGrace, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    // No adapter came back in time, so the state is worked out again without the reset.
    self->facts_.resetting = false;
    self->stateMayHaveChanged("bluetoothd left the system bus.");
  });
}

// Reports nothing itself; both callers go on to stateMayHaveChanged.
void BluezCentral::endResetting() {
  facts_.resetting = false;
  if (restartGrace_) restartGrace_->cancel();
  restartGrace_.reset();
}

void BluezCentral::loadObjects() {
  if (!bus_) return;
  // A newer load replaces the one in flight. Advancing the epoch below also turns away an answer
  // that still arrives, and makes any refreshDevice call in flight stale.
  if (objectsCall_) bus_->cancel(*objectsCall_);
  objectsLoaded_ = false;
  const auto session = objectsEpoch_.advance();
  objectsCall_ = bus_->getManagedObjects(
      kObjectsCallTimeout,
      [weak = weak_from_this(), session](const std::optional<BluezError>& error,
                                         const ManagedObjects& objects) {
        const auto self = weak.lock();
        if (!self || !self->objectsEpoch_.isCurrent(session)) return;
        self->objectsCall_.reset();
        if (error) {
          self->noteError(*error);
          // A failed load counts as a load that found nothing: the tree is emptied and
          // refreshAdapter then finds no adapter.
          self->tree_.clear();
        } else {
          self->tree_.reset(objects);
        }
        self->facts_.answered = true;
        // Must be set before refreshAdapter, which does nothing until the objects are loaded.
        self->objectsLoaded_ = true;
        self->refreshAdapter();
      });
}

// Asks for all objects but replaces only those under `device`. It takes the current epoch without
// advancing it, so it does not make a load in flight stale. With no bus it returns 0 and `then` is
// not called.
CallId BluezCentral::refreshDevice(const ObjectPath& device, CallCompletion then) {
  if (!bus_) return 0;
  return bus_->getManagedObjects(
      kObjectsCallTimeout,
      [weak = weak_from_this(), session = objectsEpoch_.current(), device, then = std::move(then)](
          const std::optional<BluezError>& error, const ManagedObjects& objects) {
        const auto self = weak.lock();
        if (!self) return;
        // A stale answer still completes the call, with an error, so that the caller is not left
        // waiting.
        if (!self->objectsEpoch_.isCurrent(session)) {
          // bluetoothd's objects were dropped meanwhile: the answer is stale.
          then(BluezError{error_name::kDisconnected, "bluetoothd's objects were reloaded."});
          return;
        }
        if (error) {
          self->noteError(*error);
        } else {
          self->tree_.replaceSubtree(device, objects);
        }
        then(error);
      });
}

// Forgets everything learnt from bluetoothd but reports nothing; the callers do that afterwards.
// Advancing the epoch comes first, so that answers still on their way cannot refill the tree.
void BluezCentral::dropObjects() {
  objectsEpoch_.advance();
  if (objectsCall_ && bus_) bus_->cancel(*objectsCall_);
  objectsCall_.reset();
  objectsLoaded_ = false;
  tree_.clear();
  adapterPath_.reset();
  facts_.adapter.reset();
}

// The lowest index first, so that a restarted bluetoothd, which may announce
// its adapters in any order, gives the same adapter and with it the same
// peripheral identifiers. An adapter that appears later replaces the one in
// use only while nothing is linked through it.
void BluezCentral::refreshAdapter() {
  // Until the load has answered, the tree may hold only some of the adapters, and the first one in
  // it need not be the lowest.
  if (!objectsLoaded_) return;
  const std::optional<ObjectPath> previous = adapterPath_;
  // With hci1 in use and hci0 appearing, a link through hci1 keeps hci1; without one, hci0 takes
  // over.
  const bool keep = adapterPath_ && tree_.adapter(*adapterPath_) && hasLinkOn(*adapterPath_);
  if (!keep) adapterPath_ = tree_.firstAdapter();
  if (adapterPath_) {
    const AdapterProperties& adapter = *tree_.adapter(*adapterPath_);
    facts_.adapter = AdapterFacts{adapter.roles, adapter.powered};
    endResetting();
  } else {
    facts_.adapter.reset();
    // The adapter in use went away: a restarting bluetoothd removes its
    // adapters before it leaves the bus, and brings them back soon after.
    if (previous) beginResetting();
  }
  // Also true when no adapter is left, since an empty path differs from the previous one.
  const bool replaced = previous && previous != adapterPath_;
  // Stops our session on an adapter that still exists but is no longer used. This must come before
  // forgetScan, which sets the phase to Idle. The answer is ignored because the session is
  // forgotten either way.
  if (replaced && bus_ && scanPhase_ != ScanPhase::Idle && tree_.adapter(*previous)) {
    bus_->stopDiscovery(*previous, kDiscoveryCallTimeout, [](const std::optional<BluezError>&) {});
  }
  // Our discovery session and links belonged to the adapter that went.
  if (replaced) forgetScan(/*keepRequest=*/true);
  // If the state leaves PoweredOn here, the scan request kept above is dropped after all; it
  // survives only a move to another adapter that is powered on.
  stateMayHaveChanged("The Bluetooth adapter was switched off or removed.");
  if (replaced) endLinks(PlatformError{"The Bluetooth adapter was removed."});
  // Starts the kept request on the new adapter, or a scan asked for while Bluetooth was not yet
  // on.
  advanceScan();
}

bool BluezCentral::hasLinkOn(const ObjectPath& adapter) const {
  return std::any_of(peripherals_.begin(), peripherals_.end(), [&](const auto& entry) {
    // Anything but Disconnected counts, so a connection still being made also holds the adapter.
    return entry.second->state() != PeripheralState::Disconnected &&
           isChildPath(entry.second->devicePath(), adapter);
  });
}

// --- Objects and signals ---------------------------------------------------

void BluezCentral::onInterfacesAdded(const ObjectPath& path, const ObjectInterfaces& interfaces) {
  tree_.add(path, interfaces);
  // Before the objects have answered, the answer will hold this too.
  if (!objectsLoaded_) return;
  // The adapter comes first, because identifying a device needs the adapter in use.
  if (interfaces.adapter) refreshAdapter();
  if (interfaces.device) {
    if (isSighting(*interfaces.device)) reportSighting(path);
    // Looked up by identifier, not path, so that a peripheral known under an older path learns
    // where its device is now.
    if (const auto identifier = identifierAt(path)) {
      if (const auto found = peripherals_.find(*identifier); found != peripherals_.end()) {
        found->second->deviceAppeared(path);
      }
    }
    // Runs after deviceAppeared, so a peripheral that took over this path there is included.
    for (const auto& peripheral : peripheralsAt(path)) {
      peripheral->deviceChanged(
          {.link = true, .resolved = interfaces.device->servicesResolved == true});
    }
  }
}

void BluezCentral::onInterfacesRemoved(const ObjectPath& path,
                                       const std::vector<BluezInterface>& interfaces) {
  // The tree is changed first, so that refreshAdapter no longer finds an adapter that was removed.
  tree_.remove(path, interfaces);
  if (!objectsLoaded_) return;
  const auto has = [&](BluezInterface interface) {
    return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end();
  };
  if (has(BluezInterface::Adapter)) refreshAdapter();
  if (has(BluezInterface::Device)) {
    for (const auto& peripheral : peripheralsAt(path)) {
      peripheral->endLink(PlatformError{"bluetoothd removed the printer's device object."});
    }
  }
}

void BluezCentral::onAdapterPropertiesChanged(const ObjectPath& path,
                                              const AdapterProperties& changed,
                                              const InvalidatedProperties& invalidated) {
  // A power switch arrives here: the new `powered` value goes into the tree, and refreshAdapter
  // turns it into a state.
  tree_.update(path, changed, invalidated);
  if (objectsLoaded_) refreshAdapter();
}

void BluezCentral::onDevicePropertiesChanged(const ObjectPath& path,
                                             const DeviceProperties& changed,
                                             const InvalidatedProperties& invalidated) {
  tree_.update(path, changed, invalidated);
  if (isSighting(changed)) reportSighting(path);
  // An invalidated `connected` counts as a link change as well, since its last known value no
  // longer holds. `resolved` is set only when the services have just become resolved, not when
  // that is lost.
  const BluezPeripheral::DeviceChange change{
      .link = changed.connected || isInvalidated(invalidated, &DeviceProperties::connected),
      .resolved = changed.servicesResolved == true};
  for (const auto& peripheral : peripheralsAt(path)) peripheral->deviceChanged(change);
}

void BluezCentral::onGattServicePropertiesChanged(const ObjectPath& path,
                                                  const GattServiceProperties& changed,
                                                  const InvalidatedProperties& invalidated) {
  // Only the tree changes; no peripheral is notified.
  tree_.update(path, changed, invalidated);
}

void BluezCentral::onGattCharacteristicPropertiesChanged(
    const ObjectPath& path, const GattCharacteristicProperties& changed,
    const InvalidatedProperties& invalidated) {
  tree_.update(path, changed, invalidated);
}

// --- Peripherals -----------------------------------------------------------

std::optional<Uuid> BluezCentral::identifierAt(const ObjectPath& devicePath) const {
  // Gives nothing for a device under another adapter, or while an address or the address type is
  // still unknown. The adapter's address is part of the identifier, so the choice of adapter
  // affects it.
  if (!adapterPath_ || !isChildPath(devicePath, *adapterPath_)) return std::nullopt;
  const AdapterProperties* adapter = tree_.adapter(*adapterPath_);
  const DeviceProperties* device = tree_.device(devicePath);
  if (!adapter || !device || !adapter->address || !device->address || !device->addressType) {
    return std::nullopt;
  }
  return peripheralIdentifier(*adapter->address, *device->address, *device->addressType);
}

std::shared_ptr<BluezPeripheral> BluezCentral::peripheralAt(const ObjectPath& devicePath) {
  const auto identifier = identifierAt(devicePath);
  if (!identifier) return nullptr;
  // Creates an empty slot when the identifier is new, which the next step fills. Later calls
  // return the same object, and connect relies on that when it compares pointers.
  auto& slot = peripherals_[*identifier];
  if (!slot) {
    slot = std::make_shared<BluezPeripheral>(weak_from_this(), *identifier, devicePath);
  } else if (slot->devicePath() != devicePath && slot->state() == PeripheralState::Disconnected) {
    // The path moves only while disconnected; a peripheral with a link keeps the path it was
    // linked through.
    slot->setDevicePath(devicePath);
  }
  return slot;
}

// The map is keyed by identifier, so several entries may share a path and each is returned. The
// copied pointers let callers loop over them while the peripherals change their own paths.
std::vector<std::shared_ptr<BluezPeripheral>> BluezCentral::peripheralsAt(
    const ObjectPath& devicePath) const {
  std::vector<std::shared_ptr<BluezPeripheral>> found;
  for (const auto& [id, peripheral] : peripherals_) {
    if (peripheral->devicePath() == devicePath) found.push_back(peripheral);
  }
  return found;
}

void BluezCentral::reportSighting(const ObjectPath& devicePath) {
  // A scan run only because a peripheral awaits its device reports nothing to the delegate.
  if (!scanRequested_ || state() != ManagerState::PoweredOn) return;
  const auto peripheral = peripheralAt(devicePath);
  if (!peripheral) return;
  // Cannot be null here: peripheralAt gave a peripheral, so the tree holds this device.
  const DeviceProperties& device = *tree_.device(devicePath);
  AdvertisementData data;
  // The data comes from the tree, not from the signal alone, so a signal with only a new RSSI
  // still carries the known name and UUIDs.
  if (device.name) data[advertisement_key::kLocalName] = *device.name;
  if (device.uuids && !device.uuids->empty())
    data[advertisement_key::kServiceUuids] = *device.uuids;
  if (device.serviceData && !device.serviceData->empty()) {
    data[advertisement_key::kServiceData] = *device.serviceData;
  }
  const int rssi = device.rssi ? *device.rssi : kNoRssiReading;
  // The peripheral and data are captured by value, because the tree may have changed by the time
  // the callback runs.
  deliver([peripheral, data = std::move(data), rssi](CentralDelegate& delegate,
                                                     CentralManager& central) {
    delegate.didDiscoverPeripheral(central, peripheral, data, rssi);
  });
}

std::vector<std::shared_ptr<Peripheral>> BluezCentral::retrievePeripherals(
    const std::vector<Uuid>& identifiers) {
  std::vector<std::shared_ptr<Peripheral>> found;
  if (!adapterPath_) return found;
  // As a set, repeated identifiers count once. The results follow the tree's order, not the
  // caller's, and identifiers not found are left out.
  const std::set<Uuid> wanted(identifiers.begin(), identifiers.end());
  for (const auto& path : tree_.devicesOf(*adapterPath_)) {
    const auto identifier = identifierAt(path);
    if (identifier && wanted.contains(*identifier)) found.push_back(peripheralAt(path));
  }
  return found;
}

void BluezCentral::connect(const std::shared_ptr<Peripheral>& peripheral) {
  if (!peripheral) return;
  const auto found = peripherals_.find(peripheral->identifier());
  // Only the very object this central made is accepted; another one with the same identifier is
  // ignored without a callback.
  if (found == peripherals_.end() || found->second != peripheral) return;
  if (state() != ManagerState::PoweredOn || !bus_) {
    // The failure goes through the queue, so it reaches the delegate after connect has returned.
    deliver([peripheral](CentralDelegate& delegate, CentralManager& central) {
      delegate.didFailToConnectPeripheral(central, peripheral,
                                          PlatformError{"Bluetooth is not powered on."});
    });
    return;
  }
  found->second->requestConnection();
}

void BluezCentral::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
  if (!peripheral) return;
  const auto found = peripherals_.find(peripheral->identifier());
  if (found == peripherals_.end() || found->second != peripheral) return;
  // Passed on whatever the state, unlike a connection request.
  found->second->requestCancellation();
}

// --- Scanning --------------------------------------------------------------

// Only a session this helper saw start counts as running. InProgress means
// either that this client already has one (then it is stopped here) or that
// the kernel refused to start one, leaving none; either way the scan is
// started again shortly after, a few times at most.
void BluezCentral::discoveryStartAnswered(const std::optional<BluezError>& error) {
  if (!error) {
    discoveryRefusals_ = 0;
    scanPhase_ = ScanPhase::Active;
    // The scan may have become unwanted while the start was in flight; this step then stops it.
    advanceScan();
    return;
  }
  // The counter is last in the chain, so only InProgress refusals raise it. If kDiscoveryRetries
  // were 3, refusals 1 to 3 would retry and the fourth would give up; advanceScan then starts
  // nothing until the counter is reset.
  if (error->name != error_name::kInProgress || !bus_ || !adapterPath_ ||
      ++discoveryRefusals_ > kDiscoveryRetries) {
    scanPhase_ = ScanPhase::Idle;  // not running; asking again starts over
    return;
  }
  // advanceScan takes no step in this phase, so nothing else starts discovery before the timer
  // fires.
  scanPhase_ = ScanPhase::Restarting;
  const auto scan = scanEpoch_.current();
  bus_->stopDiscovery(*adapterPath_, kDiscoveryCallTimeout,
                      [weak = weak_from_this(), scan](const std::optional<BluezError>& error) {
                        const auto self = weak.lock();
                        if (!self || !self->scanEpoch_.isCurrent(scan)) return;
                        // "No discovery started" is the expected answer when the kernel
                        // refused; only a refusal by the bus's policy matters here.
                        if (error) self->noteError(*error);
                        // noteError may have forgotten the scan; a retry must not be scheduled
                        // then.
                        if (!self->scanEpoch_.isCurrent(scan)) return;
                        self->discoveryRetry_ =
                            self->queue_.scheduleTimeout(kDiscoveryRetryDelay, [weak, scan] {
                              const auto self = weak.lock();
                              if (!self || !self->scanEpoch_.isCurrent(scan)) return;
                              self->scanPhase_ = ScanPhase::Idle;
                              self->advanceScan();
                            });
                      });
}

void BluezCentral::scanForPeripherals(bool allowDuplicates) {
  // Remembered even when Bluetooth is off: advanceScan returns at once then, and refreshAdapter
  // calls it again later.
  scanRequested_ = true;
  allowDuplicates_ = allowDuplicates;
  discoveryRefusals_ = 0;
  advanceScan();
}

void BluezCentral::scanNeedChanged() {
  // A new need gets a full set of attempts, even if earlier refusals had used them up.
  discoveryRefusals_ = 0;
  advanceScan();
}

void BluezCentral::stopScan() {
  // Discovery goes on as long as a peripheral still awaits its device.
  scanRequested_ = false;
  advanceScan();
}

void BluezCentral::forgetScan(bool keepRequest) {
  // Sends nothing to the bus. Advancing the epoch cuts off the step in flight, which is why the
  // phase can go straight to Idle.
  scanEpoch_.advance();
  scanPhase_ = ScanPhase::Idle;
  discoveryRefusals_ = 0;
  if (discoveryRetry_) discoveryRetry_->cancel();
  if (!keepRequest) scanRequested_ = false;
}

bool BluezCentral::scanWanted() const {
  return scanRequested_ ||
         std::any_of(peripherals_.begin(), peripherals_.end(),
                     [](const auto& entry) { return entry.second->isAwaitingDevice(); });
}

// One step of the discovery session towards what is wanted. A
// step in flight finishes first; its answer takes the next step.
void BluezCentral::advanceScan() {
  if (!bus_ || !adapterPath_ || state() != ManagerState::PoweredOn) return;
  // A copy, since adapterPath_ may change before the answers arrive.
  const ObjectPath adapter = *adapterPath_;
  const auto scan = scanEpoch_.current();
  // The answer of a step, or nothing when the scan was forgotten meanwhile.
  const auto answered =
      [weak = weak_from_this(),
       scan](const std::optional<BluezError>& error) -> std::shared_ptr<BluezCentral> {
    const auto self = weak.lock();
    if (!self || !self->scanEpoch_.isCurrent(scan)) return nullptr;
    if (error) self->noteError(*error);
    // Checked a second time because noteError can itself forget the scan.
    return self->scanEpoch_.isCurrent(scan) ? self : nullptr;
  };

  if (scanPhase_ == ScanPhase::Idle && scanWanted() && discoveryRefusals_ <= kDiscoveryRetries) {
    // Set before the call, so that another advanceScan in the meantime does not begin a second
    // session.
    scanPhase_ = ScanPhase::Filtering;
    // Without a filter bluetoothd reports only discoverable devices and
    // signals RSSI changes of 8 dBm or more; the filter lifts both.
    bus_->setDiscoveryFilter(
        adapter, DiscoveryFilter{"le", allowDuplicates_}, kDiscoveryCallTimeout,
        [answered, adapter](const std::optional<BluezError>& error) {
          const auto self = answered(error);
          if (!self) return;
          // A refused filter still leaves a plain scan worth running.
          if (!self->scanWanted() || !self->bus_) {
            // Nothing has been started yet, so there is nothing to stop.
            self->scanPhase_ = ScanPhase::Idle;
            return;
          }
          self->scanPhase_ = ScanPhase::Starting;
          self->bus_->startDiscovery(adapter, kDiscoveryCallTimeout,
                                     [answered](const std::optional<BluezError>& error) {
                                       if (const auto self = answered(error)) {
                                         self->discoveryStartAnswered(error);
                                       }
                                     });
        });
  } else if (scanPhase_ == ScanPhase::Active && !scanWanted()) {
    // A scan cancelled while Starting gets here too: the start's answer makes it Active, and the
    // next step finds it unwanted.
    scanPhase_ = ScanPhase::Stopping;
    bus_->stopDiscovery(adapter, kDiscoveryCallTimeout,
                        [answered](const std::optional<BluezError>& error) {
                          const auto self = answered(error);
                          if (!self) return;
                          self->scanPhase_ = ScanPhase::Idle;
                          // A scan asked for while this one was stopping begins now.
                          self->advanceScan();
                        });
  }
}

}  // namespace morvik::bluez
