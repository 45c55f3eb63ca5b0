// Whole-process tests of printing through the helper binary, with a scenario
// file and the simulation control socket: the desktop application's side on
// standard input and output, the printer's side on the socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "process/control_client.h"
#include "protocol/base64.h"
#include "support/helper_conversation.h"

namespace morvik::testing {
namespace {

namespace json = boost::json;

const std::string kPrinter = "5E1F0000-0000-4000-8000-00000000A001";
// Compared with whole replies, so a reply with an extra member or an error does not match.
const boost::json::object kOk = {{"ok", true}};

// Each test writes a scenario, starts the helper, and then works from two sides: requests and
// records over the helper's standard streams, commands and observations through control_. The
// usual order is writePrinterScenario, start, connectPrinter; tests of a failing start call
// startHelper alone, as no answer would come.
class SimulationProcessTest : public ::testing::Test, protected HelperConversation {
 protected:
  void SetUp() override {
    // Short, as socket paths must be.
    std::string pattern = (std::filesystem::temp_directory_path() / "mbh-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so the path is only usable after
    // this call.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    directory_ = pattern;
    scenarioPath_ = (directory_ / "scenario.json").string();
    socketPath_ = (directory_ / "control.sock").string();
    outputPath_ = (directory_ / "printer.bin").string();
  }
  void TearDown() override {
    // The client goes first, then the helper, and the directory last, since it holds the files
    // both have been using.
    control_.reset();
    helper_.reset();
    std::filesystem::remove_all(directory_);
  }

  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // helper starts.
  void writeScenario(const std::string& text) { std::ofstream(scenarioPath_) << text; }

  // A printer that is retrievable, so `connect` finds it without a scan.
  void writePrinterScenario() {
    writeScenario(R"({"peripherals":[{"id":")" + kPrinter + R"(","name":"Test Printer",)" +
                  R"("retrievable":true,"advertising":{"intervalMs":20,"localName":"Test Printer",)"
                  R"("serviceUuids":["FFE0"],"isConnectable":true},)"
                  R"("services":[{"uuid":"FFE0","characteristics":[{"uuid":"FFE1",)"
                  R"("properties":["writeWithoutResponse"]}]}],"outputFile":")" +
                  outputPath_ + R"("}]})");
  }

  void startHelper() {
    HelperProcess::Options options;
    options.environment = {{"MORVIK_BLE_BACKEND", "simulated"},
                           {"MORVIK_BLE_SIMULATION", scenarioPath_},
                           {"MORVIK_BLE_SIMULATION_CONTROL", socketPath_}};
    launchHelper(std::move(options));
  }

  // Starts the helper and, once it answers, connects to its control socket
  // with observations on. The socket exists before the helper reads input.
  void start() {
    startHelper();
    ASSERT_EQ(answerTo("cap", "capabilities").at("ok"), true);
    control_ = std::make_unique<ControlClient>(socketPath_);
    // Switched on before the printer is connected, so no write can go unobserved.
    ASSERT_EQ(control_->command({{"op", "observations"}, {"on", true}}), kOk);
  }

  void connectPrinter() {
    const auto answer = answerTo("c1", "connect", {{"peripheralId", kPrinter}});
    ASSERT_EQ(answer.at("ok"), true) << json::serialize(answer);
    EXPECT_EQ(answer.at("result").at("characteristicUuid"), "FFE1");
    // Taking the event here keeps it out of the way of later nextRecord calls, which expect the
    // records of the test itself.
    const auto event = nextRecord();
    EXPECT_EQ(event.at("reason"), "connected");
  }

  void sendWrite(const std::string& id, const std::vector<std::uint8_t>& data) {
    // Does not wait for the answer, so a test can act while the job is still printing.
    send(id, "write", {{"peripheralId", kPrinter}, {"dataBase64", encodeBase64(data)}});
  }

  // Waits until the printer has received its first chunk: printing is under
  // way and far from done.
  void waitUntilPrinting() {
    // Uses up the first write observation; tests that go on to compare bytes ask written()
    // instead.
    const auto write = control_->waitForObservation(
        [](const json::object& observation) { return observation.at("observed") == "write"; });
    ASSERT_TRUE(write) << "the printer received nothing";
  }

  std::vector<std::uint8_t> written() {
    // Write observations may still be coming in; command sets them aside until the reply is found.
    const auto reply = control_->command({{"op", "written"}, {"peripheralId", kPrinter}});
    EXPECT_EQ(reply.at("ok"), true) << json::serialize(reply);
    return *decodeBase64Strict(json::value_to<std::string>(reply.at("bytesBase64")));
  }

  std::filesystem::path directory_;
  std::string scenarioPath_;
  std::string socketPath_;
  std::string outputPath_;
  std::unique_ptr<ControlClient> control_;
};

TEST_F(SimulationProcessTest, AWholePrintArrivesByteForByte) {
  writePrinterScenario();
  start();
  connectPrinter();
  // 50 chunks with a 20 ms pause after each: about 1 s of printing.
  const auto data = printData(1000);
  sendWrite("w1", data);
  const auto answer = recordFor("w1");
  EXPECT_EQ(answer,
            (json::object{{"id", "w1"}, {"ok", true}, {"result", {{"bytesAccepted", 1000}}}}));

  // In chunks of at most 20 bytes, in order, every byte once.
  std::vector<std::uint8_t> chunks;
  // The observations have been arriving since the first chunk; the byte count ends the loop, as
  // nothing marks the last one.
  while (chunks.size() < data.size()) {
    const auto observation = control_->nextObservation();
    ASSERT_TRUE(observation);
    if (observation->at("observed") != "write") continue;
    // The scenario's characteristic offers writeWithoutResponse and no other property.
    EXPECT_EQ(observation->at("type"), "withoutResponse");
    const auto bytes =
        *decodeBase64Strict(json::value_to<std::string>(observation->at("bytesBase64")));
    EXPECT_LE(bytes.size(), 20u);
    chunks.insert(chunks.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(chunks, data);
  EXPECT_EQ(written(), data);
  std::ifstream output(outputPath_, std::ios::binary);
  // Read while the helper still runs, so the bytes must reach the file without waiting for its
  // exit.
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(output), {}), data);

  const auto disconnected = answerTo("d1", "disconnect", {{"peripheralId", kPrinter}});
  EXPECT_EQ(disconnected.at("result"),
            (json::object{{"peripheralId", kPrinter}, {"connected", false}}));
  EXPECT_EQ(nextRecord().at("reason"), "disconnected");

  EXPECT_EQ(answerTo("s1", "shutdown").at("ok"), true);
  EXPECT_TRUE(exitedWithZero());
  EXPECT_FALSE(std::filesystem::exists(socketPath_));
  // front() is evaluated only when the check fails, that is, when the list has an element.
  EXPECT_TRUE(others_.empty()) << json::serialize(others_.front());
}

TEST_F(SimulationProcessTest, BluetoothSwitchedOffMidPrintFailsTheJobsThenTellsTheApp) {
  writePrinterScenario();
  start();
  connectPrinter();
  sendWrite("w1", printData(8000));  // 400 chunks: 8 s of printing
  sendWrite("w2", printData(40));
  // Requests are handled in order, so once this is answered both jobs are
  // queued; otherwise w2 could arrive after the loss and be refused instead.
  ASSERT_EQ(answerTo("queued", "capabilities").at("ok"), true);
  waitUntilPrinting();
  ASSERT_EQ(control_->command({{"op", "setState"}, {"state", "poweredOff"}}), kOk);

  // The jobs fail in the order they were queued, w2 although its turn had not come, and both
  // before the status event.
  for (const char* id : {"w1", "w2"}) {
    const auto failure = nextRecord();
    EXPECT_EQ(failure.at("id"), id);
    EXPECT_EQ(errorCode(failure), "PRINTER_WRITE_FAILED");
    EXPECT_EQ(errorMessage(failure), "Bluetooth became unavailable while printing.");
  }
  const auto event = nextRecord();
  EXPECT_EQ(event.at("event"), "statusChanged");
  EXPECT_EQ(event.at("reason"), "bluetooth_unavailable");
  EXPECT_EQ(event.at("connected"), false);
  EXPECT_EQ(event.at("error"), (json::object{{"code", "BLUETOOTH_DISABLED"},
                                             {"message", "Bluetooth is turned off."}}));

  // One valid byte, so the refusal can only be about the connection.
  const auto later = answerTo("w3", "write", {{"peripheralId", kPrinter}, {"dataBase64", "AA=="}});
  EXPECT_EQ(errorCode(later), "PRINTER_NOT_CONNECTED");
  EXPECT_EQ(answerTo("cap2", "capabilities").at("result").at("state"), "poweredOff");
  EXPECT_LT(written().size(), 8000u);
  // Closing standard input, without a shutdown request, must also end the helper with status 0.
  helper_->closeStdin();
  EXPECT_TRUE(exitedWithZero());
}

TEST_F(SimulationProcessTest, ALostLinkMidPrintFailsTheJobAndReportsTheLoss) {
  writePrinterScenario();
  start();
  connectPrinter();
  const auto data = printData(8000);
  sendWrite("w1", data);
  waitUntilPrinting();
  // The error text given here has to come back as the message of the event's error.
  ASSERT_EQ(control_->command(
                {{"op", "dropLink"}, {"peripheralId", kPrinter}, {"error", "Out of range."}}),
            kOk);

  // The job's failure comes out before the event that reports the loss.
  const auto failure = nextRecord();
  EXPECT_EQ(failure.at("id"), "w1");
  EXPECT_EQ(errorCode(failure), "PRINTER_WRITE_FAILED");
  EXPECT_EQ(errorMessage(failure), "The Bluetooth connection was lost before printing completed.");
  const auto event = nextRecord();
  EXPECT_EQ(event.at("reason"), "connection_lost");
  EXPECT_EQ(event.at("name"), "Test Printer");
  EXPECT_EQ(event.at("error"),
            (json::object{{"code", "PRINTER_CONNECTION_FAILED"}, {"message", "Out of range."}}));

  // What did arrive is the start of the job, nothing else.
  const auto received = written();
  // Fatal, because std::equal below reads as many bytes of data as were received.
  ASSERT_LT(received.size(), data.size());
  EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));

  // The printer can be connected again.
  connectPrinter();
  helper_->closeStdin();
  EXPECT_TRUE(exitedWithZero());
}

TEST_F(SimulationProcessTest, ABluetoothResetMidPrintEndsTheLinkAtOnceAndPrintingResumesAfter) {
  writePrinterScenario();
  start();
  connectPrinter();
  const auto data = printData(8000);  // 400 chunks: 8 s of printing
  sendWrite("w1", data);
  ASSERT_EQ(answerTo("queued", "capabilities").at("ok"), true);
  waitUntilPrinting();
  ASSERT_EQ(control_->command({{"op", "setState"}, {"state", "resetting"}}), kOk);

  // The job fails and the link's end is announced at once, not after the 5 s
  // write time-out. Either the state report or the pump may notice first.
  const auto failure = nextRecord();
  EXPECT_EQ(failure.at("id"), "w1");
  EXPECT_EQ(errorCode(failure), "PRINTER_WRITE_FAILED");
  const auto event = nextRecord();
  EXPECT_EQ(event.at("event"), "statusChanged");
  EXPECT_EQ(event.at("connected"), false);
  EXPECT_TRUE(event.at("reason") == "connection_lost" || event.at("reason") == "write_failed")
      << json::serialize(event);
  // Kept for the end of the test, where the printer's total must have grown by exactly the new
  // job.
  const auto received = written().size();
  EXPECT_LT(received, data.size());

  // A connect while the central resets waits for it, then connects.
  send("c2", "connect", {{"peripheralId", kPrinter}});
  // c2 was sent, not awaited: its answer comes only after power returns. Since requests are
  // handled in order, this answer also shows that c2 arrived while the state was still resetting.
  ASSERT_EQ(answerTo("cap2", "capabilities").at("result").at("state"), "resetting");
  ASSERT_EQ(control_->command({{"op", "setState"}, {"state", "poweredOn"}}), kOk);
  const auto connected = recordFor("c2");
  ASSERT_EQ(connected.at("ok"), true) << json::serialize(connected);
  EXPECT_EQ(nextRecord().at("reason"), "connected");

  const auto retry = answerTo(
      "w2", "write", {{"peripheralId", kPrinter}, {"dataBase64", encodeBase64(printData(100))}});
  EXPECT_EQ(retry.at("result").at("bytesAccepted"), 100);
  // The printer's record spans both connections. A rise of exactly 100 shows that nothing of the
  // failed w1 was sent again.
  EXPECT_EQ(written().size(), received + 100);
  helper_->closeStdin();
  EXPECT_TRUE(exitedWithZero());
}

TEST_F(SimulationProcessTest, SigtermWhilePrintingFailsThePendingJobsAndExitsZero) {
  writePrinterScenario();
  start();
  connectPrinter();
  sendWrite("w1", printData(8000));
  sendWrite("w2", printData(40));
  waitUntilPrinting();
  ASSERT_EQ(::kill(helper_->pid(), SIGTERM), 0);

  // The order of the two failures is left open here, so the ids are collected in a set.
  std::set<std::string> failed;
  for (int i = 0; i < 2; ++i) {
    const auto failure = nextRecord();
    EXPECT_EQ(errorCode(failure), "HELPER_SHUTTING_DOWN");
    EXPECT_EQ(errorMessage(failure), "The BLE helper is shutting down.");
    failed.insert(json::value_to<std::string>(failure.at("id")));
  }
  EXPECT_EQ(failed, (std::set<std::string>{"w1", "w2"}));
  // The two failures are the last output: no status event follows them.
  EXPECT_TRUE(helper_->readRemainingLines().empty());
  EXPECT_TRUE(exitedWithZero());
  EXPECT_FALSE(std::filesystem::exists(socketPath_));
}

TEST_F(SimulationProcessTest, ABadScenarioEndsTheHelperBeforeItServes) {
  writeScenario(R"({"peripherals":[{"id":"printer-1"}]})");
  // Not start(), which would wait for an answer that never comes.
  startHelper();
  EXPECT_EQ(helper_->readAllStderr(), "[MorvikBleHelper] Scenario file " + scenarioPath_ +
                                          ": peripherals[0].id must be a canonical UUID.\n");
  EXPECT_TRUE(helper_->readRemainingLines().empty());
  const auto status = helper_->waitForExit();
  ASSERT_TRUE(status);
  // A death by signal would not count: WIFEXITED demands a regular exit, and the status must be 1.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describeStatus(*status);
  EXPECT_FALSE(std::filesystem::exists(socketPath_));
}

TEST_F(SimulationProcessTest, AControlPathThatIsNotASocketIsLeftAlone) {
  writePrinterScenario();
  // An ordinary file of five bytes; the size check at the end shows it was neither removed nor
  // emptied.
  std::ofstream(socketPath_) << "notes";
  startHelper();
  EXPECT_EQ(helper_->readAllStderr(), "[MorvikBleHelper] The control socket path " + socketPath_ +
                                          " exists and is not a socket; it is left alone.\n");
  const auto status = helper_->waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describeStatus(*status);
  EXPECT_EQ(std::filesystem::file_size(socketPath_), 5u);
}

}  // namespace
}  // namespace morvik::testing
