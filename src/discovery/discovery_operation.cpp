// Placeholder: replaced by the subsystem's implementation.
#include "central/morvik_ble_bridge.h"

namespace morvik {
void MorvikBleBridge::startDiscovery(const std::string&, PeripheralIdSet, int) {}
void MorvikBleBridge::finishDiscovery(const std::shared_ptr<DiscoveryOperation>&) {}
void MorvikBleBridge::didDiscoverPeripheral(CentralManager&, const std::shared_ptr<Peripheral>&,
                                            const AdvertisementData&, int) {}
}  // namespace morvik
