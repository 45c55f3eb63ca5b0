#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "central/bluetooth_central.h"
#include "runtime/main_queue.h"

namespace morvik {

// One write the bridge made, as the peripheral saw it.
struct SimulatedWrite {
  BluetoothUuid characteristicUuid;
  WriteType type;
  std::vector<std::uint8_t> bytes;
};

// Something the bridge asked of the simulated stack, for tests and for the
// control socket's observers.
struct SimulatedObservation {
  enum class Kind { CentralCreated, ScanStarted, ScanStopped, Retrieve, Connect, Cancel, Write };
  Kind kind;
  Uuid peripheralId;             // Retrieve, Connect, Cancel, Write
  bool allowDuplicates = false;  // ScanStarted
  SimulatedWrite write;          // Write
};

// What the simulated backend and its peripherals share: the queue every
// callback goes through, the central and its delegate that hear of links, and
// the record of what the bridge asked. The backend owns the one stack and
// hands it to each peripheral it makes, so neither includes the other.
class SimulatedStack {
 public:
  explicit SimulatedStack(MainQueue& queue) : queue_(queue) {}

  MainQueue& queue() const { return queue_; }

  // The central, once the bridge created it, and the delegate it reports to.
  void setCentral(std::shared_ptr<CentralManager> central, std::weak_ptr<CentralDelegate> delegate);
  const std::shared_ptr<CentralManager>& centralManager() const { return central_; }
  // The central a link is reported through; only asked once it exists.
  CentralManager& central() const { return *central_; }
  // The central's delegate, or none before the central or after it went.
  std::shared_ptr<CentralDelegate> centralDelegate() const;

  // Records what the bridge asked: in the history while it is kept, and to
  // the observer if there is one.
  void observe(SimulatedObservation observation);
  // Whether anyone records observations (a history or an observer).
  bool recordsObservations() const { return keepsObservationHistory_ || hasObserver(); }
  const std::vector<SimulatedObservation>& observations() const { return observations_; }
  void setKeepsObservationHistory(bool keep) { keepsObservationHistory_ = keep; }
  bool keepsObservationHistory() const { return keepsObservationHistory_; }
  void setObserver(std::function<void(const SimulatedObservation&)> observer) {
    observer_ = std::move(observer);
  }
  bool hasObserver() const { return static_cast<bool>(observer_); }

 private:
  MainQueue& queue_;
  std::shared_ptr<CentralManager> central_;
  std::weak_ptr<CentralDelegate> delegate_;
  std::vector<SimulatedObservation> observations_;
  bool keepsObservationHistory_ = true;
  std::function<void(const SimulatedObservation&)> observer_;
};

}  // namespace morvik
