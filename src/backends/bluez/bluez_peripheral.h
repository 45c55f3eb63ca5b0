#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/bluez/dbus/bluez_bus.h"
#include "central/bluetooth_central.h"
#include "runtime/epoch.h"

namespace morvik::bluez {

class BluezCentral;

// A GATT characteristic of one link, known by its object path.
class BluezCharacteristic final : public Characteristic {
 public:
  BluezCharacteristic(ObjectPath path, BluetoothUuid uuid, std::uint32_t properties)
      : path_(std::move(path)), uuid_(uuid), properties_(properties) {}
  BluetoothUuid uuid() const override { return uuid_; }
  std::uint32_t properties() const override { return properties_; }
  const ObjectPath& path() const { return path_; }

 private:
  ObjectPath path_;
  BluetoothUuid uuid_;
  std::uint32_t properties_;
};

// A GATT service of one link; its characteristics are filled in by
// characteristic discovery.
class BluezService final : public Service {
 public:
  BluezService(ObjectPath path, BluetoothUuid uuid, Epoch::Stamp link)
      : path_(std::move(path)), uuid_(uuid), link_(link) {}
  BluetoothUuid uuid() const override { return uuid_; }
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const override {
    return characteristics_;
  }
  const ObjectPath& path() const { return path_; }
  Epoch::Stamp link() const { return link_; }
  void setCharacteristics(std::vector<std::shared_ptr<Characteristic>> characteristics) {
    characteristics_ = std::move(characteristics);
  }

 private:
  ObjectPath path_;
  BluetoothUuid uuid_;
  Epoch::Stamp link_;
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics_;
};

// One remote device as the bridge sees it. It outlives bluetoothd's device
// object: the object may vanish and come back (another scan, a restarted
// bluetoothd) while the bridge still holds the peripheral, which finds it
// again by its identifier.
class BluezPeripheral final : public Peripheral,
                              public std::enable_shared_from_this<BluezPeripheral> {
 public:
  BluezPeripheral(std::weak_ptr<BluezCentral> central, const Uuid& identifier,
                  ObjectPath devicePath);

  // Peripheral.
  Uuid identifier() const override { return identifier_; }
  std::optional<std::string> name() const override;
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
  bool canSendWriteWithoutResponse() const override {
    return !linkEnding_ && commandsInFlight_ == 0 && stream_ != Stream::Acquiring && !streamFull_;
  }
  void writeValue(std::span<const std::uint8_t> bytes,
                  const std::shared_ptr<Characteristic>& characteristic, WriteType type) override;
  // Asks bluetoothd for the characteristic's write socket (AcquireWrite),
  // once per link: commands then go as datagrams on it instead of one
  // WriteValue call each. Without it they keep going through WriteValue.
  void preferStreamedWrites(const std::shared_ptr<Characteristic>& characteristic) override;
  // On the write socket, a run of commands goes out in one system call.
  std::size_t writeValuesWithoutResponse(
      std::span<const std::uint8_t> bytes, std::size_t chunkBytes, std::size_t count,
      const std::shared_ptr<Characteristic>& characteristic) override;

  // --- Driven by the central -------------------------------------------
  const ObjectPath& devicePath() const { return devicePath_; }
  void setDevicePath(ObjectPath path) { devicePath_ = std::move(path); }
  // Device1.Connect, with the central's explicit time-out.
  void requestConnection();
  // Device1.Disconnect, whether the link is up or still being made.
  void requestCancellation();
  // A device object with this peripheral's identifier was added.
  void deviceAppeared(const ObjectPath& path);
  // Waiting for bluetoothd to see the device again before connecting.
  bool isAwaitingDevice() const { return awaitingDevice_; }
  // What a device signal said about the link.
  struct DeviceChange {
    // Connected was changed or invalidated.
    bool link = false;
    // ServicesResolved became true.
    bool resolved = false;
  };
  // The device's properties changed (the tree holds the new values).
  void deviceChanged(const DeviceChange& change);
  // The link ended without being asked (the device object, its adapter,
  // the adapter's power or bluetoothd itself went away).
  void endLink(const PlatformError& reason);

 private:
  std::shared_ptr<BluezCentral> central() const { return central_.lock(); }
  // Ends the current link: every answer still owed to it is dropped.
  void resetLink(PeripheralState next);
  void sendConnect();
  void connectAnswered(const std::optional<BluezError>& error);
  // Asks bluetoothd for the device's current state; linkChecked follows.
  void checkLink();
  void linkChecked(const std::optional<BluezError>& error);
  void becomeConnected();
  void failConnect(const PlatformError& reason, bool disconnect);
  // The link went down; its end is reported after kLinkEndGrace unless the
  // loss of the adapter reports it first.
  void beginLinkEnd();
  void finishDisconnection(const OptionalError& error);
  void answerServicesIfResolved();
  void commandAnswered(const std::optional<BluezError>& error);
  void writeAcquired(const std::optional<BluezError>& error, std::unique_ptr<WriteChannel> channel,
                     const ObjectPath& path);
  // True when commands for `characteristic` go on the write socket this
  // link holds.
  bool streamsTo(const std::shared_ptr<Characteristic>& characteristic) const;
  // Sends one command on the write socket; a chunk the full socket did not
  // take is held and sent first when it has room.
  void sendOnStream(std::span<const std::uint8_t> bytes);
  // A chunk the socket did not take: held until it has room, or, when the
  // socket failed, the end of the link.
  void streamRefused(WriteChannel::SendResult result, std::span<const std::uint8_t> chunk,
                     int error);
  void waitForStreamRoom();
  // The socket failed: bluetoothd closed it, so the printer may miss bytes.
  void streamFailed(int error);
  // WriteValue with a request; sent again while bluetoothd still holds a
  // write socket this link gave back.
  void sendRequest(std::vector<std::uint8_t> bytes,
                   const std::shared_ptr<BluezCharacteristic>& target,
                   const std::shared_ptr<Characteristic>& characteristic);
  // Gives the write socket back to bluetoothd.
  void releaseStream();
  // Tells the delegate that another write without response may go.
  void reportReadyToSend();
  // Device1.Disconnect; `then` gets its answer if the link is still the current one.
  void sendDisconnect(std::function<void(const std::optional<BluezError>&)> then);
  // Posts a callback to the delegate; dropped if the link ends first.
  void deliver(
      std::function<void(PeripheralDelegate&, const std::shared_ptr<Peripheral>&)> callback);
  // The link callbacks, posted to the central's delegate.
  void reportConnected();
  void reportFailedToConnect(PlatformError reason);
  void reportDisconnected(OptionalError error);

  std::weak_ptr<BluezCentral> central_;
  Uuid identifier_;
  ObjectPath devicePath_;
  std::weak_ptr<PeripheralDelegate> delegate_;
  PeripheralState state_ = PeripheralState::Disconnected;
  // Advanced whenever a link ends or a new attempt begins, so that answers
  // and signals meant for an older one are dropped.
  Epoch linkEpoch_;
  std::optional<CallId> connectCall_;
  enum class ConnectAnswer { Pending, Succeeded, Failed };
  ConnectAnswer connectAnswer_ = ConnectAnswer::Pending;
  std::optional<BluezError> connectError_;
  std::optional<CallId> linkCheck_;
  bool linkEnding_ = false;
  std::shared_ptr<TimeoutWorkItem> linkEndGrace_;
  bool servicesRequested_ = false;
  std::optional<std::vector<std::shared_ptr<Service>>> services_;
  int commandsInFlight_ = 0;
  // The write socket of this link: not asked for yet, being acquired, in
  // use, or refused (then WriteValue carries every command).
  enum class Stream { None, Acquiring, Acquired, Unavailable };
  Stream stream_ = Stream::None;
  std::optional<CallId> acquireCall_;
  std::unique_ptr<WriteChannel> channel_;
  ObjectPath streamPath_;
  // The characteristic the socket belongs to (that object, not a copy).
  std::weak_ptr<Characteristic> streamCharacteristic_;
  // A chunk the full socket did not take yet.
  std::vector<std::uint8_t> heldChunk_;
  bool streamFull_ = false;
  // A connect asked for while the previous link was still being taken down.
  bool reconnectWanted_ = false;
  bool awaitingDevice_ = false;
};

}  // namespace morvik::bluez
