#pragma once

#include <memory>
#include <optional>

#include "central/bluetooth_central.h"
#include "central/device_evidence.h"

namespace morvik {

// The evidence about a peripheral after one more of its advertisements.
// `previous` is what was known before (nothing for a peripheral not seen
// yet). Values of an unexpected type are ignored key by key, so a sighting
// never fails. No regular expression runs here: this is called for every
// advertisement packet.
DeviceEvidence evidenceAfterAdvertisement(std::optional<DeviceEvidence> previous,
                                          const std::shared_ptr<Peripheral>& peripheral,
                                          const AdvertisementData& advertisement, int rssi);

}  // namespace morvik
