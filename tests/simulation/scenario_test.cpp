/*
 * Checks how JSON text becomes a Scenario and how loading reacts to bad input, from the plain
 * parser up to files on disk. Parsing tests feed strings to parseScenario and compare either the
 * resulting fields or the exact ConfigError text. One test then hands a parsed scenario to a
 * simulated backend and reads the settings back. The file-based tests go through loadScenarioFile
 * in a temporary directory of their own, because they depend on real file kinds such as FIFOs,
 * directories and devices, and on where standard output points.
 */
#include "backends/simulated/scenario.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "runtime/virtual_main_queue.h"
#include "support/case_names.h"

namespace morvik::simulation {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only literals known to be valid Bluetooth
// UUIDs.
BluetoothUuid bt(const char* text) {
  return *BluetoothUuid::parse(text);
}

// A scenario with one peripheral whose members are `members` (JSON text
// without braces, after the id).
std::string onePeripheral(const std::string& members) {
  // The raw string stops right after the closing quote of the id. The comma is added only when
  // members follow, since a trailing comma would be a syntax error and hide the error a case is
  // after. Passing "name":5 gives {"peripherals":[{"id":"...","name":5}]}.
  return R"({"peripherals":[{"id":"00000000-0000-0000-0000-000000000001")" +
         (members.empty() ? "" : "," + members) + "}]}";
}

// The fill constructor of std::string repeats a single char, which cannot hold a character of
// several UTF-8 bytes, so whole strings are appended instead. A count of zero gives an empty
// string.
std::string repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// Text that parses gives the marker "(accepted)", so a case that should have been refused fails
// with a readable difference. An exception of another type is not caught and fails the test.
std::string errorOf(const std::string& text) {
  try {
    parseScenario(text);
  } catch (const ConfigError& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST(ScenarioTest, AnEmptyObjectGivesTheDefaults) {
  const Scenario scenario = parseScenario("{}");
  EXPECT_EQ(scenario.authorization, Authorization::AllowedAlways);
  EXPECT_TRUE(scenario.promptAllows);
  EXPECT_EQ(scenario.state, ManagerState::PoweredOn);
  EXPECT_EQ(scenario.stateDelay, 10ms);
  EXPECT_TRUE(scenario.peripherals.empty());

  // An empty advertising object is not the same as a missing one: it switches advertising on with
  // the default interval and signal strength.
  const Scenario one = parseScenario(onePeripheral(R"("advertising":{})"));
  ASSERT_EQ(one.peripherals.size(), 1u);
  const SimulatedBehavior& behavior = one.peripherals[0].behavior;
  // Serves only the disconnectDelay comparison below: the parser must leave that default alone,
  // whatever it is, while the other defaults are spelled out as values.
  const SimulatedBehavior defaults;
  EXPECT_FALSE(behavior.name);
  EXPECT_FALSE(behavior.retrievable);
  ASSERT_TRUE(behavior.advertising);
  EXPECT_EQ(behavior.advertising->interval, 100ms);
  EXPECT_EQ(behavior.advertising->rssi, -60);
  EXPECT_FALSE(behavior.advertising->localName);
  // This tests that the optional is empty, meaning the scenario said nothing about it. An explicit
  // false would be a filled optional and fail here.
  EXPECT_FALSE(behavior.advertising->isConnectable);
  EXPECT_TRUE(behavior.advertising->serviceUuids.empty());
  EXPECT_EQ(behavior.connectResult, SimulatedBehavior::ConnectResult::Ok);
  EXPECT_EQ(behavior.connectDelay, 20ms);
  EXPECT_EQ(behavior.maxWriteWithResponse, 512);
  EXPECT_EQ(behavior.maxWriteWithoutResponse, 182);
  EXPECT_EQ(behavior.ack.delay, 10ms);
  EXPECT_FALSE(behavior.ack.never);
  EXPECT_FALSE(behavior.withoutResponseBudget);
  EXPECT_EQ(behavior.readyAfter, 5ms);
  EXPECT_EQ(behavior.disconnectDelay, defaults.disconnectDelay);
  EXPECT_FALSE(behavior.outputFile);
  EXPECT_TRUE(behavior.services.empty());
}

// The values differ from the defaults spelled out in the test above, for example 7 ms against 20
// ms to connect, so a member that is parsed but never stored shows up as a mismatch.
TEST(ScenarioTest, ReadsEveryMember) {
  const Scenario scenario = parseScenario(R"({
    "authorization": "notDetermined", "promptAnswer": "denied",
    "state": "poweredOff", "stateDelayMs": 250,
    "peripherals": [{
      "id": "a1b2c3d4-0000-4000-8000-00000000000f",
      "name": "Shop Printer", "retrievable": true,
      "advertising": {"intervalMs": 40, "rssi": 127, "localName": "POS-80",
                      "serviceUuids": ["18F0", "49535343-FE7D-4AE5-8FA9-9FAFD205E455"],
                      "overflowServiceUuids": ["FF00"], "serviceDataUuids": ["FEAA"],
                      "isConnectable": false},
      "connect": {"result": "fail", "delayMs": 7, "error": "Peer refused."},
      "disconnectDelayMs": null,
      "services": [{"uuid": "18F0", "characteristics": [
          {"uuid": "2AF1", "properties": ["write", "notify"]},
          {"uuid": "2AF0"}]}],
      "servicesError": "No services.",
      "characteristicsErrors": {"18F0": "Busy."},
      "maxWriteWithResponse": 0, "maxWriteWithoutResponse": 20.0,
      "ack": {"delayMs": 3, "error": "Write not permitted.", "never": true},
      "withoutResponseBudget": 4, "readyAfterMs": 9,
      "outputFile": "/tmp/printer.bin"
    }]
  })");
  EXPECT_EQ(scenario.authorization, Authorization::NotDetermined);
  EXPECT_FALSE(scenario.promptAllows);
  EXPECT_EQ(scenario.state, ManagerState::PoweredOff);
  EXPECT_EQ(scenario.stateDelay, 250ms);
  ASSERT_EQ(scenario.peripherals.size(), 1u);
  const auto& peripheral = scenario.peripherals[0];
  // The scenario gives the id in lower case. It is printed in upper case, so comparisons with
  // printed ids have to use that form.
  EXPECT_EQ(peripheral.id.toString(), "A1B2C3D4-0000-4000-8000-00000000000F");
  const auto& b = peripheral.behavior;
  EXPECT_EQ(b.name, "Shop Printer");
  EXPECT_TRUE(b.retrievable);
  ASSERT_TRUE(b.advertising);
  EXPECT_EQ(b.advertising->interval, 40ms);
  // 127 is the top of the accepted range of -128 to 127, so the upper bound itself must pass.
  EXPECT_EQ(b.advertising->rssi, 127);
  EXPECT_EQ(b.advertising->localName, "POS-80");
  EXPECT_EQ(b.advertising->serviceUuids,
            (std::vector{bt("18F0"), bt("49535343-FE7D-4AE5-8FA9-9FAFD205E455")}));
  EXPECT_EQ(b.advertising->overflowServiceUuids, std::vector{bt("FF00")});
  EXPECT_EQ(b.advertising->serviceDataUuids, std::vector{bt("FEAA")});
  // Comparing the optional with false holds only if a value is present, so this tells an explicit
  // false from a member left out.
  EXPECT_EQ(b.advertising->isConnectable, false);
  EXPECT_EQ(b.connectResult, SimulatedBehavior::ConnectResult::Fail);
  EXPECT_EQ(b.connectDelay, 7ms);
  EXPECT_EQ(b.connectError, "Peer refused.");
  // A null delay is stored as an empty optional, not as zero: an optional holding 0 ms would count
  // as true and fail here.
  EXPECT_FALSE(b.disconnectDelay);
  ASSERT_EQ(b.services.size(), 1u);
  EXPECT_EQ(b.services[0].uuid, bt("18F0"));
  ASSERT_EQ(b.services[0].characteristics.size(), 2u);
  EXPECT_EQ(b.services[0].characteristics[0].uuid, bt("2AF1"));
  EXPECT_EQ(b.services[0].characteristics[0].properties,
            characteristic_property::kWrite | characteristic_property::kNotify);
  // A characteristic without a properties list is accepted and gets an empty bit mask.
  EXPECT_EQ(b.services[0].characteristics[1].properties, 0u);
  EXPECT_EQ(b.servicesError, "No services.");
  ASSERT_EQ(b.characteristicsErrors.size(), 1u);
  // The key of the JSON object is itself parsed as a Bluetooth UUID, and the result is kept as a
  // pair of UUID and message.
  EXPECT_EQ(b.characteristicsErrors[0].first, bt("18F0"));
  EXPECT_EQ(b.characteristicsErrors[0].second, "Busy.");
  EXPECT_EQ(b.maxWriteWithResponse, 0);
  // Written as 20.0 in the JSON: a number with a zero fraction counts as an integer, while 1.5 is
  // refused in the table below.
  EXPECT_EQ(b.maxWriteWithoutResponse, 20);
  EXPECT_EQ(b.ack.delay, 3ms);
  EXPECT_EQ(b.ack.error, "Write not permitted.");
  EXPECT_TRUE(b.ack.never);
  EXPECT_EQ(b.withoutResponseBudget, 4);
  EXPECT_EQ(b.readyAfter, 9ms);
  EXPECT_EQ(b.outputFile, "/tmp/printer.bin");
}

// One row of the table: the scenario text and the complete error it must give. The message is
// compared whole, so any change of wording in the parser has to be made here as well.
struct BadScenario {
  std::string text;
  std::string message;
};

// The scenario text, not the bytes of the case, in test output.
void PrintTo(const BadScenario& c, std::ostream* os) {
  *os << c.text;
}

class BadScenarioTest : public ::testing::TestWithParam<BadScenario> {};

TEST_P(BadScenarioTest, IsRefusedNamingTheMember) {
  EXPECT_EQ(errorOf(GetParam().text), GetParam().message);
}

// Messages name the faulty member by its path, with array positions counted from 0, as in
// peripherals[0].services[0].uuid. JSON syntax errors give a line and column counted from 1
// instead: in "{} {}" the second object starts at column 4. Test names must be unique within a
// suite and some rows share a message, so the row index goes into the name too.
INSTANTIATE_TEST_SUITE_P(
    Table, BadScenarioTest,
    ::testing::Values(
        BadScenario{"", "The scenario is not valid JSON (line 1, column 1): incomplete JSON."},
        BadScenario{"{\n  \"state\": \"poweredOn\",\n}",
                    "The scenario is not valid JSON (line 3, column 1): syntax error."},
        BadScenario{"{} {}", "The scenario is not valid JSON (line 1, column 4): extra data."},
        BadScenario{"[]", "The scenario must be a JSON object."},
        BadScenario{R"({"authorisation":"allowed"})", "authorisation is not a known member."},
        BadScenario{R"({"authorization":"granted"})",
                    R"(authorization must be one of "allowed", "notDetermined", "denied" or )"
                    R"("restricted".)"},
        BadScenario{R"({"promptAnswer":true})",
                    R"(promptAnswer must be one of "allowed" or "denied".)"},
        BadScenario{R"({"state":"on"})",
                    R"(state must be one of "poweredOn", "poweredOff", "unsupported", )"
                    R"("unauthorized", "resetting" or "unknown".)"},
        BadScenario{R"({"stateDelayMs":-1})",
                    "stateDelayMs must be an integer from 0 to 86400000."},
        BadScenario{R"({"stateDelayMs":1.5})",
                    "stateDelayMs must be an integer from 0 to 86400000."},
        BadScenario{R"({"peripherals":{}})", "peripherals must be an array."},
        BadScenario{R"({"peripherals":[7]})", "peripherals[0] must be a JSON object."},
        BadScenario{R"({"peripherals":[{}]})", "peripherals[0].id is required."},
        BadScenario{R"({"peripherals":[{"id":"{00000000-0000-0000-0000-000000000001}"}]})",
                    "peripherals[0].id must be a canonical UUID."},
        BadScenario{R"({"peripherals":[{"id":"00000000-0000-0000-0000-000000000001"},)"
                    R"({"id":"00000000-0000-0000-0000-000000000001"}]})",
                    "peripherals[1].id repeats the id of peripherals[0]."},
        // A repeat is named with the first use of the id, however far back.
        BadScenario{R"({"peripherals":[{"id":"00000000-0000-0000-0000-000000000001"},)"
                    R"({"id":"00000000-0000-0000-0000-000000000002"},)"
                    R"({"id":"00000000-0000-0000-0000-000000000003"},)"
                    R"({"id":"00000000-0000-0000-0000-000000000002"}]})",
                    "peripherals[3].id repeats the id of peripherals[1]."},
        // Names are counted in bytes: 125 two-byte characters are 250 bytes.
        BadScenario{onePeripheral(R"("name":")" + std::string(249, 'n') + "\""),
                    "peripherals[0].name must be no longer than 248 bytes."},
        BadScenario{
            onePeripheral(R"("advertising":{"localName":")" + repeat("\u00e9", 125) + "\"}"),
            "peripherals[0].advertising.localName must be no longer than 248 bytes."},
        BadScenario{onePeripheral(R"("nmae":"x")"), "peripherals[0].nmae is not a known member."},
        BadScenario{onePeripheral(R"("name":5)"), "peripherals[0].name must be a string or null."},
        BadScenario{onePeripheral(R"("retrievable":"yes")"),
                    "peripherals[0].retrievable must be true or false."},
        BadScenario{onePeripheral(R"("advertising":[])"),
                    "peripherals[0].advertising must be a JSON object or null."},
        BadScenario{onePeripheral(R"("advertising":{"intervalMs":0})"),
                    "peripherals[0].advertising.intervalMs must be an integer from 1 to 86400000."},
        BadScenario{onePeripheral(R"("advertising":{"rssi":-200})"),
                    "peripherals[0].advertising.rssi must be an integer from -128 to 127."},
        BadScenario{onePeripheral(R"("advertising":{"serviceUuids":["FFE"]})"),
                    "peripherals[0].advertising.serviceUuids[0] must be a Bluetooth UUID: 4 or 8 "
                    "hexadecimal digits or a canonical UUID."},
        BadScenario{onePeripheral(R"("advertising":{"isConnectable":1})"),
                    "peripherals[0].advertising.isConnectable must be true, false or null."},
        BadScenario{onePeripheral(R"("advertising":{"txPower":4})"),
                    "peripherals[0].advertising.txPower is not a known member."},
        BadScenario{onePeripheral(R"("connect":{"result":"maybe"})"),
                    R"(peripherals[0].connect.result must be one of "ok", "fail" or "never".)"},
        BadScenario{onePeripheral(R"("connect":{"delay":5})"),
                    "peripherals[0].connect.delay is not a known member."},
        BadScenario{onePeripheral(R"("services":[{"characteristics":[]}])"),
                    "peripherals[0].services[0].uuid is required."},
        BadScenario{onePeripheral(R"("services":[{"uuid":"FFE0","characteristics":[{}]}])"),
                    "peripherals[0].services[0].characteristics[0].uuid is required."},
        BadScenario{onePeripheral(R"("services":[{"uuid":"FFE0","characteristics":)"
                                  R"([{"uuid":"FFE1","properties":["write","broadcast"]}]}])"),
                    R"(peripherals[0].services[0].characteristics[0].properties[1] must be one )"
                    R"(of "read", "write", "writeWithoutResponse", "notify" or "indicate".)"},
        BadScenario{onePeripheral(R"("characteristicsErrors":{"XYZ":"x"})"),
                    "peripherals[0].characteristicsErrors.XYZ is not a Bluetooth UUID: 4 or 8 "
                    "hexadecimal digits or a canonical UUID."},
        BadScenario{onePeripheral(R"("characteristicsErrors":{"FFE0":1})"),
                    "peripherals[0].characteristicsErrors.FFE0 must be a string."},
        BadScenario{onePeripheral(R"("maxWriteWithoutResponse":-1)"),
                    "peripherals[0].maxWriteWithoutResponse must be an integer from 0 to 65535."},
        BadScenario{onePeripheral(R"("ack":{"never":"no"})"),
                    "peripherals[0].ack.never must be true or false."},
        BadScenario{onePeripheral(R"("withoutResponseBudget":0)"),
                    "peripherals[0].withoutResponseBudget must be an integer from 1 to 1000000."},
        BadScenario{onePeripheral(R"("outputFile":"")"),
                    "peripherals[0].outputFile must not be empty."}),
    [](const auto& info) { return morvik::testing::caseName(info.index, info.param.message); });

// The accepting side of the 248-byte limit, whose refusing side is in the table: 124 two-byte
// characters make exactly 248 bytes and pass, 125 make 250 and fail. The advertised name is tested
// at the same limit with one-byte characters.
TEST(ScenarioTest, NamesOfTheLongestBluetoothNameAreAccepted) {
  const std::string name = repeat("\u00e9", 124);  // 248 bytes of UTF-8
  const Scenario scenario = parseScenario(onePeripheral(
      R"("name":")" + name + R"(","advertising":{"localName":")" + std::string(248, 'n') + "\"}"));
  // size() counts bytes, not characters, which is why 124 characters give 248 here.
  EXPECT_EQ(scenario.peripherals[0].behavior.name->size(), 248u);
  EXPECT_EQ(scenario.peripherals[0].behavior.advertising->localName->size(), 248u);
}

TEST(ScenarioTest, TheDemoWorldHasOnePrinterAndTwoOtherDevices) {
  const Scenario demo = demoScenario();
  ASSERT_EQ(demo.peripherals.size(), 3u);
  const auto& printer = demo.peripherals[0];
  EXPECT_EQ(printer.id.toString(), kDemoPrinterId);
  EXPECT_EQ(printer.behavior.name, "Demo Printer");
  ASSERT_TRUE(printer.behavior.advertising);
  EXPECT_EQ(printer.behavior.advertising->serviceUuids, std::vector{bt("FFE0")});
  EXPECT_EQ(printer.behavior.advertising->isConnectable, true);
  ASSERT_EQ(printer.behavior.services.size(), 1u);
  EXPECT_EQ(printer.behavior.services[0].uuid, bt("FFE0"));
  ASSERT_EQ(printer.behavior.services[0].characteristics.size(), 1u);
  EXPECT_EQ(printer.behavior.services[0].characteristics[0].uuid, bt("FFE1"));
  // The mask is compared whole, so the demo printer must offer writing without response and
  // nothing else, neither acknowledged writes nor notifications.
  EXPECT_EQ(printer.behavior.services[0].characteristics[0].properties,
            characteristic_property::kWriteWithoutResponse);
  EXPECT_EQ(demo.peripherals[1].id.toString(), kDemoEarbudsId);
  EXPECT_EQ(demo.peripherals[2].id.toString(), kDemoBeaconId);
  // The third device has neither a name of its own nor an advertised one, so the demo includes a
  // device that can be told apart only by its id.
  EXPECT_FALSE(demo.peripherals[2].behavior.name);
  EXPECT_FALSE(demo.peripherals[2].behavior.advertising->localName);
}

TEST(ScenarioTest, ApplyingConfiguresTheBackend) {
  // Declared before the backend, so the queue is destroyed after it. The queue is never advanced
  // here: the checks read stored settings, not events delivered later.
  VirtualMainQueue queue;
  SimulatedBackend backend(queue);
  applyScenario(parseScenario(R"({"authorization":"denied","state":"resetting","stateDelayMs":3,)"
                              R"("peripherals":[{"id":"00000000-0000-0000-0000-000000000001",)"
                              R"("name":"P1"}]})"),
                backend);
  EXPECT_EQ(backend.authorization(), Authorization::Denied);
  EXPECT_EQ(backend.initialState(), ManagerState::Resetting);
  EXPECT_EQ(backend.initialStateDelay(), 3ms);
  const auto peripheral = backend.peripheral(*Uuid::parse("00000000-0000-0000-0000-000000000001"));
  ASSERT_TRUE(peripheral);
  EXPECT_EQ(peripheral->name(), "P1");
}

// Gives each test an empty-handed start in a directory of its own and removes it afterwards, with
// helpers to write a scenario there and to collect the error from loading it.
class ScenarioFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart when they run at the same time in
    // separate processes.
    directory_ = std::filesystem::temp_directory_path() /
                 ("morvik-scenario-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
  }
  // Runs even when an assertion ended the test early, and removes the FIFOs and output files along
  // with the directory.
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string write(const std::string& name, const std::string& text) {
    const auto path = (directory_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed out for loading. Writing to a name again replaces the old content.
    std::ofstream(path) << text;
    return path;
  }

  std::string loadError(const std::string& path) {
    try {
      loadScenarioFile(path);
    } catch (const ConfigError& error) {
      return error.what();
    }
    return "(accepted)";
  }

  std::filesystem::path directory_;
};

TEST_F(ScenarioFileTest, ErrorsNameTheFile) {
  const auto missing = (directory_ / "missing.json").string();
  EXPECT_EQ(loadError(missing),
            "Scenario file " + missing + ": cannot be read: No such file or directory.");
  const auto bad = write("bad.json", R"({"state":"off"})");
  // Searching backwards from position 0 can match only at the start, so the result is 0 if the
  // error begins with this text and npos otherwise. The list of allowed states is left to the
  // table above.
  EXPECT_EQ(loadError(bad).rfind("Scenario file " + bad + ": state must be one of", 0), 0u);
}

TEST_F(ScenarioFileTest, OutputFilesMustBeWritable) {
  // The parent directory does not exist, and opening a file for appending creates the file but not
  // its directory.
  const auto unwritable = (directory_ / "no-such-dir" / "out.bin").string();
  const auto path = write("s.json", onePeripheral(R"("outputFile":")" + unwritable + R"(")"));
  EXPECT_EQ(loadError(path), "Scenario file " + path + ": peripherals[0].outputFile \"" +
                                 unwritable +
                                 "\" cannot be opened for appending: No such file or directory.");

  // The file does not exist yet, but its directory does, which is enough for the scenario to be
  // accepted.
  const auto writable = (directory_ / "out.bin").string();
  const auto good = write("good.json", onePeripheral(R"("outputFile":")" + writable + R"(")"));
  EXPECT_EQ(loadScenarioFile(good).peripherals[0].behavior.outputFile, writable);
}

// Only a regular file is read, and without waiting: a FIFO nobody writes to
// is refused at once instead of holding up the start.
TEST_F(ScenarioFileTest, AScenarioThatIsNotARegularFileIsRefused) {
  const auto fifo = (directory_ / "scenario.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Covers a FIFO, a directory and a character device. The FIFO has no writer, so an ordinary
  // blocking open for reading would hang the test here rather than fail it.
  for (const std::string& path : {fifo, directory_.string(), std::string("/dev/null")}) {
    EXPECT_EQ(loadError(path), "Scenario file " + path + ": is not a regular file.");
  }
}

// Print bytes go only to a regular file: never to a FIFO (which could block
// the main thread), a device or the helper's own standard output.
TEST_F(ScenarioFileTest, AnOutputFileThatIsNotARegularFileIsRefused) {
  const auto fifo = (directory_ / "printer.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Loads a scenario with the given output file, checks that the error starts with the scenario
  // path and the member, and returns only the reason after that. The path goes into the JSON
  // unescaped, so it must contain no quote or backslash.
  const auto refusal = [&](const std::string& outputFile) {
    const auto path = write("s.json", onePeripheral(R"("outputFile":")" + outputFile + "\""));
    const std::string error = loadError(path);
    const std::string prefix =
        "Scenario file " + path + ": peripherals[0].outputFile \"" + outputFile + "\" ";
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    // The bound keeps substr from throwing when the error is shorter than the prefix: for
    // "(accepted)" the result is an empty string, which then fails the caller's comparison.
    return error.substr(std::min(prefix.size(), error.size()));
  };

  // Without a reader, a non-blocking open of a FIFO for writing fails at once with this error,
  // whereas a blocking one would wait.
  EXPECT_EQ(refusal(fifo), "cannot be opened for appending: No such device or address.");
  {
    // With a reader the FIFO opens, and is refused for what it is.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(refusal(fifo), "is not a regular file.");
    ::close(reader);
  }
  EXPECT_EQ(refusal(directory_.string()), "cannot be opened for appending: Is a directory.");
  EXPECT_EQ(refusal("/dev/null"), "is not a regular file.");

  // Standard output redirected to a regular file is still not an output file.
  const auto captured = (directory_ / "stdout.txt").string();
  // Output still in the stdio buffer would otherwise be written to the captured file once the
  // descriptor is switched.
  std::fflush(stdout);
  // Keeps the real standard output open under another descriptor, so that it can be put back
  // afterwards.
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  // Both answers are collected while descriptor 1 points to the captured file, and compared only
  // after it is restored, so a failure of those comparisons is printed to the real output.
  const std::string ownOutput = refusal("/dev/stdout");
  // Names the same file by its ordinary path, so a check that only recognised the name /dev/stdout
  // would not be enough.
  const std::string sameFile = refusal(captured);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(ownOutput, "is the helper's own standard output.");
  EXPECT_EQ(sameFile, "is the helper's own standard output.");
}

}  // namespace
}  // namespace morvik::simulation
