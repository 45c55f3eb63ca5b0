#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace morvik {

// Bounds the requests that the stdin reader has parsed and the main queue has
// not yet handled. The reader admits each request before handing it over and
// blocks while the backlog is full, so it stops reading standard input and a
// client that writes faster than we handle finds its pipe full, as pipes do.
// This also bounds memory when the main queue is itself blocked (writing to a
// parent that does not read our output). Nothing is dropped or reordered.
class RequestBacklog {
 public:
  struct Limits {
    std::size_t requests;
    std::size_t bytes;
  };

  explicit RequestBacklog(Limits limits) : limits_(limits) {}

  // Reader thread: waits until a request of `bytes` fits. A request always
  // fits into an empty backlog, however large it is.
  void admit(std::size_t bytes);

  // Main queue: the request admitted with `bytes` is done with. A blocked
  // reader is woken once the backlog has drained to half its limits, so that
  // it does not wake for every request.
  void release(std::size_t bytes);

  // Readers blocked in `admit` now (0 or 1), and requests admitted and not
  // yet released (for tests).
  int blockedReaders() const;
  std::size_t waitingRequests() const;

 private:
  bool fits(std::size_t bytes) const;

  const Limits limits_;
  mutable std::mutex lock_;
  std::condition_variable roomMade_;
  std::size_t requests_ = 0;
  std::size_t bytes_ = 0;
  int blocked_ = 0;
};

}  // namespace morvik
