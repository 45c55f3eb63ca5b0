#include "backends/bluez/bluez_peripheral.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "backends/bluez/bluez_central.h"
#include "backends/bluez/bluez_error_text.h"
#include "backends/bluez/characteristic_flags.h"

namespace morvik::bluez {
namespace {

// The ATT MTU when bluetoothd reports none (and the least a link may have).
constexpr std::int64_t kDefaultMtu = 23;
constexpr std::int64_t kAttHeaderBytes = 3;
// The longest value a write carries. An attribute holds up to 512 bytes,
// but bluetoothd 5.66 as a printer's stack checks the length of a write's
// PDU with the attribute handle's two bytes included (check_length() in
// src/shared/gatt-server.c), and drops a longer command without a word: so
// 510.
constexpr std::int64_t kMaximumValueBytes = 510;
// bluetoothd's refusal of WriteValue while a client holds the write socket.
constexpr const char* kWriteAcquiredMessage = "Write acquired";

}  // namespace

BluezPeripheral::BluezPeripheral(std::weak_ptr<BluezCentral> central, const Uuid& identifier,
                                 ObjectPath devicePath)
    : central_(std::move(central)), identifier_(identifier), devicePath_(std::move(devicePath)) {}

std::optional<std::string> BluezPeripheral::name() const {
  const auto owner = central();
  if (!owner) return std::nullopt;
  const DeviceProperties* device = owner->tree().device(devicePath_);
  return device ? device->name : std::nullopt;
}

void BluezPeripheral::deliver(
    std::function<void(PeripheralDelegate&, const std::shared_ptr<Peripheral>&)> callback) {
  const auto owner = central();
  if (!owner) return;
  owner->queue().post(
      [weak = weak_from_this(), link = linkEpoch_.current(), callback = std::move(callback)] {
        const auto self = weak.lock();
        if (!self || !self->linkEpoch_.isCurrent(link)) return;
        if (const auto delegate = self->delegate_.lock()) callback(*delegate, self);
      });
}

void BluezPeripheral::reportConnected() {
  if (const auto owner = central()) {
    owner->deliver([self = shared_from_this()](CentralDelegate& delegate, CentralManager& central) {
      delegate.didConnectPeripheral(central, self);
    });
  }
}

void BluezPeripheral::reportFailedToConnect(PlatformError reason) {
  if (const auto owner = central()) {
    owner->deliver([self = shared_from_this(), reason = std::move(reason)](
                       CentralDelegate& delegate, CentralManager& central) {
      delegate.didFailToConnectPeripheral(central, self, reason);
    });
  }
}

void BluezPeripheral::reportDisconnected(OptionalError error) {
  if (const auto owner = central()) {
    owner->deliver([self = shared_from_this(), error = std::move(error)](CentralDelegate& delegate,
                                                                         CentralManager& central) {
      delegate.didDisconnectPeripheral(central, self, error);
    });
  }
}

void BluezPeripheral::resetLink(PeripheralState next) {
  state_ = next;
  linkEpoch_.advance();
  const auto owner = central();
  for (auto* call : {&connectCall_, &linkCheck_, &acquireCall_}) {
    if (*call && owner && owner->bus()) owner->bus()->cancel(**call);
    call->reset();
  }
  connectAnswer_ = ConnectAnswer::Pending;
  connectError_.reset();
  linkEnding_ = false;
  if (linkEndGrace_) linkEndGrace_->cancel();
  linkEndGrace_.reset();
  servicesRequested_ = false;
  services_.reset();
  commandsInFlight_ = 0;
  // Closing the socket gives the characteristic back to bluetoothd.
  stream_ = Stream::None;
  channel_.reset();
  streamCharacteristic_.reset();
  heldChunk_.clear();
  streamFull_ = false;
  if (std::exchange(awaitingDevice_, false) && owner) owner->scanNeedChanged();
}

// --- Link ------------------------------------------------------------------

void BluezPeripheral::requestConnection() {
  const auto owner = central();
  if (!owner || !owner->bus()) return;
  switch (state_) {
    case PeripheralState::Connected:
      reportConnected();
      return;
    case PeripheralState::Connecting:
      return;
    case PeripheralState::Disconnecting:
      // bluetoothd answers a Connect during its disconnect timer at once and
      // then drops the link: wait until the old link is down.
      reconnectWanted_ = true;
      return;
    case PeripheralState::Disconnected:
      break;
  }
  resetLink(PeripheralState::Connecting);
  if (!owner->tree().device(devicePath_)) {
    // bluetoothd forgets devices it has not heard for a while: scan until
    // this one shows up again. The bridge's time-out bounds the wait.
    awaitingDevice_ = true;
    owner->scanNeedChanged();
    return;
  }
  sendConnect();
}

void BluezPeripheral::deviceAppeared(const ObjectPath& path) {
  if (state_ != PeripheralState::Connecting || !awaitingDevice_) return;
  devicePath_ = path;
  awaitingDevice_ = false;
  if (const auto owner = central()) owner->scanNeedChanged();
  sendConnect();
}

void BluezPeripheral::sendConnect() {
  const auto owner = central();
  if (!owner || !owner->bus()) return;
  connectCall_ = owner->bus()->connectDevice(devicePath_, kConnectCallTimeout,
                                             [weak = weak_from_this(), link = linkEpoch_.current()](
                                                 const std::optional<BluezError>& error) {
                                               const auto self = weak.lock();
                                               if (!self || !self->linkEpoch_.isCurrent(link) ||
                                                   self->state_ != PeripheralState::Connecting)
                                                 return;
                                               self->connectCall_.reset();
                                               self->connectAnswered(error);
                                             });
}

// The answer to Connect alone does not decide: bluetoothd answers success
// after an aborted attempt too, and may bring the link up while the call
// fails or is never answered. What bluetoothd reports of the device then
// decides, in linkChecked.
void BluezPeripheral::connectAnswered(const std::optional<BluezError>& error) {
  connectAnswer_ = error ? ConnectAnswer::Failed : ConnectAnswer::Succeeded;
  connectError_ = error;
  if (error) {
    const auto link = linkEpoch_.current();
    if (const auto owner = central()) owner->noteError(*error);
    if (!linkEpoch_.isCurrent(link)) return;  // the refusal already ended the attempt
  }
  checkLink();
}

void BluezPeripheral::checkLink() {
  const auto owner = central();
  // An answer still to come is recent enough: it reflects every signal and
  // answer that reached us before it.
  if (!owner || !owner->bus() || linkCheck_) return;
  linkCheck_ =
      owner->refreshDevice(devicePath_, [weak = weak_from_this(), link = linkEpoch_.current()](
                                            const std::optional<BluezError>& error) {
        const auto self = weak.lock();
        if (!self || !self->linkEpoch_.isCurrent(link)) return;
        self->linkCheck_.reset();
        self->linkChecked(error);
      });
}

void BluezPeripheral::linkChecked(const std::optional<BluezError>& error) {
  const auto owner = central();
  if (!owner) return;
  const DeviceProperties* device = owner->tree().device(devicePath_);
  const bool up = !error && device && device->connected == true;
  switch (state_) {
    case PeripheralState::Connected:
      answerServicesIfResolved();
      return;
    case PeripheralState::Connecting:
      break;
    case PeripheralState::Disconnecting:
      if (!up) finishDisconnection(std::nullopt);
      return;
    case PeripheralState::Disconnected:
      return;
  }
  // Connected with its services resolved: the link is ours, whatever the
  // Connect call says or will say.
  if (up && device->servicesResolved == true) {
    becomeConnected();
    return;
  }
  // A link that is up resolves its services next; one that is not may
  // still come while Connect is pending. The bridge's time-out bounds both.
  if (up || connectAnswer_ == ConnectAnswer::Pending) return;
  if (connectError_) {
    // Our time-out ran out, but bluetoothd keeps trying until told to stop.
    failConnect(platformError(*connectError_, CalledObject::Device),
                connectError_->name == error_name::kNoReply);
  } else if (error) {
    failConnect(platformError(*error, CalledObject::Device), true);
  } else {
    // An aborted attempt leaves bluetoothd trying again in the background
    // (it browses the printer's services, which connects): stop it.
    failConnect(PlatformError{"bluetoothd answered the connect, but the printer is not connected."},
                true);
  }
}

void BluezPeripheral::becomeConnected() {
  if (connectCall_) {
    if (const auto owner = central(); owner && owner->bus()) owner->bus()->cancel(*connectCall_);
    connectCall_.reset();
  }
  state_ = PeripheralState::Connected;
  reportConnected();
}

void BluezPeripheral::failConnect(const PlatformError& reason, bool disconnect) {
  if (disconnect) sendDisconnect(nullptr);
  resetLink(PeripheralState::Disconnected);
  reportFailedToConnect(reason);
}

void BluezPeripheral::sendDisconnect(std::function<void(const std::optional<BluezError>&)> then) {
  const auto owner = central();
  if (!owner || !owner->bus()) return;
  owner->bus()->disconnectDevice(devicePath_, kDisconnectCallTimeout,
                                 [weak = weak_from_this(), link = linkEpoch_.current(),
                                  then = std::move(then)](const std::optional<BluezError>& error) {
                                   const auto self = weak.lock();
                                   if (!self || !self->linkEpoch_.isCurrent(link)) return;
                                   if (const auto owner = self->central(); owner && error)
                                     owner->noteError(*error);
                                   if (then && self->linkEpoch_.isCurrent(link)) then(error);
                                 });
}

void BluezPeripheral::requestCancellation() {
  switch (state_) {
    case PeripheralState::Disconnected:
      return;
    case PeripheralState::Disconnecting:
      reconnectWanted_ = false;
      return;
    case PeripheralState::Connecting:
    case PeripheralState::Connected:
      break;
  }
  if (awaitingDevice_) {
    // Nothing was asked of bluetoothd yet.
    resetLink(PeripheralState::Disconnected);
    reportDisconnected(std::nullopt);
    return;
  }
  // Disconnect also ends an attempt still in progress: bluetoothd then fails
  // the Connect, whose answer is no longer wanted.
  resetLink(PeripheralState::Disconnecting);
  sendDisconnect([weak = weak_from_this()](const std::optional<BluezError>& error) {
    const auto self = weak.lock();
    if (!self || self->state_ != PeripheralState::Disconnecting) return;
    const auto owner = self->central();
    const DeviceProperties* device = owner ? owner->tree().device(self->devicePath_) : nullptr;
    if (error) {
      // No such device, or not connected: either way the link is down.
      const bool down = isObjectGone(*error) || error->name == error_name::kNotConnected || !device;
      self->finishDisconnection(down ? OptionalError()
                                     : OptionalError(platformError(*error, CalledObject::Device)));
      return;
    }
    // bluetoothd answers before it reports Connected=false; when it does
    // not report the device connected now, no such report will come.
    if (!device) {
      self->finishDisconnection(std::nullopt);
    } else {
      self->checkLink();
    }
  });
}

void BluezPeripheral::finishDisconnection(const OptionalError& error) {
  resetLink(PeripheralState::Disconnected);
  if (std::exchange(reconnectWanted_, false)) {
    // The bridge already moved on to a new attempt; it is told about that one.
    requestConnection();
    return;
  }
  reportDisconnected(error);
}

void BluezPeripheral::deviceChanged(const DeviceChange& change) {
  const auto owner = central();
  if (!owner) return;
  const DeviceProperties* device = owner->tree().device(devicePath_);
  const bool down = change.link && (!device || device->connected != true);
  switch (state_) {
    case PeripheralState::Connected:
      if (linkEnding_) return;
      if (down) {
        beginLinkEnd();
      } else if (change.resolved && servicesRequested_) {
        // The services' objects may still be on their way: bluetoothd can
        // signal ServicesResolved before it announces them.
        checkLink();
      }
      return;
    case PeripheralState::Disconnecting:
      if (down) finishDisconnection(std::nullopt);
      return;
    case PeripheralState::Connecting:
      // bluetoothd may never signal Connected=true (a link that came up
      // through its ATT channel), but it does signal ServicesResolved.
      if (change.resolved && !awaitingDevice_) checkLink();
      return;
    case PeripheralState::Disconnected:
      return;
  }
}

void BluezPeripheral::beginLinkEnd() {
  const auto owner = central();
  if (!owner) return;
  // Nothing more goes out on this link, and nothing owed to it is delivered.
  linkEpoch_.advance();
  linkEnding_ = true;
  servicesRequested_ = false;
  commandsInFlight_ = 0;
  linkEndGrace_ = owner->queue().scheduleTimeout(kLinkEndGrace, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) {
      self->endLink(PlatformError{"The printer disconnected or went out of range."});
    }
  });
}

void BluezPeripheral::endLink(const PlatformError& reason) {
  switch (state_) {
    case PeripheralState::Disconnected:
      return;
    case PeripheralState::Disconnecting:
      finishDisconnection(std::nullopt);
      return;
    case PeripheralState::Connecting:
      resetLink(PeripheralState::Disconnected);
      reportFailedToConnect(reason);
      return;
    case PeripheralState::Connected:
      resetLink(PeripheralState::Disconnected);
      reportDisconnected(reason);
      return;
  }
}

// --- GATT ------------------------------------------------------------------

void BluezPeripheral::discoverServices() {
  if (state_ != PeripheralState::Connected || linkEnding_) return;
  servicesRequested_ = true;
  answerServicesIfResolved();
}

// Objects left in bluetoothd's cache from an earlier link are there before
// discovery ends, so only Connected && ServicesResolved says they are current.
void BluezPeripheral::answerServicesIfResolved() {
  const auto owner = central();
  if (!owner || state_ != PeripheralState::Connected || !servicesRequested_) return;
  const ObjectTree& tree = owner->tree();
  const DeviceProperties* device = tree.device(devicePath_);
  if (!device || device->servicesResolved != true || device->connected == false) return;
  servicesRequested_ = false;

  std::vector<std::shared_ptr<Service>> services;
  for (const auto& path : tree.servicesOf(devicePath_)) {
    const GattServiceProperties& service = *tree.service(path);
    if (!service.uuid || service.primary == false) continue;
    services.push_back(std::make_shared<BluezService>(path, *service.uuid, linkEpoch_.current()));
  }
  services_ = std::move(services);
  deliver([](PeripheralDelegate& delegate, const std::shared_ptr<Peripheral>& self) {
    delegate.didDiscoverServices(self, std::nullopt);
  });
}

void BluezPeripheral::discoverCharacteristics(const std::shared_ptr<Service>& service) {
  auto ours = std::dynamic_pointer_cast<BluezService>(service);
  if (!ours || !linkEpoch_.isCurrent(ours->link()) || state_ != PeripheralState::Connected) return;
  // Read when delivered, so that the answer is what bluetoothd has then.
  deliver([ours](PeripheralDelegate& delegate, const std::shared_ptr<Peripheral>& peripheral) {
    const auto self = std::static_pointer_cast<BluezPeripheral>(peripheral);
    const auto owner = self->central();
    if (!owner) return;
    const ObjectTree& tree = owner->tree();
    if (!tree.service(ours->path())) {
      delegate.didDiscoverCharacteristics(self, ours,
                                          PlatformError{"bluetoothd removed the service."});
      return;
    }
    std::vector<std::shared_ptr<Characteristic>> characteristics;
    for (const auto& path : tree.characteristicsOf(ours->path())) {
      const GattCharacteristicProperties& characteristic = *tree.characteristic(path);
      if (!characteristic.uuid) continue;
      characteristics.push_back(std::make_shared<BluezCharacteristic>(
          path, *characteristic.uuid,
          characteristicProperties(characteristic.flags.value_or(std::vector<std::string>{}))));
    }
    ours->setCharacteristics(std::move(characteristics));
    delegate.didDiscoverCharacteristics(self, ours, std::nullopt);
  });
}

// A chunk is one ATT PDU: a command, or a request that needs no long write
// (which many printers refuse), so both types are bounded by the MTU.
std::int64_t BluezPeripheral::maximumWriteValueLength(WriteType type) const {
  // The write socket comes with the link's MTU as bluetoothd's client uses
  // it; bluetoothd drops a datagram longer than a command can carry.
  if (type == WriteType::WithoutResponse && stream_ == Stream::Acquired &&
      channel_->mtu() >= kDefaultMtu) {
    return std::min(channel_->mtu() - kAttHeaderBytes, kMaximumValueBytes);
  }
  std::int64_t mtu = kDefaultMtu;
  if (const auto owner = central()) {
    // The MTU belongs to the link; every characteristic reports the same one.
    mtu = owner->tree().reportedMtu(devicePath_, kDefaultMtu).value_or(kDefaultMtu);
  }
  return std::min(mtu - kAttHeaderBytes, kMaximumValueBytes);
}

void BluezPeripheral::writeValue(std::span<const std::uint8_t> bytes,
                                 const std::shared_ptr<Characteristic>& characteristic,
                                 WriteType type) {
  // A fast job's every chunk: a command for the characteristic whose write
  // socket this link holds goes to the socket without the look-ups below
  // (the central's lock, the characteristic's cast), each a pair of atomic
  // operations, for thousands of chunks a job.
  if (type == WriteType::WithoutResponse && streamsTo(characteristic)) {
    sendOnStream(bytes);
    return;
  }
  const auto owner = central();
  const auto target = std::dynamic_pointer_cast<BluezCharacteristic>(characteristic);
  if (!owner || !owner->bus() || !target || state_ != PeripheralState::Connected || linkEnding_) {
    return;
  }

  if (type == WriteType::WithResponse) {
    // bluetoothd refuses WriteValue on a characteristic whose write socket
    // is taken: a job with response after a fast one gives the socket back
    // first. A later fast job takes a new one.
    if (stream_ == Stream::Acquired && target->path() == streamPath_) releaseStream();
    sendRequest(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), target, characteristic);
    return;
  }

  if (stream_ == Stream::Acquired && target->path() == streamPath_) {
    sendOnStream(bytes);
    return;
  }

  ++commandsInFlight_;
  owner->bus()->writeValue(target->path(), bytes, GattWriteType::Command, kWriteCallTimeout,
                           [weak = weak_from_this(),
                            link = linkEpoch_.current()](const std::optional<BluezError>& error) {
                             const auto self = weak.lock();
                             if (!self || !self->linkEpoch_.isCurrent(link)) return;
                             self->commandAnswered(error);
                           });
}

std::size_t BluezPeripheral::writeValuesWithoutResponse(
    std::span<const std::uint8_t> bytes, std::size_t chunkBytes, std::size_t count,
    const std::shared_ptr<Characteristic>& characteristic) {
  // Only a run for the characteristic whose write socket this link holds, on
  // a socket with room, goes out at once; anything else chunk by chunk.
  if (!streamsTo(characteristic) || streamFull_ || chunkBytes == 0) {
    return Peripheral::writeValuesWithoutResponse(bytes, chunkBytes, count, characteristic);
  }
  count = std::min(count, (bytes.size() + chunkBytes - 1) / chunkBytes);
  if (count == 0) return 0;
  std::size_t sent = 0;
  int error = 0;
  const auto result = channel_->sendEach(bytes, chunkBytes, count, sent, error);
  if (result == WriteChannel::SendResult::Sent) return sent;
  // The first chunk the socket did not take is handed over all the same, as
  // writeValue hands it over: held until there is room, or the link ends.
  const std::size_t offset = sent * chunkBytes;
  streamRefused(result, bytes.subspan(offset, std::min(chunkBytes, bytes.size() - offset)), error);
  return sent + 1;
}

void BluezPeripheral::sendRequest(std::vector<std::uint8_t> bytes,
                                  const std::shared_ptr<BluezCharacteristic>& target,
                                  const std::shared_ptr<Characteristic>& characteristic) {
  const auto owner = central();
  if (!owner || !owner->bus()) return;
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  owner->bus()->writeValue(
      target->path(), *shared, GattWriteType::Request, kWriteCallTimeout,
      [weak = weak_from_this(), link = linkEpoch_.current(), shared, target,
       characteristic](const std::optional<BluezError>& error) {
        const auto self = weak.lock();
        if (!self || !self->linkEpoch_.isCurrent(link)) return;
        // bluetoothd frees a closed write socket only once it has read every
        // datagram in it and is otherwise idle; until then it refuses the
        // request, which is sent again after a while. The job's watchdog
        // bounds the retries.
        if (error && error->name == error_name::kNotPermitted &&
            error->message == kWriteAcquiredMessage && self->stream_ == Stream::None) {
          if (const auto owner = self->central()) {
            owner->queue().postDelayed(
                kWriteAcquiredRetryDelay, [weak, link, shared, target, characteristic] {
                  const auto again = weak.lock();
                  if (!again || !again->linkEpoch_.isCurrent(link)) return;
                  if (again->state_ != PeripheralState::Connected || again->linkEnding_) return;
                  again->sendRequest(*shared, target, characteristic);
                });
          }
          return;
        }
        if (const auto owner = self->central(); owner && error) owner->noteError(*error);
        if (!self->linkEpoch_.isCurrent(link)) return;  // the refusal ended the link
        OptionalError reported;
        if (error) reported = platformError(*error, CalledObject::Characteristic);
        self->deliver([characteristic, reported](PeripheralDelegate& delegate,
                                                 const std::shared_ptr<Peripheral>& self) {
          delegate.didWriteValue(self, characteristic, reported);
        });
      });
}

// bluetoothd answers a command once it has queued it: the next may go. A
// refused command means the printer misses bytes, and nothing would tell the
// bridge, so the link is ended with the error instead.
void BluezPeripheral::commandAnswered(const std::optional<BluezError>& error) {
  --commandsInFlight_;
  if (error) {
    const auto link = linkEpoch_.current();
    if (const auto owner = central()) owner->noteError(*error);
    if (!linkEpoch_.isCurrent(link) || state_ != PeripheralState::Connected) return;
    sendDisconnect(nullptr);
    endLink(platformError(*error, CalledObject::Characteristic));
    return;
  }
  if (commandsInFlight_ > 0) return;
  // This runs in a turn of the main queue of its own, the answer's: the
  // delegate is told at once rather than a turn later.
  reportReadyToSend();
}

void BluezPeripheral::reportReadyToSend() {
  if (!canSendWriteWithoutResponse()) return;
  if (const auto delegate = delegate_.lock()) {
    delegate->isReadyToSendWriteWithoutResponse(shared_from_this());
  }
}

// --- The write socket ----------------------------------------------------

void BluezPeripheral::preferStreamedWrites(const std::shared_ptr<Characteristic>& characteristic) {
  if (stream_ != Stream::None || state_ != PeripheralState::Connected || linkEnding_) return;
  const auto owner = central();
  const auto target = std::dynamic_pointer_cast<BluezCharacteristic>(characteristic);
  if (!owner || !owner->bus() || !target) return;
  if (!(target->properties() & characteristic_property::kWriteWithoutResponse)) {
    stream_ = Stream::Unavailable;
    return;
  }
  // Commands already handed to WriteValue reach bluetoothd's queue before it
  // answers this call, and so before any datagram on the socket.
  stream_ = Stream::Acquiring;
  streamCharacteristic_ = characteristic;
  acquireCall_ = owner->bus()->acquireWrite(
      target->path(), kWriteCallTimeout,
      [weak = weak_from_this(), link = linkEpoch_.current(), path = target->path()](
          const std::optional<BluezError>& error, std::unique_ptr<WriteChannel> channel) {
        const auto self = weak.lock();
        if (!self || !self->linkEpoch_.isCurrent(link)) return;
        self->acquireCall_.reset();
        self->writeAcquired(error, std::move(channel), path);
      });
}

void BluezPeripheral::writeAcquired(const std::optional<BluezError>& error,
                                    std::unique_ptr<WriteChannel> channel, const ObjectPath& path) {
  if (error || !channel) {
    // Not offered (a characteristic acquired by another client, a stack
    // without it): WriteValue carries the commands, as at the default pace.
    stream_ = Stream::Unavailable;
    streamCharacteristic_.reset();
  } else {
    stream_ = Stream::Acquired;
    channel_ = std::move(channel);
    streamPath_ = path;
  }
  reportReadyToSend();
}

bool BluezPeripheral::streamsTo(const std::shared_ptr<Characteristic>& characteristic) const {
  return stream_ == Stream::Acquired && state_ == PeripheralState::Connected && !linkEnding_ &&
         !streamCharacteristic_.owner_before(characteristic) &&
         !characteristic.owner_before(streamCharacteristic_);
}

void BluezPeripheral::sendOnStream(std::span<const std::uint8_t> bytes) {
  int error = 0;
  const auto result = channel_->send(bytes, error);
  if (result != WriteChannel::SendResult::Sent) streamRefused(result, bytes, error);
}

void BluezPeripheral::streamRefused(WriteChannel::SendResult result,
                                    std::span<const std::uint8_t> chunk, int error) {
  if (result == WriteChannel::SendResult::Full) {
    heldChunk_.assign(chunk.begin(), chunk.end());
    streamFull_ = true;
    waitForStreamRoom();
  } else {
    streamFailed(error);
  }
}

void BluezPeripheral::waitForStreamRoom() {
  channel_->waitWritable([weak = weak_from_this(), link = linkEpoch_.current()] {
    const auto self = weak.lock();
    if (!self || !self->linkEpoch_.isCurrent(link) || !self->channel_ || !self->streamFull_) return;
    int error = 0;
    switch (self->channel_->send(self->heldChunk_, error)) {
      case WriteChannel::SendResult::Sent:
        self->heldChunk_.clear();
        self->streamFull_ = false;
        self->reportReadyToSend();
        return;
      case WriteChannel::SendResult::Full:
        self->waitForStreamRoom();
        return;
      case WriteChannel::SendResult::Failed:
        self->streamFailed(error);
        return;
    }
  });
}

void BluezPeripheral::releaseStream() {
  // Closing our end is the release: bluetoothd still reads what the socket
  // holds, and sends it, before it frees the characteristic.
  channel_.reset();
  heldChunk_.clear();
  streamFull_ = false;
  streamPath_ = ObjectPath();
  streamCharacteristic_.reset();
  stream_ = Stream::None;
}

// As with a refused command, the printer may miss bytes and nothing would
// tell the bridge: the link is ended with the error.
void BluezPeripheral::streamFailed(int error) {
  if (state_ != PeripheralState::Connected || linkEnding_) return;
  sendDisconnect(nullptr);
  endLink(PlatformError{std::string("bluetoothd closed the printer's write socket: ") +
                        std::strerror(error)});
}

}  // namespace morvik::bluez
