// Placeholder: replaced by the subsystem's implementation.
#include "central/morvik_ble_bridge.h"

namespace morvik {
void MorvikBleBridge::armWriteTimeout(const std::shared_ptr<PrinterSession>&,
                                      const std::shared_ptr<WriteJob>&) {}
void MorvikBleBridge::failAllWrites(PrinterSession&, const BridgeError&) {}
void MorvikBleBridge::resetSession(const std::shared_ptr<PrinterSession>&, const BridgeError&) {}
void MorvikBleBridge::didWriteValue(const std::shared_ptr<Peripheral>&,
                                    const std::shared_ptr<Characteristic>&, const OptionalError&) {}
void MorvikBleBridge::isReadyToSendWriteWithoutResponse(const std::shared_ptr<Peripheral>&) {}
}  // namespace morvik
