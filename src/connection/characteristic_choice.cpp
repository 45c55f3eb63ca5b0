/*
 * Picks the characteristic that receives print data. Unless the exact preferred pair is present,
 * it builds one ranked list of services and one of characteristics, then searches the candidates
 * by service first. Service rank therefore outweighs characteristic rank.
 */
#include "connection/characteristic_choice.h"

#include <algorithm>

#include "connection/known_characteristics.h"
#include "discovery/known_uuids.h"

namespace morvik {

std::vector<BluetoothUuid> uniqueUuids(const std::vector<BluetoothUuid>& uuids) {
  std::vector<BluetoothUuid> unique;
  for (const auto& uuid : uuids) {
    // Searching the result so far keeps the first, highest-ranked occurrence in place, which
    // sorting would lose.
    if (std::find(unique.begin(), unique.end(), uuid) == unique.end()) unique.push_back(uuid);
  }
  return unique;
}

std::optional<std::size_t> chooseWriteCharacteristic(const std::vector<WriteCandidate>& candidates,
                                                     const GattPreference& preference) {
  if (candidates.empty()) return std::nullopt;

  // Both UUIDs are needed here; a lone one just heads its ranked list below.
  if (preference.serviceUuid && preference.characteristicUuid) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].serviceUuid == *preference.serviceUuid &&
          candidates[i].characteristicUuid == *preference.characteristicUuid) {
        return i;
      }
    }
  }

  std::vector<BluetoothUuid> services;
  if (preference.serviceUuid) services.push_back(*preference.serviceUuid);
  services.insert(services.end(), knownServiceUuids().begin(), knownServiceUuids().end());
  // Adding the candidates' own services means that even a printer with no known service gets a
  // match.
  for (const auto& candidate : candidates) services.push_back(candidate.serviceUuid);
  services = uniqueUuids(services);

  std::vector<BluetoothUuid> characteristics;
  if (preference.characteristicUuid) characteristics.push_back(*preference.characteristicUuid);
  characteristics.insert(characteristics.end(), knownCharacteristicUuids().begin(),
                         knownCharacteristicUuids().end());
  characteristics = uniqueUuids(characteristics);

  for (const auto& service : services) {
    std::vector<std::size_t> inService;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].serviceUuid == service) inService.push_back(i);
    }
    // A preferred or known service that the printer lacks is passed over, not treated as a
    // failure.
    if (inService.empty()) continue;
    for (const auto& characteristic : characteristics) {
      for (const std::size_t i : inService) {
        if (candidates[i].characteristicUuid == characteristic) return i;
      }
    }
    // With candidates (A, x) and (B, y) and B preferred, index 1 is returned here even if x is a
    // known characteristic and y is not.
    return inService.front();
  }
  // Unreachable: the ranking ends with the service of every candidate.
  return 0;
}

}  // namespace morvik
