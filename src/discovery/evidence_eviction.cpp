// Keeps the evidence table within its limit. Strangers that rotate their
// identifiers would otherwise add a record, and a peripheral object, for as
// long as scans run.
#include "central/morvik_ble_bridge.h"

namespace morvik {

bool MorvikBleBridge::isInUse(const Uuid& peripheralId) const {
  return connectOperations_.contains(peripheralId) || sessions_.contains(peripheralId) ||
         disconnectOperations_.contains(peripheralId) ||
         (discovery_ && discovery_->savedPeripheralIds.contains(peripheralId));
}

void MorvikBleBridge::evictEvidenceBeyondLimit() {
  // The least recently seen record that nothing uses goes first, with the
  // peripheral object it was heard from. A record in use stays, even if that
  // keeps the table above the limit for a while.
  auto candidate = evidenceBySighting_.begin();
  while (evidenceById_.size() > kMaximumEvidenceRecords && candidate != evidenceBySighting_.end()) {
    const Uuid id = candidate->second;
    if (isInUse(id)) {
      ++candidate;
      continue;
    }
    candidate = evidenceBySighting_.erase(candidate);
    evidenceById_.erase(id);
    peripheralsById_.erase(id);
  }
}

}  // namespace morvik
