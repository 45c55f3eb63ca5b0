#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/simulated/simulated_stack.h"
#include "central/bluetooth_central.h"
#include "runtime/epoch.h"
#include "runtime/main_queue.h"

namespace morvik {

// How a simulated printer behaves; every member can be changed at any time
// and applies from the next action that reads it.
struct SimulatedBehavior {
  enum class ConnectResult { Ok, Fail, Never };
  struct CharacteristicSpec {
    BluetoothUuid uuid;
    std::uint32_t properties = 0;
  };
  struct ServiceSpec {
    BluetoothUuid uuid;
    std::vector<CharacteristicSpec> characteristics;
  };
  struct AckBehavior {
    Duration delay = std::chrono::milliseconds(10);
    std::optional<std::string> error;
    bool never = false;
  };
  struct AdvertisingSpec {
    Duration interval = std::chrono::milliseconds(100);
    int rssi = -60;
    std::optional<std::string> localName;
    std::vector<BluetoothUuid> serviceUuids;
    std::vector<BluetoothUuid> overflowServiceUuids;
    std::vector<BluetoothUuid> serviceDataUuids;
    std::optional<bool> isConnectable;
  };

  std::optional<std::string> name;  // the stack's own name for the peripheral
  bool retrievable = false;
  std::optional<AdvertisingSpec> advertising;

  ConnectResult connectResult = ConnectResult::Ok;
  Duration connectDelay = std::chrono::milliseconds(20);
  std::optional<std::string> connectError;

  // How long a requested disconnection takes to be reported; never when unset.
  std::optional<Duration> disconnectDelay = std::chrono::milliseconds(10);

  std::vector<ServiceSpec> services;
  std::optional<std::string> servicesError;
  // Characteristic discovery errors by service UUID.
  std::vector<std::pair<BluetoothUuid, std::string>> characteristicsErrors;
  Duration discoveryDelay = std::chrono::milliseconds(5);

  std::int64_t maxWriteWithResponse = 512;
  std::int64_t maxWriteWithoutResponse = 182;
  AckBehavior ack;
  // Chunks without response accepted before the peripheral says it cannot
  // take more; it becomes ready again `readyAfter` later. Unlimited when unset.
  std::optional<int> withoutResponseBudget;
  Duration readyAfter = std::chrono::milliseconds(5);

  // Every byte written to the peripheral is also appended to this file, so
  // that people can look at what a virtual printer received.
  std::optional<std::string> outputFile;
};

// A scriptable peripheral. The bridge sees it through `Peripheral`; tests and
// the control socket script it through `behavior()` and the methods below.
class SimulatedPeripheral final : public Peripheral,
                                  public std::enable_shared_from_this<SimulatedPeripheral> {
 public:
  SimulatedPeripheral(SimulatedStack& stack, const Uuid& identifier);

  SimulatedBehavior& behavior() { return behavior_; }
  const SimulatedBehavior& behavior() const { return behavior_; }

  // Every byte written to the peripheral, in order, and every write call
  // (the calls only while the backend keeps its observation history).
  const std::vector<std::uint8_t>& received() const { return received_; }
  const std::vector<SimulatedWrite>& writes() const { return writes_; }

  // Drops the link without being asked (out of range, switched off).
  void dropLink(std::optional<std::string> error = std::nullopt);
  // Overrides the write-without-response flow control; true also signals
  // readiness to the delegate.
  void setCanSendWriteWithoutResponse(bool value);
  // Changes the state without any callback (the radio went away).
  void forceState(PeripheralState state) { state_ = state; }
  // Takes the link down without any report, as a radio that went away does:
  // nothing of the old link (acknowledgements, discovery) arrives any more.
  void dropLinkSilently() { loseLinkSilently(); }

  // Peripheral.
  Uuid identifier() const override { return identifier_; }
  std::optional<std::string> name() const override { return behavior_.name; }
  PeripheralState state() const override { return state_; }
  void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  void discoverServices() override;
  void discoverCharacteristics(const std::shared_ptr<Service>& service) override;
  std::optional<std::vector<std::shared_ptr<Service>>> services() const override {
    return services_;
  }
  std::int64_t maximumWriteValueLength(WriteType type) const override;
  bool canSendWriteWithoutResponse() const override { return canSendWithoutResponse_; }
  void writeValue(std::span<const std::uint8_t> bytes,
                  const std::shared_ptr<Characteristic>& characteristic, WriteType type) override;

 private:
  friend class SimulatedCentral;
  friend class SimulatedBackend;

  // The central's side of the link.
  void requestConnection();
  void requestCancellation();
  void deliverDisconnection(const OptionalError& error);
  // The radio went away: the link is gone and no callback will say so.
  void loseLinkSilently();

  SimulatedStack& stack_;
  Uuid identifier_;
  SimulatedBehavior behavior_;
  PeripheralState state_ = PeripheralState::Disconnected;
  // Advanced whenever the link goes down, so that delayed link work that
  // belongs to an older link does nothing.
  Epoch linkEpoch_;
  std::weak_ptr<PeripheralDelegate> delegate_;
  std::optional<std::vector<std::shared_ptr<Service>>> services_;
  bool canSendWithoutResponse_ = true;
  int budgetUsed_ = 0;
  std::vector<std::uint8_t> received_;
  std::vector<SimulatedWrite> writes_;
};

}  // namespace morvik
