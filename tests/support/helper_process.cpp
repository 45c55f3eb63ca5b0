/*
 * Spawns the helper with its standard streams redirected, then talks to it over pipes and collects
 * its exit status. Output passes from the pipe through fill() into a buffer, from which readLine()
 * cuts lines. Waits for output and for exit go through waitReadable(), which polls a descriptor
 * against a deadline; the process itself is polled through a pidfd. Once status_ is set the child
 * has been reaped, and its pid must not be signalled or waited for again.
 */
#include "support/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/child_environment.h"

namespace morvik::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Clamped at 0 because poll() takes a negative timeout as no limit. With 0 it still reports data
// that is already there.
int remainingMs(HelperProcess::Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - HelperProcess::Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is readable (or closed) or the deadline passes.
bool waitReadable(int fd, HelperProcess::Clock::time_point deadline) {
  while (true) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, remainingMs(deadline));
    // A signal cut the wait short; the next round polls only for the time still left.
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Constant-initialized, so a check installed by another file's static initializer is not
// overwritten later.
HelperProcess::LinesCheck linesCheck = nullptr;

}  // namespace

void HelperProcess::setLinesCheck(LinesCheck check) {
  linesCheck = check;
}

HelperProcess::HelperProcess(Options options) {
  // Writing to a helper that has already ended must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);

  int in[2] = {-1, -1};
  int out[2];
  int err[2];
  const bool stdinIsPipe = !options.stdinPath && !options.stdinClosed;
  // Close-on-exec keeps our pipe ends out of the helper. If it inherited the write end of its own
  // input, closeStdin() would never give it end of file. The dup2 copies on 0, 1 and 2 do not
  // carry the flag.
  if (stdinIsPipe) check(::pipe2(in, O_CLOEXEC) == 0, "pipe");
  check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
  check(::pipe2(err, O_CLOEXEC) == 0, "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinClosed) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else if (options.stdinPath) {
    posix_spawn_file_actions_addopen(&actions, 0, options.stdinPath->c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // The child starts with default signal handling and nothing blocked, so
  // that what it does with signals is its own doing.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> environmentText = childEnvironment(options.environment);
  std::vector<char*> envp;
  for (auto& text : environmentText) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::string program = MORVIK_HELPER_BINARY;
  std::vector<char*> argv{program.data()};
  for (auto& argument : options.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const int spawned =
      ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number instead of setting errno, which check() reads.
  errno = spawned;
  check(spawned == 0, "posix_spawn");

  // Our copies of the child's ends must go, or its output would never reach end of file here.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  // A pidfd polls as readable once the process ends, which lets waitForExit() have a deadline.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  check(pidFd_ >= 0, "pidfd_open");
}

HelperProcess::~HelperProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
  closeFd(pidFd_);
  if (linesCheck && !linesRead_.empty()) linesCheck(linesRead_);
}

void HelperProcess::send(std::string_view bytes) {
  // A pipe may take only part of the bytes, so the rest is offered again.
  while (!bytes.empty()) {
    const ssize_t written = ::write(stdin_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    check(written > 0, "write to helper");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void HelperProcess::closeStdin() {
  closeFd(stdin_);
}

void HelperProcess::closeStdout() {
  closeFd(stdout_);
  // Lines already buffered can still be read; after them readLine() returns at once instead of
  // polling a closed descriptor.
  stdoutEnded_ = true;
}

bool HelperProcess::fill(int fd, std::string& buffer) {
  char chunk[65536];
  while (true) {
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    // A read error counts as end of output, like a count of 0.
    if (count <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(count));
    return true;
  }
}

std::optional<std::string> HelperProcess::readLine() {
  // One deadline covers the whole line, however many reads it takes. With "a\nb" buffered, the
  // call returns "a" and keeps "b" for the next.
  const auto deadline = Clock::now() + kDeadline;
  while (true) {
    const auto end = stdoutBuffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = stdoutBuffer_.substr(0, end);
      stdoutBuffer_.erase(0, end + 1);
      if (linesCheck) linesRead_.push_back(line);
      return line;
    }
    if (stdoutEnded_ || !waitReadable(stdout_, deadline)) return std::nullopt;
    if (!fill(stdout_, stdoutBuffer_)) stdoutEnded_ = true;
  }
}

std::vector<std::string> HelperProcess::readRemainingLines() {
  std::vector<std::string> lines;
  while (auto line = readLine()) lines.push_back(*line);
  // Text left without a line feed is returned as a last line, but is not added to linesRead_.
  if (!stdoutBuffer_.empty()) lines.push_back(std::exchange(stdoutBuffer_, {}));
  return lines;
}

std::string HelperProcess::readAllStderr() {
  const auto deadline = Clock::now() + kDeadline;
  while (stderr_ >= 0 && waitReadable(stderr_, deadline)) {
    if (!fill(stderr_, stderrBuffer_)) break;
  }
  // The buffer is kept, so a later call returns the earlier text again.
  return stderrBuffer_;
}

std::optional<int> HelperProcess::waitForExit() {
  if (status_) return status_;
  if (!waitReadable(pidFd_, Clock::now() + kDeadline)) return std::nullopt;
  int status = 0;
  // This reaps the child, so the status is stored for later calls and for the destructor.
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  status_ = status;
  return status_;
}

std::string describeStatus(int status) {
  // An exit code sits in the high byte on Linux: status 768 gives "exited with 3", while status 9
  // gives "killed by signal 9".
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace morvik::testing
