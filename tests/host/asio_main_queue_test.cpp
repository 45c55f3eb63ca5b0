#include "host/asio_main_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  queue.post([&] {
    queue.postDelayed(milliseconds(30), [&] {
      order.push_back("30ms");
      queue.stop();
    });
    const auto cancelled =
        queue.scheduleTimeout(milliseconds(5), [&] { order.push_back("cancelled"); });
    queue.scheduleTimeout(milliseconds(10), [&] { order.push_back("timeout 10ms"); });
    queue.postDelayed(milliseconds(1), [&] { order.push_back("1ms"); });
    queue.post([&] { order.push_back("now"); });
    cancelled->cancel();
  });
  runWithSafetyStop(queue, timedOut);

  EXPECT_FALSE(timedOut);
  EXPECT_THAT(order, ElementsAre("now", "1ms", "timeout 10ms", "30ms"));
}

}  // namespace
}  // namespace morvik
