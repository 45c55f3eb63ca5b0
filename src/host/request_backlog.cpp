/*
 * Keeps a count of requests and their total bytes under one mutex; `admit` adds to both and
 * `release` subtracts, so a release must pass the size its admit did.
 */
#include "host/request_backlog.h"

namespace morvik {

bool RequestBacklog::fits(std::size_t bytes) const {
  return requests_ == 0 || (requests_ < limits_.requests && bytes_ + bytes <= limits_.bytes);
}

void RequestBacklog::admit(std::size_t bytes) {
  std::unique_lock guard(lock_);
  if (!fits(bytes)) {
    ++blocked_;
    roomMade_.wait(guard, [&] { return fits(bytes); });
    --blocked_;
  }
  ++requests_;
  bytes_ += bytes;
}

void RequestBacklog::release(std::size_t bytes) {
  bool wake = false;
  {
    std::lock_guard guard(lock_);
    --requests_;
    bytes_ -= bytes;
    // Both totals must be down to half; an emptied backlog meets this under any limits, so a
    // blocked reader is never left asleep.
    wake = blocked_ > 0 && requests_ <= limits_.requests / 2 && bytes_ <= limits_.bytes / 2;
  }
  if (wake) roomMade_.notify_one();
}

int RequestBacklog::blockedReaders() const {
  std::lock_guard guard(lock_);
  return blocked_;
}

std::size_t RequestBacklog::waitingRequests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

}  // namespace morvik
