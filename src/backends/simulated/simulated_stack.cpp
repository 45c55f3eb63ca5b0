/*
 * Keeps the central paired with its delegate and passes observations to the observer and the
 * history.
 */
#include "backends/simulated/simulated_stack.h"

namespace morvik {

void SimulatedStack::setCentral(std::shared_ptr<CentralManager> central,
                                std::weak_ptr<CentralDelegate> delegate) {
  central_ = std::move(central);
  delegate_ = std::move(delegate);
}

std::shared_ptr<CentralDelegate> SimulatedStack::centralDelegate() const {
  return central_ ? delegate_.lock() : nullptr;
}

void SimulatedStack::observe(SimulatedObservation observation) {
  // The observer comes first, because the history takes the observation by move.
  if (observer_) observer_(observation);
  if (keepsObservationHistory_) observations_.push_back(std::move(observation));
}

}  // namespace morvik
