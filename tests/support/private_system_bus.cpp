/*
 * Runs a throwaway dbus-daemon for tests and gives out its address. The bus constructor writes a
 * configuration into a fresh temporary directory, spawns the daemon, then blocks until the daemon
 * prints its address on descriptor 3, which serves as both the readiness signal and the result.
 * Process handling rests on two pollable descriptors: the read end of a pipe for that line, and a
 * pidfd for noticing exit. Both waits go through one poll helper with a steady-clock deadline.
 */
#include "support/private_system_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/child_environment.h"

namespace morvik::testing {

namespace {

// Reads errno, so the failing call must be the last thing to have set it; callers holding an error
// code store it in errno first.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// True when `fd` is readable before `deadline`.
bool waitReadable(int fd, ChildProcess::Clock::time_point deadline) {
  while (true) {
    // Recomputed on each pass, so interrupted polls do not extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - ChildProcess::Clock::now());
    if (left.count() < 0) return false;
    pollfd entry{fd, POLLIN, 0};
    // The cast above truncates, so 0.4 ms left becomes 0; adding one makes poll wait 1 ms instead
    // of returning early.
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    // A hang-up also counts as ready, so callers must expect end of file from the read.
    return ready > 0;
  }
}

constexpr const char* kAllowAllPolicy = R"(
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
)";

// A locked-down system bus: nothing may be sent to org.bluez, except the
// fake's own control interface, which only the tests use.
constexpr const char* kDenyBluezPolicy = R"(
  <policy context="default">
    <deny send_destination="org.bluez"/>
    <allow send_destination="org.bluez" send_interface="org.bluez.Mock"/>
  </policy>
)";

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> arguments,
                           const std::map<std::string, std::string>& extraEnvironment,
                           const std::string& outputPath) {
  int ready[2];
  // Close-on-exec keeps the original pipe ends out of the child; the duplicate made on descriptor
  // 3 does not carry the flag.
  check(::pipe2(ready, O_CLOEXEC) == 0, "pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  // Ignored and blocked signals survive exec, so both are reset; otherwise the child could inherit
  // a state in which SIGTERM has no effect.
  sigfillset(&defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::map<std::string, std::optional<std::string>> changes(extraEnvironment.begin(),
                                                            extraEnvironment.end());
  std::vector<std::string> environmentText = childEnvironment(changes);
  std::vector<char*> envp;
  // These pointers refer into environmentText, which must stay unchanged until the spawn returns.
  for (auto& text : environmentText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const int spawned =
      ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ready[1]);
  // posix_spawn returns its error number instead of setting errno, where check looks for it.
  errno = spawned;
  if (spawned != 0) ::close(ready[0]);
  check(spawned == 0, "posix_spawn " + arguments.front());
  ready_ = ready[0];
  // A pidfd becomes readable when the process ends, which lets stop wait for exit with a time
  // limit.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidFd_ < 0) {
    // Never leave the child behind when the constructor fails.
    const int error = errno;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(ready_);
    errno = error;
  }
  check(pidFd_ >= 0, "pidfd_open");
}

ChildProcess::~ChildProcess() {
  stop(SIGTERM);
}

void ChildProcess::stop(int signal) {
  // Makes a second stop harmless, such as the destructor's after an explicit one; kill with -1
  // would signal every process it may.
  if (pid_ < 0) return;
  ::kill(pid_, signal);
  if (!waitReadable(pidFd_, Clock::now() + std::chrono::seconds(10))) ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the number may be reused by another process, so it must not be signalled again.
  pid_ = -1;
  ::close(pidFd_);
  ::close(ready_);
  pidFd_ = ready_ = -1;
}

std::optional<std::string> ChildProcess::readReadyLine(Clock::time_point deadline) {
  std::string line;
  while (ready_ >= 0 && waitReadable(ready_, deadline)) {
    // Reading single bytes leaves anything after the newline in the pipe.
    char byte;
    const ssize_t count = ::read(ready_, &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    // End of file drops an unfinished line: "unix:" without a newline yields nothing.
    if (count <= 0) return std::nullopt;
    if (byte == '\n') return line;
    line.push_back(byte);
  }
  return std::nullopt;
}

PrivateSystemBus::PrivateSystemBus(Policy policy) {
  char pattern[] = "/tmp/morvik-bus-XXXXXX";
  check(::mkdtemp(pattern) != nullptr, "mkdtemp");
  directory_ = pattern;
  const std::string config = directory_ + "/bus.conf";
  {
    // The inner scope closes the stream, so the configuration is fully written before the daemon
    // reads it.
    std::ofstream file(config);
    // In D-Bus policies the last matching rule wins, so the deny block has to follow the allow-all
    // block.
    file << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>system</type>\n"
         << "  <listen>unix:path=" << directory_ << "/bus</listen>\n"
         << "  <auth>EXTERNAL</auth>\n"
         << kAllowAllPolicy << (policy == Policy::DenyBluez ? kDenyBluezPolicy : "")
         << "</busconfig>\n";
  }
  // Without forking, the daemon keeps the spawned pid, so stop acts on the right process.
  daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config,
                                           "--nofork", "--nopidfile", "--print-address=3"},
                  std::map<std::string, std::string>{}, directory_ + "/dbus-daemon.log");
  const auto printed = daemon_->readReadyLine(ChildProcess::Clock::now() + kStartDeadline);
  // Throwing here skips this class's destructor, so the directory and its log remain, while the
  // daemon_ member is still destroyed and ends the process.
  if (!printed) throw std::runtime_error("dbus-daemon did not start; see " + directory_);
  address_ = *printed;
}

PrivateSystemBus::~PrivateSystemBus() {
  // The daemon goes first because its socket and log are in the directory; the error code keeps a
  // failed removal from throwing.
  daemon_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string PrivateSystemBus::deadAddress() const {
  return "unix:path=" + directory_ + "/nobody-listens";
}

}  // namespace morvik::testing
