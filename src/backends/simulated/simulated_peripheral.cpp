/*
 * Turns each request of the bridge into a task on the main queue, which later reports the outcome:
 * links to the central's delegate, discovery and writes to the peripheral's own. Tasks hold a weak
 * pointer, so a waiting one does not keep the peripheral alive. Link work also carries the epoch
 * stamp current when it was queued; cancelling, dropping or losing the link advances the epoch,
 * which turns tasks of the old link into no-ops. Delays are read from the behavior when a task is
 * queued.
 */
#include "backends/simulated/simulated_peripheral.h"

#include <algorithm>

#include "backends/simulated/output_file.h"

namespace morvik {
namespace {

// Holds its own copy of the definition, so a later change of the script does not alter a
// characteristic already handed out.
class SimulatedCharacteristic final : public Characteristic {
 public:
  explicit SimulatedCharacteristic(const SimulatedBehavior::CharacteristicSpec& definition)
      : spec_(definition) {}
  BluetoothUuid uuid() const override { return spec_.uuid; }
  std::uint32_t properties() const override { return spec_.properties; }

 private:
  SimulatedBehavior::CharacteristicSpec spec_;
};

class SimulatedService final : public Service {
 public:
  explicit SimulatedService(SimulatedBehavior::ServiceSpec definition)
      : spec_(std::move(definition)) {}
  BluetoothUuid uuid() const override { return spec_.uuid; }
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const override {
    return characteristics_;
  }
  // Builds new characteristic objects on each call. A definition without characteristics then
  // gives an empty list, which differs from the nullopt that stands for not yet discovered.
  void revealCharacteristics() {
    std::vector<std::shared_ptr<Characteristic>> found;
    for (const auto& definition : spec_.characteristics) {
      found.push_back(std::make_shared<SimulatedCharacteristic>(definition));
    }
    characteristics_ = std::move(found);
  }

 private:
  SimulatedBehavior::ServiceSpec spec_;
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics_;
};

OptionalError errorFrom(const std::optional<std::string>& text) {
  // Only an unset text means success; an empty one still makes an error.
  if (!text) return std::nullopt;
  return PlatformError{*text};
}

}  // namespace

SimulatedPeripheral::SimulatedPeripheral(SimulatedStack& stack, const Uuid& identifier)
    : stack_(stack), identifier_(identifier) {}

void SimulatedPeripheral::requestConnection() {
  // Connecting a live link only reports success again, through the queue; the discovered services
  // and the write budget stay as they are.
  if (state_ == PeripheralState::Connected) {
    stack_.queue().post([weak = weak_from_this(), link = linkEpoch_.current()] {
      auto self = weak.lock();
      if (!self || !self->linkEpoch_.isCurrent(link)) return;
      // The stack returns a delegate only while it has a central, so `central()` can be
      // dereferenced inside this check.
      if (auto delegate = self->stack_.centralDelegate()) {
        delegate->didConnectPeripheral(self->stack_.central(), self);
      }
    });
    return;
  }
  state_ = PeripheralState::Connecting;
  // No task is queued, so the peripheral stays Connecting until something else, such as a
  // cancellation, moves it on.
  if (behavior_.connectResult == SimulatedBehavior::ConnectResult::Never) return;
  stack_.queue().postDelayed(behavior_.connectDelay, [weak = weak_from_this(),
                                                      link = linkEpoch_.current()] {
    auto self = weak.lock();
    // The stamp alone is not enough, since a successful connect does not advance the epoch: of two
    // requests made while connecting, the task that runs second finds Connected and stops, so
    // success is reported once.
    if (!self || !self->linkEpoch_.isCurrent(link) || self->state_ != PeripheralState::Connecting) {
      return;
    }
    auto delegate = self->stack_.centralDelegate();
    if (self->behavior_.connectResult == SimulatedBehavior::ConnectResult::Fail) {
      self->state_ = PeripheralState::Disconnected;
      // Retires other pending attempts before the callback, so that a retry made inside it gets a
      // fresh stamp.
      self->linkEpoch_.advance();
      if (delegate) {
        delegate->didFailToConnectPeripheral(self->stack_.central(), self,
                                             errorFrom(self->behavior_.connectError));
      }
      return;
    }
    self->state_ = PeripheralState::Connected;
    // A new link starts with nothing discovered and a full write budget. This precedes the
    // callback, which may use the link right away.
    self->services_.reset();
    self->canSendWithoutResponse_ = true;
    self->budgetUsed_ = 0;
    if (delegate) delegate->didConnectPeripheral(self->stack_.central(), self);
  });
}

void SimulatedPeripheral::requestCancellation() {
  if (state_ == PeripheralState::Disconnected) return;
  if (!behavior_.disconnectDelay) return;  // a stack that never reports it
  // Must come before the stamp is captured below: pending connects, discoveries and
  // acknowledgements go stale, while the disconnection report carries the new stamp and gets
  // through.
  linkEpoch_.advance();
  state_ = PeripheralState::Disconnecting;
  stack_.queue().postDelayed(*behavior_.disconnectDelay,
                             [weak = weak_from_this(), link = linkEpoch_.current()] {
                               auto self = weak.lock();
                               if (!self || !self->linkEpoch_.isCurrent(link)) return;
                               self->deliverDisconnection(std::nullopt);
                             });
}

void SimulatedPeripheral::dropLink(std::optional<std::string> error) {
  if (state_ == PeripheralState::Disconnected) return;
  linkEpoch_.advance();
  stack_.queue().post(
      [weak = weak_from_this(), link = linkEpoch_.current(), error = errorFrom(error)] {
        auto self = weak.lock();
        if (!self || !self->linkEpoch_.isCurrent(link)) return;
        self->deliverDisconnection(error);
      });
  // Takes effect without waiting for the posted report, so writes made in between are ignored.
  state_ = PeripheralState::Disconnected;
}

void SimulatedPeripheral::deliverDisconnection(const OptionalError& error) {
  state_ = PeripheralState::Disconnected;
  // Retires whatever was queued since the cancellation or drop, before the delegate hears of it
  // and perhaps connects again.
  linkEpoch_.advance();
  if (auto delegate = stack_.centralDelegate()) {
    delegate->didDisconnectPeripheral(stack_.central(), shared_from_this(), error);
  }
}

void SimulatedPeripheral::loseLinkSilently() {
  if (state_ == PeripheralState::Disconnected) return;
  state_ = PeripheralState::Disconnected;
  linkEpoch_.advance();
}

void SimulatedPeripheral::setCanSendWriteWithoutResponse(bool value) {
  canSendWithoutResponse_ = value;
  // Closing the flow is silent; opening it restarts the budget and announces readiness.
  if (!value) return;
  budgetUsed_ = 0;
  stack_.queue().post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate_.lock()) delegate->isReadyToSendWriteWithoutResponse(self);
  });
}

void SimulatedPeripheral::discoverServices() {
  stack_.queue().postDelayed(behavior_.discoveryDelay, [weak = weak_from_this(),
                                                        link = linkEpoch_.current()] {
    auto self = weak.lock();
    if (!self || !self->linkEpoch_.isCurrent(link) || self->state_ != PeripheralState::Connected) {
      return;
    }
    OptionalError error = errorFrom(self->behavior_.servicesError);
    // An error leaves the list of an earlier discovery in place. Success replaces it with new
    // service objects, whose characteristics are absent until discovered in turn.
    if (!error) {
      std::vector<std::shared_ptr<Service>> services;
      for (const auto& definition : self->behavior_.services) {
        services.push_back(std::make_shared<SimulatedService>(definition));
      }
      self->services_ = std::move(services);
    }
    if (auto delegate = self->delegate_.lock()) delegate->didDiscoverServices(self, error);
  });
}

void SimulatedPeripheral::discoverCharacteristics(const std::shared_ptr<Service>& service) {
  stack_.queue().postDelayed(behavior_.discoveryDelay, [weak = weak_from_this(), service,
                                                        link = linkEpoch_.current()] {
    auto self = weak.lock();
    if (!self || !self->linkEpoch_.isCurrent(link) || self->state_ != PeripheralState::Connected) {
      return;
    }
    OptionalError error;
    const auto& errors = self->behavior_.characteristicsErrors;
    const auto found = std::find_if(errors.begin(), errors.end(), [&](const auto& entry) {
      return entry.first == service->uuid();
    });
    // The first entry for the UUID wins, and its error leaves the service's characteristics
    // untouched.
    if (found != errors.end()) {
      error = PlatformError{found->second};
    } else if (auto* simulated = dynamic_cast<SimulatedService*>(service.get())) {
      simulated->revealCharacteristics();
    }
    if (auto delegate = self->delegate_.lock()) {
      delegate->didDiscoverCharacteristics(self, service, error);
    }
  });
}

std::int64_t SimulatedPeripheral::maximumWriteValueLength(WriteType type) const {
  return type == WriteType::WithResponse ? behavior_.maxWriteWithResponse
                                         : behavior_.maxWriteWithoutResponse;
}

void SimulatedPeripheral::writeValue(std::span<const std::uint8_t> bytes,
                                     const std::shared_ptr<Characteristic>& characteristic,
                                     WriteType type) {
  // Such a write leaves no trace: no bytes received, no observation, no acknowledgement.
  if (state_ != PeripheralState::Connected || !characteristic) return;
  received_.insert(received_.end(), bytes.begin(), bytes.end());
  if (behavior_.outputFile) simulation::appendToOutputFile(*behavior_.outputFile, bytes);
  // The record of each call is built only for whoever keeps or watches it.
  if (stack_.recordsObservations()) {
    SimulatedWrite write{characteristic->uuid(), type, {bytes.begin(), bytes.end()}};
    // Copied, because the next line moves the write away.
    if (stack_.keepsObservationHistory()) writes_.push_back(write);
    stack_.observe({SimulatedObservation::Kind::Write, identifier_, false, std::move(write)});
  }

  if (type == WriteType::WithoutResponse) {
    // With a budget of 3, the first two writes count to 1 and 2 and return; the third is still
    // accepted, but 3 < 3 fails and the flow closes until `readyAfter` has passed.
    if (!behavior_.withoutResponseBudget || ++budgetUsed_ < *behavior_.withoutResponseBudget)
      return;
    canSendWithoutResponse_ = false;
    stack_.queue().postDelayed(
        behavior_.readyAfter, [weak = weak_from_this(), link = linkEpoch_.current()] {
          auto self = weak.lock();
          // The flag is already true if the script or an earlier timer reopened the flow, and
          // readiness is then not announced again.
          if (!self || !self->linkEpoch_.isCurrent(link) || self->canSendWithoutResponse_) return;
          self->setCanSendWriteWithoutResponse(true);
        });
    return;
  }
  if (behavior_.ack.never) return;
  // The error is fixed when the write is made, whereas a connect error is read when its task runs.
  stack_.queue().postDelayed(behavior_.ack.delay,
                             [weak = weak_from_this(), characteristic, link = linkEpoch_.current(),
                              error = errorFrom(behavior_.ack.error)] {
                               auto self = weak.lock();
                               if (!self || !self->linkEpoch_.isCurrent(link)) return;
                               if (auto delegate = self->delegate_.lock())
                                 delegate->didWriteValue(self, characteristic, error);
                             });
}

}  // namespace morvik
