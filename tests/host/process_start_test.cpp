// Whole-process tests of how the helper starts when its parent or its
// environment is hostile: a closed standard input, a signal while the world
// is still being set up, scenario and output files that are not files.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/helper_process.h"

namespace morvik::testing {
namespace {

::testing::AssertionResult exitedWith(HelperProcess& helper, int code) {
  const auto status = helper.waitForExit();
  if (!status) return ::testing::AssertionFailure() << "the helper did not exit";
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == code) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << describeStatus(*status);
}

class ProcessStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "mbh-start-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string path(const std::string& name) const { return (directory_ / name).string(); }

  static HelperProcess::Options withScenario(const std::string& scenarioPath) {
    HelperProcess::Options options;
    options.environment["MORVIK_BLE_BACKEND"] = "simulated";
    options.environment["MORVIK_BLE_SIMULATION"] = scenarioPath;
    return options;
  }

  std::filesystem::path directory_;
};

TEST_F(ProcessStartTest, AClosedStandardInputIsTheEndOfInput) {
  HelperProcess::Options options;
  options.stdinClosed = true;
  HelperProcess helper(options);
  EXPECT_TRUE(helper.readRemainingLines().empty());
  EXPECT_EQ(helper.readAllStderr(), "");
  EXPECT_TRUE(exitedWith(helper, 0));
}

TEST_F(ProcessStartTest, ASignalWhileTheWorldIsSetUpEndsTheHelperInOrder) {
  // A world large enough that reading it takes a while.
  const std::string scenarioPath = path("large.json");
  {
    std::ofstream scenario(scenarioPath);
    scenario << R"({"peripherals":[)";
    for (int i = 0; i < 20000; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "5E1F0000-0000-4000-8000-%012d", i);
      scenario << (i ? "," : "") << R"({"id":")" << id << R"(","name":"Printer )" << i
               << R"(","advertising":{"localName":"Printer","serviceUuids":["18F0"]}})";
    }
    scenario << "]}";
  }
  // The helper opens the scenario once its signal watch is in place; the
  // signal then comes while the file is still being read.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, scenarioPath.c_str(), IN_OPEN), 0);

  HelperProcess helper(withScenario(scenarioPath));
  pollfd opened{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&opened, 1, 30000), 1) << "the helper never opened its scenario";
  ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
  ::close(watch);

  EXPECT_TRUE(helper.readRemainingLines().empty());
  EXPECT_EQ(helper.readAllStderr(), "");
  EXPECT_TRUE(exitedWith(helper, 0));
}

struct RefusedFileCase {
  const char* name;
  // Makes the thing at `path` and returns the scenario file to start with.
  std::string (*prepare)(const std::string& directory);
  const char* logEnd;
};

void PrintTo(const RefusedFileCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedFileTest : public ProcessStartTest,
                        public ::testing::WithParamInterface<RefusedFileCase> {};

// A scenario or an output file that is not a regular file ends the helper
// with one log line, at once: it never waits on a FIFO and never sends print
// bytes to its own standard output.
TEST_P(RefusedFileTest, EndsTheHelperBeforeItServes) {
  const std::string scenarioPath = GetParam().prepare(directory_.string());
  HelperProcess helper(withScenario(scenarioPath));
  const std::string log = helper.readAllStderr();
  EXPECT_EQ(log.rfind("[MorvikBleHelper] Scenario file " + scenarioPath + ": ", 0), 0u) << log;
  EXPECT_TRUE(log.ends_with(std::string(GetParam().logEnd) + "\n")) << log;
  EXPECT_TRUE(helper.readRemainingLines().empty());
  EXPECT_TRUE(exitedWith(helper, 1));
}

std::string scenarioWithOutputFile(const std::string& directory, const std::string& outputFile) {
  const std::string scenarioPath = directory + "/scenario.json";
  std::ofstream(scenarioPath) << R"({"peripherals":[{"id":"5E1F0000-0000-4000-8000-00000000A001",)"
                              << R"("outputFile":")" << outputFile << R"("}]})";
  return scenarioPath;
}

INSTANTIATE_TEST_SUITE_P(
    ProcessStart, RefusedFileTest,
    ::testing::Values(
        RefusedFileCase{"ScenarioFifo",
                        [](const std::string& directory) {
                          const std::string fifo = directory + "/scenario.fifo";
                          ::mkfifo(fifo.c_str(), 0600);
                          return fifo;
                        },
                        "is not a regular file."},
        RefusedFileCase{"ScenarioDirectory", [](const std::string& directory) { return directory; },
                        "is not a regular file."},
        RefusedFileCase{"OutputFileFifo",
                        [](const std::string& directory) {
                          const std::string fifo = directory + "/printer.fifo";
                          ::mkfifo(fifo.c_str(), 0600);
                          return scenarioWithOutputFile(directory, fifo);
                        },
                        "cannot be opened for appending: No such device or address."},
        RefusedFileCase{"OutputFileDevStdout",
                        [](const std::string& directory) {
                          return scenarioWithOutputFile(directory, "/dev/stdout");
                        },
                        "peripherals[0].outputFile \"/dev/stdout\" is not a regular file."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvik::testing
