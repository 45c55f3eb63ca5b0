// Bluetooth readiness: whether a request that needs the radio may proceed,
// must fail, or waits for the central's next state report.
#include <cassert>
#include <utility>

#include "central/morvik_ble_bridge.h"
#include "protocol/error_catalog.h"

namespace morvik {
namespace {

// The failure for a state in which Bluetooth cannot be used; nothing for the
// two waiting states and for powered on. Values outside the six named ones
// count as unsupported.
std::optional<BridgeError> unusableStateError(ManagerState state) {
  switch (state) {
    case ManagerState::Unknown:
    case ManagerState::Resetting:
    case ManagerState::PoweredOn:
      return std::nullopt;
    case ManagerState::Unauthorized:
      return errors::permissionDenied();
    case ManagerState::PoweredOff:
      return errors::bluetoothDisabled();
    case ManagerState::Unsupported:
      break;
  }
  return errors::bluetoothUnsupported();
}

bool isWaitingState(ManagerState state) {
  return state == ManagerState::Unknown || state == ManagerState::Resetting;
}

}  // namespace

void MorvikBleBridge::ensureBluetoothReady(bool allowPermissionPrompt,
                                           ReadinessCompletion completion) {
  const Authorization authorization = backend_.authorization();
  if (authorization == Authorization::NotDetermined && !allowPermissionPrompt) {
    completion(errors::permissionNotDetermined());
    return;
  }
  if (authorization == Authorization::Denied || authorization == Authorization::Restricted) {
    completion(errors::permissionDenied());
    return;
  }
  if (!centralManager_) {
    // Creating the central is what asks the user for permission; its first
    // state report decides every request that waits here.
    bluetoothReadyCallbacks_.push_back(std::move(completion));
    centralManager_ = backend_.createCentralManager(weak_from_this(), /*showPowerAlert=*/false);
    return;
  }
  const ManagerState state = centralManager_->state();
  if (isWaitingState(state)) {
    bluetoothReadyCallbacks_.push_back(std::move(completion));
  } else {
    completion(unusableStateError(state));
  }
}

void MorvikBleBridge::centralManagerDidUpdateState(CentralManager& central) {
  assert(queue_.isOnMainQueue());
  const ManagerState state = central.state();
  // Whatever scan we had ends when the radio leaves powered on; record that,
  // so that the scan is asked for again when Bluetooth returns.
  if (state != ManagerState::PoweredOn) isScanning_ = false;
  const bool linksWereUp = std::exchange(linksMayBeUp_, state == ManagerState::PoweredOn);
  if (isWaitingState(state)) {
    // Waiting requests keep waiting. A central that resets after being
    // powered on has dropped every link without reporting any of them.
    if (linksWereUp) handleEveryLinkLost();
    return;
  }
  if (state == ManagerState::PoweredOn) {
    drainReady(std::nullopt);
    // The stack stopped any scan when it left powered on; start it again if
    // a discovery or a locating connection still needs it.
    refreshScanning();
    return;
  }
  const BridgeError error = *unusableStateError(state);
  drainReady(error);
  handleBluetoothUnavailable(error);
}

void MorvikBleBridge::drainReady(const ReadinessResult& result) {
  std::vector<ReadinessCompletion> waiting = std::move(bluetoothReadyCallbacks_);
  bluetoothReadyCallbacks_.clear();
  for (auto& completion : waiting) completion(result);
}

}  // namespace morvik
