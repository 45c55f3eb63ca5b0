// Placeholder: replaced by the subsystem's implementation.
#include "central/morvik_ble_bridge.h"

namespace morvik {
void MorvikBleBridge::handleWrite(const std::string&, const boost::json::object&) {}
void MorvikBleBridge::pumpWrites(const std::shared_ptr<PrinterSession>&) {}
}  // namespace morvik
