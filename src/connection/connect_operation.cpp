// Placeholder: replaced by the subsystem's implementation.
#include "central/morvik_ble_bridge.h"

namespace morvik {
void MorvikBleBridge::handleConnect(const std::string&, const boost::json::object&) {}
void MorvikBleBridge::beginConnect(const std::shared_ptr<ConnectOperation>&,
                                   const std::shared_ptr<Peripheral>&) {}
void MorvikBleBridge::failConnect(const std::shared_ptr<ConnectOperation>&, const BridgeError&) {}
void MorvikBleBridge::didConnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>&) {}
void MorvikBleBridge::didFailToConnectPeripheral(CentralManager&,
                                                 const std::shared_ptr<Peripheral>&,
                                                 const OptionalError&) {}
}  // namespace morvik
