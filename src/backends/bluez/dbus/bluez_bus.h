#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "backends/bluez/dbus/bluez_types.h"
#include "runtime/main_queue.h"

namespace boost::asio {
class io_context;
}

// The thin layer between the BlueZ backend and bluetoothd on the system bus.
// It turns bluetoothd's objects, signals and method answers into typed events
// and completions, and typed requests into asynchronous D-Bus calls. It is the
// only code that knows the D-Bus library; the backend above it is tested
// against a fake of this interface.
//
// Threading and delivery: everything happens on the main queue. Every event
// and every completion is posted to the main queue in the order the bus
// delivered it, so none runs inside a call into the layer, and the layer may
// be destroyed from inside any of them: nothing is delivered after that.
namespace morvik::bluez {

// Events from the bus. Delivered only after BluezBus::start.
class BluezBusObserver {
 public:
  virtual ~BluezBusObserver() = default;

  // Whether org.bluez has an owner on the bus. The first call gives the
  // state found at start; later ones follow NameOwnerChanged. When the owner
  // goes, bluetoothd sends no InterfacesRemoved: every object it exported is
  // gone with it. An owner replaced by another one is reported as lost, then
  // present.
  virtual void onBluezPresenceChanged(bool present) = 0;

  // The layer has no bus connection: none could be opened, or the one it had
  // closed. Reported at most once; no event follows it and every later call
  // fails with error_name::kDisconnected.
  virtual void onBusUnavailable() = 0;

  // ObjectManager.InterfacesAdded from org.bluez. `interfaces` holds only the
  // known interfaces; a signal carrying none of them is not reported.
  virtual void onInterfacesAdded(const ObjectPath& path, const ObjectInterfaces& interfaces) = 0;

  // ObjectManager.InterfacesRemoved from org.bluez, known interfaces only.
  virtual void onInterfacesRemoved(const ObjectPath& path,
                                   const std::vector<BluezInterface>& interfaces) = 0;

  // Properties.PropertiesChanged from org.bluez, by interface. `changed` holds
  // the properties the signal carried with their expected types.
  virtual void onAdapterPropertiesChanged(const ObjectPath& path, const AdapterProperties& changed,
                                          const InvalidatedProperties& invalidated) = 0;
  virtual void onDevicePropertiesChanged(const ObjectPath& path, const DeviceProperties& changed,
                                         const InvalidatedProperties& invalidated) = 0;
  virtual void onGattServicePropertiesChanged(const ObjectPath& path,
                                              const GattServiceProperties& changed,
                                              const InvalidatedProperties& invalidated) = 0;
  virtual void onGattCharacteristicPropertiesChanged(const ObjectPath& path,
                                                     const GattCharacteristicProperties& changed,
                                                     const InvalidatedProperties& invalidated) = 0;
};

// Identifies one call so that interest in its answer can be withdrawn. Never
// zero, never reused by one layer.
using CallId = std::uint64_t;

// The answer of a call: no error on success.
using CallCompletion = std::function<void(const std::optional<BluezError>& error)>;
// On error the objects are empty.
using ManagedObjectsCompletion =
    std::function<void(const std::optional<BluezError>& error, const ManagedObjects& objects)>;

// The socket that GattCharacteristic1.AcquireWrite hands out: each datagram
// sent on it becomes one Write Command, in the order sent. bluetoothd reads
// it as fast as it can; when the socket is full a send takes nothing and the
// writer waits until it is writable again. Closing it (destroying this)
// gives the characteristic back. Main queue only.
class WriteChannel {
 public:
  enum class SendResult { Sent, Full, Failed };
  virtual ~WriteChannel() = default;
  // Sends `bytes` as one datagram, or nothing. On Failed, `error` is the
  // errno (bluetoothd closed its end: the link or bluetoothd went away).
  virtual SendResult send(std::span<const std::uint8_t> bytes, int& error) = 0;
  // Sends at most `count` consecutive datagrams of `chunkBytes` bytes cut
  // from the front of `bytes` (the last may be shorter), in order, and stops
  // at the first one not sent. `sent` is how many went; the result is that of
  // the first one not sent (Full or Failed, with `error`), or Sent. A channel
  // that can send several datagrams in one system call overrides it, and may
  // answer Full as soon as the socket takes fewer than it offered.
  virtual SendResult sendEach(std::span<const std::uint8_t> bytes, std::size_t chunkBytes,
                              std::size_t count, std::size_t& sent, int& error) {
    for (sent = 0; sent < count && !bytes.empty(); ++sent) {
      const std::size_t length = std::min(chunkBytes, bytes.size());
      if (const SendResult result = send(bytes.first(length), error); result != SendResult::Sent) {
        return result;
      }
      bytes = bytes.subspan(length);
    }
    return SendResult::Sent;
  }
  // Runs `onWritable` once, in a turn of the main queue of its own, when the
  // socket can take a datagram again or has failed. One wait at a time.
  virtual void waitWritable(std::function<void()> onWritable) = 0;
  // The ATT MTU bluetoothd reported with the socket; a datagram carries at
  // most this less the 3 bytes of the command's header.
  virtual std::uint16_t mtu() const = 0;
};

// The answer of AcquireWrite: the channel on success; on error none.
using AcquireWriteCompletion =
    std::function<void(const std::optional<BluezError>& error, std::unique_ptr<WriteChannel>)>;

// Every call is asynchronous, goes to org.bluez with auto-start off, and ends
// with exactly one completion unless cancelled: the answer, or an error
// (kNoReply "Method call timed out" when `timeout` runs out first).
class BluezBus {
 public:
  virtual ~BluezBus() = default;

  // Starts delivering events to `observer`, which must outlive the layer or
  // see it destroyed first. Signal subscriptions are in place before the
  // first presence report, so nothing between them is missed. Call once.
  virtual void start(BluezBusObserver& observer) = 0;

  // Drops interest in the answer of `call`: its completion never runs. The
  // call itself is not undone on bluetoothd's side. Unknown or finished
  // calls are ignored.
  virtual void cancel(CallId call) = 0;

  // ObjectManager.GetManagedObjects on "/".
  virtual CallId getManagedObjects(Duration timeout, ManagedObjectsCompletion completion) = 0;

  // Adapter1 methods on `adapter`.
  virtual CallId setDiscoveryFilter(const ObjectPath& adapter, const DiscoveryFilter& filter,
                                    Duration timeout, CallCompletion completion) = 0;
  virtual CallId startDiscovery(const ObjectPath& adapter, Duration timeout,
                                CallCompletion completion) = 0;
  virtual CallId stopDiscovery(const ObjectPath& adapter, Duration timeout,
                               CallCompletion completion) = 0;

  // Device1 methods on `device`.
  virtual CallId connectDevice(const ObjectPath& device, Duration timeout,
                               CallCompletion completion) = 0;
  virtual CallId disconnectDevice(const ObjectPath& device, Duration timeout,
                                  CallCompletion completion) = 0;

  // GattCharacteristic1.WriteValue(value, {"type": "request" | "command"}).
  virtual CallId writeValue(const ObjectPath& characteristic, std::span<const std::uint8_t> value,
                            GattWriteType type, Duration timeout, CallCompletion completion) = 0;

  // GattCharacteristic1.AcquireWrite({}).
  virtual CallId acquireWrite(const ObjectPath& characteristic, Duration timeout,
                              AcquireWriteCompletion completion) = 0;
};

// The layer on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), driven by
// `context`, which must be the loop that runs `queue`. Never blocks and never
// throws for want of a bus: with no bus, start reports onBusUnavailable.
std::unique_ptr<BluezBus> openSystemBluezBus(boost::asio::io_context& context, MainQueue& queue);

}  // namespace morvik::bluez
