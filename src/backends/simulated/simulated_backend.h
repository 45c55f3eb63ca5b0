#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/simulated/simulated_peripheral.h"
#include "backends/simulated/simulated_stack.h"
#include "central/bluetooth_central.h"
#include "runtime/epoch.h"
#include "runtime/main_queue.h"
#include "runtime/weak_factory.h"

namespace morvik {

class SimulatedCentral;

// A Bluetooth stack made of scriptable virtual peripherals. Every callback
// reaches the bridge through the main queue, never inside a call from it.
class SimulatedBackend final : public BluetoothBackend {
 public:
  explicit SimulatedBackend(MainQueue& queue);
  ~SimulatedBackend() override;

  // BluetoothBackend.
  std::string name() const override { return "Simulated"; }
  Authorization authorization() const override { return authorization_; }
  std::shared_ptr<CentralManager> createCentralManager(std::weak_ptr<CentralDelegate> delegate,
                                                       bool showPowerAlert) override;

  // --- Scripting ----------------------------------------------------------
  void setAuthorization(Authorization authorization) { authorization_ = authorization; }
  // What the user answers to the permission prompt shown when the central is
  // created while permission is not determined.
  void setPromptAnswer(bool allow) { promptAllows_ = allow; }
  // The state the central reports first, `delay` after its creation.
  void setInitialState(ManagerState state, Duration delay = std::chrono::milliseconds(10)) {
    initialState_ = state;
    initialStateDelay_ = delay;
  }
  ManagerState initialState() const { return initialState_; }
  Duration initialStateDelay() const { return initialStateDelay_; }
  // Changes the central's state now and reports it through the main queue.
  // Leaving powered on stops the scan and takes every link down silently.
  void setState(ManagerState state);

  SimulatedPeripheral& addPeripheral(const Uuid& identifier);
  std::shared_ptr<SimulatedPeripheral> peripheral(const Uuid& identifier) const;
  std::vector<std::shared_ptr<SimulatedPeripheral>> peripherals() const;

  // One advertisement now, delivered through the main queue if the central
  // is scanning and powered on; otherwise it is not heard.
  void advertise(const Uuid& identifier, AdvertisementData data, int rssi);
  // Starts or stops the periodic advertising of a peripheral.
  void setAdvertising(const Uuid& identifier,
                      std::optional<SimulatedBehavior::AdvertisingSpec> advertising);
  // The advertisement data an advertising definition stands for.
  static AdvertisementData advertisementData(const SimulatedBehavior::AdvertisingSpec& definition);

  // --- Observation ----------------------------------------------------------
  bool centralCreated() const { return stack_.centralManager() != nullptr; }
  bool isScanning() const { return scanning_; }
  ManagerState state() const { return state_; }
  const std::vector<SimulatedObservation>& observations() const { return stack_.observations(); }
  // Whether `observations()` keeps a history. A long-running helper turns it
  // off so that printing does not grow memory; the observer still sees all.
  void setKeepsObservationHistory(bool keep) { stack_.setKeepsObservationHistory(keep); }
  bool keepsObservationHistory() const { return stack_.keepsObservationHistory(); }
  void setObserver(std::function<void(const SimulatedObservation&)> observer) {
    stack_.setObserver(std::move(observer));
  }
  bool hasObserver() const { return stack_.hasObserver(); }

  MainQueue& queue() { return stack_.queue(); }

 private:
  friend class SimulatedCentral;

  void reportState();
  void scheduleAdvertising(const Uuid& identifier, Epoch::Stamp scan);
  void startScan(bool allowDuplicates);
  void stopScan();

  // Declared first: the peripherals below hold on to it.
  SimulatedStack stack_;
  Authorization authorization_ = Authorization::AllowedAlways;
  bool promptAllows_ = true;
  ManagerState initialState_ = ManagerState::PoweredOn;
  Duration initialStateDelay_ = std::chrono::milliseconds(10);
  ManagerState state_ = ManagerState::Unknown;
  bool scanning_ = false;
  // Every scan start and stop ends the scan before, and with it the
  // advertising timers it started.
  Epoch scanEpoch_;
  std::map<Uuid, std::shared_ptr<SimulatedPeripheral>> peripherals_;
  // Every setAdvertising of a peripheral ends its advertising before, so that
  // only its latest keeps running.
  std::map<Uuid, Epoch> advertisingEpochs_;
  // Last, so that it dies first: the queue's tasks hold its pointers.
  WeakFactory<SimulatedBackend> weakFactory_{this};
};

}  // namespace morvik
