#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvik::bluez {

// The property bits of a characteristic from bluetoothd's `Flags` strings.
// Flags with no property bit (reliable-write, encrypt-*, authorize, ...) and
// unknown ones add nothing.
std::uint32_t characteristicProperties(const std::vector<std::string>& flags);

}  // namespace morvik::bluez
