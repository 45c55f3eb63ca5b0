// Placeholder: replaced by the subsystem's implementation.
#include "central/morvik_ble_bridge.h"

namespace morvik {
void MorvikBleBridge::handleDisconnect(const std::string&, const boost::json::object&) {}
void MorvikBleBridge::didDisconnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>&,
                                              const OptionalError&) {}
}  // namespace morvik
