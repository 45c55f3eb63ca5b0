#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::testing {

// The helper binary started as a child process with pipes on its standard
// streams. Every wait polls with a generous deadline; nothing sleeps.
class HelperProcess {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDeadline{30};

  struct Options {
    std::vector<std::string> arguments;
    // Variables set for the child on top of ours; an empty optional unsets.
    // The simulated stack unless a test chooses otherwise: the default stack
    // would reach for the machine's system bus.
    std::map<std::string, std::optional<std::string>> environment{
        {"MORVIK_BLE_BACKEND", "simulated"}};
    // Standard input: a pipe we write to, unless a file path is given or it
    // is closed.
    std::optional<std::string> stdinPath;
    bool stdinClosed = false;
  };

  explicit HelperProcess(Options options);
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess();

  pid_t pid() const { return pid_; }

  // Writes every byte to the helper's standard input.
  void send(std::string_view bytes);
  void closeStdin();
  // Stops reading the helper's standard output: the next write it makes fails.
  void closeStdout();

  // The next line of standard output without its line feed; nothing at end
  // of output or after the deadline.
  std::optional<std::string> readLine();
  // Every remaining line of standard output, up to its end.
  std::vector<std::string> readRemainingLines();
  // Everything written to standard error, up to its end.
  std::string readAllStderr();

  // The wait status once the helper has ended; nothing after the deadline.
  std::optional<int> waitForExit();

  // Called when a HelperProcess is destroyed, with every whole line a test
  // read from its standard output, so that a test binary can check each
  // record the helper wrote (tests/support/record_schema_check.cpp).
  using LinesCheck = void (*)(const std::vector<std::string>& lines);
  static void setLinesCheck(LinesCheck check);

 private:
  bool fill(int fd, std::string& buffer);

  pid_t pid_ = -1;
  int pidFd_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string stdoutBuffer_;
  std::vector<std::string> linesRead_;
  std::string stderrBuffer_;
  bool stdoutEnded_ = false;
  std::optional<int> status_;
};

// "exited with `code`" for a wait status.
std::string describeStatus(int status);

}  // namespace morvik::testing
