#pragma once

#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/IProxy.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/private_system_bus.h"

namespace morvik::testing {

// Called with each property the fake exported or signalled unlike bluetoothd;
// the tests fail on it (fake_bluetoothd_faults.cpp), a benchmark stops.
void reportFakeBluetoothdFault(const std::string& fault);

// The fake bluetoothd (tests/support/fake_bluetoothd.py on python3-dbusmock)
// on a private bus, and a blocking client of its control interface. Starting
// and stopping wait, bounded, until org.bluez has or has lost its owner.
class FakeBluetoothd {
 public:
  static constexpr std::chrono::seconds kDeadline{15};

  struct Options {
    int connectDelayMs = 30;
    int resolveDelayMs = 50;
    // bluetoothd waits 2 s before tearing a link down; most tests need not.
    int disconnectDelayMs = 100;
    int lateWriteMs = 300;
    // bluetoothd forgets a never-connected device this long after it last
    // heard it (its TemporaryTimeout).
    int temporaryTimeoutMs = 30000;
    // Powering an adapter off ends its links this long before Powered=false.
    int powerOffLinkLeadMs = 50;
    // Adapters (name, address) registered after the name is taken, once a
    // client has read the empty object tree, in this order, unpowered and
    // powered one after the other shortly after. waitForAdapters() waits
    // for the last one.
    std::vector<std::pair<std::string, std::string>> startupAdapters;
  };

  struct Write {
    std::vector<std::uint8_t> value;
    std::string type;
  };

  explicit FakeBluetoothd(const PrivateSystemBus& bus) : FakeBluetoothd(bus, Options{}) {}
  FakeBluetoothd(const PrivateSystemBus& bus, Options options);
  ~FakeBluetoothd();

  void start();
  // The options of the next start().
  Options& options() { return options_; }
  // Ends the process (as a crash or restart would) and waits for the bus to
  // see its name go.
  void stop();
  bool isRunning() const { return process_.has_value(); }

  // org.bluez.Mock control methods of the fake; paths are returned.
  std::string addLeAdapter(const std::string& name, const std::string& address);
  std::string addPeripheral(
      const std::string& adapter, const std::string& address, const std::string& addressType,
      const std::string& name, const std::vector<std::string>& uuids = {},
      const std::map<std::string, std::vector<std::uint8_t>>& serviceData = {});
  std::string addGattService(const std::string& device, std::uint16_t handle,
                             const std::string& uuid);
  std::string addGattCharacteristic(const std::string& device, std::uint16_t serviceHandle,
                                    std::uint16_t handle, const std::string& uuid,
                                    const std::vector<std::string>& flags);
  void setMtu(const std::string& device, std::uint16_t mtu);
  void setPowered(const std::string& adapter, bool powered);
  // Unplugs the adapter: its objects go, InterfacesRemoved follows.
  void removeLeAdapter(const std::string& adapter);
  void setInRange(const std::string& device, bool inRange);
  // "ok", "fail", "never" (no answer, no link), "unanswered" (no answer,
  // the link comes up) or "aborted" (success answered, no link).
  void setConnectMode(const std::string& device, const std::string& mode);
  // Connect stores Connected=true without signalling it.
  void setSilentConnected(const std::string& device, bool silent);
  // ServicesResolved=true is signalled before the InterfacesAdded of the
  // services first found, and the MTU is only in the objects.
  void setLateServices(const std::string& device, bool late);
  void setConnectable(const std::string& device, bool connectable);
  // The kernel refuses the adapter's next `count` discovery starts.
  void refuseDiscovery(const std::string& adapter, std::uint32_t count);
  // Waits, bounded, until every startup adapter is registered and powered.
  void waitForAdapters();
  void dropLink(const std::string& device);
  // "ok", "late", "fail" (with the error given) or "never".
  void setWriteMode(const std::string& characteristic, const std::string& mode,
                    const std::string& errorName = "", const std::string& errorMessage = "");
  // Whether AcquireWrite hands out its socket (else NotSupported).
  void setAcquireWrite(const std::string& characteristic, bool offered);
  // Stops or resumes reading the AcquireWrite socket, so that it fills up.
  void pauseSocket(const std::string& characteristic, bool paused);
  std::vector<Write> writes(const std::string& characteristic);
  // Waits, bounded, until `count` values were written; returns how many were.
  std::size_t waitForWrites(const std::string& characteristic, std::size_t count);
  // "<path> <Method> <details>" for every bluetoothd call, in order.
  std::vector<std::string> callLog();
  // Emits any signal from `path` through the stock mock's EmitSignal, whose
  // arguments need not match the documented signature.
  void emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                  const std::string& signature, const std::vector<sdbus::Variant>& arguments);
  // The stock template's AddDevice, whose advertising properties have the
  // wrong D-Bus types.
  std::string addStockDevice(const std::string& adapter, const std::string& address,
                             const std::string& alias);

 private:
  // Fails the test for each property the fake exported or signalled unlike
  // bluetoothd (of another type, or missing where bluetoothd always has it).
  void expectNoFaults();
  sdbus::IProxy& control();
  bool bluezHasOwner();
  void waitForOwner(bool present);

  const PrivateSystemBus& bus_;
  Options options_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> control_;
  std::unique_ptr<sdbus::IProxy> busDriver_;
  sdbus::Slot ownerMatch_;
  bool ownerChanged_ = false;
  std::optional<ChildProcess> process_;
  int starts_ = 0;
};

}  // namespace morvik::testing
