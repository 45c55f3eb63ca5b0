// Whole-process tests: the helper binary with real pipes, signals and exits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/helper_process.h"

namespace morvik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HelperProcess;
using ::testing::IsEmpty;

// Expected records are written out as exact text and compared as whole strings, so member order
// and spacing count as part of the protocol. They carry no line end, because the helper process
// support hands back lines without it.
const std::string kVersion = R"({"name":"MorvikBleHelper","version":"1.1.0"})";
// There is no "id" member here, unlike in the answers to requests: a command-line error belongs to
// no request.
const std::string kUnknownArgument =
    R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"Unknown command-line argument."}})";
// The limit 4194304 is 4 * 1024 * 1024 bytes, the same figure that capabilities() expects as
// "maxPayloadBytes".
const std::string kSelfTest =
    R"({"ok":true,"name":"MorvikBleHelper","version":"1.1.0","tests":{"base64RoundTrip":true,)"
    R"("stableUuidRoundTrip":true,"maxPayloadBytes":4194304}})";

// The expected answer to a capabilities request with the simulated backend. The id is pasted
// between quotes without escaping, so pass ids that need none, such as "c1".
std::string capabilities(const std::string& id) {
  return R"({"id":")" + id +
         R"(","ok":true,"result":{"transport":"ble","backend":"Simulated","authorization":"allowed",)"
         R"("state":"notInitialized","maxPayloadBytes":4194304,"writeChunkBytes":20,"version":"1.1.0","extensions":["chunkBytes","pauseMs","progress","withResponse"]}})";
}
std::string shutdownResponse(const std::string& id) {
  return R"({"id":")" + id + R"(","ok":true,"result":{"shuttingDown":true}})";
}
// Takes the id as finished JSON, quotes included, since a line whose id cannot be read is answered
// with a bare null. Pass "\"u1\"" for a string id and "null" for none; the two helpers above add
// the quotes themselves.
std::string failure(const std::string& idJson, const std::string& code,
                    const std::string& message) {
  return R"({"id":)" + idJson + R"(,"ok":false,"error":{"code":")" + code + R"(","message":")" +
         message + "\"}}";
}
// The newline is part of the request: it ends the line, so several results can be joined and sent
// in one write.
std::string request(const std::string& id, const std::string& method) {
  return R"({"id":")" + id + R"(","method":")" + method + "\"}\n";
}

::testing::AssertionResult exitedWith(HelperProcess& helper, int code) {
  // The status is the raw value from wait. WIFEXITED has to be tested before WEXITSTATUS, because
  // a process killed by a signal has no exit code; such an end counts as a failure here whatever
  // code was expected.
  const auto status = helper.waitForExit();
  if (!status) return ::testing::AssertionFailure() << "the helper did not exit";
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == code) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << testing::describeStatus(*status);
}

HelperProcess::Options withArguments(std::vector<std::string> arguments) {
  HelperProcess::Options options;
  options.arguments = std::move(arguments);
  return options;
}

struct CommandLineCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and made of
  // letters, digits or underscores.
  const char* name;
  std::vector<std::string> arguments;
  std::string line;
  // The exit code, not the raw wait status: 0 when a switch was served, 2 when no argument was
  // recognised.
  int status;
};

// Test names, not bytes, in failure messages.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

// Standard input is left open throughout, so the helper has to finish by itself without waiting
// for requests. Output is drained to its end before the exit status is collected, and standard
// error must stay empty even for a refused argument.
TEST_P(CommandLineTest, WritesOneRecordAndExits) {
  HelperProcess helper(withArguments(GetParam().arguments));
  EXPECT_THAT(helper.readRemainingLines(), ElementsAre(GetParam().line));
  EXPECT_EQ(helper.readAllStderr(), "");
  EXPECT_TRUE(exitedWith(helper, GetParam().status));
}

// The rows pin a precedence that does not depend on position: --self-test beats --version, which
// beats an unknown argument. {"--bogus", "--version"} therefore prints the version with status 0,
// although the unknown argument comes first.
INSTANTIATE_TEST_SUITE_P(
    Process, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"Version", {"--version"}, kVersion, 0},
        CommandLineCase{"VersionTwice", {"--version", "--version"}, kVersion, 0},
        CommandLineCase{"VersionWinsOverUnknown", {"--bogus", "--version"}, kVersion, 0},
        CommandLineCase{"SelfTest", {"--self-test"}, kSelfTest, 0},
        CommandLineCase{"SelfTestWinsOverVersion", {"--version", "--self-test"}, kSelfTest, 0},
        CommandLineCase{"SelfTestWinsOverUnknown", {"--self-test", "x"}, kSelfTest, 0},
        CommandLineCase{"UnknownArgument", {"--bogus"}, kUnknownArgument, 2},
        CommandLineCase{"EmptyArgument", {""}, kUnknownArgument, 2},
        CommandLineCase{"SwitchInOtherCase", {"--VERSION"}, kUnknownArgument, 2},
        CommandLineCase{"BackendIsNeverAnArgument", {"--backend=simulated"}, kUnknownArgument, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Process, AnswersRequestsAndExitsAfterTheShutdownMethod) {
  HelperProcess helper({});
  helper.send(request("c1", "capabilities"));
  EXPECT_EQ(helper.readLine(), capabilities("c1"));
  // One line at a time: a malformed line is answered from the reader's own
  // thread and may overtake the answer to an earlier valid request.
  helper.send(request("u1", "Capabilities"));
  // The method differs from a valid one in its first letter's case alone, so this also shows that
  // method names are matched case-sensitively.
  EXPECT_EQ(helper.readLine(),
            failure("\"u1\"", "METHOD_NOT_FOUND", "Unknown BLE helper method: Capabilities"));
  helper.send("this is not json\n");
  // No id can be taken from text that is not JSON, hence null.
  EXPECT_EQ(helper.readLine(), failure("null", "INVALID_JSON", "Request must be valid JSON."));
  helper.send(request("s1", "shutdown"));
  // Standard input is still open here, so the end of output comes from the shutdown method and not
  // from the end of input.
  EXPECT_THAT(helper.readRemainingLines(), ElementsAre(shutdownResponse("s1")));
  EXPECT_TRUE(exitedWith(helper, 0));
  EXPECT_EQ(helper.readAllStderr(), "");
}

TEST(Process, RequestsAfterShutdownBeganAreRefused) {
  HelperProcess helper({});
  // Both lines arrive in one write, so the second is queued well within the
  // time the helper waits before it exits.
  helper.send(request("s1", "shutdown") + request("c2", "capabilities") +
              request("s2", "shutdown"));
  // The second shutdown gets the same refusal as any other method: shutdown is acknowledged once,
  // under the id that began it.
  EXPECT_THAT(
      helper.readRemainingLines(),
      ElementsAre(shutdownResponse("s1"),
                  failure("\"c2\"", "HELPER_SHUTTING_DOWN", "The BLE helper is shutting down."),
                  failure("\"s2\"", "HELPER_SHUTTING_DOWN", "The BLE helper is shutting down.")));
  EXPECT_TRUE(exitedWith(helper, 0));
}

TEST(Process, EndOfInputShutsDownAndIgnoresAHalfLine) {
  HelperProcess helper({});
  // The second object is complete JSON but lacks its newline. The newline is what makes a line a
  // request, so c2 gets neither an answer nor an error.
  helper.send(request("c1", "capabilities") + R"({"id":"c2","method":"capabilities"})");
  helper.closeStdin();
  EXPECT_THAT(helper.readRemainingLines(), ElementsAre(capabilities("c1")));
  EXPECT_TRUE(exitedWith(helper, 0));
}

// Input that is at its end from the start: no request was made, so no record is written, and the
// exit still counts as orderly.
TEST(Process, StandardInputFromDevNull) {
  HelperProcess::Options options;
  options.stdinPath = "/dev/null";
  HelperProcess helper(options);
  EXPECT_THAT(helper.readRemainingLines(), IsEmpty());
  EXPECT_TRUE(exitedWith(helper, 0));
}

TEST(Process, StandardInputFromARegularFile) {
  // The process id in the name keeps test processes that run at the same time from sharing the
  // file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("morvik-requests-" + std::to_string(::getpid()) + ".jsonl");
  {
    // The inner scope closes the stream, which flushes it, before the helper opens the file by
    // path.
    std::ofstream file(path, std::ios::binary);
    // request() already ends its line, so the extra "\r\n" forms a line holding nothing but a
    // carriage return. It must be skipped silently: two answers are expected, not an INVALID_JSON
    // failure between them.
    file << request("c1", "capabilities") << "\r\n" << request("x", "nope");
  }
  HelperProcess::Options options;
  options.stdinPath = path.string();
  HelperProcess helper(options);
  EXPECT_THAT(helper.readRemainingLines(),
              ElementsAre(capabilities("c1"),
                          failure("\"x\"", "METHOD_NOT_FOUND", "Unknown BLE helper method: nope")));
  EXPECT_TRUE(exitedWith(helper, 0));
  std::filesystem::remove(path);
}

// The parameter is the list of signals to send, in order and without a pause between them.
class SignalTest : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(SignalTest, EverySignalOnlyRequestsOneOrderlyShutdown) {
  HelperProcess helper({});
  // Once a request is answered the signal watch is installed.
  helper.send(request("c1", "capabilities"));
  ASSERT_EQ(helper.readLine(), capabilities("c1"));
  for (int signal : GetParam()) ASSERT_EQ(::kill(helper.pid(), signal), 0);
  EXPECT_THAT(helper.readRemainingLines(), IsEmpty());
  // Status 0 demands a normal exit. A helper killed by the signal's default action would fail
  // here, as would one that a repeated signal cut short.
  EXPECT_TRUE(exitedWith(helper, 0));
  EXPECT_EQ(helper.readAllStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Process, SignalTest,
                         ::testing::Values(std::vector<int>{SIGTERM}, std::vector<int>{SIGINT},
                                           std::vector<int>{SIGINT, SIGINT},
                                           std::vector<int>{SIGTERM, SIGINT, SIGTERM}),
                         [](const auto& info) {
                           // Joins one word per signal, so {SIGTERM, SIGINT, SIGTERM} is named
                           // TermIntTerm.
                           std::string name;
                           for (int signal : info.param) name += signal == SIGTERM ? "Term" : "Int";
                           return name;
                         });

TEST(Process, OversizedLineIsRefusedUnderItsIdAndTheNextLineServed) {
  HelperProcess helper({});
  // The filler alone is 7340032 bytes, while a payload of 4194304 bytes takes 5592408 characters
  // in base64. The id stands ahead of the filler, so it can be recovered from the start of the
  // line although the request is refused.
  const std::string big = R"({"id":"big","method":"capabilities","params":{"p":")" +
                          std::string(7 * 1024 * 1024, 'x') + "\"}}\n";
  helper.send(big);
  // Equally long but without an id, so the refusal has to carry null.
  helper.send(std::string(7 * 1024 * 1024, '{') + "\n");
  helper.send(request("c1", "capabilities"));
  EXPECT_EQ(helper.readLine(),
            failure("\"big\"", "REQUEST_TOO_LARGE", "The JSON request is too large."));
  EXPECT_EQ(helper.readLine(),
            failure("null", "REQUEST_TOO_LARGE", "The JSON request is too large."));
  EXPECT_EQ(helper.readLine(), capabilities("c1"));
  helper.closeStdin();
  EXPECT_THAT(helper.readRemainingLines(), IsEmpty());
  EXPECT_TRUE(exitedWith(helper, 0));
}

TEST(Process, ClosedStandardOutputEndsTheHelperInOrder) {
  HelperProcess helper({});
  helper.send(request("c1", "capabilities"));
  // Proves that the helper is running and can write before its output is taken away.
  ASSERT_EQ(helper.readLine(), capabilities("c1"));
  helper.closeStdout();
  // Its answer cannot be written: the helper shuts down, not killed by SIGPIPE.
  helper.send(request("c2", "capabilities"));
  // Standard input is still open, so the failed write is what ends the helper.
  EXPECT_TRUE(exitedWith(helper, 0));
}

TEST(Process, BackendChosenByTheEnvironment) {
  HelperProcess::Options simulated;
  simulated.environment["MORVIK_BLE_BACKEND"] = "simulated";
  HelperProcess helper(simulated);
  helper.send(request("c1", "capabilities"));
  helper.closeStdin();
  EXPECT_THAT(helper.readRemainingLines(), ElementsAre(capabilities("c1")));
  EXPECT_TRUE(exitedWith(helper, 0));

  // BlueZ by name and by default; a bus address that leads nowhere keeps the
  // machine's system bus out of it, so Bluetooth is unsupported at once.
  for (const std::optional<std::string>& name :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("bluez")}) {
    SCOPED_TRACE(name.value_or("(unset)"));
    HelperProcess::Options bluez;
    // An empty optional stands for the variable being unset, which differs from setting it to an
    // empty text.
    bluez.environment["MORVIK_BLE_BACKEND"] = name;
    bluez.environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/morvik-test-bus";
    HelperProcess real(bluez);
    real.send(request("c1", "capabilities"));
    real.send(R"({"id":"d1","method":"discover","params":{"timeoutMs":30000}})"
              "\n");
    // Spelled out because capabilities() names the simulated backend. The request succeeds
    // although the bus cannot be reached; the missing Bluetooth shows first in the answer to
    // discover.
    EXPECT_EQ(
        real.readLine(),
        R"({"id":"c1","ok":true,"result":{"transport":"ble","backend":"BlueZ",)"
        R"("authorization":"allowed","state":"notInitialized","maxPayloadBytes":4194304,)"
        R"("writeChunkBytes":20,"version":"1.1.0","extensions":["chunkBytes","pauseMs","progress","withResponse"]}})");
    const auto discover = real.readLine();
    // Stops the test before the dereference below if no line came.
    ASSERT_TRUE(discover);
    EXPECT_THAT(*discover,
                HasSubstr(R"("id":"d1","ok":false,"error":{"code":"BLUETOOTH_UNSUPPORTED")"));
    real.closeStdin();
    EXPECT_TRUE(exitedWith(real, 0));
  }

  HelperProcess::Options unknown;
  unknown.environment["MORVIK_BLE_BACKEND"] = "carrier-pigeon";
  HelperProcess refused(unknown);
  // It ends before reading anything, so nothing is sent.
  EXPECT_THAT(refused.readRemainingLines(), IsEmpty());
  const std::string log = refused.readAllStderr();
  EXPECT_THAT(log, HasSubstr("carrier-pigeon"));
  // rfind with position 0 can match at the very start alone, which makes this a test for the
  // prefix.
  EXPECT_EQ(log.rfind("[MorvikBleHelper] ", 0), 0u);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  // An unusable backend name ends with 1, a bad command line with 2.
  EXPECT_TRUE(exitedWith(refused, 1));
}

}  // namespace
}  // namespace morvik
