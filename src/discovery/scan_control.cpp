// Keeps the platform scan on exactly while a discovery or a connection that
// is still locating its peripheral needs it.
#include <algorithm>

#include "central/morvik_ble_bridge.h"

namespace morvik {

void MorvikBleBridge::refreshScanning() {
  if (!centralManager_ || centralManager_->state() != ManagerState::PoweredOn) return;
  const bool needed =
      discovery_ != nullptr ||
      std::any_of(connectOperations_.begin(), connectOperations_.end(),
                  [](const auto& entry) { return entry.second->phase == ConnectPhase::Locating; });
  if (needed && !isScanning_) {
    isScanning_ = true;
    centralManager_->scanForPeripherals(/*allowDuplicates=*/true);
  } else if (!needed && isScanning_) {
    centralManager_->stopScan();
    isScanning_ = false;
  }
}

}  // namespace morvik
