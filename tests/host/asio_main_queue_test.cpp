#include "host/asio_main_queue.h"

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

// How far away a due time may be for the loop's own wait to cover it: never
// (the timer covers every due time), a mix of both, and the default.
class AsioMainQueueTest : public ::testing::TestWithParam<Duration> {};

INSTANTIATE_TEST_SUITE_P(
    LoopWaits, AsioMainQueueTest,
    ::testing::Values(Duration::zero(), milliseconds(5), AsioMainQueue::kLongestLoopWait),
    [](const auto& info) {
      return "Within" +
             std::to_string(std::chrono::duration_cast<milliseconds>(info.param).count()) + "ms";
    });

TEST_P(AsioMainQueueTest, RunsPostedWorkInOrderOnItsThread) {
  AsioMainQueue queue(GetParam());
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

TEST_P(AsioMainQueueTest, DelayedWorkRunsByDueTimeAndCancelledTimeoutsNever) {
  AsioMainQueue queue(GetParam());
  std::vector<std::string> order;
  bool timedOut = false;
  queue.post([&] {
    queue.postDelayed(milliseconds(30), [&] {
      order.push_back("30ms");
      queue.stop();
    });
    const auto cancelled =
        queue.scheduleTimeout(milliseconds(5), [&] { order.push_back("cancelled"); });
    queue.scheduleTimeout(milliseconds(10), [&] { order.push_back("timeout 10ms"); });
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
TEST_P(AsioMainQueueTest, WorkDueAtOnceDoesNotStarvePostedWork) {
  AsioMainQueue queue(GetParam());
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
