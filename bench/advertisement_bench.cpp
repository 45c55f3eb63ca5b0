// The per-advertisement path: with duplicates reported, the central calls the
// bridge for every advertisement packet of every peripheral nearby.
#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backends/simulated/simulated_backend.h"
#include "central/morvik_ble_bridge.h"
#include "discovery/advertisement_evidence.h"
#include "discovery/printer_classifier.h"
#include "protocol/json_line_writer.h"
#include "runtime/virtual_main_queue.h"

namespace morvik {
namespace {

Uuid peripheralId(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012X", n);
  return *Uuid::parse(text);
}

AdvertisementData typicalAdvertisement(int n) {
  return {
      {advertisement_key::kLocalName, "Printer " + std::to_string(n)},
      {advertisement_key::kServiceUuids,
       std::vector<BluetoothUuid>{*BluetoothUuid::parse("18F0"), *BluetoothUuid::parse("180A")}},
      {advertisement_key::kServiceData, ServiceDataMap{{*BluetoothUuid::parse("FEAA"), {1, 2, 3}}}},
      {advertisement_key::kIsConnectable, 1.0},
  };
}

// A bridge with a running discovery, fed advertisements of `range(0)`
// peripherals in turn.
void BM_BridgeAdvertisement(benchmark::State& state) {
  VirtualMainQueue queue;
  SimulatedBackend backend(queue);
  JsonLineWriter writer([](std::string_view) { return true; }, [](std::string_view) {});
  auto bridge = std::make_shared<MorvikBleBridge>(writer, queue, backend, [](int) {});
  bridge->handle("d", "discover", boost::json::object{{"timeoutMs", 30000}});
  queue.advance(std::chrono::milliseconds(10));
  if (!bridge->hasDiscovery()) {
    state.SkipWithError("discovery did not start");
    return;
  }
  const int count = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<Peripheral>> peripherals;
  std::vector<AdvertisementData> advertisements;
  for (int i = 0; i < count; ++i) {
    peripherals.push_back(backend.addPeripheral(peripheralId(i)).shared_from_this());
    advertisements.push_back(typicalAdvertisement(i));
  }
  // Any central will do: the callback does not call back into it.
  auto central = backend.createCentralManager({}, false);
  int next = 0;
  for (auto _ : state) {
    bridge->didDiscoverPeripheral(*central, peripherals[next], advertisements[next], -60);
    next = (next + 1) % count;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BridgeAdvertisement)->Arg(1)->Arg(50)->Arg(500);

// The evidence update alone, for a peripheral already known.
void BM_EvidenceUpdate(benchmark::State& state) {
  VirtualMainQueue queue;
  SimulatedBackend backend(queue);
  auto peripheral = backend.addPeripheral(peripheralId(1)).shared_from_this();
  const AdvertisementData advertisement = typicalAdvertisement(1);
  std::optional<DeviceEvidence> evidence =
      evidenceAfterAdvertisement(std::nullopt, peripheral, advertisement, -60);
  for (auto _ : state) {
    evidence = evidenceAfterAdvertisement(std::move(evidence), peripheral, advertisement, -60);
    benchmark::DoNotOptimize(evidence);
  }
}
BENCHMARK(BM_EvidenceUpdate);

// What finishing a discovery costs per peripheral: one classification.
void BM_ScanDecision(benchmark::State& state) {
  DeviceEvidence evidence;
  evidence.name = "Kitchen POS-58 thermal";
  for (auto _ : state) benchmark::DoNotOptimize(scanDecision(evidence, false));
}
BENCHMARK(BM_ScanDecision);

}  // namespace
}  // namespace morvik
