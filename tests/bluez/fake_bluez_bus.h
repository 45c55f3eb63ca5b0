#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backends/bluez/dbus/bluez_bus.h"
#include "backends/bluez/dbus/bluez_properties.h"
#include "runtime/main_queue.h"

namespace morvik::bluez::testing {

// A stand-in for the D-Bus layer. It records every call; each call is either
// answered at once (a method given an automatic answer) or held until the
// test answers it. Answers and events are posted to the main queue, as the
// real layer does, so nothing reaches the backend inside one of its calls.
// `objects` is bluetoothd's state: the events below change it as they
// report it, and GetManagedObjects answers it as it is when delivered.
// What the backend sent on an AcquireWrite socket, and how full the socket
// is: the test drains it, or makes it fail as a closed peer would.
struct FakeWriteSocket {
  std::uint16_t mtu = 185;
  std::vector<std::vector<std::uint8_t>> datagrams;
  // Datagrams the socket takes before it is full; unlimited when unset.
  std::optional<std::size_t> room;
  std::optional<int> failure;
  std::function<void()> waiter;
  bool closed = false;
  // When set, a datagram goes here instead of `datagrams`: to bluetoothd's
  // model of the link, which answers false when its end is closed.
  std::function<bool(std::span<const std::uint8_t>)> deliver;
};

class FakeWriteChannel final : public WriteChannel {
 public:
  explicit FakeWriteChannel(std::shared_ptr<FakeWriteSocket> socket) : socket_(std::move(socket)) {}
  ~FakeWriteChannel() override { socket_->closed = true; }
  SendResult send(std::span<const std::uint8_t> bytes, int& error) override {
    if (socket_->failure) {
      error = *socket_->failure;
      return SendResult::Failed;
    }
    if (socket_->room) {
      if (*socket_->room == 0) return SendResult::Full;
      --*socket_->room;
    }
    if (socket_->deliver) {
      if (socket_->deliver(bytes)) return SendResult::Sent;
      error = EPIPE;
      return SendResult::Failed;
    }
    socket_->datagrams.emplace_back(bytes.begin(), bytes.end());
    return SendResult::Sent;
  }
  void waitWritable(std::function<void()> onWritable) override {
    EXPECT_FALSE(socket_->waiter) << "two waits at once";
    socket_->waiter = std::move(onWritable);
  }
  std::uint16_t mtu() const override { return socket_->mtu; }

  // The test's side: the socket has room for `datagrams` more (or failed),
  // and the waiting writer is told in a turn of its own.
  static void makeRoom(const std::shared_ptr<FakeWriteSocket>& socket, MainQueue& queue,
                       std::optional<std::size_t> datagrams) {
    socket->room = datagrams;
    if (auto waiter = std::exchange(socket->waiter, nullptr)) queue.post(std::move(waiter));
  }

 private:
  std::shared_ptr<FakeWriteSocket> socket_;
};

class FakeBluezBus final : public BluezBus {
 public:
  struct Call {
    CallId id = 0;
    std::string method;  // "getManagedObjects", "connectDevice", ...
    ObjectPath path;
    Duration timeout{};
    // When it was made, on the queue's clock.
    Duration madeAt{};
    std::optional<DiscoveryFilter> filter;
    std::vector<std::uint8_t> value;
    std::optional<GattWriteType> writeType;
    bool cancelled = false;
    bool answered = false;
    CallCompletion completion;
    ManagedObjectsCompletion objectsCompletion;
    AcquireWriteCompletion acquireCompletion;
  };

  // Must be set before the backend starts the bus.
  void useQueue(MainQueue& queue) { queue_ = &queue; }

  // --- What the backend sees ------------------------------------------
  void start(BluezBusObserver& observer) override {
    EXPECT_EQ(observer_, nullptr) << "started twice";
    observer_ = &observer;
    if (onStart) onStart();
  }
  void cancel(CallId call) override {
    if (Call* recorded = find(call)) recorded->cancelled = true;
  }
  CallId getManagedObjects(Duration timeout, ManagedObjectsCompletion completion) override {
    Call call = make("getManagedObjects", "/", timeout);
    call.objectsCompletion = std::move(completion);
    return record(std::move(call));
  }
  CallId setDiscoveryFilter(const ObjectPath& adapter, const DiscoveryFilter& filter,
                            Duration timeout, CallCompletion completion) override {
    Call call = make("setDiscoveryFilter", adapter, timeout);
    call.filter = filter;
    call.completion = std::move(completion);
    return record(std::move(call));
  }
  CallId startDiscovery(const ObjectPath& adapter, Duration timeout,
                        CallCompletion completion) override {
    return record(withCompletion(make("startDiscovery", adapter, timeout), std::move(completion)));
  }
  CallId stopDiscovery(const ObjectPath& adapter, Duration timeout,
                       CallCompletion completion) override {
    return record(withCompletion(make("stopDiscovery", adapter, timeout), std::move(completion)));
  }
  CallId connectDevice(const ObjectPath& device, Duration timeout,
                       CallCompletion completion) override {
    return record(withCompletion(make("connectDevice", device, timeout), std::move(completion)));
  }
  CallId disconnectDevice(const ObjectPath& device, Duration timeout,
                          CallCompletion completion) override {
    return record(withCompletion(make("disconnectDevice", device, timeout), std::move(completion)));
  }
  CallId writeValue(const ObjectPath& characteristic, std::span<const std::uint8_t> value,
                    GattWriteType type, Duration timeout, CallCompletion completion) override {
    Call call = make("writeValue", characteristic, timeout);
    call.value.assign(value.begin(), value.end());
    call.writeType = type;
    call.completion = std::move(completion);
    return record(std::move(call));
  }

  CallId acquireWrite(const ObjectPath& characteristic, Duration timeout,
                      AcquireWriteCompletion completion) override {
    Call call = make("acquireWrite", characteristic, timeout);
    call.acquireCompletion = std::move(completion);
    return record(std::move(call));
  }

  // --- The test's side --------------------------------------------------
  // The socket that a successful AcquireWrite hands out, one per answer.
  std::vector<std::shared_ptr<FakeWriteSocket>> sockets;
  std::uint16_t socketMtu = 185;
  // Runs when a socket is handed out, for the characteristic at the path.
  std::function<void(FakeWriteSocket&, const ObjectPath&)> onSocket;
  // The room of each new socket, in datagrams; unlimited when unset.
  std::optional<std::size_t> socketRoom;
  // Methods answered as soon as they are called: success, or the error.
  // `objects` answers getManagedObjects when it is automatic.
  std::map<std::string, std::optional<BluezError>> automaticAnswers;
  ManagedObjects objects;
  // Runs when a call is made, before any automatic answer is posted (to
  // post the signals bluetoothd sends before it answers).
  std::function<void(const Call&)> onCall;
  std::function<void()> onStart;

  std::vector<Call> calls;

  bool started() const { return observer_ != nullptr; }

  // The calls of `method` so far, in order.
  std::vector<Call> callsTo(const std::string& method) const {
    std::vector<Call> found;
    for (const auto& call : calls) {
      if (call.method == method) found.push_back(call);
    }
    return found;
  }
  // The oldest call of `method` that is neither answered nor cancelled.
  Call* pending(const std::string& method) {
    for (auto& call : calls) {
      if (call.method == method && !call.answered && !call.cancelled) return &call;
    }
    return nullptr;
  }
  // Answers the oldest pending call of `method`; the test fails if none.
  void answer(const std::string& method, std::optional<BluezError> error = std::nullopt) {
    Call* call = pending(method);
    ASSERT_NE(call, nullptr) << "no pending call to " << method;
    post(*call, std::move(error));
  }
  // Answers the call `id` unless it was answered or withdrawn already.
  void answerCall(CallId id, std::optional<BluezError> error = std::nullopt) {
    Call* call = find(id);
    if (call && !call->answered && !call->cancelled) post(*call, std::move(error));
  }
  // Answers a call even though it was cancelled: a late answer.
  void answerCancelled(const std::string& method, std::optional<BluezError> error = std::nullopt) {
    for (auto& call : calls) {
      if (call.method == method && call.cancelled && !call.answered) {
        call.cancelled = false;
        post(call, std::move(error));
        return;
      }
    }
    ADD_FAILURE() << "no cancelled call to " << method;
  }

  // Events, posted like the layer's.
  void presence(bool present) {
    emit([present](BluezBusObserver& o) { o.onBluezPresenceChanged(present); });
  }
  void busUnavailable() {
    emit([](BluezBusObserver& o) { o.onBusUnavailable(); });
  }
  void added(const ObjectPath& path, const ObjectInterfaces& interfaces) {
    store(path, interfaces);
    emit([=](BluezBusObserver& o) { o.onInterfacesAdded(path, interfaces); });
  }
  void removed(const ObjectPath& path, const std::vector<BluezInterface>& interfaces) {
    forget(path, interfaces);
    emit([=](BluezBusObserver& o) { o.onInterfacesRemoved(path, interfaces); });
  }
  void adapterChanged(const ObjectPath& path, const AdapterProperties& changed,
                      const InvalidatedProperties& invalidated = {}) {
    if (auto& adapter = objects[path].adapter) mergeProperties(*adapter, changed, invalidated);
    emit([=](BluezBusObserver& o) { o.onAdapterPropertiesChanged(path, changed, invalidated); });
  }
  void deviceChanged(const ObjectPath& path, const DeviceProperties& changed,
                     const InvalidatedProperties& invalidated = {}) {
    changeSilently(path, changed, invalidated);
    emit([=](BluezBusObserver& o) { o.onDevicePropertiesChanged(path, changed, invalidated); });
  }
  // A change bluetoothd makes without a signal (a link that came up through
  // its ATT channel): only GetManagedObjects tells.
  void changeSilently(const ObjectPath& path, const DeviceProperties& changed,
                      const InvalidatedProperties& invalidated = {}) {
    if (auto& device = objects[path].device) mergeProperties(*device, changed, invalidated);
  }
  void characteristicChanged(const ObjectPath& path, const GattCharacteristicProperties& changed,
                             const InvalidatedProperties& invalidated = {}) {
    if (auto& characteristic = objects[path].characteristic) {
      mergeProperties(*characteristic, changed, invalidated);
    }
    emit([=](BluezBusObserver& o) {
      o.onGattCharacteristicPropertiesChanged(path, changed, invalidated);
    });
  }
  // Objects added without a signal yet (bluetoothd queues InterfacesAdded
  // and may send other signals first).
  void store(const ObjectPath& path, const ObjectInterfaces& interfaces) {
    ObjectInterfaces& ours = objects[path];
    if (interfaces.adapter) ours.adapter = interfaces.adapter;
    if (interfaces.device) ours.device = interfaces.device;
    if (interfaces.service) ours.service = interfaces.service;
    if (interfaces.characteristic) ours.characteristic = interfaces.characteristic;
  }

 private:
  Call make(const char* method, const ObjectPath& path, Duration timeout) {
    Call call;
    call.id = ++lastId_;
    call.method = method;
    call.path = path;
    call.timeout = timeout;
    if (queue_) call.madeAt = queue_->now();
    return call;
  }
  void forget(const ObjectPath& path, const std::vector<BluezInterface>& interfaces) {
    const auto found = objects.find(path);
    if (found == objects.end()) return;
    for (const BluezInterface interface : interfaces) {
      switch (interface) {
        case BluezInterface::Adapter:
          found->second.adapter.reset();
          break;
        case BluezInterface::Device:
          found->second.device.reset();
          break;
        case BluezInterface::GattService:
          found->second.service.reset();
          break;
        case BluezInterface::GattCharacteristic:
          found->second.characteristic.reset();
          break;
      }
    }
    const bool withChildren =
        std::find_if(interfaces.begin(), interfaces.end(), [](BluezInterface interface) {
          return interface == BluezInterface::Adapter || interface == BluezInterface::Device;
        }) != interfaces.end();
    // bluetoothd removes a device's or an adapter's objects with it.
    if (withChildren) {
      std::erase_if(objects,
                    [&](const auto& entry) { return entry.first.starts_with(path + "/"); });
    }
    if (found->second == ObjectInterfaces{}) objects.erase(path);
  }
  static Call withCompletion(Call call, CallCompletion completion) {
    call.completion = std::move(completion);
    return call;
  }
  CallId record(Call call) {
    EXPECT_GT(call.timeout, Duration::zero()) << call.method << " without a time-out";
    calls.push_back(std::move(call));
    const Call& made = calls.back();
    const CallId id = made.id;
    if (onCall) onCall(made);
    if (const auto automatic = automaticAnswers.find(find(id)->method);
        automatic != automaticAnswers.end()) {
      post(*find(id), automatic->second);
    }
    return id;
  }
  void post(Call& call, std::optional<BluezError> error) {
    assert(queue_);
    call.answered = true;
    const CallId id = call.id;
    queue_->post([this, id, error = std::move(error)] {
      const Call* recorded = find(id);
      if (!recorded || recorded->cancelled) return;  // withdrawn meanwhile: never delivered
      // Copied out: the completion may make calls that grow `calls`.
      if (auto acquired = recorded->acquireCompletion) {
        if (error) {
          acquired(error, nullptr);
        } else {
          sockets.push_back(std::make_shared<FakeWriteSocket>());
          sockets.back()->mtu = socketMtu;
          sockets.back()->room = socketRoom;
          if (onSocket) onSocket(*sockets.back(), recorded->path);
          acquired(std::nullopt, std::make_unique<FakeWriteChannel>(sockets.back()));
        }
      } else if (auto completion = recorded->objectsCompletion) {
        completion(error, error ? ManagedObjects{} : objects);
      } else if (auto plain = recorded->completion) {
        plain(error);
      }
    });
  }
  // Ids count from 1 in the order of the calls, which are only ever added.
  Call* find(CallId id) { return id >= 1 && id <= calls.size() ? &calls[id - 1] : nullptr; }
  void emit(std::function<void(BluezBusObserver&)> event) {
    assert(queue_);
    queue_->post([this, event = std::move(event)] {
      if (observer_) event(*observer_);
    });
  }

  MainQueue* queue_ = nullptr;
  BluezBusObserver* observer_ = nullptr;
  CallId lastId_ = 0;
};

}  // namespace morvik::bluez::testing
