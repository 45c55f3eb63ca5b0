#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvik::testing {

// A child process with its output sent to a file, ended (SIGTERM, then
// SIGKILL if it lingers) when stopped or destroyed. It may report readiness
// by writing a line to its descriptor 3.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  ChildProcess(std::vector<std::string> arguments,
               const std::map<std::string, std::string>& extraEnvironment,
               const std::string& outputPath);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Ends the process with `signal` and reaps it (bounded wait, then SIGKILL).
  void stop(int signal);

  // The first line the child writes to its descriptor 3; nothing if it ends
  // or the deadline passes first.
  std::optional<std::string> readReadyLine(Clock::time_point deadline);

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int ready_ = -1;
};

// A dbus-daemon of our own standing in for the system bus: its own
// configuration and socket in a temporary directory, never the machine's bus.
class PrivateSystemBus {
 public:
  static constexpr std::chrono::seconds kStartDeadline{10};

  enum class Policy { AllowAll, DenyBluez };

  explicit PrivateSystemBus(Policy policy = Policy::AllowAll);
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;
  ~PrivateSystemBus();

  // The value for DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  const std::string& directory() const { return directory_; }

  // An address in the same directory where no bus listens.
  std::string deadAddress() const;

 private:
  std::string directory_;
  std::string address_;
  std::optional<ChildProcess> daemon_;
};

}  // namespace morvik::testing
