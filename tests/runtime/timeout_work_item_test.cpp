// Cancelled time-outs leave no timer behind and restarted ones move theirs,
// on both main queues, so that a watchdog restarted for every printed chunk
// keeps one timer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "runtime/asio_main_queue.h"
#include "runtime/virtual_main_queue.h"
#include "support/printer_fixture.h"

namespace morvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

// Restarts a 5 s watchdog the way the printing code does, a thousand times.
template <typename Queue>
std::shared_ptr<TimeoutWorkItem> restartManyTimes(Queue& queue, int& runs) {
  const auto watchdog = queue.scheduleTimeout(seconds(5), [&runs] { ++runs; });
  for (int i = 0; i < 1000; ++i) watchdog->restart(seconds(5));
  return watchdog;
}

TEST(TimeoutWorkItem, RestartingAWatchdogKeepsOneTimerOnTheVirtualQueue) {
  VirtualMainQueue queue;
  int runs = 0;
  const auto watchdog = restartManyTimes(queue, runs);
  EXPECT_EQ(queue.scheduledTimerCount(), 1u);

  queue.advance(seconds(5));
  EXPECT_EQ(runs, 1);  // only the last one
  EXPECT_FALSE(queue.hasPendingWork());
  watchdog->cancel();  // after it ran: nothing happens
  EXPECT_EQ(runs, 1);
}

// A restart is due `delay` from the restart and runs after work already due
// at that time, just as cancelling and scheduling again would; once the
// time-out ran or was cancelled, restarting it does nothing.
TEST(TimeoutWorkItem, ARestartIsACancelAndANewScheduleInOneTimer) {
  VirtualMainQueue queue;
  std::vector<std::string> order;
  const auto watchdog = queue.scheduleTimeout(milliseconds(10), [&] { order.push_back("dog"); });
  queue.postDelayed(milliseconds(20), [&] { order.push_back("pause"); });
  queue.advance(milliseconds(5));
  watchdog->restart(milliseconds(15));
  EXPECT_EQ(queue.scheduledTimerCount(), 2u);

  EXPECT_TRUE(queue.runNext());  // nothing at 10 ms: both are due at 20 ms
  EXPECT_EQ(queue.now(), milliseconds(20));
  EXPECT_THAT(order, ElementsAre("pause", "dog"));

  watchdog->restart(milliseconds(5));
  const auto cancelled = queue.scheduleTimeout(milliseconds(5), [&] { order.push_back("x"); });
  cancelled->cancel();
  cancelled->restart(milliseconds(5));
  EXPECT_FALSE(queue.hasPendingWork());
  EXPECT_THAT(order, ElementsAre("pause", "dog"));
}

TEST(TimeoutWorkItem, ACancelledTimeoutLeavesNothingToWakeFor) {
  VirtualMainQueue queue;
  std::vector<std::string> order;
  const auto cancelled = queue.scheduleTimeout(milliseconds(5), [&] { order.push_back("x"); });
  queue.postDelayed(milliseconds(10), [&] { order.push_back("pause"); });
  cancelled->cancel();
  cancelled->cancel();
  EXPECT_EQ(queue.scheduledTimerCount(), 1u);
  EXPECT_TRUE(queue.runNext());  // straight to the pause, nothing at 5 ms
  EXPECT_EQ(queue.now(), milliseconds(10));
  EXPECT_THAT(order, ElementsAre("pause"));
}

TEST(TimeoutWorkItem, RestartingOrCancellingAfterTheQueueIsGoneIsSafe) {
  std::shared_ptr<TimeoutWorkItem> item;
  {
    VirtualMainQueue queue;
    item = queue.scheduleTimeout(seconds(1), [] {});
  }
  item->restart(seconds(1));
  item->cancel();
  EXPECT_TRUE(item->isCancelled());
}

TEST(TimeoutWorkItem, RestartingAWatchdogKeepsOneTimerOnTheAsioQueue) {
  AsioMainQueue queue;
  int runs = 0;
  std::size_t timersAfterRestarts = 0;
  std::vector<std::string> order;
  queue.post([&] {
    const auto watchdog = restartManyTimes(queue, runs);
    timersAfterRestarts = queue.scheduledTimerCount();
    const auto early = queue.scheduleTimeout(milliseconds(1), [&] { order.push_back("early"); });
    early->cancel();
    queue.postDelayed(milliseconds(2), [&order, watchdog] {
      order.push_back("pause");
      watchdog->cancel();
    });
    queue.postDelayed(milliseconds(3), [&] { queue.stop(); });
  });
  queue.run();

  EXPECT_EQ(timersAfterRestarts, 1u);
  EXPECT_THAT(order, ElementsAre("pause"));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(queue.scheduledTimerCount(), 0u);
  // The queue woke for the pause and the stop only, never for the cancelled
  // time-outs. The two may share a wake-up, and a slow run (a sanitizer's)
  // may find both already due and not sleep at all.
  EXPECT_LE(queue.timerWakeUps(), 2u);
}

// Printing a few hundred chunks restarts the progress watchdog for each one;
// the queue never holds more than the watchdog, the pause and the printer's
// own timers. Both write types, since each restarts the watchdog its own way.
TEST(TimeoutWorkItem, PrintingKeepsABoundedNumberOfTimers) {
  for (const auto properties :
       {testing::property::kWriteWithoutResponse, testing::property::kWrite}) {
    testing::BridgeHarness h;
    testing::connectedPrinter(h, 1, properties);
    h.request("w1", "write", testing::writeParams(1, testing::patternBytes(20 * 300)));
    std::size_t most = 0;
    for (int step = 0; step < 2000 && h.answersTo("w1").empty(); ++step) {
      h.advanceMs(5);
      most = std::max(most, h.queue.scheduledTimerCount());
    }
    EXPECT_EQ(h.answerTo("w1").at("result").at("bytesAccepted"), 6000) << properties;
    EXPECT_LE(most, 3u) << properties;
  }
}

}  // namespace
}  // namespace morvik
