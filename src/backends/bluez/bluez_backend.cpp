/*
 * Makes one central on the first request and returns that same one afterwards, ignoring the later
 * delegate.
 */
#include "backends/bluez/bluez_backend.h"

#include "backends/bluez/bluez_central.h"

namespace morvik::bluez {

BluezBackend::BluezBackend(MainQueue& queue, std::unique_ptr<BluezBus> bus)
    : queue_(queue), bus_(std::move(bus)) {}

BluezBackend::~BluezBackend() {
  // Callers may still hold the central after the backend goes, so it must lose its raw bus pointer
  // before bus_ is destroyed.
  if (central_) central_->detach();
}

Authorization BluezBackend::authorization() const {
  return central_ && central_->accessDenied() ? Authorization::Denied
                                              : Authorization::AllowedAlways;
}

std::shared_ptr<CentralManager> BluezBackend::createCentralManager(
    std::weak_ptr<CentralDelegate> delegate, bool /*showPowerAlert*/) {
  if (central_) return central_;
  central_ = std::make_shared<BluezCentral>(queue_, *bus_, std::move(delegate));
  central_->start();
  return central_;
}

}  // namespace morvik::bluez
