#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "central/bluetooth_uuid.h"
#include "central/uuid.h"

// The abstract BLE central that the bridge drives. A backend (the simulated
// central, BlueZ) implements it; every callback is delivered on the main
// queue, never re-entrantly inside a call from the bridge.
namespace morvik {

class MainQueue;

// Raw values, kept as integers underneath so that a backend can report a
// value outside the named ones and the bridge can treat it as the Parts say.
enum class Authorization : int { NotDetermined = 0, Restricted = 1, Denied = 2, AllowedAlways = 3 };

enum class ManagerState : int {
  Unknown = 0,
  Resetting = 1,
  Unsupported = 2,
  Unauthorized = 3,
  PoweredOff = 4,
  PoweredOn = 5,
};

enum class PeripheralState : int {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Disconnecting = 3
};

enum class WriteType : int { WithResponse = 0, WithoutResponse = 1 };

namespace characteristic_property {
inline constexpr std::uint32_t kRead = 0x02;
inline constexpr std::uint32_t kWriteWithoutResponse = 0x04;
inline constexpr std::uint32_t kWrite = 0x08;
inline constexpr std::uint32_t kNotify = 0x10;
inline constexpr std::uint32_t kIndicate = 0x20;
}  // namespace characteristic_property

// A platform error; only its description is ever used.
struct PlatformError {
  std::string localizedDescription;
};
using OptionalError = std::optional<PlatformError>;

// Advertisement data as the stack hands it over: a dictionary whose values
// may be of any type, so the bridge checks each key's type before use.
namespace advertisement_key {
inline constexpr const char* kLocalName = "kCBAdvDataLocalName";
inline constexpr const char* kServiceUuids = "kCBAdvDataServiceUUIDs";
inline constexpr const char* kOverflowServiceUuids = "kCBAdvDataOverflowServiceUUIDs";
inline constexpr const char* kServiceData = "kCBAdvDataServiceData";
inline constexpr const char* kIsConnectable = "kCBAdvDataIsConnectable";
}  // namespace advertisement_key

using ServiceDataMap = std::map<BluetoothUuid, std::vector<std::uint8_t>>;
using AdvertisementValue =
    std::variant<std::string, double, std::vector<BluetoothUuid>, ServiceDataMap>;
using AdvertisementData = std::map<std::string, AdvertisementValue, std::less<>>;

// The RSSI a stack reports when it has no reading.
inline constexpr int kNoRssiReading = 127;

class Characteristic {
 public:
  virtual ~Characteristic() = default;
  virtual BluetoothUuid uuid() const = 0;
  virtual std::uint32_t properties() const = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual BluetoothUuid uuid() const = 0;
  // Absent until characteristic discovery for this service has reported.
  virtual std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const = 0;
};

class Peripheral;

// Callbacks of one connected peripheral.
class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  virtual void didDiscoverServices(const std::shared_ptr<Peripheral>& peripheral,
                                   const OptionalError& error) = 0;
  virtual void didDiscoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                          const std::shared_ptr<Service>& service,
                                          const OptionalError& error) = 0;
  virtual void didWriteValue(const std::shared_ptr<Peripheral>& peripheral,
                             const std::shared_ptr<Characteristic>& characteristic,
                             const OptionalError& error) = 0;
  virtual void isReadyToSendWriteWithoutResponse(const std::shared_ptr<Peripheral>& peripheral) = 0;
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual Uuid identifier() const = 0;
  // The name the stack knows for the peripheral; may be any bytes.
  virtual std::optional<std::string> name() const = 0;
  virtual PeripheralState state() const = 0;
  virtual void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) = 0;
  // Discovers all services / all characteristics of one service (no filter).
  virtual void discoverServices() = 0;
  virtual void discoverCharacteristics(const std::shared_ptr<Service>& service) = 0;
  // Absent until service discovery has reported.
  virtual std::optional<std::vector<std::shared_ptr<Service>>> services() const = 0;
  virtual std::int64_t maximumWriteValueLength(WriteType type) const = 0;
  virtual bool canSendWriteWithoutResponse() const = 0;
  virtual void writeValue(std::span<const std::uint8_t> bytes,
                          const std::shared_ptr<Characteristic>& characteristic,
                          WriteType type) = 0;
  // Writes without response to `characteristic` are about to go as fast as
  // the stack takes them: a stack with a faster path for them may set it up
  // now (meanwhile it is not ready to send, and says so when it is). The
  // order of the writes is kept across the change.
  virtual void preferStreamedWrites(const std::shared_ptr<Characteristic>& /*characteristic*/) {}
  // Writes without response to `characteristic` at most `count` consecutive
  // chunks of `chunkBytes` bytes cut from the front of `bytes` (the last may
  // be shorter), exactly as that many writeValue calls would, and stops after
  // a chunk that leaves the link down or the stack unable to take the next.
  // Returns how many chunks it handed over; at least one when `count` and
  // `bytes` are not empty. A stack that can hand over several chunks at once
  // overrides it.
  virtual std::size_t writeValuesWithoutResponse(
      std::span<const std::uint8_t> bytes, std::size_t chunkBytes, std::size_t count,
      const std::shared_ptr<Characteristic>& characteristic) {
    std::size_t handed = 0;
    while (handed < count && !bytes.empty()) {
      const std::size_t length = std::min(chunkBytes, bytes.size());
      writeValue(bytes.first(length), characteristic, WriteType::WithoutResponse);
      bytes = bytes.subspan(length);
      ++handed;
      if (state() != PeripheralState::Connected || !canSendWriteWithoutResponse()) break;
    }
    return handed;
  }
};

class CentralManager;

// Callbacks of the central manager.
class CentralDelegate {
 public:
  virtual ~CentralDelegate() = default;
  virtual void centralManagerDidUpdateState(CentralManager& central) = 0;
  virtual void didDiscoverPeripheral(CentralManager& central,
                                     const std::shared_ptr<Peripheral>& peripheral,
                                     const AdvertisementData& advertisement, int rssi) = 0;
  virtual void didConnectPeripheral(CentralManager& central,
                                    const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual void didFailToConnectPeripheral(CentralManager& central,
                                          const std::shared_ptr<Peripheral>& peripheral,
                                          const OptionalError& error) = 0;
  virtual void didDisconnectPeripheral(CentralManager& central,
                                       const std::shared_ptr<Peripheral>& peripheral,
                                       const OptionalError& error) = 0;
};

class CentralManager {
 public:
  virtual ~CentralManager() = default;
  virtual ManagerState state() const = 0;
  // No service filter; with `allowDuplicates` every advertisement is reported.
  virtual void scanForPeripherals(bool allowDuplicates) = 0;
  virtual void stopScan() = 0;
  virtual std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(
      const std::vector<Uuid>& identifiers) = 0;
  virtual void connect(const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) = 0;
};

// One Bluetooth stack: what it is called, the process's permission, and the
// factory of its one central manager.
class BluetoothBackend {
 public:
  virtual ~BluetoothBackend() = default;
  // Reported by `capabilities` as "backend".
  virtual std::string name() const = 0;
  virtual Authorization authorization() const = 0;
  // Creates the central. Callbacks go to `delegate` through `queue`; the
  // first is the state report. `showPowerAlert` false: never ask the user to
  // switch Bluetooth on.
  virtual std::shared_ptr<CentralManager> createCentralManager(
      std::weak_ptr<CentralDelegate> delegate, bool showPowerAlert) = 0;
};

}  // namespace morvik
