#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "central/bluetooth_central.h"
#include "central/bluetooth_uuid.h"

namespace morvik {

inline constexpr int kNoUsableRssi = -127;

// Limits on what strangers can make us keep: a nearby advertiser may rotate
// its identifier or its 128-bit services for as long as scans run.
inline constexpr std::size_t kMaximumAdvertisedServices = 32;
inline constexpr std::size_t kMaximumEvidenceRecords = 2000;

// What discovery has seen of one peripheral, accumulated over the life of
// the process.
struct DeviceEvidence {
  std::shared_ptr<Peripheral> peripheral;
  std::optional<std::string> name;  // trimmed, never empty
  int rssi = kNoUsableRssi;
  std::unordered_set<BluetoothUuid, BluetoothUuidHash> advertisedServices;
  std::optional<bool> isConnectable;
  // When it was last heard, in sightings counted by the bridge; orders the
  // records for eviction.
  std::uint64_t lastSighting = 0;
};

}  // namespace morvik
