#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvik::bench {

// Counts the system calls a running process makes, without ptrace: one
// perf counter per thread on the kernel's system-call tracepoints. Needs
// tracefs (/sys/kernel/tracing) and the right to count another process's
// events (root, or perf_event_paranoid permitting); without them there are
// no counts. Threads the process starts later are not counted.
class SyscallCounter {
 public:
  // The tracepoints counted: "" for every system call, otherwise one
  // system call's name, e.g. "epoll_ctl".
  static std::optional<SyscallCounter> attach(pid_t pid, const std::vector<std::string>& names);

  SyscallCounter(SyscallCounter&& other) noexcept;
  SyscallCounter& operator=(SyscallCounter&& other) noexcept;
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;
  ~SyscallCounter();

  // Counts since `attach`, one per name, summed over the threads.
  std::vector<std::uint64_t> read() const;

 private:
  SyscallCounter() = default;
  void close();

  std::size_t names_ = 0;
  // names_ counters for every thread, thread after thread.
  std::vector<int> descriptors_;
};

}  // namespace morvik::bench
