/*
 * Plays a Bluetooth central stack without hardware. `SimulatedCentral` records scan, connection
 * and retrieval requests as observations, and the backend holds the state they act on. State
 * changes and advertisements reach the delegate later, from the main queue, through a weak handle
 * so that a task outliving the backend does nothing. Periodic advertising is a chain of delayed
 * tasks in which one arms the next; advancing an epoch ends it, without cancelling timers.
 */
#include "backends/simulated/simulated_backend.h"

namespace morvik {

// The one central manager of a simulated stack; it forwards to the backend,
// which owns all simulated state.
class SimulatedCentral final : public CentralManager {
 public:
  explicit SimulatedCentral(SimulatedBackend& backend) : backend_(backend) {}

  ManagerState state() const override { return backend_.state_; }

  void scanForPeripherals(bool allowDuplicates) override { backend_.startScan(allowDuplicates); }
  void stopScan() override { backend_.stopScan(); }

  std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(
      const std::vector<Uuid>& identifiers) override {
    std::vector<std::shared_ptr<Peripheral>> found;
    for (const auto& identifier : identifiers) {
      // Recorded before the lookup, so unknown identifiers leave a trace too. The result can be
      // shorter than the request, and positions need not match.
      backend_.stack_.observe({SimulatedObservation::Kind::Retrieve, identifier, false, {}});
      auto peripheral = backend_.peripheral(identifier);
      if (peripheral && peripheral->behavior().retrievable) found.push_back(peripheral);
    }
    return found;
  }

  void connect(const std::shared_ptr<Peripheral>& peripheral) override {
    backend_.stack_.observe(
        {SimulatedObservation::Kind::Connect, peripheral->identifier(), false, {}});
    // The lookup leads from the general interface to the simulated object; an unknown identifier
    // is recorded but has no further effect.
    if (auto simulated = backend_.peripheral(peripheral->identifier())) {
      simulated->requestConnection();
    }
  }

  void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) override {
    backend_.stack_.observe(
        {SimulatedObservation::Kind::Cancel, peripheral->identifier(), false, {}});
    if (auto simulated = backend_.peripheral(peripheral->identifier())) {
      simulated->requestCancellation();
    }
  }

 private:
  // Holds no share in the backend, so a caller that keeps the manager must not use it after the
  // backend is gone.
  SimulatedBackend& backend_;
};

SimulatedBackend::SimulatedBackend(MainQueue& queue) : stack_(queue) {}

SimulatedBackend::~SimulatedBackend() = default;

std::shared_ptr<CentralManager> SimulatedBackend::createCentralManager(
    std::weak_ptr<CentralDelegate> delegate, bool /*showPowerAlert*/) {
  // A later call gets the existing central, and its delegate is ignored.
  if (stack_.centralManager()) return stack_.centralManager();
  stack_.setCentral(std::make_shared<SimulatedCentral>(*this), std::move(delegate));
  stack_.observe({SimulatedObservation::Kind::CentralCreated, {}, false, {}});
  if (authorization_ == Authorization::NotDetermined) {
    authorization_ = promptAllows_ ? Authorization::AllowedAlways : Authorization::Denied;
  }
  state_ = ManagerState::Unknown;
  stack_.queue().postDelayed(initialStateDelay_, [weak = weakFactory_.weak()] {
    const auto self = weak.lock();
    if (!self) return;
    // Authorization and initial state are read when the delay ends, so changes made in the
    // meantime count.
    const bool permitted = self->authorization_ == Authorization::AllowedAlways ||
                           self->authorization_ == Authorization::NotDetermined;
    self->setState(permitted ? self->initialState_ : ManagerState::Unauthorized);
  });
  return stack_.centralManager();
}

void SimulatedBackend::setState(ManagerState state) {
  // The new state is visible at once, while the callback comes later and carries no state. After
  // two quick changes, both callbacks find the second state in `state()`.
  state_ = state;
  if (state != ManagerState::PoweredOn) {
    // Powering on again does not resume the scan; `startScan` has to be called. Advancing the
    // epoch makes pending advertising tasks end.
    if (scanning_) {
      scanning_ = false;
      scanEpoch_.advance();
    }
    for (auto& [id, peripheral] : peripherals_) peripheral->loseLinkSilently();
  }
  if (!stack_.centralManager()) return;
  stack_.queue().post([weak = weakFactory_.weak()] {
    if (const auto self = weak.lock()) self->reportState();
  });
}

void SimulatedBackend::reportState() {
  if (auto delegate = stack_.centralDelegate()) {
    delegate->centralManagerDidUpdateState(stack_.central());
  }
}

SimulatedPeripheral& SimulatedBackend::addPeripheral(const Uuid& identifier) {
  auto& slot = peripherals_[identifier];
  // A known identifier keeps its existing peripheral, behaviour included.
  if (!slot) slot = std::make_shared<SimulatedPeripheral>(stack_, identifier);
  return *slot;
}

std::shared_ptr<SimulatedPeripheral> SimulatedBackend::peripheral(const Uuid& identifier) const {
  const auto found = peripherals_.find(identifier);
  return found == peripherals_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<SimulatedPeripheral>> SimulatedBackend::peripherals() const {
  std::vector<std::shared_ptr<SimulatedPeripheral>> all;
  for (const auto& [id, peripheral] : peripherals_) all.push_back(peripheral);
  return all;
}

void SimulatedBackend::advertise(const Uuid& identifier, AdvertisementData data, int rssi) {
  stack_.queue().post([weak = weakFactory_.weak(), identifier, data = std::move(data), rssi] {
    const auto self = weak.lock();
    // Checked on delivery, not on posting, so an advertisement still queued when the scan stops is
    // dropped.
    if (!self || !self->scanning_ || self->state_ != ManagerState::PoweredOn) return;
    auto delegate = self->stack_.centralDelegate();
    auto peripheral = self->peripheral(identifier);
    if (delegate && peripheral)
      delegate->didDiscoverPeripheral(self->stack_.central(), peripheral, data, rssi);
  });
}

AdvertisementData SimulatedBackend::advertisementData(
    const SimulatedBehavior::AdvertisingSpec& definition) {
  // Absent and empty members leave their key out altogether instead of storing an empty value.
  AdvertisementData data;
  if (definition.localName) data[advertisement_key::kLocalName] = *definition.localName;
  if (!definition.serviceUuids.empty())
    data[advertisement_key::kServiceUuids] = definition.serviceUuids;
  if (!definition.overflowServiceUuids.empty()) {
    data[advertisement_key::kOverflowServiceUuids] = definition.overflowServiceUuids;
  }
  if (!definition.serviceDataUuids.empty()) {
    ServiceDataMap serviceData;
    for (const auto& uuid : definition.serviceDataUuids) serviceData[uuid] = {};
    data[advertisement_key::kServiceData] = std::move(serviceData);
  }
  if (definition.isConnectable)
    data[advertisement_key::kIsConnectable] = *definition.isConnectable ? 1.0 : 0.0;
  return data;
}

void SimulatedBackend::setAdvertising(
    const Uuid& identifier, std::optional<SimulatedBehavior::AdvertisingSpec> advertising) {
  auto& simulated = addPeripheral(identifier);
  simulated.behavior().advertising = std::move(advertising);
  // The advertising that was running ends; the new one starts afresh.
  advertisingEpochs_[identifier].advance();
  // The epoch has to advance before this call, which captures the current stamp; otherwise the new
  // task would be stale from the start. Without a scan nothing is armed here, and `startScan` does
  // it later.
  if (scanning_ && simulated.behavior().advertising)
    scheduleAdvertising(identifier, scanEpoch_.current());
}

// The first report comes after a full interval: with 100 ms, reports follow at about 100, 200 and
// 300 ms from the start of the scan.
void SimulatedBackend::scheduleAdvertising(const Uuid& identifier, Epoch::Stamp scan) {
  auto simulated = peripheral(identifier);
  if (!simulated || !simulated->behavior().advertising) return;
  stack_.queue().postDelayed(simulated->behavior().advertising->interval,
                             [weak = weakFactory_.weak(), identifier, scan,
                              advertising = advertisingEpochs_[identifier].current()] {
                               const auto self = weak.lock();
                               // `scanning_` alone would not do: if a scan stops at 40 ms and
                               // another starts at 50 ms, the old task due at 100 ms finds it
                               // true. Its outdated stamp ends it, and the new scan first reports
                               // at 150 ms.
                               if (!self || !self->scanEpoch_.isCurrent(scan) || !self->scanning_ ||
                                   !self->advertisingEpochs_[identifier].isCurrent(advertising)) {
                                 return;
                               }
                               auto simulated = self->peripheral(identifier);
                               if (!simulated || !simulated->behavior().advertising) return;
                               const auto& definition = *simulated->behavior().advertising;
                               if (auto delegate = self->stack_.centralDelegate()) {
                                 delegate->didDiscoverPeripheral(self->stack_.central(), simulated,
                                                                 advertisementData(definition),
                                                                 definition.rssi);
                               }
                               // Passing on the original stamp ties the chain to its scan: if the
                               // delegate stopped scanning during the callback, the next task
                               // ends.
                               self->scheduleAdvertising(identifier, scan);
                             });
}

void SimulatedBackend::startScan(bool allowDuplicates) {
  stack_.observe({SimulatedObservation::Kind::ScanStarted, {}, allowDuplicates, {}});
  // An ignored request has still been recorded above. A start during a running scan leaves the
  // intervals as they are.
  if (state_ != ManagerState::PoweredOn || scanning_) return;
  scanning_ = true;
  const auto scan = scanEpoch_.advance();
  for (const auto& [id, simulated] : peripherals_) scheduleAdvertising(id, scan);
}

void SimulatedBackend::stopScan() {
  stack_.observe({SimulatedObservation::Kind::ScanStopped, {}, false, {}});
  scanning_ = false;
  scanEpoch_.advance();
}

}  // namespace morvik
