#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "central/bluetooth_central.h"
#include "central/bluetooth_uuid.h"

namespace morvik {

inline constexpr int kNoUsableRssi = -127;

// What discovery has seen of one peripheral, accumulated over the life of
// the process.
struct DeviceEvidence {
  std::shared_ptr<Peripheral> peripheral;
  std::optional<std::string> name;  // trimmed, never empty
  int rssi = kNoUsableRssi;
  std::unordered_set<BluetoothUuid, BluetoothUuidHash> advertisedServices;
  std::optional<bool> isConnectable;
};

}  // namespace morvik
