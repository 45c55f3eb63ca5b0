// Placeholder: replaced by the subsystem's implementation.
#include "central/morvik_ble_bridge.h"

namespace morvik {
void MorvikBleBridge::handle(const std::string&, const std::string&, const boost::json::object&) {}
}  // namespace morvik
