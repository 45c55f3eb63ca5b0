// The discovery operation: one running discovery, the advertisement callback
// that records what the scan hears, and the ranked result at the time-out.
#include <algorithm>
#include <boost/json/array.hpp>
#include <cassert>
#include <chrono>
#include <string>
#include <vector>

#include "central/morvik_ble_bridge.h"
#include "discovery/advertisement_evidence.h"
#include "discovery/printer_classifier.h"
#include "protocol/error_catalog.h"
#include "protocol/unicode_text.h"

namespace morvik {
namespace {

inline constexpr std::size_t kMaximumReportedDevices = 256;

// One reported peripheral with the keys it is ranked by.
struct RankedDevice {
  std::int64_t priority;
  int rssi;
  std::string nfcName;  // empty when the peripheral has no name
  boost::json::object object;
};

boost::json::object deviceObject(const Uuid& id, const DeviceEvidence& evidence,
                                 const ScanDecision& decision) {
  // UUID strings are ASCII, so ordering them bytewise is ordering their NFC
  // forms by scalar value, as names are ordered.
  std::vector<std::string> services;
  services.reserve(evidence.advertisedServices.size());
  for (const auto& uuid : evidence.advertisedServices) services.push_back(uuid.toString());
  std::sort(services.begin(), services.end());

  boost::json::object device;
  device["peripheralId"] = id.toString();
  if (evidence.name) device["name"] = *evidence.name;
  device["rssi"] = evidence.rssi;
  if (evidence.isConnectable) device["isConnectable"] = *evidence.isConnectable;
  boost::json::array serviceArray;
  for (auto& service : services) serviceArray.emplace_back(service);
  device["serviceUuids"] = std::move(serviceArray);
  device["matchPriority"] = decision.priority;
  device["matchReason"] = decision.reason;
  return device;
}

// Strongest match first, then strongest signal, then name by the scalar
// values of its NFC form (bytewise order of UTF-8 is scalar order).
bool ranksBefore(const RankedDevice& a, const RankedDevice& b) {
  if (a.priority != b.priority) return a.priority < b.priority;
  if (a.rssi != b.rssi) return a.rssi > b.rssi;
  return a.nfcName < b.nfcName;
}

}  // namespace

void MorvikBleBridge::startDiscovery(const std::string& requestId,
                                     PeripheralIdSet savedPeripheralIds, int timeoutMs,
                                     bool announcesDevices) {
  // A second discover that waited for readiness alongside the first one must
  // not replace it: the first request would then never be answered.
  if (discovery_) {
    writer_.failure(requestId, errors::discoveryInProgress());
    return;
  }
  auto operation = std::make_shared<DiscoveryOperation>();
  operation->requestId = requestId;
  operation->savedPeripheralIds = std::move(savedPeripheralIds);
  operation->announcesDevices = announcesDevices;
  discovery_ = operation;

  refreshScanning();

  // Counted from readiness, not from the arrival of the request. The
  // work item holds neither the bridge nor the operation, so a late one
  // cannot end a newer discovery.
  operation->timeout = queue_.scheduleTimeout(
      std::chrono::milliseconds(timeoutMs),
      [weakBridge = weak_from_this(), weakOperation = std::weak_ptr(operation)] {
        const auto bridge = weakBridge.lock();
        const auto operation = weakOperation.lock();
        if (!bridge || !operation || bridge->discovery_ != operation) return;
        bridge->finishDiscovery(operation);
      });
}

void MorvikBleBridge::didDiscoverPeripheral(CentralManager& /*central*/,
                                            const std::shared_ptr<Peripheral>& peripheral,
                                            const AdvertisementData& advertisement, int rssi) {
  assert(queue_.isOnMainQueue());
  if (!peripheral) return;
  const Uuid id = peripheral->identifier();
  peripheralsById_.insert_or_assign(id, peripheral);

  std::optional<DeviceEvidence> previous;
  if (auto found = evidenceById_.find(id); found != evidenceById_.end()) {
    evidenceBySighting_.erase(found->second.lastSighting);
    previous = std::move(found->second);
  }
  DeviceEvidence evidence =
      evidenceAfterAdvertisement(std::move(previous), peripheral, advertisement, rssi);
  evidence.lastSighting = ++sightings_;
  evidenceBySighting_.emplace(evidence.lastSighting, id);
  evidenceById_.insert_or_assign(id, std::move(evidence));
  evictEvidenceBeyondLimit();

  if (discovery_) {
    discovery_->seenPeripheralIds.insert(id);
    if (discovery_->announcesDevices) {
      if (const auto found = evidenceById_.find(id); found != evidenceById_.end()) {
        announceDevice(*discovery_, id, found->second);
      }
    }
  }

  if (auto operation = connectOperationFor(id);
      operation && operation->phase == ConnectPhase::Locating) {
    beginConnect(operation, peripheral);
  }
}

void MorvikBleBridge::announceDevice(DiscoveryOperation& operation, const Uuid& id,
                                     const DeviceEvidence& evidence) {
  const ScanDecision decision = scanDecision(evidence, operation.savedPeripheralIds.contains(id));
  if (!decision.isReported()) return;
  // The scan reports every packet; a device is told again only when what
  // identifies it to the user changes, not for each new signal reading.
  const auto [entry, isNew] = operation.announced.try_emplace(id);
  AnnouncedDevice& told = entry->second;
  if (!isNew && told.name == evidence.name && told.reason == decision.reason) return;
  told.name = evidence.name;
  told.reason = decision.reason;
  writer_.event("deviceFound", {{"requestId", operation.requestId},
                                {"device", deviceObject(id, evidence, decision)}});
}

void MorvikBleBridge::finishDiscovery(const std::shared_ptr<DiscoveryOperation>& operation) {
  if (!operation || operation != discovery_) return;
  if (operation->timeout) operation->timeout->cancel();
  discovery_ = nullptr;
  refreshScanning();

  std::vector<RankedDevice> ranked;
  ranked.reserve(operation->seenPeripheralIds.size());
  for (const Uuid& id : operation->seenPeripheralIds) {
    const auto found = evidenceById_.find(id);
    if (found == evidenceById_.end()) continue;
    const DeviceEvidence& evidence = found->second;
    const ScanDecision decision =
        scanDecision(evidence, operation->savedPeripheralIds.contains(id));
    if (!decision.isReported()) continue;
    ranked.push_back({decision.priority, evidence.rssi,
                      evidence.name ? text::toNfc(*evidence.name) : std::string(),
                      deviceObject(id, evidence, decision)});
  }
  std::stable_sort(ranked.begin(), ranked.end(), ranksBefore);
  if (ranked.size() > kMaximumReportedDevices) ranked.resize(kMaximumReportedDevices);

  boost::json::array devices;
  devices.reserve(ranked.size());
  for (auto& device : ranked) devices.emplace_back(std::move(device.object));
  writer_.response(operation->requestId, {{"devices", std::move(devices)}});
}

}  // namespace morvik
