/*
 * Attaching resolves each name to a tracepoint id first, then walks the process's task directory
 * under /proc and opens one descriptor per id for each thread listed there. The descriptors lie in
 * one flat list, and reading folds that list back into one total per name. The object owns its
 * descriptors: a move hands them over, and destruction or being assigned to closes them.
 */
#include "syscall_counter.h"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

namespace morvik::bench {
namespace {

// The tracepoint's id, or -1 when tracefs does not offer it.
long tracepointId(const std::string& name) {
  const std::string event = name.empty() ? "raw_syscalls/sys_enter" : "syscalls/sys_enter_" + name;
  for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
    std::ifstream file(root + event + "/id");
    long id = -1;
    if (file >> id) return id;
  }
  return -1;
}

int openCounter(long id, pid_t thread) {
  perf_event_attr attributes{};
  attributes.type = PERF_TYPE_TRACEPOINT;
  attributes.size = sizeof attributes;
  attributes.config = static_cast<std::uint64_t>(id);
  // With a thread id, CPU -1 counts that thread on whichever CPU it runs; group -1 leaves the
  // counter on its own.
  return static_cast<int>(
      ::syscall(SYS_perf_event_open, &attributes, thread, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

}  // namespace

std::optional<SyscallCounter> SyscallCounter::attach(pid_t pid,
                                                     const std::vector<std::string>& names) {
  std::vector<long> ids;
  for (const auto& name : names) {
    ids.push_back(tracepointId(name));
    if (ids.back() < 0) return std::nullopt;
  }
  SyscallCounter counter;
  counter.names_ = names.size();
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    const pid_t thread = static_cast<pid_t>(std::stol(task.path().filename().string()));
    for (const long id : ids) {
      const int descriptor = openCounter(id, thread);
      // Returning here destroys `counter`, which closes the descriptors opened so far.
      if (descriptor < 0) return std::nullopt;
      counter.descriptors_.push_back(descriptor);
    }
  }
  if (error || counter.descriptors_.empty()) return std::nullopt;
  return counter;
}

// The exchange leaves `other` with an empty list, so its destructor closes nothing that now
// belongs here.
SyscallCounter::SyscallCounter(SyscallCounter&& other) noexcept
    : names_(other.names_), descriptors_(std::exchange(other.descriptors_, {})) {}

SyscallCounter& SyscallCounter::operator=(SyscallCounter&& other) noexcept {
  if (this != &other) {
    close();
    names_ = other.names_;
    descriptors_ = std::exchange(other.descriptors_, {});
  }
  return *this;
}

SyscallCounter::~SyscallCounter() {
  close();
}

void SyscallCounter::close() {
  for (const int descriptor : descriptors_) ::close(descriptor);
  descriptors_.clear();
}

std::vector<std::uint64_t> SyscallCounter::read() const {
  std::vector<std::uint64_t> counts(names_, 0);
  for (std::size_t i = 0; i < descriptors_.size(); ++i) {
    std::uint64_t value = 0;
    // With two names, descriptor 5 is the third thread's counter for the second name: 5 % 2 is 1.
    // A failed or short read adds nothing.
    if (::read(descriptors_[i], &value, sizeof value) == sizeof value) counts[i % names_] += value;
  }
  return counts;
}

}  // namespace morvik::bench
