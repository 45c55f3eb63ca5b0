// Whole-process tests of the shipped helper on the Linux stack: nothing
// chooses a backend, and the system bus is a private dbus-daemon with the
// fake bluetoothd on it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "support/fake_bluetoothd.h"
#include "support/helper_conversation.h"
#include "support/private_system_bus.h"

namespace morvik::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kPrinter = "/org/bluez/hci0/dev_DC_0D_30_12_34_56";
constexpr const char* kWriteCharacteristic =
    "/org/bluez/hci0/dev_DC_0D_30_12_34_56/service000c/char000d";
constexpr const char* kHeartRateMonitor = "/org/bluez/hci0/dev_C4_11_22_33_44_55";

class BluezProcessTest : public ::testing::Test, protected HelperConversation {
 protected:
  explicit BluezProcessTest(PrivateSystemBus::Policy policy = PrivateSystemBus::Policy::AllowAll)
      : bus_(policy) {}
  // The helper goes before bluetoothd and the bus it uses.
  void TearDown() override { helper_.reset(); }

  // One adapter, a receipt printer advertising a printing service, and a
  // heart-rate monitor.
  void addWorld(const std::vector<std::string>& writeFlags = {"write-without-response", "write"}) {
    fake_->addLeAdapter("hci0", "00:1A:7D:DA:71:13");
    addPeripherals(writeFlags);
  }

  // The printer and the heart-rate monitor, in range of hci0.
  void addPeripherals(const std::vector<std::string>& writeFlags = {"write-without-response",
                                                                    "write"}) {
    fake_->addPeripheral("hci0", "DC:0D:30:12:34:56", "public", "Printer-01",
                         {"000018f0-0000-1000-8000-00805f9b34fb"});
    fake_->addGattService(kPrinter, 0x0c, "000018f0-0000-1000-8000-00805f9b34fb");
    fake_->addGattCharacteristic(kPrinter, 0x0c, 0x0d, "00002af1-0000-1000-8000-00805f9b34fb",
                                 writeFlags);
    fake_->addPeripheral("hci0", "C4:11:22:33:44:55", "random", "Pulse",
                         {"0000180d-0000-1000-8000-00805f9b34fb"});
  }

  void startHelper(std::optional<std::string> address = std::nullopt) {
    HelperProcess::Options options;
    options.environment = {{"MORVIK_BLE_BACKEND", std::nullopt},
                           {"DBUS_SYSTEM_BUS_ADDRESS", address.value_or(bus_.address())}};
    launchHelper(std::move(options));
  }

  // The printer's peripheralId from a one-second scan.
  std::string discoverPrinter(const std::string& id = "d1") {
    const auto answer = answerTo(id, "discover", {{"timeoutMs", 1000}});
    EXPECT_EQ(answer.at("ok"), true) << json::serialize(answer);
    for (const auto& device : answer.at("result").at("devices").as_array()) {
      if (device.at("name") == "Printer-01") {
        return json::value_to<std::string>(device.at("peripheralId"));
      }
    }
    ADD_FAILURE() << "the printer was not discovered: " << json::serialize(answer);
    return {};
  }

  // The printer's peripheralId once connected; empty, and a test failure,
  // when the connect fails.
  std::string connectPrinter() {
    const std::string id = discoverPrinter();
    const auto answer = answerTo("c1", "connect", {{"peripheralId", id}});
    if (answer.at("ok") != true) {
      ADD_FAILURE() << "the connect failed: " << json::serialize(answer);
      return {};
    }
    EXPECT_EQ(answer.at("result").at("characteristicUuid"), "2AF1");
    const auto event = nextRecord();
    EXPECT_EQ(event.at("reason"), "connected") << json::serialize(event);
    return id;
  }

  void sendWrite(const std::string& id, const std::string& peripheralId,
                 const std::vector<std::uint8_t>& data) {
    send(id, "write", {{"peripheralId", peripheralId}, {"dataBase64", encodeBase64(data)}});
  }

  // The bytes the printer received, in order, and the write types used.
  std::pair<std::vector<std::uint8_t>, std::set<std::string>> received() {
    std::vector<std::uint8_t> bytes;
    std::set<std::string> types;
    for (const auto& write : fake_->writes(kWriteCharacteristic)) {
      EXPECT_LE(write.value.size(), 20u);
      bytes.insert(bytes.end(), write.value.begin(), write.value.end());
      types.insert(write.type);
    }
    return {bytes, types};
  }

  // Asks for the capabilities until the helper reports `state`, for at most
  // the conversation's deadline: what the helper has seen of bluetoothd's
  // signals is not known otherwise.
  void awaitState(const std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + FakeBluetoothd::kDeadline;
    json::value seen;
    for (int attempt = 0; std::chrono::steady_clock::now() < deadline; ++attempt) {
      const auto answer = answerTo("state" + std::to_string(attempt), "capabilities");
      if (answer.empty()) break;
      seen = answer.at("result").at("state");
      if (seen == json::value(state)) return;
    }
    ADD_FAILURE() << "the helper never reported " << state << "; last " << json::serialize(seen);
  }

  PrivateSystemBus bus_;
  std::optional<FakeBluetoothd> fake_{std::in_place, bus_};
};

TEST_F(BluezProcessTest, DiscoversThePrinterAndLeavesOutTheHeartRateMonitor) {
  addWorld();
  startHelper();
  const auto capabilities = answerTo("cap", "capabilities");
  EXPECT_EQ(capabilities.at("result").at("backend"), "BlueZ");
  EXPECT_EQ(capabilities.at("result").at("authorization"), "allowed");

  const auto answer = answerTo("d1", "discover", {{"timeoutMs", 1000}});
  ASSERT_EQ(answer.at("ok"), true) << json::serialize(answer);
  const auto& devices = answer.at("result").at("devices").as_array();
  ASSERT_EQ(devices.size(), 1u) << json::serialize(answer);
  const auto& printer = devices.front().as_object();
  EXPECT_EQ(printer.at("name"), "Printer-01");
  EXPECT_EQ(printer.at("rssi"), -50);
  EXPECT_EQ(printer.at("serviceUuids"), (json::array{"18F0"}));
  EXPECT_FALSE(printer.contains("isConnectable"));

  const auto log = fake_->callLog();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "/org/bluez/hci0 SetDiscoveryFilter DuplicateData=1,Transport=le"),
            log.end());
  finish();
}

TEST_F(BluezProcessTest, PrintsAReceiptByteForByteInChunksOfTwenty) {
  addWorld();
  startHelper();
  const std::string printer = connectPrinter();
  const auto data = printData(1000);
  sendWrite("w1", printer, data);
  EXPECT_EQ(recordFor("w1"),
            (json::object{{"id", "w1"}, {"ok", true}, {"result", {{"bytesAccepted", 1000}}}}));
  const auto [bytes, types] = received();
  EXPECT_EQ(bytes, data);
  EXPECT_EQ(types, std::set<std::string>{"command"});

  const auto disconnected = answerTo("x1", "disconnect", {{"peripheralId", printer}});
  EXPECT_EQ(disconnected.at("result"),
            (json::object{{"peripheralId", printer}, {"connected", false}}));
  EXPECT_EQ(nextRecord().at("reason"), "disconnected");
  finish();
}

// At full speed the helper takes bluetoothd's write socket: every datagram
// is one command of at most MTU - 3 bytes, read by bluetoothd in the order
// sent. A default-pace job before it goes through WriteValue; every job's
// bytes arrive once and in order, and the progress events frame the job.
TEST_F(BluezProcessTest, FullSpeedPrintsThroughTheWriteSocketInOrder) {
  addWorld();
  fake_->setMtu(kPrinter, 247);
  startHelper();
  const std::string printer = connectPrinter();
  const auto slow = printData(100);
  auto fast = printData(60000);
  std::reverse(fast.begin(), fast.end());
  sendWrite("w1", printer, slow);
  send("w2", "write",
       {{"peripheralId", printer},
        {"dataBase64", encodeBase64(fast)},
        {"chunkBytes", 512},
        {"pauseMs", 0},
        {"progress", true}});
  EXPECT_EQ(recordFor("w1").at("ok"), true);
  const auto started = nextRecord();
  EXPECT_EQ(started, (json::object{{"event", "writeProgress"},
                                   {"requestId", "w2"},
                                   {"peripheralId", printer},
                                   {"bytesSent", 0},
                                   {"totalBytes", 60000},
                                   {"chunkBytes", 244}}))
      << json::serialize(started);
  json::object answer;
  std::int64_t lastSent = 0;
  while (true) {
    auto record = nextRecord();
    ASSERT_FALSE(record.empty()) << "no answer to w2";
    if (record.contains("id")) {
      answer = std::move(record);
      break;
    }
    ASSERT_EQ(record.at("event"), "writeProgress") << json::serialize(record);
    EXPECT_GE(record.at("bytesSent").as_int64(), lastSent);
    lastSent = record.at("bytesSent").as_int64();
  }
  EXPECT_EQ(lastSent, 60000);
  EXPECT_EQ(answer,
            (json::object{{"id", "w2"}, {"ok", true}, {"result", {{"bytesAccepted", 60000}}}}));

  fake_->waitForWrites(kWriteCharacteristic, 5 + (60000 + 243) / 244);
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> sentFast;
  for (const auto& write : fake_->writes(kWriteCharacteristic)) {
    bytes.insert(bytes.end(), write.value.begin(), write.value.end());
    if (write.type == "acquired") {
      EXPECT_LE(write.value.size(), 244u);
      sentFast.insert(sentFast.end(), write.value.begin(), write.value.end());
    } else {
      EXPECT_EQ(write.type, "command");
      EXPECT_LE(write.value.size(), 20u);
    }
  }
  auto expected = slow;
  expected.insert(expected.end(), fast.begin(), fast.end());
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(sentFast, fast);
  finish();
}

// A bluetoothd that does not hand out the socket: full speed goes through
// WriteValue commands, byte for byte.
TEST_F(BluezProcessTest, FullSpeedWithoutTheWriteSocketUsesWriteValue) {
  addWorld();
  fake_->setMtu(kPrinter, 185);
  fake_->setAcquireWrite(kWriteCharacteristic, false);
  startHelper();
  const std::string printer = connectPrinter();
  const auto data = printData(5000);
  send("w1", "write",
       {{"peripheralId", printer},
        {"dataBase64", encodeBase64(data)},
        {"chunkBytes", 512},
        {"pauseMs", 0}});
  EXPECT_EQ(recordFor("w1"),
            (json::object{{"id", "w1"}, {"ok", true}, {"result", {{"bytesAccepted", 5000}}}}));
  std::vector<std::uint8_t> bytes;
  for (const auto& write : fake_->writes(kWriteCharacteristic)) {
    EXPECT_EQ(write.type, "command");
    EXPECT_LE(write.value.size(), 182u);
    bytes.insert(bytes.end(), write.value.begin(), write.value.end());
  }
  EXPECT_EQ(bytes, data);
  finish();
}

TEST_F(BluezProcessTest, WritesWithResponseToAPrinterThatOnlyTakesThem) {
  addWorld({"write"});
  startHelper();
  const std::string printer = connectPrinter();
  const auto data = printData(100);
  sendWrite("w1", printer, data);
  EXPECT_EQ(recordFor("w1").at("ok"), true);
  const auto [bytes, types] = received();
  EXPECT_EQ(bytes, data);
  EXPECT_EQ(types, std::set<std::string>{"request"});

  // The printer refuses the next job.
  fake_->setWriteMode(kWriteCharacteristic, "fail", "org.bluez.Error.NotPermitted",
                      "Write not permitted");
  sendWrite("w2", printer, data);
  const auto failure = recordFor("w2");
  EXPECT_EQ(failure.at("error"),
            (json::object{{"code", "PRINTER_WRITE_FAILED"},
                          {"message", "org.bluez.Error.NotPermitted: Write not permitted"}}));
  finish();
}

// What happens to a job under way when the link, bluetoothd or the adapter
// goes: the job fails, the app is told the printer is no longer connected,
// and what the printer received is the start of the job.
TEST_F(BluezProcessTest, ALinkThatGoesMidPrintFailsTheJob) {
  struct Case {
    const char* name;
    std::function<void(FakeBluetoothd&)> cut;
  };
  const std::vector<Case> cases{
      {"link dropped", [](FakeBluetoothd& fake) { fake.dropLink(kPrinter); }},
      {"adapter powered off", [](FakeBluetoothd& fake) { fake.setPowered("hci0", false); }},
      {"adapter unplugged", [](FakeBluetoothd& fake) { fake.removeLeAdapter("hci0"); }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    fake_.reset();
    fake_.emplace(bus_);
    addWorld();
    startHelper();
    const std::string printer = connectPrinter();
    const auto data = printData(8000);  // 400 chunks: seconds of printing
    sendWrite("w1", printer, data);
    ASSERT_GE(fake_->waitForWrites(kWriteCharacteristic, 3), 3u);
    testCase.cut(*fake_);

    const auto failure = recordFor("w1");
    EXPECT_EQ(errorCode(failure), "PRINTER_WRITE_FAILED") << json::serialize(failure);
    const auto event = nextRecord();
    EXPECT_EQ(event.at("event"), "statusChanged") << json::serialize(event);
    EXPECT_EQ(event.at("connected"), false);
    const auto [bytes, types] = received();
    ASSERT_LT(bytes.size(), data.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin()));
    finish();
  }
}

TEST_F(BluezProcessTest, BluetoothdGoneMidPrintFailsTheJob) {
  addWorld();
  startHelper();
  const std::string printer = connectPrinter();
  sendWrite("w1", printer, printData(8000));
  ASSERT_GE(fake_->waitForWrites(kWriteCharacteristic, 3), 3u);
  const auto [bytes, types] = received();
  fake_->stop();

  const auto failure = recordFor("w1");
  EXPECT_EQ(errorCode(failure), "PRINTER_WRITE_FAILED") << json::serialize(failure);
  const auto event = nextRecord();
  EXPECT_EQ(event.at("connected"), false) << json::serialize(event);
  EXPECT_FALSE(bytes.empty());
  finish();
}

TEST_F(BluezProcessTest, AFailedConnectionKeepsBluetoothdsError) {
  addWorld();
  fake_->setConnectMode(kPrinter, "fail");
  startHelper();
  const std::string printer = discoverPrinter();
  const auto answer = answerTo("c1", "connect", {{"peripheralId", printer}});
  EXPECT_EQ(answer.at("error"),
            (json::object{{"code", "PRINTER_CONNECTION_FAILED"},
                          {"message", "org.bluez.Error.Failed: le-connection-abort-by-local"}}));
  finish();
}

TEST_F(BluezProcessTest, KeepsThePeripheralIdWhenBluetoothdRestarts) {
  addWorld();
  startHelper();
  const std::string before = discoverPrinter("d1");
  fake_->stop();
  fake_->start();
  addWorld();
  const std::string after = discoverPrinter("d2");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(before, after);
  finish();
}

// What bluetoothd 5.66 does around a connection that a central must not
// depend on: the Connect answer and the device's signals may part ways, and
// the services may be announced after ServicesResolved. Each way, the
// printer is connected and prints.
TEST_F(BluezProcessTest, ConnectsAndPrintsHoweverBluetoothdReportsTheLink) {
  struct Case {
    const char* name;
    std::function<void(FakeBluetoothd&)> arrange;
  };
  const std::vector<Case> cases{
      // The ATT channel came up before the kernel's Device Connected event:
      // Connected=true is stored but never signalled.
      {"Connected never signalled",
       [](FakeBluetoothd& fake) { fake.setSilentConnected(kPrinter, true); }},
      // ServicesResolved=true goes out before the services' InterfacesAdded,
      // and the MTU is only in the objects.
      {"services announced after ServicesResolved",
       [](FakeBluetoothd& fake) {
         fake.setLateServices(kPrinter, true);
         fake.setMtu(kPrinter, 185);
       }},
      // A dual-mode printer: bluetoothd tries BR/EDR, falls back to LE and
      // drops the Connect message unanswered while the LE link comes up.
      {"Connect never answered while the link comes up",
       [](FakeBluetoothd& fake) { fake.setConnectMode(kPrinter, "unanswered"); }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    fake_.reset();
    fake_.emplace(bus_);
    addWorld();
    testCase.arrange(*fake_);
    startHelper();
    const std::string printer = connectPrinter();
    if (printer.empty()) {
      finish();
      continue;
    }
    const auto data = printData(200);
    sendWrite("w1", printer, data);
    EXPECT_EQ(recordFor("w1"),
              (json::object{{"id", "w1"}, {"ok", true}, {"result", {{"bytesAccepted", 200}}}}));
    EXPECT_EQ(received().first, data);
    finish();
  }
}

// bluetoothd answers a Connect with success when the ATT channel's
// connection was aborted, and tries again in the background: the answer
// alone is no link. The connect fails, nothing says "connected", and the
// helper tells bluetoothd to stop trying.
TEST_F(BluezProcessTest, AConnectAnsweredWithoutALinkFails) {
  addWorld();
  fake_->setConnectMode(kPrinter, "aborted");
  startHelper();
  const std::string printer = discoverPrinter();
  const auto answer = answerTo("c1", "connect", {{"peripheralId", printer}});
  EXPECT_EQ(errorCode(answer), "PRINTER_CONNECTION_FAILED") << json::serialize(answer);
  sendWrite("w1", printer, printData(20));
  EXPECT_EQ(errorCode(recordFor("w1")), "PRINTER_NOT_CONNECTED");
  EXPECT_TRUE(others_.empty()) << json::serialize(others_.front());
  const auto log = fake_->callLog();
  EXPECT_NE(std::find(log.begin(), log.end(), std::string(kPrinter) + " Disconnect"), log.end());
  finish();
}

// bluetoothd signals the link's end about 50 ms before the adapter's
// Powered=false: the job still fails as the loss of Bluetooth, not of the
// link, and Bluetooth is reported off afterwards.
TEST_F(BluezProcessTest, TheAdapterPoweredOffMidPrintIsTheLossOfBluetooth) {
  addWorld();
  startHelper();
  const std::string printer = connectPrinter();
  ASSERT_FALSE(printer.empty());
  sendWrite("w1", printer, printData(8000));
  ASSERT_GE(fake_->waitForWrites(kWriteCharacteristic, 3), 3u);
  fake_->setPowered("hci0", false);

  const auto failure = recordFor("w1");
  EXPECT_EQ(failure.at("error"),
            (json::object{{"code", "PRINTER_WRITE_FAILED"},
                          {"message", "Bluetooth became unavailable while printing."}}))
      << json::serialize(failure);
  const auto event = nextRecord();
  EXPECT_EQ(
      event,
      (json::object{
          {"peripheralId", printer},
          {"connected", false},
          {"reason", "bluetooth_unavailable"},
          {"name", "Printer-01"},
          {"error", {{"code", "BLUETOOTH_DISABLED"}, {"message", "Bluetooth is turned off."}}},
          {"event", "statusChanged"}}))
      << json::serialize(event);
  const auto refused = answerTo("d2", "discover", {{"timeoutMs", 1000}});
  EXPECT_EQ(
      refused,
      (json::object{
          {"id", "d2"},
          {"ok", false},
          {"error", {{"code", "BLUETOOTH_DISABLED"}, {"message", "Bluetooth is turned off."}}}}))
      << json::serialize(refused);
  EXPECT_EQ(answerTo("cap", "capabilities").at("result").at("state"), "poweredOff");
  finish();
}

// A restarted bluetoothd takes its name first and registers its adapters as
// the kernel answers, here hci1 before hci0, unpowered and powered shortly
// after. The helper still uses hci0, so the printer keeps its identifier.
TEST_F(BluezProcessTest, AfterARestartThatAnnouncesHci1FirstTheHelperUsesHci0) {
  addWorld();
  startHelper();
  const std::string before = discoverPrinter("d1");
  fake_->stop();
  fake_->options().startupAdapters = {{"hci1", "00:1A:7D:DA:71:14"}, {"hci0", "00:1A:7D:DA:71:13"}};
  fake_->start();
  addPeripherals();
  fake_->waitForAdapters();
  awaitState("poweredOn");

  const std::string after = discoverPrinter("d2");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(before, after);
  const auto log = fake_->callLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "/org/bluez/hci0 StartDiscovery"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "/org/bluez/hci1 StartDiscovery"), log.end());
  finish();
}

// bluetoothd answers InProgress also when the kernel refused to start a
// discovery, and the helper then has no session: it must start again.
TEST_F(BluezProcessTest, DiscoverFindsThePrinterWhenTheKernelRefusesTheFirstStart) {
  addWorld();
  fake_->refuseDiscovery("hci0", 1);
  startHelper();
  const auto answer = answerTo("d1", "discover", {{"timeoutMs", 2000}});
  ASSERT_EQ(answer.at("ok"), true) << json::serialize(answer);
  const auto& devices = answer.at("result").at("devices").as_array();
  ASSERT_EQ(devices.size(), 1u) << json::serialize(answer);
  EXPECT_EQ(devices.front().at("name"), "Printer-01");
  finish();
}

class BluezDeniedProcessTest : public BluezProcessTest {
 protected:
  BluezDeniedProcessTest() : BluezProcessTest(PrivateSystemBus::Policy::DenyBluez) {}
};

TEST_F(BluezDeniedProcessTest, APolicyThatDeniesBluezIsAPermissionDenial) {
  addWorld();
  startHelper();
  const auto answer = answerTo("d1", "discover", {{"timeoutMs", 1000}});
  EXPECT_EQ(errorCode(answer), "BLUETOOTH_PERMISSION_DENIED") << json::serialize(answer);
  EXPECT_EQ(answerTo("cap", "capabilities").at("result").at("authorization"), "denied");
  finish();
}

// Without bluetoothd, or without a bus at all, the helper still answers and
// says at once that Bluetooth is unsupported.
TEST_F(BluezProcessTest, WithoutBluetoothdOrABusDiscoveryIsUnsupported) {
  fake_.reset();
  for (const auto& address : {bus_.address(), bus_.deadAddress()}) {
    SCOPED_TRACE(address);
    startHelper(address);
    EXPECT_EQ(answerTo("cap", "capabilities").at("result").at("backend"), "BlueZ");
    const auto started = std::chrono::steady_clock::now();
    const auto answer = answerTo("d1", "discover", {{"timeoutMs", 30000}});
    EXPECT_EQ(errorCode(answer), "BLUETOOTH_UNSUPPORTED") << json::serialize(answer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    finish();
  }
}

}  // namespace
}  // namespace morvik::testing
