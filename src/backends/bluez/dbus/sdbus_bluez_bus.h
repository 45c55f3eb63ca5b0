#pragma once

#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Message.h>
#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backends/bluez/dbus/asio_bus_pump.h"
#include "backends/bluez/dbus/bluez_bus.h"
#include "runtime/weak_factory.h"

namespace morvik::bluez {

// The D-Bus layer on one sdbus-c++ connection. Calls go to the unique name
// that currently owns org.bluez, which never starts a service on demand.
class SdbusBluezBus final : public BluezBus {
 public:
  // `connection` is null when no bus could be opened.
  SdbusBluezBus(boost::asio::io_context& context, MainQueue& queue,
                std::unique_ptr<sdbus::IConnection> connection);
  ~SdbusBluezBus() override;

  void start(BluezBusObserver& observer) override;
  void cancel(CallId call) override;
  CallId getManagedObjects(Duration timeout, ManagedObjectsCompletion completion) override;
  CallId setDiscoveryFilter(const ObjectPath& adapter, const DiscoveryFilter& filter,
                            Duration timeout, CallCompletion completion) override;
  CallId startDiscovery(const ObjectPath& adapter, Duration timeout,
                        CallCompletion completion) override;
  CallId stopDiscovery(const ObjectPath& adapter, Duration timeout,
                       CallCompletion completion) override;
  CallId connectDevice(const ObjectPath& device, Duration timeout,
                       CallCompletion completion) override;
  CallId disconnectDevice(const ObjectPath& device, Duration timeout,
                          CallCompletion completion) override;
  CallId writeValue(const ObjectPath& characteristic, std::span<const std::uint8_t> value,
                    GattWriteType type, Duration timeout, CallCompletion completion) override;
  CallId acquireWrite(const ObjectPath& characteristic, Duration timeout,
                      AcquireWriteCompletion completion) override;

 private:
  // Runs while the bus processes the reply: decodes it (the message lives
  // only that long) and returns what delivers the result to the caller.
  using ReplyDecoder = std::function<std::function<void()>(const std::optional<BluezError>& error,
                                                           sdbus::MethodReply& reply)>;
  // Makes the completion of a call that failed before reaching the bus.
  using FailureDelivery = std::function<std::function<void()>(const BluezError& error)>;

  using ArgumentWriter = std::function<void(sdbus::MethodCall&)>;

  struct SlotRelease {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
  };

  // A call sent and not yet delivered. sd-bus hands its reply to
  // `onReply` with the entry's address, so an entry never moves while its
  // call is awaited (entries are taken out of the map only whole).
  struct PendingCall {
    SdbusBluezBus* bus = nullptr;
    CallId id = 0;
    // Releasing the slot cancels the call: its reply is then dropped.
    std::unique_ptr<sd_bus_slot, SlotRelease> slot;
    // The connection's layer in sdbus-c++, which reads the reply.
    sdbus::internal::ISdBus* layer = nullptr;
    ReplyDecoder decoder;
    // Makes the delivery of the failure of a call the bus never answered.
    FailureDelivery failure;
  };

  // sd-bus's handler of every reply, and of the failure it makes up for a
  // call that timed out or whose connection closed.
  static int onReply(sd_bus_message* reply, void* pendingCall, sd_bus_error* unused);

  // Sends one call; `destination` "" means org.bluez has no owner, and the
  // call fails without reaching the bus.
  CallId call(const std::string& destination, const ObjectPath& path, const char* interface,
              const char* method, Duration timeout, const ArgumentWriter& writeArguments,
              ReplyDecoder decoder, FailureDelivery failure);
  // A proxy for `path` at `destination`. The last one is kept, since the
  // calls of a print all go to one characteristic, one after the other.
  std::shared_ptr<sdbus::IProxy> proxyFor(const std::string& destination, const ObjectPath& path);
  // A call to bluetoothd answered without values.
  CallId callBluez(const ObjectPath& path, const char* interface, const char* method,
                   Duration timeout, const ArgumentWriter& writeArguments,
                   CallCompletion completion);
  // Runs `delivery` on the main queue if `id` is still awaited.
  void completeSoon(CallId id, std::function<void()> delivery);

  void subscribe();
  void askForBluezOwner();
  void onNameOwnerChanged(sdbus::Message& signal);
  void onBluezSignal(sdbus::Message& signal);
  void onPropertiesChanged(sdbus::Message& signal);
  void setOwner(const std::string& owner);
  void onConnectionClosed();

  // Posts an observer event to the main queue.
  void notify(std::function<void(BluezBusObserver&)> event);

  boost::asio::io_context& context_;
  MainQueue& queue_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::optional<AsioBusPump> pump_;
  BluezBusObserver* observer_ = nullptr;
  std::vector<sdbus::Slot> matches_;
  std::map<CallId, PendingCall> pending_;
  std::shared_ptr<sdbus::IProxy> lastProxy_;
  std::string lastProxyDestination_;
  CallId lastCallId_ = 0;
  // The unique name owning org.bluez, "" when none; tracked as the bus
  // reports it, ahead of the events still queued for the observer.
  std::string owner_;
  // Set by the answer to the first question about the owner; signals that
  // came before it are already reflected in it.
  bool presenceReported_ = false;
  bool busUnavailableReported_ = false;
  // Last, so that it dies first: main-queue tasks and replies hold its
  // pointers, since they may run after the layer is gone.
  WeakFactory<SdbusBluezBus> weakFactory_{this};
};

}  // namespace morvik::bluez
