#include "backends/bluez/dbus/sdbus_bluez_bus.h"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/Types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "backends/bluez/dbus/property_decoding.h"
#include "backends/bluez/dbus/raw_message.h"
#include "backends/bluez/dbus/socket_write_channel.h"

namespace morvik::bluez {

namespace {

constexpr const char* kBluezService = "org.bluez";
constexpr const char* kBusDriver = "org.freedesktop.DBus";
constexpr const char* kBusDriverPath = "/org/freedesktop/DBus";
constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// Adding a match is a synchronous exchange with the bus daemon in this
// version of sdbus-c++ (never with bluetoothd); it is bounded by this.
constexpr std::chrono::seconds kBusDaemonTimeout{2};

constexpr const char* kNameOwnerRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'";
// Names no interface or member, so one match covers every signal the service broadcasts;
// onBluezSignal picks out the three that matter.
constexpr const char* kBluezSignalsRule = "type='signal',sender='org.bluez'";

// Passes the count on unconverted, so Duration must count microseconds. The lower bound of 1
// matters twice: 0 would select the library's default time-out, and a negative count would wrap to
// a huge unsigned one. Thus -5 and 0 both become 1.
std::uint64_t microseconds(Duration timeout) {
  return static_cast<std::uint64_t>(std::max<Duration::rep>(1, timeout.count()));
}

BluezError malformedReply(const sdbus::Error& error) {
  return BluezError{error_name::kInvalidSignature, "Unexpected reply: " + error.getMessage()};
}

const char* writeTypeName(GattWriteType type) {
  return type == GattWriteType::Request ? "request" : "command";
}

}  // namespace

SdbusBluezBus::SdbusBluezBus(boost::asio::io_context& context, MainQueue& queue,
                             std::unique_ptr<sdbus::IConnection> connection)
    : context_(context), queue_(queue), connection_(std::move(connection)) {
  if (connection_) {
    pump_.emplace(context_, *connection_, [this] { onConnectionClosed(); });
  }
}

SdbusBluezBus::~SdbusBluezBus() {
  weakFactory_.invalidate();
  pending_.clear();
  lastProxy_.reset();
  matches_.clear();
  pump_.reset();
  connection_.reset();
}

void SdbusBluezBus::start(BluezBusObserver& observer) {
  observer_ = &observer;
  if (!connection_) {
    // Goes through the queue like a later loss, so the observer is not called from inside start.
    onConnectionClosed();
    return;
  }
  try {
    subscribe();
  } catch (const sdbus::Error&) {
    // The connection object stays after a failed subscription, but busUnavailableReported_ now
    // makes call() refuse each request.
    onConnectionClosed();
    return;
  }
  // Asked after the matches are in place: a change of owner that happens after the bus answers
  // then arrives as a signal instead of falling into a gap.
  askForBluezOwner();
  // The synchronous exchanges in subscribe may have read other messages into the connection, where
  // the socket no longer announces them. This has them processed even if the owner query could not
  // be sent.
  pump_->schedule();
}

void SdbusBluezBus::subscribe() {
  // Sets the connection's default, 2 s given as 2,000,000 microseconds, before the matches that
  // rely on it. Requests made through call() pass their own time-out.
  connection_->setMethodCallTimeout(
      std::chrono::duration_cast<std::chrono::microseconds>(kBusDaemonTimeout).count());
  // The returned slot keeps the match alive, so it has to be stored; clearing matches_ ends both
  // subscriptions.
  matches_.push_back(connection_->addMatch(
      kNameOwnerRule, [this](sdbus::Message& signal) { onNameOwnerChanged(signal); }));
  matches_.push_back(connection_->addMatch(
      kBluezSignalsRule, [this](sdbus::Message& signal) { onBluezSignal(signal); }));
}

void SdbusBluezBus::askForBluezOwner() {
  // The answer settles the owner before any NameOwnerChanged is trusted: a
  // change the bus reported earlier is already reflected in it.
  auto decoder = [this](const std::optional<BluezError>& error, sdbus::MethodReply& reply) {
    // Stays empty on an error answer or an unreadable reply, and setOwner takes an empty name as
    // "not present".
    std::string owner;
    if (!error) {
      try {
        reply >> owner;
      } catch (const sdbus::Error&) {
        owner.clear();
      }
    }
    // Runs now and not in the queued delivery, because signals processed right after this reply
    // are already compared with owner_.
    setOwner(owner);
    // There is no caller to tell, but the empty delivery still passes through completeSoon, which
    // removes the entry from pending_.
    return std::function<void()>([] {});
  };
  call(
      kBusDriver, kBusDriverPath, kBusDriver, "GetNameOwner", kBusDaemonTimeout,
      [](sdbus::MethodCall& message) { message << std::string(kBluezService); }, std::move(decoder),
      // Only when the bus itself is gone, which is reported on its own.
      [](const BluezError&) { return std::function<void()>([] {}); });
}

// Turns owner names into presence reports. A first call with "" reports false, a first call with
// ":1.5" reports true alone, a change from ":1.5" to ":1.9" reports false then true, and a
// repeated name reports nothing.
void SdbusBluezBus::setOwner(const std::string& owner) {
  const bool first = !std::exchange(presenceReported_, true);
  if (!first && owner == owner_) return;
  // An owner replaced by another is reported lost first: its objects are gone.
  if (!owner_.empty() || (first && owner.empty())) {
    notify([](BluezBusObserver& observer) { observer.onBluezPresenceChanged(false); });
  }
  // Updated before the observer hears of it, since notify only queues. Requests made from here on
  // go to the new owner.
  owner_ = owner;
  if (!owner_.empty()) {
    notify([](BluezBusObserver& observer) { observer.onBluezPresenceChanged(true); });
  }
}

// The rules above select what the bus daemon broadcasts to us, but any
// client may also address a signal to us directly, and sd-bus cannot match
// a well-known sender name itself: the sender is checked here.
void SdbusBluezBus::onNameOwnerChanged(sdbus::Message& signal) {
  if (!presenceReported_ || signal.getSender() != kBusDriver) return;
  std::string name;
  std::string oldOwner;
  std::string newOwner;
  try {
    signal >> name >> oldOwner >> newOwner;
  } catch (const sdbus::Error&) {
    return;
  }
  if (name != kBluezService) return;
  // The bus sends an empty new owner when the name is given up, which setOwner reports as lost.
  setOwner(newOwner);
}

void SdbusBluezBus::onBluezSignal(sdbus::Message& signal) {
  // Signals carry the sender's unique name, so what a previous owner sent is dropped once owner_
  // has changed. Nothing passes before the first owner is known, which keeps object events behind
  // the first presence report.
  if (owner_.empty() || signal.getSender() != owner_) return;
  const std::string interface = signal.getInterfaceName();
  const std::string member = signal.getMemberName();
  // Also covers onPropertiesChanged, which lets its read errors through. Arguments must be read in
  // the order the signal carries them.
  try {
    if (interface == kPropertiesInterface && member == "PropertiesChanged") {
      onPropertiesChanged(signal);
    } else if (interface == kObjectManagerInterface && member == "InterfacesAdded") {
      sdbus::ObjectPath path;
      InterfaceMap interfaces;
      signal >> path >> interfaces;
      ObjectInterfaces decoded = decodeObjectInterfaces(interfaces);
      if (isEmpty(decoded)) return;
      // The event runs later, when the message is gone, so it owns its path and decoded values.
      notify([path = ObjectPath(path), decoded = std::move(decoded)](BluezBusObserver& observer) {
        observer.onInterfacesAdded(path, decoded);
      });
    } else if (interface == kObjectManagerInterface && member == "InterfacesRemoved") {
      sdbus::ObjectPath path;
      std::vector<std::string> names;
      signal >> path >> names;
      auto removed = decodeInterfaceNames(names);
      if (removed.empty()) return;
      notify([path = ObjectPath(path), removed = std::move(removed)](BluezBusObserver& observer) {
        observer.onInterfacesRemoved(path, removed);
      });
    }
  } catch (const sdbus::Error&) {
    // A signal whose arguments are not of the documented types is dropped.
  }
}

void SdbusBluezBus::onPropertiesChanged(sdbus::Message& signal) {
  std::string name;
  VariantMap changed;
  InvalidatedProperties invalidated;
  signal >> name >> changed >> invalidated;
  const auto interface = interfaceFromName(name);
  // Only an unknown interface is dropped. A signal whose properties are all unknown still produces
  // an event, with every field empty.
  if (!interface) return;
  ObjectPath path = signal.getPath();
  switch (*interface) {
    case BluezInterface::Adapter:
      notify([path, properties = decodeAdapterProperties(changed),
              invalidated](BluezBusObserver& observer) {
        observer.onAdapterPropertiesChanged(path, properties, invalidated);
      });
      break;
    case BluezInterface::Device:
      notify([path, properties = decodeDeviceProperties(changed),
              invalidated](BluezBusObserver& observer) {
        observer.onDevicePropertiesChanged(path, properties, invalidated);
      });
      break;
    case BluezInterface::GattService:
      notify([path, properties = decodeGattServiceProperties(changed),
              invalidated](BluezBusObserver& observer) {
        observer.onGattServicePropertiesChanged(path, properties, invalidated);
      });
      break;
    case BluezInterface::GattCharacteristic:
      notify([path, properties = decodeGattCharacteristicProperties(changed),
              invalidated](BluezBusObserver& observer) {
        observer.onGattCharacteristicPropertiesChanged(path, properties, invalidated);
      });
      break;
  }
}

void SdbusBluezBus::onConnectionClosed() {
  if (busUnavailableReported_) return;
  busUnavailableReported_ = true;
  owner_.clear();
  notify([](BluezBusObserver& observer) { observer.onBusUnavailable(); });
  // Calls whose answer the bus did not deliver before closing end here; the
  // ones it did answer are already queued ahead of this.
  queue_.post([weak = weakFactory_.weak()] {
    // Locked afresh for each call, since the caller of one may destroy us.
    while (const auto self = weak.lock()) {
      auto& pending = self->pending_;
      if (pending.empty()) return;
      auto node = pending.extract(pending.begin());
      auto& entry = node.mapped();
      const std::function<void()> fail =
          entry.failure ? entry.failure(BluezError{error_name::kDisconnected,
                                                   "The connection to the system bus closed"})
                        : nullptr;
      node = {};
      if (fail) fail();
    }
  });
}

void SdbusBluezBus::notify(std::function<void(BluezBusObserver&)> event) {
  queue_.post([weak = weakFactory_.weak(), event = std::move(event)] {
    const auto self = weak.lock();
    if (!self || !self->observer_) return;
    event(*self->observer_);
  });
}

void SdbusBluezBus::completeSoon(CallId id, std::function<void()> delivery) {
  queue_.post([weak = weakFactory_.weak(), id, delivery = std::move(delivery)] {
    const auto self = weak.lock();
    if (!self) return;
    auto& pending = self->pending_;
    const auto found = pending.find(id);
    if (found == pending.end()) return;
    // The call's entry goes before the caller runs, which may destroy us.
    pending.erase(found);
    delivery();
  });
}

void SdbusBluezBus::cancel(CallId call) {
  const auto found = pending_.find(call);
  if (found == pending_.end()) return;
  pending_.erase(found);
}

CallId SdbusBluezBus::call(const std::string& destination, const ObjectPath& path,
                           const char* interface, const char* method, Duration timeout,
                           const ArgumentWriter& writeArguments, ReplyDecoder decoder,
                           FailureDelivery failure) {
  const CallId id = ++lastCallId_;
  PendingCall& entry = pending_[id];
  entry.bus = this;
  entry.id = id;
  entry.failure = std::move(failure);
  if (!connection_ || busUnavailableReported_) {
    completeSoon(id, entry.failure(
                         BluezError{error_name::kDisconnected, "Not connected to the system bus"}));
    return id;
  }
  if (destination.empty()) {
    completeSoon(id, entry.failure(BluezError{error_name::kNameHasNoOwner,
                                              "The name org.bluez has no owner"}));
    return id;
  }
  try {
    auto message = proxyFor(destination, path)->createMethodCall(interface, method);
    writeArguments(message);
    // Sent by sd-bus itself, with a handler of ours: through sdbus-c++ the
    // reply would also be offered to every match rule and to the object
    // tree, since its handler leaves a reply unclaimed.
    sd_bus_message* raw = RawMessage::of(message);
    sd_bus_slot* slot = nullptr;
    const int result = sd_bus_call_async(sd_bus_message_get_bus(raw), &slot, raw, &onReply, &entry,
                                         microseconds(timeout));
    if (result < 0) throw sdbus::createError(-result, "Sending a call");
    entry.slot.reset(slot);
    entry.layer = RawMessage::layerOf(message);
    entry.decoder = std::move(decoder);
    pump_->schedule();
  } catch (const sdbus::Error& error) {
    completeSoon(id, entry.failure(BluezError{error.getName(), error.getMessage()}));
  }
  return id;
}

int SdbusBluezBus::onReply(sd_bus_message* reply, void* pendingCall, sd_bus_error*) {
  auto& entry = *static_cast<PendingCall*>(pendingCall);
  try {
    std::optional<BluezError> failed;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
      failed = BluezError{error->name ? error->name : "", error->message ? error->message : ""};
    }
    RawReply message(reply, entry.layer);
    entry.bus->completeSoon(entry.id, entry.decoder(failed, message));
  } catch (const std::exception&) {
    // Nothing may unwind through sd-bus. Only memory can run out here; the
    // call then stays pending, as a reply lost on the way would.
    return -ENOMEM;
  }
  // Claimed, so that sd-bus offers it to nothing else.
  return 1;
}

// Remembers the last proxy, so a series of writes to one characteristic creates a single one. A
// replaced proxy lives on while entries in pending_ share it. The destination is compared too,
// since a restarted service has the same paths under a new unique name.
std::shared_ptr<sdbus::IProxy> SdbusBluezBus::proxyFor(const std::string& destination,
                                                       const ObjectPath& path) {
  if (!lastProxy_ || lastProxy_->getObjectPath() != path || lastProxyDestination_ != destination) {
    // If this throws, the old proxy and the old destination both stay and still match each other.
    lastProxy_ = sdbus::createProxy(*connection_, destination, path);
    lastProxyDestination_ = destination;
  }
  return lastProxy_;
}

CallId SdbusBluezBus::callBluez(const ObjectPath& path, const char* interface, const char* method,
                                Duration timeout, const ArgumentWriter& writeArguments,
                                CallCompletion completion) {
  // Shared by the decoder, the failure and the delivery they make, rather
  // than copied into each: a call is made for every chunk of a print.
  auto shared = std::make_shared<CallCompletion>(std::move(completion));
  auto decoder = [shared](const std::optional<BluezError>& error, sdbus::MethodReply&) {
    return std::function<void()>([shared, error] { (*shared)(error); });
  };
  auto failure = [shared](const BluezError& error) {
    return std::function<void()>([shared, error] { (*shared)(error); });
  };
  return call(owner_, path, interface, method, timeout, writeArguments, std::move(decoder),
              std::move(failure));
}

CallId SdbusBluezBus::getManagedObjects(Duration timeout, ManagedObjectsCompletion completion) {
  // Takes the error by value, because a reply that cannot be read turns a success into an error.
  auto decoder = [completion](std::optional<BluezError> error, sdbus::MethodReply& reply) {
    ManagedObjects objects;
    if (!error) {
      try {
        std::map<sdbus::ObjectPath, InterfaceMap> raw;
        reply >> raw;
        for (const auto& [path, interfaces] : raw) {
          ObjectInterfaces decoded = decodeObjectInterfaces(interfaces);
          if (!isEmpty(decoded)) objects.emplace(path, std::move(decoded));
        }
      } catch (const sdbus::Error& malformed) {
        error = malformedReply(malformed);
        objects.clear();
      }
    }
    return std::function<void()>(
        [completion, error, objects = std::move(objects)] { completion(error, objects); });
  };
  auto failure = [completion](const BluezError& error) {
    return std::function<void()>([completion, error] { completion(error, {}); });
  };
  return call(
      owner_, "/", kObjectManagerInterface, "GetManagedObjects", timeout, [](sdbus::MethodCall&) {},
      std::move(decoder), failure);
}

CallId SdbusBluezBus::setDiscoveryFilter(const ObjectPath& adapter, const DiscoveryFilter& filter,
                                         Duration timeout, CallCompletion completion) {
  return callBluez(
      adapter, kAdapterInterface, "SetDiscoveryFilter", timeout,
      [filter](sdbus::MethodCall& message) {
        VariantMap entries;
        // Tests whether a value is set, not what it is: duplicateData holding false is sent as
        // false, and with neither field set an empty dictionary goes out.
        if (filter.transport) entries.emplace("Transport", sdbus::Variant(*filter.transport));
        if (filter.duplicateData) {
          entries.emplace("DuplicateData", sdbus::Variant(*filter.duplicateData));
        }
        message << entries;
      },
      std::move(completion));
}

CallId SdbusBluezBus::startDiscovery(const ObjectPath& adapter, Duration timeout,
                                     CallCompletion completion) {
  return callBluez(
      adapter, kAdapterInterface, "StartDiscovery", timeout, [](sdbus::MethodCall&) {},
      std::move(completion));
}

CallId SdbusBluezBus::stopDiscovery(const ObjectPath& adapter, Duration timeout,
                                    CallCompletion completion) {
  return callBluez(
      adapter, kAdapterInterface, "StopDiscovery", timeout, [](sdbus::MethodCall&) {},
      std::move(completion));
}

CallId SdbusBluezBus::connectDevice(const ObjectPath& device, Duration timeout,
                                    CallCompletion completion) {
  return callBluez(
      device, kDeviceInterface, "Connect", timeout, [](sdbus::MethodCall&) {},
      std::move(completion));
}

CallId SdbusBluezBus::disconnectDevice(const ObjectPath& device, Duration timeout,
                                       CallCompletion completion) {
  return callBluez(
      device, kDeviceInterface, "Disconnect", timeout, [](sdbus::MethodCall&) {},
      std::move(completion));
}

CallId SdbusBluezBus::writeValue(const ObjectPath& characteristic,
                                 std::span<const std::uint8_t> value, GattWriteType type,
                                 Duration timeout, CallCompletion completion) {
  return callBluez(
      characteristic, kGattCharacteristicInterface, "WriteValue", timeout,
      [value, type](sdbus::MethodCall& message) {
        // The bytes as one array and {"type": <type>} in one call each, as
        // sd-bus takes them: through sdbus-c++ the bytes would go one call
        // apiece, and each container would build its signature string.
        sd_bus_message* raw = RawMessage::of(message);
        int result = sd_bus_message_append_array(raw, 'y', value.data(), value.size());
        if (result >= 0) {
          result = sd_bus_message_append(raw, "a{sv}", 1, "type", "s", writeTypeName(type));
        }
        if (result < 0) throw sdbus::createError(-result, "Writing the WriteValue arguments");
      },
      std::move(completion));
}

CallId SdbusBluezBus::acquireWrite(const ObjectPath& characteristic, Duration timeout,
                                   AcquireWriteCompletion completion) {
  auto decoder = [completion, &context = context_](std::optional<BluezError> error,
                                                   sdbus::MethodReply& reply) {
    // The descriptor is read now, while the reply lives; the channel that
    // owns it is made when the answer is delivered. A delivery that never
    // runs (a cancelled call) closes it with the last holder.
    std::shared_ptr<sdbus::UnixFd> descriptor;
    std::uint16_t mtu = 0;
    if (!error) {
      try {
        descriptor = std::make_shared<sdbus::UnixFd>();
        reply >> *descriptor >> mtu;
      } catch (const sdbus::Error& malformed) {
        error = malformedReply(malformed);
      }
    }
    return std::function<void()>([completion, error, descriptor, mtu, &context] {
      if (error || !descriptor || descriptor->get() < 0) {
        completion(error ? error : BluezError{error_name::kFailed, "AcquireWrite gave no socket"},
                   nullptr);
        return;
      }
      completion(std::nullopt,
                 std::make_unique<SocketWriteChannel>(context, descriptor->release(), mtu));
    });
  };
  auto failure = [completion](const BluezError& error) {
    return std::function<void()>([completion, error] { completion(error, nullptr); });
  };
  return call(
      owner_, characteristic, kGattCharacteristicInterface, "AcquireWrite", timeout,
      [](sdbus::MethodCall& message) {
        message.openContainer("{sv}");
        message.closeContainer();
      },
      std::move(decoder), failure);
}

std::unique_ptr<BluezBus> openSystemBluezBus(boost::asio::io_context& context, MainQueue& queue) {
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error&) {
    // No system bus: the layer reports it when started.
  }
  // A null connection is passed on deliberately, so the caller gets an object either way and
  // learns of the missing bus through its observer.
  return std::make_unique<SdbusBluezBus>(context, queue, std::move(connection));
}

}  // namespace morvik::bluez
