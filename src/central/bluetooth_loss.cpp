// Placeholder: replaced by the subsystem's implementation.
#include "central/morvik_ble_bridge.h"

namespace morvik {
void MorvikBleBridge::handleBluetoothUnavailable(const BridgeError&) {}
}  // namespace morvik
