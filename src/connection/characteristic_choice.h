#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "central/bluetooth_uuid.h"
#include "central/gatt_records.h"

namespace morvik {

// One writable characteristic found on a printer, by the UUIDs of its service
// and of itself.
struct WriteCandidate {
  BluetoothUuid serviceUuid;
  BluetoothUuid characteristicUuid;
};

// The values of `uuids` without repeats: the first occurrence of each value
// stays, in order.
std::vector<BluetoothUuid> uniqueUuids(const std::vector<BluetoothUuid>& uuids);

// Chooses where print data goes, as an index into `candidates` (in the order
// the printer reported them); nothing only when there are no candidates.
// First the exact preferred pair; otherwise services ranked preferred, then
// known printer services, then in report order, and within the first ranked
// service that has candidates the preferred characteristic, then known
// printer characteristics, then the first reported.
std::optional<std::size_t> chooseWriteCharacteristic(const std::vector<WriteCandidate>& candidates,
                                                     const GattPreference& preference);

}  // namespace morvik
