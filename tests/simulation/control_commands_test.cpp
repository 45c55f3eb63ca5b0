/*
 * Feeds single JSON command lines to executeControlCommand and checks both the reply and what the
 * command did to a simulated backend with two peripherals. Effects show up in the backend's
 * getters, in the strings the recording delegate collects, or in observation records. Time is
 * virtual: reports and delays come through only when a test moves the queue on. Taking the
 * delegate's strings empties it, so each comparison covers just what happened since the one
 * before.
 */
#include "backends/simulated/control_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backends/simulated/scenario.h"
#include "protocol/base64.h"
#include "runtime/virtual_main_queue.h"
#include "simulation/recording_delegate.h"
#include "support/case_names.h"

namespace morvik::simulation {
namespace {

using namespace std::chrono_literals;
using testing::PlainCharacteristic;
using testing::RecordingDelegate;

constexpr const char* kP1 = "00000000-0000-0000-0000-000000000001";
constexpr const char* kP2 = "00000000-0000-0000-0000-000000000002";

class ControlCommandsTest : public ::testing::Test {
 protected:
  ControlCommandsTest() {
    // The first peripheral has a name and advertising data, the second nothing but an id. Tests on
    // the first can therefore tell a value that was kept from one that was replaced.
    applyScenario(parseScenario(std::string(R"({"peripherals":[{"id":")") + kP1 +
                                R"(","name":"P1","advertising":{"localName":"P1",)"
                                R"("serviceUuids":["FFE0"]}},{"id":")" +
                                kP2 + R"("}]})"),
                  backend);
  }

  // All commands of a test share one settings object, so what one of them switches is still in
  // force for the next.
  boost::json::object run(const std::string& line) {
    return executeControlCommand(backend, line, settings);
  }
  // The whole reply is compared, so a command that answers with members beyond ok fails here and
  // has to be checked through run() instead.
  void expectOk(const std::string& line) {
    const auto reply = run(line);
    EXPECT_EQ(reply, (boost::json::object{{"ok", true}})) << line;
  }

  // The central exists and has reported its first state.
  void createCentral() {
    central = backend.createCentralManager(delegate, false);
    // The first state report arrives through the queue, so time has to pass before it can be
    // taken. Dropping it lets later comparisons start from an empty record.
    queue.advance(10ms);
    delegate->take();
  }

  std::shared_ptr<SimulatedPeripheral> p1() { return backend.peripheral(*Uuid::parse(kP1)); }

  // Needs createCentral() first, since central is null until then. The 20 ms are the default
  // connect delay; a test that sets a longer one would find nothing recorded here. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  void connectP1() {
    p1()->setDelegate(delegate);
    central->connect(p1());
    queue.advance(20ms);
    ASSERT_EQ(delegate->take(), std::vector<std::string>{"connected " + std::string(kP1)});
  }

  // The backend is built from the queue, so the queue has to be declared before it and is
  // destroyed after it.
  VirtualMainQueue queue;
  SimulatedBackend backend{queue};
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<CentralManager> central;
  ControllerSettings settings;
};

struct BadCommand {
  std::string line;
  std::string error;
};

// The command line, not the bytes of the case, in test output.
void PrintTo(const BadCommand& c, std::ostream* os) {
  *os << c.line;
}

// The fixture is built anew for each row of the table, so no row sees what an earlier command did.
class BadControlCommandTest : public ControlCommandsTest,
                              public ::testing::WithParamInterface<BadCommand> {};

// A refused command must be refused as a whole. The checks cover what the rows try to change, such
// as the name, the acknowledgement delay and the advertising, and the empty queue shows that
// nothing was scheduled for later either.
TEST_P(BadControlCommandTest, IsRefusedAndChangesNothing) {
  const auto reply = run(GetParam().line);
  EXPECT_EQ(reply, (boost::json::object{{"ok", false}, {"error", GetParam().error}}));
  EXPECT_EQ(backend.initialState(), ManagerState::PoweredOn);
  EXPECT_EQ(backend.authorization(), Authorization::AllowedAlways);
  EXPECT_EQ(p1()->behavior().name, "P1");
  EXPECT_EQ(p1()->behavior().ack.delay, 10ms);
  EXPECT_TRUE(p1()->behavior().advertising);
  EXPECT_FALSE(settings.observing);
  EXPECT_FALSE(queue.hasPendingWork());
}

// Returns a complete object that starts with the peripheral's id. Callers that want op in front
// cut its opening brace off with substr(1): {"op":"dropLink", followed by
// "peripheralId":"...","error":"x"} reads as one object. The members must not be empty, or a comma
// would stand before the closing brace.
std::string withP1(const std::string& members) {
  return std::string(R"({"peripheralId":")") + kP1 + "\"," + members + "}";
}

// Errors are compared word for word, so rewording one means changing its row. A nested member is
// named by its path, as in advertising.rssi, and an unknown id is quoted in upper case even when
// the command wrote it in lower case. The 249-byte names are one byte over the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, BadControlCommandTest,
    ::testing::Values(
        BadCommand{"not json", "The command is not valid JSON: syntax error."},
        BadCommand{"[1]", "The command must be a JSON object."},
        BadCommand{"{}", "op is required."},
        BadCommand{R"({"op":"reboot"})",
                   R"(op must be one of "setState", "setAuthorization", "advertise", )"
                   R"("setAdvertising", "setBehavior", "dropLink", )"
                   R"("setCanSendWriteWithoutResponse", "written" or "observations".)"},
        BadCommand{R"({"op":"setState"})", "state is required."},
        BadCommand{R"({"op":"setState","state":"poweredOff","extra":1})",
                   "extra is not a known member."},
        BadCommand{R"({"op":"setAuthorization","authorization":"yes"})",
                   R"(authorization must be one of "allowed", "notDetermined", "denied" or )"
                   R"("restricted".)"},
        BadCommand{R"({"op":"dropLink"})", "peripheralId is required."},
        BadCommand{R"({"op":"dropLink","peripheralId":"P1"})",
                   "peripheralId must be a canonical UUID."},
        BadCommand{R"({"op":"written","peripheralId":"00000000-0000-0000-0000-0000000000ff"})",
                   "peripheralId 00000000-0000-0000-0000-0000000000FF names no simulated "
                   "peripheral."},
        BadCommand{R"({"op":"dropLink",)" + withP1(R"("error":"x")").substr(1),
                   "The peripheral has no link to drop."},
        BadCommand{R"({"op":"advertise",)" + withP1(R"("intervalMs":5)").substr(1),
                   "intervalMs is not a known member."},
        BadCommand{R"({"op":"advertise",)" + withP1(R"("rssi":"loud")").substr(1),
                   "rssi must be an integer from -128 to 127."},
        BadCommand{R"({"op":"setAdvertising",)" + withP1(R"("x":1)").substr(1),
                   "advertising is required."},
        BadCommand{
            R"({"op":"setAdvertising",)" + withP1(R"("advertising":{"rssi":1000})").substr(1),
            "advertising.rssi must be an integer from -128 to 127."},
        BadCommand{
            R"({"op":"setBehavior",)" + withP1(R"("id":")" + std::string(kP2) + "\"").substr(1),
            "id is not a known member."},
        // The valid name is not applied either.
        BadCommand{R"({"op":"setBehavior",)" +
                       withP1(R"("name":"New","advertising":null,"ack":{"delayMs":-5})").substr(1),
                   "ack.delayMs must be an integer from 0 to 86400000."},
        BadCommand{
            R"({"op":"setBehavior",)" + withP1(R"("outputFile":"/no/such/dir/out")").substr(1),
            "outputFile \"/no/such/dir/out\" cannot be opened for appending: No such file "
            "or directory."},
        // Names are at most what a Bluetooth stack reports, 248 bytes.
        BadCommand{R"({"op":"setBehavior",)" +
                       withP1(R"("name":")" + std::string(249, 'n') + "\"").substr(1),
                   "name must be no longer than 248 bytes."},
        BadCommand{R"({"op":"advertise",)" +
                       withP1(R"("localName":")" + std::string(249, 'n') + "\"").substr(1),
                   "localName must be no longer than 248 bytes."},
        BadCommand{
            R"({"op":"setAdvertising",)" +
                withP1(R"("advertising":{"localName":")" + std::string(249, 'n') + "\"}").substr(1),
            "advertising.localName must be no longer than 248 bytes."},
        BadCommand{R"({"op":"setBehavior",)" + withP1(R"("outputFile":"/dev/null")").substr(1),
                   "outputFile \"/dev/null\" is not a regular file."},
        BadCommand{R"({"op":"setCanSendWriteWithoutResponse",)" + withP1(R"("on":true)").substr(1),
                   "value is required."},
        BadCommand{R"({"op":"observations","on":"yes"})", "on must be true or false."}),
    [](const auto& info) { return morvik::testing::caseName(info.index, info.param.error); });

// Without a central there is nobody to report to, so the commands only set what a later central
// starts with.
TEST_F(ControlCommandsTest, SetStateBeforeTheCentralChangesItsFirstReport) {
  expectOk(R"({"op":"setState","state":"poweredOff"})");
  expectOk(R"({"op":"setAuthorization","authorization":"notDetermined"})");
  EXPECT_EQ(backend.authorization(), Authorization::NotDetermined);
  createCentral();
  // createCentral() has already thrown the first report away, so the state is read from the
  // central itself.
  EXPECT_EQ(central->state(), ManagerState::PoweredOff);

  // With a central in place the same command leads to a report, which reaches the delegate once
  // the queue has run.
  expectOk(R"({"op":"setState","state":"poweredOn"})");
  queue.runUntilIdle();
  EXPECT_EQ(delegate->take(), std::vector<std::string>{"state 5"});
}

TEST_F(ControlCommandsTest, AdvertiseSendsOneAdvertisementBasedOnThePeripherals) {
  createCentral();
  central->scanForPeripherals(true);
  // Members left out come from the peripheral's own advertising, here the name and the service.
  expectOk(R"({"op":"advertise",)" + withP1(R"("rssi":-40)").substr(1));
  // An empty serviceUuids list counts as given and removes the service. The signal strength is -60
  // again, so the -40 of the command before held for one advertisement only.
  expectOk(R"({"op":"advertise",)" + withP1(R"("localName":"Other","serviceUuids":[])").substr(1));
  queue.runUntilIdle();
  // Just the two commanded advertisements are expected, without the periodic one that the next
  // test sees after 100 ms.
  EXPECT_EQ(delegate->take(), (std::vector<std::string>{
                                  "discover " + std::string(kP1) + " rssi -40 name P1 service FFE0",
                                  "discover " + std::string(kP1) + " rssi -60 name Other"}));
}

TEST_F(ControlCommandsTest, SetAdvertisingReplacesThePeriodicAdvertising) {
  createCentral();
  central->scanForPeripherals(true);
  queue.advance(100ms);
  EXPECT_EQ(delegate->take().size(), 1u);

  // Replaced twice while scanning: still one advertisement per interval.
  expectOk(R"({"op":"setAdvertising",)" +
           withP1(R"("advertising":{"intervalMs":50,"rssi":-30})").substr(1));
  expectOk(R"({"op":"setAdvertising",)" +
           withP1(R"("advertising":{"intervalMs":50,"rssi":-31})").substr(1));
  // At 50 ms apart, 200 ms hold 4 advertisements, all with the second command's -31. A timer left
  // from the first replacement would raise the count or bring in a -30.
  queue.advance(200ms);
  // The name and service are gone from the text: the new advertising object replaces the old one
  // entirely, so members it leaves out are not carried over.
  EXPECT_EQ(delegate->take(),
            std::vector<std::string>(4, "discover " + std::string(kP1) + " rssi -31"));

  // Null takes the advertising away. The scan is still on, so the silent second that follows is
  // due to the command.
  expectOk(R"({"op":"setAdvertising",)" + withP1(R"("advertising":null)").substr(1));
  queue.advance(1s);
  EXPECT_TRUE(delegate->take().empty());
}

TEST_F(ControlCommandsTest, SetBehaviorReplacesOnlyTheMembersGiven) {
  // Both values are set away from what the command could produce, so that a reset to the default
  // and an untouched member look different: 99 ms falls back to 20 ms, while 40 stays 40.
  p1()->behavior().connectDelay = 99ms;
  p1()->behavior().maxWriteWithoutResponse = 40;
  expectOk(R"({"op":"setBehavior",)" +
           withP1(R"("name":"Renamed","connect":{"result":"fail","error":"Nope."})").substr(1));
  const auto& behavior = p1()->behavior();
  EXPECT_EQ(behavior.name, "Renamed");
  EXPECT_EQ(behavior.connectResult, SimulatedBehavior::ConnectResult::Fail);
  EXPECT_EQ(behavior.connectError, "Nope.");
  EXPECT_EQ(behavior.connectDelay, 20ms);           // a nested object's absent member: its default
  EXPECT_EQ(behavior.maxWriteWithoutResponse, 40);  // not given: untouched
  ASSERT_TRUE(behavior.advertising);
  EXPECT_EQ(behavior.advertising->localName, "P1");

  createCentral();
  central->connect(p1());
  // The attempt fails after the restored default of 20 ms. Had the 99 ms been kept, nothing would
  // be recorded yet.
  queue.advance(20ms);
  EXPECT_EQ(delegate->take(),
            std::vector<std::string>{"failed " + std::string(kP1) + " error Nope."});
}

TEST_F(ControlCommandsTest, DropLinkAndWritePacing) {
  createCentral();
  connectP1();
  // The scenario lists no characteristics for this peripheral; the write calls take this
  // free-standing one.
  const auto characteristic = std::make_shared<PlainCharacteristic>(BluetoothUuid::from16(0xFFE1));
  const std::vector<std::uint8_t> first = {0x1B, 0x40, 'H', 'i'};
  const std::vector<std::uint8_t> second = {'\n', 0x1D, 0x56, 0x00};
  p1()->writeValue(first, characteristic, WriteType::WithResponse);
  p1()->writeValue(second, characteristic, WriteType::WithoutResponse);
  // The refused command comes before the good one to show that it does not use up the recorded
  // bytes.
  EXPECT_EQ(run(R"({"op":"written",)" + withP1("\"x\":0").substr(1)).at("error"),
            "x is not a known member.");
  const auto written = run(std::string(R"({"op":"written","peripheralId":")") + kP1 + "\"}");
  // Both writes come back as one run of 8 bytes in call order, whatever their write type: 1B 40 48
  // 69 0A 1D 56 00. Eight bytes are two groups of three and a rest of two, hence the single = at
  // the end.
  EXPECT_EQ(written, (boost::json::object{{"ok", true}, {"bytesBase64", "G0BIaQodVgA="}}));

  expectOk(R"({"op":"setCanSendWriteWithoutResponse",)" + withP1(R"("value":false)").substr(1));
  EXPECT_FALSE(p1()->canSendWriteWithoutResponse());
  // Only switching back on is signalled, so the two commands lead to one "ready" below. The single
  // "wrote" belongs to the write with response; the other write gets no acknowledgement.
  expectOk(R"({"op":"setCanSendWriteWithoutResponse",)" + withP1(R"("value":true)").substr(1));
  queue.advance(10ms);
  // Readiness is signalled at once; the acknowledgement comes 10 ms later.
  EXPECT_EQ(delegate->take(), (std::vector<std::string>{"ready", "wrote"}));

  expectOk(R"({"op":"dropLink",)" + withP1(R"("error":"Out of range.")").substr(1));
  // The delegate hears of the loss through the queue, with the command's error text passed on.
  queue.runUntilIdle();
  EXPECT_EQ(delegate->take(),
            std::vector<std::string>{"disconnected " + std::string(kP1) + " error Out of range."});
  EXPECT_EQ(p1()->state(), PeripheralState::Disconnected);
}

TEST_F(ControlCommandsTest, ObservationsAreSwitchedPerController) {
  expectOk(R"({"op":"observations","on":true})");
  EXPECT_TRUE(settings.observing);
  expectOk(R"({"op":"observations","on":false})");
  EXPECT_FALSE(settings.observing);
}

TEST_F(ControlCommandsTest, ObservationRecordsDescribeWhatTheBridgeAsked) {
  std::vector<boost::json::object> records;
  // The observer is set before the central is created, because the creation is itself the first
  // record expected.
  backend.setObserver([&](const SimulatedObservation& observation) {
    records.push_back(observationRecord(observation));
  });
  createCentral();
  central->scanForPeripherals(false);
  // The scan stops before the queue moves, so no advertisement is discovered and connectP1() finds
  // only its own "connected" in the delegate.
  central->stopScan();
  central->retrievePeripherals({*Uuid::parse(kP2)});
  connectP1();
  p1()->writeValue(std::vector<std::uint8_t>{0xFF, 0x00},
                   std::make_shared<PlainCharacteristic>(BluetoothUuid::from16(0xFFE1)),
                   WriteType::WithoutResponse);
  central->cancelPeripheralConnection(p1());

  // The order of the records matters, the order of members inside an object does not. Starting a
  // scan tells allowDuplicates and stopping one leaves it out. The written bytes FF 00 read "/wA="
  // in base64.
  const std::vector<boost::json::object> expected = {
      {{"observed", "centralCreated"}},
      {{"observed", "scan"}, {"on", true}, {"allowDuplicates", false}},
      {{"observed", "scan"}, {"on", false}},
      {{"observed", "retrieve"}, {"peripheralId", kP2}},
      {{"observed", "connect"}, {"peripheralId", kP1}},
      {{"observed", "write"},
       {"peripheralId", kP1},
       {"characteristicUuid", "FFE1"},
       {"type", "withoutResponse"},
       {"bytesBase64", "/wA="}},
      {{"observed", "cancel"}, {"peripheralId", kP1}},
  };
  EXPECT_EQ(records, expected);
}

}  // namespace
}  // namespace morvik::simulation
