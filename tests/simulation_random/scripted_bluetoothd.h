#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bluez/fake_bluez_bus.h"
#include "runtime/main_queue.h"
#include "simulation_random/random_steps.h"

// bluetoothd as the BlueZ backend meets it through its D-Bus layer, played on
// the fake layer: one adapter, kPrinterCount receipt printers and any number
// of strangers. It answers the backend's calls as bluetoothd 5.66 does (links
// reported through Connected and ServicesResolved, GATT objects exported on
// connection, discovery sessions per client, devices forgotten when no one
// scans), and the world's moves (advertisements, lost links, power, a
// restart, a refusing bus policy) reach the backend as its signals would.
namespace morvik::testing::random_simulation {

using bluez::BluezError;
using bluez::CallId;
using bluez::ObjectPath;

// How one printer, and bluetoothd on its behalf, answers.
struct PrinterConduct {
  enum class Connection { Made, Refused, NeverAnswered };
  Connection connection = Connection::Made;
  // ServicesResolved never becomes true.
  bool servicesUnresolved = false;
  // The printer's service has no characteristic object.
  bool characteristicMissing = false;
  // Connect is answered before Connected=true is reported.
  bool answerBeforeConnected = false;
  // Each link exports the printer's database at other handles (other paths).
  bool databaseMoves = false;
  // The acknowledgement of a write request: its delay, a refusal, or none at
  // all (then the layer's time-out answers).
  Duration acknowledgementDelay{};
  bool acknowledgementRefused = false;
  bool acknowledgementNever = false;
  // How long bluetoothd takes to queue a command (write without response).
  Duration commandDelay{};
  // From the answer to Disconnect to Connected=false; never answered when
  // absent.
  std::optional<Duration> disconnectDelay = std::chrono::milliseconds(10);
  // The ATT MTU the link settles on; 0: no exchange, the default stays.
  std::uint16_t negotiatedMtu = 23;
};

class ScriptedBluetoothd {
 public:
  ScriptedBluetoothd(bluez::testing::FakeBluezBus& bus, MainQueue& queue);

  // The identifier the backend gives `printer`; kPrinterCount: one that no
  // device object ever has.
  static Uuid printerId(int printer);
  const std::vector<std::uint8_t>& received(int printer) const {
    return printers_[static_cast<std::size_t>(printer)].received;
  }
  PrinterConduct& conduct(int printer) {
    return printers_[static_cast<std::size_t>(printer)].conduct;
  }

  // --- The world's moves -------------------------------------------------
  // An advertisement heard while our discovery session runs.
  void advertise(int printer, std::int16_t rssi);
  // Another device's advertisement, made up from `seed` and `variant`.
  void strangerAdvertises(std::uint32_t seed, int variant);
  // The link ends and bluetoothd says so; with `removeDevice` the device
  // object goes too (removed by the user, or by bluetoothd).
  void dropLink(int printer, bool removeDevice);
  // The link goes down and bluetoothd refuses writes on it at once, but its
  // report of the loss comes only much later.
  void loseLinkSilently(int printer);
  void setPowered(bool powered, bool linksReportedFirst = true);
  // The adapter goes, with every device object, or comes back.
  void unplugAdapter();
  void plugAdapter();
  // org.bluez loses its owner (bluetoothd stops or restarts) or gets one.
  void leaveBus();
  void returnToBus();
  bool onBus() const { return onBus_; }
  bool powered() const { return powered_; }
  // From now on the bus's policy refuses every call.
  void denyAccess() { denied_ = true; }

 private:
  struct Printer {
    PrinterConduct conduct;
    std::vector<std::uint8_t> received;
    std::optional<CallId> connecting;
    bool connected = false;
    bool downUnreported = false;
    // Counts the links, so that a write socket works for its own link only.
    std::uint32_t links = 0;
    std::uint16_t mtu = 0;  // of the current link
    std::uint16_t serviceHandle = 0x000c;
    // Bumped when a link ends, so that its late events are dropped.
    std::uint64_t link = 0;
    // Write calls not answered yet; they fail when the link ends.
    std::vector<CallId> writes;
  };

  void handle(const bluez::testing::FakeBluezBus::Call& call);
  void connect(int printer, const bluez::testing::FakeBluezBus::Call& call);
  void disconnect(int printer, const bluez::testing::FakeBluezBus::Call& call);
  void write(int printer, const bluez::testing::FakeBluezBus::Call& call);
  // AcquireWrite: the characteristic's write socket while the link lasts.
  void acquireWrite(int printer, const bluez::testing::FakeBluezBus::Call& call);
  void socketHandedOut(bluez::testing::FakeWriteSocket& socket, const ObjectPath& path);
  void startDiscovery(CallId call);
  void stopDiscovery(CallId call);

  // The link is up: Connected, GATT objects, MTU, ServicesResolved.
  void linkUp(int printer);
  // The link is down, or the attempt to make it failed.
  void linkDown(int printer);
  void sight(const ObjectPath& path, const bluez::DeviceProperties& advertised);
  void removeDevice(const ObjectPath& path);
  void removeChildren(const ObjectPath& path);
  ObjectPath servicePath(int printer) const;
  ObjectPath characteristicPath(int printer) const;
  // The objects bluetoothd loads from its storage: the adapter and the
  // paired printers, with their GATT databases.
  void loadStorage();

  void answer(CallId call, std::optional<BluezError> error = std::nullopt);
  void answerAfter(const bluez::testing::FakeBluezBus::Call& call, Duration delay,
                   std::optional<BluezError> error = std::nullopt);
  // No answer comes: the layer's time-out answers NoReply.
  void hold(const bluez::testing::FakeBluezBus::Call& call);
  // Runs `event` after `delay` unless bluetoothd left the bus meanwhile.
  void later(Duration delay, std::function<void()> event);

  bluez::DeviceProperties* device(const ObjectPath& path);
  void changeDevice(const ObjectPath& path, const bluez::DeviceProperties& change,
                    const bluez::InvalidatedProperties& invalidated = {});
  int printerAt(const ObjectPath& path) const;

  bluez::testing::FakeBluezBus& bus_;
  MainQueue& queue_;
  std::vector<Printer> printers_;
  std::set<ObjectPath> strangers_;
  bool onBus_ = true;
  bool powered_ = true;
  bool adapterPresent_ = true;
  bool denied_ = false;
  bool discovering_ = false;
  // Bumped when bluetoothd leaves the bus and when a discovery session starts.
  std::uint64_t incarnation_ = 0;
  std::uint64_t sessions_ = 0;
};

}  // namespace morvik::testing::random_simulation
