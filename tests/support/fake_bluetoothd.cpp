/*
 * Runs python-dbusmock as a child process on a private bus, where it owns org.bluez, and steers it
 * from the test over D-Bus. Starting launches the process, waits until the bus reports an owner
 * for the name, and then creates the control_ proxy that the test's orders go through. Stopping
 * runs the other way: faults are collected while the process can still answer, then the proxy, the
 * process and the name go. The test's connection has no event loop here, so its signals are
 * handled while waitForOwner pumps it.
 */
#include "support/fake_bluetoothd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

#include <csignal>
#include <stdexcept>

#include "backends/bluez/dbus/bluez_properties.h"

namespace morvik::testing {

namespace {

// The interface of the orders to the fake itself, separate from the org.bluez interfaces that it
// plays.
constexpr const char* kMockInterface = "org.bluez.Mock";

// Builds the JSON object that dbusmock hands to its template through -p. The text is put together
// without escaping, so a quote or backslash in a name would break it.
std::string parameters(const FakeBluetoothd::Options& options) {
  // Adapter names and addresses need no JSON escaping.
  std::string adapters;
  for (const auto& [name, address] : options.startupAdapters) {
    // The separator goes in front of every entry but the first, so two adapters give ["a", "x"],
    // ["b", "y"] and none leaves StartupAdapters as [].
    if (!adapters.empty()) adapters += ", ";
    adapters += "[\"" + name + "\", \"" + address + "\"]";
  }
  // The property tables, for the fake to hold its objects against; names and
  // D-Bus types need no JSON escaping.
  std::string properties;
  for (const auto& row : bluez::describeProperties()) {
    if (!properties.empty()) properties += ", ";
    properties += std::string("[\"") + row.interface + "\", \"" + row.name + "\", \"" +
                  row.signature + "\", " +
                  (row.presence == bluez::Presence::Always ? "true" : "false") + "]";
  }
  return "{\"ConnectDelayMs\": " + std::to_string(options.connectDelayMs) +
         ", \"ResolveDelayMs\": " + std::to_string(options.resolveDelayMs) +
         ", \"DisconnectDelayMs\": " + std::to_string(options.disconnectDelayMs) +
         ", \"LateWriteMs\": " + std::to_string(options.lateWriteMs) +
         ", \"TemporaryTimeoutMs\": " + std::to_string(options.temporaryTimeoutMs) +
         ", \"PowerOffLinkLeadMs\": " + std::to_string(options.powerOffLinkLeadMs) +
         ", \"StartupAdapters\": [" + adapters + "], \"Properties\": [" + properties + "]}";
}

}  // namespace

// The order matters: the proxy and the match need the connection, and start() already waits on
// both of them. The match has to exist before the process does, or the signal that wakes
// waitForOwner would not be delivered.
FakeBluetoothd::FakeBluetoothd(const PrivateSystemBus& bus, Options options)
    : bus_(bus), options_(options) {
  connection_ = sdbus::createSessionBusConnectionWithAddress(bus_.address());
  busDriver_ = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  ownerMatch_ = connection_->addMatch(
      "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
      [this](sdbus::Message&) { ownerChanged_ = true; });
  start();
}

// Faults live in the child process, so they are fetched before it goes. After stop() there is no
// proxy left and nothing is asked a second time. Unlike stop(), this does not wait for the name to
// be released.
FakeBluetoothd::~FakeBluetoothd() {
  expectNoFaults();
  control_.reset();
  process_.reset();
}

// Does nothing while a process is held, so it can follow stop() as a restart. The counter in the
// log name gives a restarted fake its own file instead of the previous one's.
void FakeBluetoothd::start() {
  if (process_) return;
  const std::string log =
      bus_.directory() + "/fake-bluetoothd-" + std::to_string(++starts_) + ".log";
  // --system makes dbusmock use the system bus, and the environment variable makes that the
  // private one. Without the variable the fake would try to claim org.bluez on the machine's real
  // system bus.
  process_.emplace(
      std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "-t",
                               std::string(MORVIK_TEST_SUPPORT_DIR) + "/fake_bluetoothd.py", "-p",
                               parameters(options_)},
      std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()}}, log);
  // Python needs time to start and claim the name; an order sent before that would find nobody to
  // answer it.
  waitForOwner(true);
  control_ = sdbus::createProxy(*connection_, "org.bluez", "/");
}

// SIGKILL gives the fake no chance to say goodbye: the bus itself releases the name once the
// connection breaks. Waiting for that keeps a following start() from taking the old owner for the
// new one.
void FakeBluetoothd::stop() {
  if (!process_) return;
  expectNoFaults();
  control_.reset();
  process_->stop(SIGKILL);
  process_.reset();
  waitForOwner(false);
}

// Asks the bus driver rather than org.bluez, so the question has an answer whether or not the fake
// is running.
bool FakeBluetoothd::bluezHasOwner() {
  bool hasOwner = false;
  busDriver_->callMethod("NameHasOwner")
      .onInterface("org.freedesktop.DBus")
      .withArguments(std::string("org.bluez"))
      .storeResultsTo(hasOwner);
  return hasOwner;
}

// The bus's answer decides, and the signal is just a reason to ask again, so a leftover signal
// from an earlier change costs one more question. The single deadline covers all rounds.
void FakeBluetoothd::waitForOwner(bool present) {
  const auto deadline = ChildProcess::Clock::now() + kDeadline;
  while (bluezHasOwner() != present) {
    // Wait for the next NameOwnerChanged, then ask again.
    ownerChanged_ = false;
    // A change that comes right after the bus's answer is not lost by the reset above: its signal
    // is still queued on the connection and is handled here.
    while (!ownerChanged_) {
      // Queued messages are handled before polling, because those already read from the socket
      // would no longer make it readable.
      if (connection_->processPendingRequest()) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - ChildProcess::Clock::now());
      // The cast cuts towards zero, so 0.4 ms left counts as 0. The poll below then waits 0 + 1 ms
      // instead of spinning, and the wait fails once a full millisecond has passed beyond the
      // deadline.
      if (left.count() < 0) {
        throw std::runtime_error(std::string("org.bluez did not ") + (present ? "appear" : "go") +
                                 "; see " + bus_.directory());
      }
      const auto poll = connection_->getEventLoopPollData();
      pollfd entry{poll.fd, poll.events, 0};
      ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
    }
  }
}

void FakeBluetoothd::expectNoFaults() {
  if (!control_) return;
  std::vector<std::string> faults;
  try {
    control_->callMethod("GetFaults").onInterface(kMockInterface).storeResultsTo(faults);
  } catch (const sdbus::Error&) {
    return;  // the fake is gone or stuck; the test says so itself
  }
  for (const auto& fault : faults) reportFakeBluetoothdFault(fault);
}

// Turns an order given while the fake is stopped into a clear exception instead of a null
// dereference.
sdbus::IProxy& FakeBluetoothd::control() {
  if (!control_) throw std::logic_error("the fake bluetoothd is not running");
  return *control_;
}

std::string FakeBluetoothd::addLeAdapter(const std::string& name, const std::string& address) {
  std::string path;
  control()
      .callMethod("AddLeAdapter")
      .onInterface(kMockInterface)
      .withArguments(name, address)
      .storeResultsTo(path);
  return path;
}

// sdbus-c++ derives the D-Bus signature from the C++ types, so these must match the template's
// method: the adapter travels as a string, the returned device as an object path.
std::string FakeBluetoothd::addPeripheral(
    const std::string& adapter, const std::string& address, const std::string& addressType,
    const std::string& name, const std::vector<std::string>& uuids,
    const std::map<std::string, std::vector<std::uint8_t>>& serviceData) {
  // Wrapped in variants to travel as a{sv}, the type BlueZ gives the ServiceData property.
  std::map<std::string, sdbus::Variant> data;
  for (const auto& [uuid, bytes] : serviceData) data.emplace(uuid, sdbus::Variant(bytes));
  sdbus::ObjectPath path;
  control()
      .callMethod("AddPeripheral")
      .onInterface(kMockInterface)
      .withArguments(adapter, address, addressType, name, uuids, data)
      .storeResultsTo(path);
  return path;
}

std::string FakeBluetoothd::addGattService(const std::string& device, std::uint16_t handle,
                                           const std::string& uuid) {
  sdbus::ObjectPath path;
  control()
      .callMethod("AddGattService")
      .onInterface(kMockInterface)
      .withArguments(sdbus::ObjectPath(device), handle, uuid)
      .storeResultsTo(path);
  return path;
}

// Names the service by its handle, not by the path addGattService returned.
std::string FakeBluetoothd::addGattCharacteristic(const std::string& device,
                                                  std::uint16_t serviceHandle, std::uint16_t handle,
                                                  const std::string& uuid,
                                                  const std::vector<std::string>& flags) {
  sdbus::ObjectPath path;
  control()
      .callMethod("AddGattCharacteristic")
      .onInterface(kMockInterface)
      .withArguments(sdbus::ObjectPath(device), serviceHandle, handle, uuid, flags)
      .storeResultsTo(path);
  return path;
}

// With no result to store, sdbus-c++ sends the call when the expression ends and still waits for
// the reply. The setters below work the same way, so the fake has answered before the test goes
// on, and a refusal is thrown as sdbus::Error.
void FakeBluetoothd::setMtu(const std::string& device, std::uint16_t mtu) {
  control()
      .callMethod("SetMtu")
      .onInterface(kMockInterface)
      .withArguments(sdbus::ObjectPath(device), mtu);
}

void FakeBluetoothd::setPowered(const std::string& adapter, bool powered) {
  control().callMethod("SetPowered").onInterface(kMockInterface).withArguments(adapter, powered);
}

void FakeBluetoothd::removeLeAdapter(const std::string& adapter) {
  control().callMethod("RemoveLeAdapter").onInterface(kMockInterface).withArguments(adapter);
}

void FakeBluetoothd::setInRange(const std::string& device, bool inRange) {
  control()
      .callMethod("SetInRange")
      .onInterface(kMockInterface)
      .withArguments(sdbus::ObjectPath(device), inRange);
}

void FakeBluetoothd::setConnectMode(const std::string& device, const std::string& mode) {
  control()
      .callMethod("SetConnectMode")
      .onInterface(kMockInterface)
      .withArguments(sdbus::ObjectPath(device), mode);
}

void FakeBluetoothd::setSilentConnected(const std::string& device, bool silent) {
  control()
      .callMethod("SetSilentConnected")
      .onInterface(kMockInterface)
      .withArguments(sdbus::ObjectPath(device), silent);
}

void FakeBluetoothd::setLateServices(const std::string& device, bool late) {
  control()
      .callMethod("SetLateServices")
      .onInterface(kMockInterface)
      .withArguments(sdbus::ObjectPath(device), late);
}

void FakeBluetoothd::setConnectable(const std::string& device, bool connectable) {
  control()
      .callMethod("SetConnectable")
      .onInterface(kMockInterface)
      .withArguments(sdbus::ObjectPath(device), connectable);
}

void FakeBluetoothd::refuseDiscovery(const std::string& adapter, std::uint32_t count) {
  control().callMethod("RefuseDiscovery").onInterface(kMockInterface).withArguments(adapter, count);
}

// The waiting is done inside the call, so its time-out is set to kDeadline in place of the D-Bus
// default.
void FakeBluetoothd::waitForAdapters() {
  control()
      .callMethod("WaitForAdapters")
      .onInterface(kMockInterface)
      .withTimeout(std::chrono::duration_cast<std::chrono::microseconds>(kDeadline));
}

void FakeBluetoothd::dropLink(const std::string& device) {
  control()
      .callMethod("DropLink")
      .onInterface(kMockInterface)
      .withArguments(sdbus::ObjectPath(device));
}

// The error name and message are sent whatever the mode, since the method's signature is fixed.
void FakeBluetoothd::setWriteMode(const std::string& characteristic, const std::string& mode,
                                  const std::string& errorName, const std::string& errorMessage) {
  control()
      .callMethod("SetWriteMode")
      .onInterface(kMockInterface)
      .withArguments(sdbus::ObjectPath(characteristic), mode, errorName, errorMessage);
}

void FakeBluetoothd::setAcquireWrite(const std::string& characteristic, bool offered) {
  control()
      .callMethod("SetAcquireWrite")
      .onInterface(kMockInterface)
      .withArguments(sdbus::ObjectPath(characteristic), offered);
}

void FakeBluetoothd::pauseSocket(const std::string& characteristic, bool paused) {
  control()
      .callMethod("PauseSocket")
      .onInterface(kMockInterface)
      .withArguments(sdbus::ObjectPath(characteristic), paused);
}

std::vector<FakeBluetoothd::Write> FakeBluetoothd::writes(const std::string& characteristic) {
  // Matches a reply of type a(ays), the bytes first and then a string, in the order Write is
  // filled below.
  std::vector<sdbus::Struct<std::vector<std::uint8_t>, std::string>> raw;
  control()
      .callMethod("GetWrites")
      .onInterface(kMockInterface)
      .withArguments(sdbus::ObjectPath(characteristic))
      .storeResultsTo(raw);
  std::vector<Write> result;
  for (const auto& entry : raw) result.push_back(Write{entry.get<0>(), entry.get<1>()});
  return result;
}

// The fake gets the limit as an argument and the call is allowed 5 s more. With a limit of 10 s
// the fake would be told 10000 ms and the call would time out at 15 s, leaving room for a late
// answer. The count is returned unchecked, so the caller compares it.
std::size_t FakeBluetoothd::waitForWrites(const std::string& characteristic, std::size_t count) {
  std::uint32_t written = 0;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline);
  control()
      .callMethod("WaitForWrites")
      .onInterface(kMockInterface)
      .withTimeout(limit + std::chrono::seconds(5))
      .withArguments(sdbus::ObjectPath(characteristic), static_cast<std::uint32_t>(count),
                     static_cast<std::uint32_t>(limit.count()))
      .storeResultsTo(written);
  return written;
}

std::vector<std::string> FakeBluetoothd::callLog() {
  std::vector<std::string> log;
  control().callMethod("GetCallLog").onInterface(kMockInterface).storeResultsTo(log);
  return log;
}

// Uses dbusmock's generic interface on the object at `path`, so the signal comes from that object.
// control_ is bound to "/", hence the short-lived proxy and its own check that the fake runs. The
// signature tells dbusmock which D-Bus types to give the arguments.
void FakeBluetoothd::emitSignal(const std::string& path, const std::string& interface,
                                const std::string& member, const std::string& signature,
                                const std::vector<sdbus::Variant>& arguments) {
  if (!control_) throw std::logic_error("the fake bluetoothd is not running");
  const auto object = sdbus::createProxy(*connection_, "org.bluez", path);
  object->callMethod("EmitSignal")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments(interface, member, signature, arguments);
}

// Unlike addPeripheral, reads the new path as a plain string, because the reply's type differs.
std::string FakeBluetoothd::addStockDevice(const std::string& adapter, const std::string& address,
                                           const std::string& alias) {
  std::string path;
  control()
      .callMethod("AddDevice")
      .onInterface(kMockInterface)
      .withArguments(adapter, address, alias)
      .storeResultsTo(path);
  return path;
}

}  // namespace morvik::testing
