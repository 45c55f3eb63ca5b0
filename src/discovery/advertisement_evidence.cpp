// Folding one advertisement into what is known about its peripheral.
#include "discovery/advertisement_evidence.h"

#include <string>
#include <variant>

#include "protocol/unicode_text.h"

namespace morvik {
namespace {

// The value under `key` if it holds a `T`; nothing when missing or of
// another type.
template <typename T>
const T* valueOf(const AdvertisementData& advertisement, const char* key) {
  const auto found = advertisement.find(key);
  return found == advertisement.end() ? nullptr : std::get_if<T>(&found->second);
}

// A name from the stack, made valid UTF-8 (it came from a stranger and will
// be written as JSON) and trimmed; nothing when empty.
std::optional<std::string> usableName(const std::string& raw) {
  return text::trimmedNonEmpty(text::toValidUtf8(raw));
}

// Services heard first are kept; once the set is full, new ones are ignored.
// A printer's own service is in its first advertisements, while a stranger
// that rotates its services would otherwise grow the set without end.
void addService(DeviceEvidence& evidence, const BluetoothUuid& uuid) {
  if (evidence.advertisedServices.size() < kMaximumAdvertisedServices) {
    evidence.advertisedServices.insert(uuid);
  }
}

void addServices(DeviceEvidence& evidence, const AdvertisementData& advertisement) {
  for (const char* key :
       {advertisement_key::kServiceUuids, advertisement_key::kOverflowServiceUuids}) {
    if (const auto* uuids = valueOf<std::vector<BluetoothUuid>>(advertisement, key)) {
      for (const auto& uuid : *uuids) addService(evidence, uuid);
    }
  }
  if (const auto* serviceData =
          valueOf<ServiceDataMap>(advertisement, advertisement_key::kServiceData)) {
    for (const auto& [uuid, bytes] : *serviceData) addService(evidence, uuid);
  }
}

}  // namespace

DeviceEvidence evidenceAfterAdvertisement(std::optional<DeviceEvidence> previous,
                                          const std::shared_ptr<Peripheral>& peripheral,
                                          const AdvertisementData& advertisement, int rssi) {
  const bool isNew = !previous.has_value();
  DeviceEvidence evidence = isNew ? DeviceEvidence{} : std::move(*previous);
  // A known record keeps the peripheral object it was created with.
  if (isNew) evidence.peripheral = peripheral;

  // Name: the advertised local name wins; then the name known before; then
  // the stack's own name for the peripheral.
  std::optional<std::string> advertisedName;
  if (const auto* localName = valueOf<std::string>(advertisement, advertisement_key::kLocalName)) {
    advertisedName = usableName(*localName);
  }
  if (advertisedName) {
    evidence.name = std::move(advertisedName);
  } else if (!evidence.name && peripheral) {
    if (const auto platformName = peripheral->name()) evidence.name = usableName(*platformName);
  }

  // 127 is the stack's "no reading": keep the last usable value.
  if (rssi != kNoRssiReading) evidence.rssi = rssi;

  addServices(evidence, advertisement);

  // Once a peripheral has said it is connectable, it stays connectable.
  if (const auto* connectable = valueOf<double>(advertisement, advertisement_key::kIsConnectable)) {
    evidence.isConnectable = evidence.isConnectable == true || *connectable != 0.0;
  }
  return evidence;
}

}  // namespace morvik
