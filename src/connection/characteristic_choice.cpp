// Placeholder: replaced by the subsystem's implementation.
#include "central/morvik_ble_bridge.h"

namespace morvik {
void MorvikBleBridge::didDiscoverServices(const std::shared_ptr<Peripheral>&,
                                          const OptionalError&) {}
void MorvikBleBridge::didDiscoverCharacteristics(const std::shared_ptr<Peripheral>&,
                                                 const std::shared_ptr<Service>&,
                                                 const OptionalError&) {}
void MorvikBleBridge::finishConnect(const std::shared_ptr<ConnectOperation>&,
                                    const std::shared_ptr<Peripheral>&,
                                    const ServiceCharacteristic&) {}
boost::json::object MorvikBleBridge::connectionResult(const PrinterSession&) const {
  return {};
}
}  // namespace morvik
