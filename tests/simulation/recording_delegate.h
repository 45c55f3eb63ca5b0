/*
 * Provides test doubles for the central interfaces. The delegate turns callbacks into short texts
 * and appends them to one list in the order they arrive, so a test can compare a whole exchange
 * with a list of strings. The characteristic lets a test write without running discovery first.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "central/bluetooth_central.h"

namespace morvik::simulation::testing {

// Records every callback of the simulated stack as one line of text, so that
// tests of the scripting side can see what a bridge would have been told.
class RecordingDelegate final : public CentralDelegate, public PeripheralDelegate {
 public:
  void centralManagerDidUpdateState(CentralManager& central) override {
    // The state is recorded as the enum's number, so expected texts depend on the values of
    // ManagerState.
    events.push_back("state " + std::to_string(static_cast<int>(central.state())));
  }
  void didDiscoverPeripheral(CentralManager&, const std::shared_ptr<Peripheral>& peripheral,
                             const AdvertisementData& advertisement, int rssi) override {
    // The name and the services are added only when advertised, in this fixed order: "discover ID
    // rssi -60 name P1 service S", with one "service" part for each UUID.
    std::string text =
        "discover " + peripheral->identifier().toString() + " rssi " + std::to_string(rssi);
    if (auto found = advertisement.find(advertisement_key::kLocalName);
        found != advertisement.end()) {
      // std::get throws if the advertisement holds another type under this key, so a wrongly typed
      // value does not pass unnoticed.
      text += " name " + std::get<std::string>(found->second);
    }
    if (auto found = advertisement.find(advertisement_key::kServiceUuids);
        found != advertisement.end()) {
      for (const auto& uuid : std::get<std::vector<BluetoothUuid>>(found->second)) {
        text += " service " + uuid.toString();
      }
    }
    events.push_back(text);
  }
  void didConnectPeripheral(CentralManager&,
                            const std::shared_ptr<Peripheral>& peripheral) override {
    events.push_back("connected " + peripheral->identifier().toString());
  }
  void didFailToConnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>& peripheral,
                                  const OptionalError& error) override {
    events.push_back("failed " + peripheral->identifier().toString() + describe(error));
  }
  void didDisconnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>& peripheral,
                               const OptionalError& error) override {
    events.push_back("disconnected " + peripheral->identifier().toString() + describe(error));
  }
  // Service and characteristic discovery leaves no event, so a test cannot see here that it
  // finished.
  void didDiscoverServices(const std::shared_ptr<Peripheral>&, const OptionalError&) override {}
  void didDiscoverCharacteristics(const std::shared_ptr<Peripheral>&,
                                  const std::shared_ptr<Service>&, const OptionalError&) override {}
  void didWriteValue(const std::shared_ptr<Peripheral>&, const std::shared_ptr<Characteristic>&,
                     const OptionalError& error) override {
    events.push_back("wrote" + describe(error));
  }
  void isReadyToSendWriteWithoutResponse(const std::shared_ptr<Peripheral>&) override {
    events.push_back("ready");
  }

  // The events recorded since the last call.
  std::vector<std::string> take() { return std::exchange(events, {}); }

  // Public, so a test can also look at the events without clearing them as take() does.
  std::vector<std::string> events;

 private:
  static std::string describe(const OptionalError& error) {
    // The leading space belongs to the error part: a write gives "wrote" on success and "wrote
    // error Busy." when the description is "Busy.".
    return error ? " error " + error->localizedDescription : "";
  }
};

// A characteristic to write to without discovering one.
class PlainCharacteristic final : public Characteristic {
 public:
  explicit PlainCharacteristic(BluetoothUuid uuid) : uuid_(uuid) {}
  BluetoothUuid uuid() const override { return uuid_; }
  std::uint32_t properties() const override {
    // Both bits are set, so one object serves for writes with and without a response.
    return characteristic_property::kWrite | characteristic_property::kWriteWithoutResponse;
  }

 private:
  BluetoothUuid uuid_;
};

}  // namespace morvik::simulation::testing
