#pragma once

#include <vector>

#include "central/bluetooth_uuid.h"

namespace morvik {

// Characteristics that receipt printers take print data on, most likely
// first: the characteristic ranking used when choosing where to write.
const std::vector<BluetoothUuid>& knownCharacteristicUuids();

}  // namespace morvik
