// The thread that reads standard input, on real pipes.
#include "host/stdin_reader_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace morvik {
namespace {

// What the reading thread handed over, shared with it so that it outlives
// the test if the thread does.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::string bytes;
  bool ended = false;

  // Waits until `done` holds; false after a generous deadline.
  template <typename Predicate>
  bool waitFor(Predicate done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return done(*this); });
  }
};

void startReading(int fd, const std::shared_ptr<Received>& received) {
  startStdinReaderThread(fd, [received](std::string_view chunk) {
    std::lock_guard guard(received->mutex);
    if (chunk.empty()) {
      received->ended = true;
    } else {
      received->bytes.append(chunk);
    }
    received->changed.notify_all();
  });
}

TEST(StdinReaderThread, ANonBlockingDescriptorWithNothingToReadIsNotTheEndOfInput) {
  // Whether the thread finds the pipe empty depends on timing, so the case
  // is run a number of times.
  for (int round = 0; round < 20; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    const auto received = std::make_shared<Received>();

    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    startReading(fds[0], received);
    // Once the first bytes are handed over the pipe is empty but still open:
    // the thread must wait for more instead of reporting the end of input.
    ASSERT_TRUE(received->waitFor([](const Received& r) { return !r.bytes.empty() || r.ended; }));
    ASSERT_EQ(::write(fds[1], "def", 3), 3);
    ::close(fds[1]);

    ASSERT_TRUE(received->waitFor([](const Received& r) { return r.ended; }));
    EXPECT_EQ(received->bytes, "abcdef") << "round " << round;
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace morvik
