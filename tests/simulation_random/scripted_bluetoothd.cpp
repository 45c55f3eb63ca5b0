/*
 * Plays bluetoothd behind the fake bus: it answers the D-Bus calls, keeps the object tree in
 * bus_.objects and reports changes to it. Calls enter through handle, which picks the answer from
 * the state of the bus, the adapter and the printer; the world's moves change the same state from
 * the other side. What takes time is posted on the queue, and each such event checks on firing
 * that the session, attempt or link it was meant for still exists. linkUp and linkDown carry a
 * printer from one link to the next, and both report through changeDevice, which updates the tree
 * before it signals.
 */
#include "simulation_random/scripted_bluetoothd.h"

#include <cstdio>

#include "backends/bluez/peripheral_identifier.h"
#include "bluez/bluez_world.h"
#include "support/bluetoothd_error_names.h"

namespace morvik::testing::random_simulation {
namespace {

using namespace std::chrono_literals;
using bluez::DeviceProperties;
using bluez::testing::FakeBluezBus;
namespace error_name = bluez::error_name;
namespace world = bluez::testing;

// bluetoothd forgets a device it has not heard for this long once no one scans.
constexpr Duration kTemporaryTimeout = 30s;
// How late the report of a link lost unseen comes.
constexpr Duration kLateLinkReport = 20s;
// An ATT link starts with an MTU of 23, of which the 3-byte header of a write leaves 20 bytes for
// the value. An attribute value holds at most 512 bytes.
constexpr std::uint16_t kDefaultMtu = 23;
constexpr std::size_t kAttHeaderBytes = 3;
constexpr std::size_t kMaximumAttributeBytes = 512;

// Printer 0 ends in 01 and printer 2 in 03; the one the stack does not know ends in 99.
std::string printerAddress(int printer) {
  char text[18];
  std::snprintf(text, sizeof text, "AA:BB:CC:DD:EE:%02X",
                printer < kPrinterCount ? printer + 1 : 0x99);
  return text;
}
// "AA:BB:CC:DD:EE:01" becomes "/dev_AA_BB_CC_DD_EE_01" below the adapter, since a D-Bus object
// path may not hold colons.
ObjectPath devicePath(const std::string& address) {
  std::string path = world::kAdapter + "/dev_" + address;
  for (char& c : path) {
    if (c == ':') c = '_';
  }
  return path;
}
ObjectPath printerPath(int printer) {
  return devicePath(printerAddress(printer));
}
// Objects are named by attribute handles: the service's, and the next one
// for its characteristic.
std::string handleName(const char* kind, std::uint16_t handle) {
  char text[16];
  std::snprintf(text, sizeof text, "/%s%04x", kind, handle);
  return text;
}
// The handles a printer's database may move between, from one link to the next.
constexpr std::uint16_t kServiceHandles[] = {0x000c, 0x0020};
// A printer written with requests, one with commands only that is not paired
// (only a scan finds it), and one that takes both.
std::vector<std::string> characteristicFlags(int printer) {
  if (printer == 0) return {"write"};
  if (printer == 1) return {"write-without-response"};
  return {"write-without-response", "write"};
}
bool isPaired(int printer) {
  return printer != 1;
}

BluezError error(const char* name, const char* message) {
  return BluezError{name, message};
}
// A lost link takes ServicesResolved with it in the same change. A new link leaves the property
// out, because linkUp reports it later as a change of its own.
DeviceProperties connectedChange(bool connected) {
  DeviceProperties change;
  change.connected = connected;
  if (!connected) change.servicesResolved = false;
  return change;
}

}  // namespace

ScriptedBluetoothd::ScriptedBluetoothd(FakeBluezBus& bus, MainQueue& queue)
    : bus_(bus), queue_(queue), printers_(kPrinterCount) {
  for (int printer = 0; printer < kPrinterCount; ++printer) {
    // The MTUs come to 23, 76 and 129, so the largest command differs from printer to printer.
    conduct(printer).negotiatedMtu = static_cast<std::uint16_t>(kDefaultMtu + 53 * printer);
  }
  bus_.useQueue(queue_);
  bus_.onStart = [this] { bus_.presence(onBus_); };
  bus_.onCall = [this](const FakeBluezBus::Call& call) { handle(call); };
  bus_.onSocket = [this](bluez::testing::FakeWriteSocket& socket, const ObjectPath& path) {
    socketHandedOut(socket, path);
  };
  loadStorage();
}

Uuid ScriptedBluetoothd::printerId(int printer) {
  return bluez::peripheralIdentifier(world::kAdapterAddress, printerAddress(printer), "public");
}

// Rebuilds the tree as it stands after a start: the adapter and the paired printers with their
// service and characteristic. Printer 1 is missing until a scan finds it. Nothing is reported
// here; a caller whose client is listening has to do that.
void ScriptedBluetoothd::loadStorage() {
  bus_.objects.clear();
  bus_.objects[world::kAdapter] = world::asAdapter(world::adapterProperties(powered_));
  for (int printer = 0; printer < kPrinterCount; ++printer) {
    if (!isPaired(printer)) continue;
    auto device =
        world::deviceProperties(printerAddress(printer), "Printer " + std::to_string(printer));
    device.uuids = std::vector<BluetoothUuid>{bt("FFE0")};
    bus_.objects[printerPath(printer)] = world::asDevice(device);
    bus_.objects[servicePath(printer)] = world::asService("FFE0", printerPath(printer));
    bus_.objects[characteristicPath(printer)] = world::asCharacteristic(
        "FFE1", characteristicFlags(printer), std::nullopt, servicePath(printer));
  }
}

// --- Calls -----------------------------------------------------------------

void ScriptedBluetoothd::handle(const FakeBluezBus::Call& call) {
  // The tests run from the outside in (name, permission, adapter, device), so a call fails with
  // the error of the first level that is missing.
  if (!onBus_) {
    // The layer calls with auto-start off.
    answer(call.id, error(error_name::kNameHasNoOwner, "The name is not activatable"));
    return;
  }
  if (denied_) {
    answer(call.id, error(error_name::kAccessDenied, "Rejected send message"));
    return;
  }
  if (call.method == "getManagedObjects") {
    // Tested before the adapter, so the tree can be asked for even while no adapter is plugged in.
    answer(call.id);
  } else if (call.path == world::kAdapter && !adapterPresent_) {
    answer(call.id, error(error_name::kUnknownObject, "No such object"));
  } else if (call.method == "setDiscoveryFilter") {
    answer(call.id, powered_ ? std::nullopt
                             : std::optional(error(error_name::kNotReady, "Resource Not Ready")));
  } else if (call.method == "startDiscovery") {
    startDiscovery(call.id);
  } else if (call.method == "stopDiscovery") {
    stopDiscovery(call.id);
  } else if (const int printer = printerAt(call.path);
             printer < 0 || !device(printerPath(printer))) {
    // Strangers end here too, as printerAt knows only the printers, and so does printer 1 while it
    // is not in the tree.
    answer(call.id, error(error_name::kUnknownObject, "No such object"));
  } else if (call.method == "connectDevice") {
    connect(printer, call);
  } else if (call.method == "disconnectDevice") {
    disconnect(printer, call);
  } else if (call.method == "writeValue") {
    write(printer, call);
  } else if (call.method == "acquireWrite") {
    acquireWrite(printer, call);
  } else {
    answer(call.id, error(error_name::kUnknownMethod, "Unknown method"));
  }
}

void ScriptedBluetoothd::startDiscovery(CallId call) {
  if (!powered_) return answer(call, error(error_name::kNotReady, "Resource Not Ready"));
  if (discovering_)
    return answer(call, error(error_name::kInProgress, "Operation already in progress"));
  discovering_ = true;
  // The number tells sessions apart: after a stop and a new start discovering_ is true again, and
  // an event of the old session would otherwise act in the new one.
  ++sessions_;
  answer(call);
  bluez::AdapterProperties change;
  change.discovering = true;
  bus_.adapterChanged(world::kAdapter, change);
  // The printer that is not paired advertises all the time.
  later(20ms, [this, session = sessions_] {
    if (discovering_ && sessions_ == session) advertise(1, -60);
  });
}

void ScriptedBluetoothd::stopDiscovery(CallId call) {
  if (!discovering_) return answer(call, error(error_name::kFailed, "No discovery started"));
  discovering_ = false;
  answer(call);
  bluez::AdapterProperties change;
  change.discovering = false;
  bus_.adapterChanged(world::kAdapter, change);
  // Every device found loses its RSSI; devices that were never connected
  // nor paired are forgotten a while later unless someone scans again.
  for (auto& [path, interfaces] : bus_.objects) {
    // Only the RSSI is invalidated; the device stays in the tree with its name and services.
    if (interfaces.device && interfaces.device->rssi) changeDevice(path, {}, {"RSSI"});
  }
  later(kTemporaryTimeout, [this, session = sessions_] {
    // A scan started within the 30 s keeps the devices, even if it has ended again by now; its own
    // stop starts a new wait.
    if (discovering_ || sessions_ != session) return;
    // Walks a copy, because removeDevice erases the path from strangers_.
    for (const auto& stranger : std::set<ObjectPath>(strangers_)) removeDevice(stranger);
    const Printer& unpaired = printers_[1];
    if (!unpaired.connected && !unpaired.connecting) removeDevice(printerPath(1));
  });
}

void ScriptedBluetoothd::connect(int printer, const FakeBluezBus::Call& call) {
  Printer& state = printers_[static_cast<std::size_t>(printer)];
  if (!powered_) return answer(call.id, error(error_name::kNotReady, "Resource Not Ready"));
  if (state.connected) return answer(call.id);
  if (state.connecting) return answer(call.id, error(error_name::kInProgress, "In Progress"));
  // The call's id stands for the attempt. linkDown clears it, so the delayed events below find
  // another id or none and leave an attempt that has ended alone.
  state.connecting = call.id;
  switch (state.conduct.connection) {
    case PrinterConduct::Connection::Made:
      later(5ms, [this, printer, id = call.id] {
        Printer& state = printers_[static_cast<std::size_t>(printer)];
        if (state.connecting != id) return;
        state.connecting.reset();
        // bluetoothd 5.66 reports Connected before it answers; the order is
        // not promised.
        if (state.conduct.answerBeforeConnected) {
          answer(id);
          linkUp(printer);
        } else {
          linkUp(printer);
          answer(id);
        }
      });
      return;
    case PrinterConduct::Connection::Refused:
      later(10ms, [this, printer, id = call.id] {
        Printer& state = printers_[static_cast<std::size_t>(printer)];
        if (state.connecting != id) return;
        state.connecting.reset();
        answer(id, error(error_name::kFailed, "le-connection-abort-by-local"));
      });
      return;
    case PrinterConduct::Connection::NeverAnswered:
      // The caller gets NoReply at its time-out, but the attempt goes on: `connecting` stays set,
      // and another Connect gets InProgress until linkDown ends it, for instance through
      // Disconnect.
      hold(call);
      return;
  }
}

void ScriptedBluetoothd::linkUp(int printer) {
  Printer& state = printers_[static_cast<std::size_t>(printer)];
  state.connected = true;
  // `links` counts the links made and ties a socket to its link. `link` goes up in linkDown
  // instead and voids the delayed events of what has ended.
  ++state.links;
  // Each link starts at 23 again, whatever the last one had negotiated.
  state.mtu = kDefaultMtu;
  changeDevice(printerPath(printer), connectedChange(true));
  // The GATT database as the printer has it now, maybe at new handles.
  if (state.conduct.databaseMoves) {
    // The old objects go before the handle changes, as servicePath and characteristicPath name the
    // new ones afterwards: a characteristic at 0x000d comes back at 0x0021, and the other way
    // round on the next link.
    removeChildren(printerPath(printer));
    state.serviceHandle =
        state.serviceHandle == kServiceHandles[0] ? kServiceHandles[1] : kServiceHandles[0];
  }
  // Missing after a move of the database, and on the first link of a printer that only a scan has
  // found. The service is added before the characteristic below it.
  if (!bus_.objects.contains(servicePath(printer))) {
    bus_.objects[servicePath(printer)] = world::asService("FFE0", printerPath(printer));
    bus_.added(servicePath(printer), bus_.objects[servicePath(printer)]);
  }
  const bool exported = bus_.objects.contains(characteristicPath(printer));
  // Only a difference between the tree and the conduct is reported; a characteristic that stays as
  // it was causes no signal.
  if (state.conduct.characteristicMissing && exported) {
    bus_.objects.erase(characteristicPath(printer));
    bus_.removed(characteristicPath(printer), {bluez::BluezInterface::GattCharacteristic});
  } else if (!state.conduct.characteristicMissing && !exported) {
    bus_.objects[characteristicPath(printer)] = world::asCharacteristic(
        "FFE1", characteristicFlags(printer), std::nullopt, servicePath(printer));
    bus_.added(characteristicPath(printer), bus_.objects[characteristicPath(printer)]);
  }
  const std::uint64_t link = state.link;
  later(30ms, [this, printer, link] {
    Printer& state = printers_[static_cast<std::size_t>(printer)];
    const std::uint16_t mtu = state.conduct.negotiatedMtu;
    auto found = bus_.objects.find(characteristicPath(printer));
    // A conduct with an MTU below 23 means that no negotiation is ever seen, and the link stays at
    // 23. With 129, commands may carry 126 bytes from here on instead of 20.
    if (state.link != link || mtu < kDefaultMtu || found == bus_.objects.end()) return;
    state.mtu = mtu;
    found->second.characteristic->mtu = mtu;
    bluez::GattCharacteristicProperties change;
    change.mtu = mtu;
    bus_.characteristicChanged(characteristicPath(printer), change);
  });
  // Comes 20 ms after the MTU, so a client that waits for ServicesResolved has the negotiated MTU
  // by then. The conduct is read when the event fires, not when the link is made.
  later(50ms, [this, printer, link] {
    const Printer& state = printers_[static_cast<std::size_t>(printer)];
    if (state.link != link || state.conduct.servicesUnresolved) return;
    DeviceProperties change;
    change.servicesResolved = true;
    changeDevice(printerPath(printer), change);
  });
}

// Ends whatever the printer has under way, an attempt or a link, and may be called when there is
// neither. The change is stored in the tree, so the device must still be in it for the report to
// go out.
void ScriptedBluetoothd::linkDown(int printer) {
  Printer& state = printers_[static_cast<std::size_t>(printer)];
  if (state.connecting) {
    answer(*state.connecting, error(error_name::kFailed, "le-connection-abort-by-remote"));
    state.connecting.reset();
  }
  if (state.connected) {
    state.connected = false;
    changeDevice(printerPath(printer), connectedChange(false));
    if (auto found = bus_.objects.find(characteristicPath(printer)); found != bus_.objects.end()) {
      found->second.characteristic->mtu.reset();
      bus_.characteristicChanged(characteristicPath(printer), {}, {"MTU"});
    }
  }
  // Voids what was posted for this link: the MTU, ServicesResolved, a delayed disconnection and
  // the late report of a silent loss.
  ++state.link;
  state.downUnreported = false;
  state.mtu = 0;
  // The list is emptied before the first answer, so nothing an answer sets off can change the list
  // being walked.
  for (const CallId write : std::exchange(state.writes, {})) {
    answer(write, error(error_name::kFailed, "Not connected"));
  }
}

void ScriptedBluetoothd::disconnect(int printer, const FakeBluezBus::Call& call) {
  Printer& state = printers_[static_cast<std::size_t>(printer)];
  if (state.connecting) {
    // Disconnect ends an attempt still being made.
    linkDown(printer);
    return answer(call.id);
  }
  if (!state.connected) return answer(call.id, error(error_name::kNotConnected, "Not Connected"));
  if (state.downUnreported) {
    // Asked about it, bluetoothd tells what it knows.
    linkDown(printer);
    return answer(call.id);
  }
  const auto delay = state.conduct.disconnectDelay;
  // Without a delay the link stays up and the call ends with NoReply at its time-out.
  if (!delay) return hold(call);
  // The call is answered while Connected is still true; the link itself goes down only after the
  // delay. A client that takes the answer for the end of the link would be early.
  DeviceProperties change;
  change.servicesResolved = false;
  changeDevice(printerPath(printer), change);
  answer(call.id);
  later(*delay, [this, printer, link = state.link] {
    // If the link has already ended another way, this must not take down the one made since.
    if (printers_[static_cast<std::size_t>(printer)].link == link) linkDown(printer);
  });
}

void ScriptedBluetoothd::write(int printer, const FakeBluezBus::Call& call) {
  Printer& state = printers_[static_cast<std::size_t>(printer)];
  // The path must carry the present handles, so one remembered from before the database moved is
  // refused.
  if (call.path != characteristicPath(printer) || !bus_.objects.contains(call.path)) {
    return answer(call.id, error(error_name::kUnknownObject, "No such object"));
  }
  const bool command = call.writeType == bluez::GattWriteType::Command;
  if (!state.connected) return answer(call.id, error(error_name::kFailed, "Not connected"));
  if (state.downUnreported) {
    // A busy bluetoothd may take its time over a refusal too.
    return answerAfter(call, command ? state.conduct.commandDelay : Duration::zero(),
                       error(error_name::kFailed, "Not connected"));
  }
  // From here on the write hangs on the link: should that end before a delayed answer comes, the
  // write fails with it.
  state.writes.push_back(call.id);
  // A command must fit one packet, 20 bytes at an MTU of 23 and 126 at 129. A request may have up
  // to 512 bytes whatever the MTU.
  const std::size_t limit =
      command ? std::max(state.mtu, kDefaultMtu) - kAttHeaderBytes : kMaximumAttributeBytes;
  if (call.value.size() > limit) {
    return answer(call.id, error("org.bluez.Error.InvalidValueLength", "Invalid Length"));
  }
  const PrinterConduct& conduct = state.conduct;
  // A refused request leaves no bytes with the printer, so it has to be tested before they are
  // recorded.
  if (!command && conduct.acknowledgementRefused) {
    return answerAfter(call, conduct.acknowledgementDelay,
                       error(error_name::kFailed, "Operation failed with ATT error: 0x13"));
  }
  // The bytes count as received at once, in the order of the calls, however late the answer comes.
  // A write that is never acknowledged has therefore still arrived.
  state.received.insert(state.received.end(), call.value.begin(), call.value.end());
  if (command) return answerAfter(call, conduct.commandDelay);
  if (conduct.acknowledgementNever) return hold(call);
  answerAfter(call, conduct.acknowledgementDelay);
}

void ScriptedBluetoothd::acquireWrite(int printer, const FakeBluezBus::Call& call) {
  const Printer& state = printers_[static_cast<std::size_t>(printer)];
  if (call.path != characteristicPath(printer) || !bus_.objects.contains(call.path)) {
    return answer(call.id, error(error_name::kUnknownObject, "No such object"));
  }
  if (!state.connected || state.downUnreported) {
    return answer(call.id, error(error_name::kFailed, "Not connected"));
  }
  // Printer 0 takes only write requests; the others offer the socket.
  if (printer == 0) {
    return answer(call.id, error("org.bluez.Error.NotSupported", "Operation is not supported"));
  }
  // The answer carries no error; the socket itself gets its MTU and its delivery in
  // socketHandedOut.
  answer(call.id);
}

void ScriptedBluetoothd::socketHandedOut(bluez::testing::FakeWriteSocket& socket,
                                         const ObjectPath& path) {
  const int printer = printerAt(path);
  if (printer < 0) return;
  const Printer& handedTo = printers_[static_cast<std::size_t>(printer)];
  // A socket from the first link stays dead after a reconnection, because `links` is 2 by then and
  // no longer equals the 1 kept here.
  const std::uint32_t link = handedTo.links;
  // The socket comes with the link's MTU, as bluetoothd's does.
  socket.mtu = std::max(handedTo.mtu, kDefaultMtu);
  // Each datagram is one command on the link it was acquired on; once that
  // link is gone bluetoothd has closed its end. A datagram longer than a
  // command can carry is dropped, as bluetoothd drops it.
  socket.deliver = [this, printer, link](std::span<const std::uint8_t> bytes) {
    Printer& state = printers_[static_cast<std::size_t>(printer)];
    if (!state.connected || state.downUnreported || state.links != link) return false;
    if (bytes.size() <= std::max(state.mtu, kDefaultMtu) - kAttHeaderBytes) {
      state.received.insert(state.received.end(), bytes.begin(), bytes.end());
    }
    return true;
  };
}

// --- The world's moves -----------------------------------------------------

void ScriptedBluetoothd::advertise(int printer, std::int16_t rssi) {
  // kPrinterCount stands for the printer the stack has never heard of, so it must not be seen
  // advertising either.
  if (printer >= kPrinterCount) return;
  auto advertised =
      world::deviceProperties(printerAddress(printer), "Printer " + std::to_string(printer), rssi);
  advertised.uuids = std::vector<BluetoothUuid>{bt("FFE0")};
  sight(printerPath(printer), advertised);
}

void ScriptedBluetoothd::strangerAdvertises(std::uint32_t seed, int variant) {
  static const char* const kNames[] = {
      "Earbuds", "TV", "Receipt Printer X", "", "  \n ", "POS-58 printer", "\xff\xfe", "Watch"};
  char address[18];
  // The seed picks one of 4000 addresses, so a stranger can turn up again: 4300 leaves 300, which
  // ends the address in 01:2C.
  std::snprintf(address, sizeof address, "11:22:33:44:%02X:%02X", (seed % 4000) / 256,
                (seed % 4000) % 256);
  // `variant` indexes the eight names and must lie in 0 to 7. Variant 3 advertises without a name,
  // and variant 6 has bytes that are not valid UTF-8.
  auto advertised = world::deviceProperties(
      address, variant == 3 ? std::nullopt : std::optional<std::string>(kNames[variant]),
      static_cast<std::int16_t>(-70));
  advertised.addressType = "random";
  std::vector<BluetoothUuid> services;
  // Variant 2 gives three services. The UUIDs count up from the seed: for 0x1234 the first starts
  // with 00001234 and the next with 00001235.
  for (int i = 0; i <= variant; ++i) {
    char text[37];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", seed + i, i);
    services.push_back(*BluetoothUuid::parse(text));
  }
  advertised.uuids = std::move(services);
  // Now and then only manufacturer data tells that it was heard.
  if (variant == 0) {
    advertised.rssi.reset();
    advertised.manufacturerData = bluez::ManufacturerDataMap{{0x004C, {0x02, 0x15}}};
  }
  const ObjectPath path = devicePath(address);
  strangers_.insert(path);
  sight(path, advertised);
}

void ScriptedBluetoothd::sight(const ObjectPath& path, const DeviceProperties& advertised) {
  // An advertisement is heard only during a scan with the adapter on; otherwise it leaves no trace
  // in the tree.
  if (!onBus_ || !powered_ || !discovering_) return;
  if (!device(path)) {
    bus_.objects[path] = world::asDevice(advertised);
    bus_.added(path, bus_.objects[path]);
    return;
  }
  // Only what an advertisement can tell is copied, so the connection state of a known device stays
  // as it is.
  DeviceProperties change;
  change.rssi = advertised.rssi;
  change.manufacturerData = advertised.manufacturerData;
  change.name = advertised.name;
  change.uuids = advertised.uuids;
  changeDevice(path, change);
}

void ScriptedBluetoothd::dropLink(int printer, bool remove) {
  if (printer >= kPrinterCount) return;
  linkDown(printer);
  // A paired printer that is forgotten comes back when it is next heard in a scan, or when
  // loadStorage runs.
  if (remove) removeDevice(printerPath(printer));
}

void ScriptedBluetoothd::loseLinkSilently(int printer) {
  if (printer >= kPrinterCount) return;
  Printer& state = printers_[static_cast<std::size_t>(printer)];
  if (!state.connected || state.downUnreported) return;
  // The tree goes on showing Connected, while writes fail and sockets take nothing more. linkDown
  // clears this, either after 20 s or earlier when a Disconnect asks.
  state.downUnreported = true;
  // What was queued for the printer is lost with the link.
  for (const CallId write : std::exchange(state.writes, {})) {
    answer(write, error(error_name::kFailed, "Not connected"));
  }
  later(kLateLinkReport, [this, printer, link = state.link] {
    if (printers_[static_cast<std::size_t>(printer)].link == link) linkDown(printer);
  });
}

void ScriptedBluetoothd::removeDevice(const ObjectPath& path) {
  if (!device(path)) return;
  // The link ends first, as its reports need the device in the tree: changeDevice ignores a path
  // without one.
  if (const int printer = printerAt(path); printer >= 0) linkDown(printer);
  removeChildren(path);
  bus_.objects.erase(path);
  strangers_.erase(path);
  bus_.removed(path, {bluez::BluezInterface::Device});
}

void ScriptedBluetoothd::removeChildren(const ObjectPath& path) {
  // Characteristics before their service, as bluetoothd removes them.
  std::vector<ObjectPath> children;
  // The paths are gathered first, since erasing an object during this walk would invalidate the
  // iterator.
  for (const auto& [child, interfaces] : bus_.objects) {
    if (child.starts_with(path + "/")) children.push_back(child);
  }
  // A characteristic's path extends that of its service and so sorts after it; walking backwards
  // reaches it first.
  for (auto child = children.rbegin(); child != children.rend(); ++child) {
    const auto& interfaces = bus_.objects.at(*child);
    bus_.removed(*child, {interfaces.characteristic ? bluez::BluezInterface::GattCharacteristic
                                                    : bluez::BluezInterface::GattService});
    bus_.objects.erase(*child);
  }
}

void ScriptedBluetoothd::unplugAdapter() {
  if (!onBus_ || !adapterPresent_) return;
  // Links end first, then the devices go, then the adapter, so nothing is reported below an object
  // that has already been removed.
  for (int printer = 0; printer < kPrinterCount; ++printer) linkDown(printer);
  discovering_ = false;
  std::vector<ObjectPath> devices;
  for (const auto& [path, interfaces] : bus_.objects) {
    if (interfaces.device) devices.push_back(path);
  }
  for (const auto& path : devices) removeDevice(path);
  adapterPresent_ = false;
  bus_.objects.erase(world::kAdapter);
  bus_.removed(world::kAdapter, {bluez::BluezInterface::Adapter});
}

void ScriptedBluetoothd::plugAdapter() {
  if (!onBus_ || adapterPresent_) return;
  adapterPresent_ = true;
  // The adapter comes back switched on, whatever it was before, and with the paired printers only;
  // the rest has to be found by a new scan.
  powered_ = true;
  loadStorage();
  for (const auto& [path, interfaces] : bus_.objects) bus_.added(path, interfaces);
}

void ScriptedBluetoothd::setPowered(bool powered, bool linksReportedFirst) {
  if (!onBus_ || !adapterPresent_ || powered_ == powered) return;
  // Set before any report goes out, so a Connect or StartDiscovery made in response to one already
  // gets NotReady.
  powered_ = powered;
  bluez::AdapterProperties change;
  change.powered = powered;
  bus_.objects[world::kAdapter].adapter->powered = powered;
  // Switching on brings back neither links nor a scan; the client has to ask for both again.
  if (powered) return bus_.adapterChanged(world::kAdapter, change);
  // Powering off ends every link and every discovery session; the links'
  // reports and the adapter's may come in either order.
  if (std::exchange(discovering_, false)) change.discovering = false;
  if (!linksReportedFirst) bus_.adapterChanged(world::kAdapter, change);
  for (int printer = 0; printer < kPrinterCount; ++printer) linkDown(printer);
  if (linksReportedFirst) bus_.adapterChanged(world::kAdapter, change);
}

void ScriptedBluetoothd::leaveBus() {
  if (!onBus_) return;
  onBus_ = false;
  // Voids every event posted through `later`, whichever printer or session it was for.
  ++incarnation_;
  discovering_ = false;
  // The printers are reset by hand instead of through linkDown, because a bluetoothd that is gone
  // reports nothing. Their conduct and the bytes they received stay.
  for (auto& printer : printers_) {
    printer.connecting.reset();
    printer.connected = false;
    printer.downUnreported = false;
    printer.mtu = 0;
    printer.writes.clear();
    ++printer.link;
  }
  // Every call left unanswered ends as the peer leaves.
  for (const auto& call : bus_.calls) {
    if (!call.answered && !call.cancelled)
      answer(call.id, error(error_name::kNoReply, "Remote peer disconnected"));
  }
  strangers_.clear();
  // The state for the next start is laid out now, so returnToBus only has to report the presence.
  // The absence is reported last, when the calls have ended and the tree is rebuilt.
  powered_ = true;
  adapterPresent_ = true;
  loadStorage();
  bus_.presence(false);
}

void ScriptedBluetoothd::returnToBus() {
  if (onBus_) return;
  onBus_ = true;
  bus_.presence(true);
}

// --- Helpers ---------------------------------------------------------------

void ScriptedBluetoothd::answer(CallId call, std::optional<BluezError> error) {
  bus_.answerCall(call, std::move(error));
}

void ScriptedBluetoothd::answerAfter(const FakeBluezBus::Call& call, Duration delay,
                                     std::optional<BluezError> error) {
  // An answer due at or after the call's time-out would come too late, so the caller gets NoReply
  // at the time-out instead of the given result.
  if (delay >= call.timeout) return hold(call);
  // Without a delay the answer is given within the call itself and not through the queue.
  if (delay == Duration::zero()) return answer(call.id, std::move(error));
  queue_.postDelayed(delay, [this, id = call.id, error = std::move(error)] { answer(id, error); });
}

// A call nobody answers ends after its own time-out with NoReply, the error a D-Bus caller sees in
// that case.
void ScriptedBluetoothd::hold(const FakeBluezBus::Call& call) {
  queue_.postDelayed(call.timeout, [this, id = call.id] {
    answer(id, error(error_name::kNoReply, "Method call timed out"));
  });
}

void ScriptedBluetoothd::later(Duration delay, std::function<void()> event) {
  // An event posted in incarnation 3 does nothing once leaveBus has made it 4, even if bluetoothd
  // is back by then.
  queue_.postDelayed(delay, [this, incarnation = incarnation_, event = std::move(event)] {
    if (incarnation_ == incarnation) event();
  });
}

// Null for an unknown path and for an object that is no device. The pointer leads into
// bus_.objects and holds only until that entry is erased.
DeviceProperties* ScriptedBluetoothd::device(const ObjectPath& path) {
  const auto found = bus_.objects.find(path);
  if (found == bus_.objects.end() || !found->second.device) return nullptr;
  return &*found->second.device;
}

void ScriptedBluetoothd::changeDevice(const ObjectPath& path, const DeviceProperties& change,
                                      const bluez::InvalidatedProperties& invalidated) {
  // A device that is not in the tree gets neither the change nor a signal.
  DeviceProperties* stored = device(path);
  if (!stored) return;
  // Fields absent from the change keep their stored value, so clearing one takes an entry in
  // `invalidated`. Of those names only RSSI is cleared in the tree; the others would just be
  // passed on with the signal.
  if (change.name) stored->name = change.name;
  if (change.uuids) stored->uuids = change.uuids;
  if (change.manufacturerData) stored->manufacturerData = change.manufacturerData;
  if (change.rssi) stored->rssi = change.rssi;
  if (change.connected) stored->connected = change.connected;
  if (change.servicesResolved) stored->servicesResolved = change.servicesResolved;
  for (const auto& name : invalidated) {
    if (name == "RSSI") stored->rssi.reset();
  }
  bus_.deviceChanged(path, change, invalidated);
}

ObjectPath ScriptedBluetoothd::servicePath(int printer) const {
  return printerPath(printer) +
         handleName("service", printers_[static_cast<std::size_t>(printer)].serviceHandle);
}

ObjectPath ScriptedBluetoothd::characteristicPath(int printer) const {
  // The characteristic has the handle after its service's: 0x000c gives "/service000c/char000d".
  // Both follow the printer's present handle, so a path kept across a move of the database no
  // longer matches.
  const auto handle = printers_[static_cast<std::size_t>(printer)].serviceHandle;
  return servicePath(printer) + handleName("char", static_cast<std::uint16_t>(handle + 1));
}

// Matches by prefix, so the paths of a printer's service and characteristic lead to it too, even
// with handles it no longer uses. The adapter, strangers and the unknown printer give -1.
int ScriptedBluetoothd::printerAt(const ObjectPath& path) const {
  for (int printer = 0; printer < kPrinterCount; ++printer) {
    if (path.starts_with(printerPath(printer))) return printer;
  }
  return -1;
}

}  // namespace morvik::testing::random_simulation
