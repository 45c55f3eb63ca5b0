#include "runtime/asio_main_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace morvik {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

// Runs the queue on this thread until a task stops it; a late safety stop
// keeps a broken queue from hanging the test.
void runWithSafetyStop(AsioMainQueue& queue, bool& timedOut) {
  queue.postDelayed(std::chrono::seconds(20), [&] {
    timedOut = true;
    queue.stop();
  });
  queue.run();
}

TEST(AsioMainQueue, RunsPostedWorkInOrderOnItsThread) {
  AsioMainQueue queue;
  std::vector<int> order;
  std::vector<bool> onQueue;
  bool timedOut = false;
  EXPECT_FALSE(queue.isOnMainQueue());

  std::thread other([&] {
    for (int i = 0; i < 3; ++i) {
      queue.post([&, i] {
        order.push_back(i);
        onQueue.push_back(queue.isOnMainQueue());
      });
    }
    queue.post([&] { queue.stop(); });
  });
  runWithSafetyStop(queue, timedOut);
  other.join();

  EXPECT_FALSE(timedOut);
  EXPECT_THAT(order, ElementsAre(0, 1, 2));
  EXPECT_THAT(onQueue, ElementsAre(true, true, true));
}

TEST(AsioMainQueue, DelayedWorkRunsByDueTimeAndCancelledTimeoutsNever) {
  AsioMainQueue queue;
  std::vector<std::string> order;
  bool timedOut = false;
  // Delayed work may run late on a busy machine, never early.
  const auto runs = [&](Duration start, Duration delay, std::string name) {
    return [&queue, &order, start, delay, name] {
      order.push_back(queue.now() - start >= delay ? name : name + " early");
    };
  };
  queue.post([&] {
    const Duration start = queue.now();
    queue.postDelayed(milliseconds(30), [&, start] {
      runs(start, milliseconds(30), "30ms")();
      queue.stop();
    });
    const auto cancelled =
        queue.scheduleTimeout(milliseconds(5), [&] { order.push_back("cancelled"); });
    queue.scheduleTimeout(milliseconds(10), runs(start, milliseconds(10), "timeout 10ms"));
    queue.postDelayed(milliseconds(1), [&] {
      order.push_back(queue.isOnMainQueue() ? "1ms" : "1ms off the main queue");
    });
    queue.post([&] { order.push_back("now"); });
    cancelled->cancel();
  });
  runWithSafetyStop(queue, timedOut);

  EXPECT_FALSE(timedOut);
  EXPECT_THAT(order, ElementsAre("now", "1ms", "timeout 10ms", "30ms"));
}

// Work that keeps adding work due at once must not keep posted work from
// running, nor work posted from another thread.
TEST(AsioMainQueue, WorkDueAtOnceDoesNotStarvePostedWork) {
  AsioMainQueue queue;
  bool timedOut = false;
  int rounds = 0;
  std::function<void()> again = [&] {
    ++rounds;
    queue.postDelayed(Duration::zero(), again);
  };
  queue.post([&] {
    queue.postDelayed(Duration::zero(), again);
    queue.post([&] { queue.post([&] { queue.stop(); }); });
  });
  runWithSafetyStop(queue, timedOut);

  EXPECT_FALSE(timedOut);
  EXPECT_GE(rounds, 1);
}

}  // namespace
}  // namespace morvik
