#pragma once

#include <vector>

#include "central/bluetooth_uuid.h"

namespace morvik {

// Services that receipt printers offer, strongest first. Also the service
// ranking used when choosing where to write.
const std::vector<BluetoothUuid>& knownServiceUuids();

// Services that only other kinds of device offer.
const std::vector<BluetoothUuid>& obviousNonPrinterServiceUuids();

}  // namespace morvik
