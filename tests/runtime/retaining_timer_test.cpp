// A retaining timer runs its kept task each time it is started, moves its one
// timer when started again while waiting, and leaves nothing behind once
// stopped or destroyed.
#include "runtime/retaining_timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/asio_main_queue.h"
#include "runtime/virtual_main_queue.h"

namespace morvik {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

TEST(RetainingTimer, RunsItsTaskOncePerStartAndCanBeStartedAgain) {
  VirtualMainQueue queue;
  std::vector<Duration> runs;
  RetainingTimer timer(queue, [&] { runs.push_back(queue.now()); });
  EXPECT_FALSE(timer.isRunning());

  timer.start(milliseconds(20));
  EXPECT_TRUE(timer.isRunning());
  queue.advance(milliseconds(100));
  EXPECT_FALSE(timer.isRunning());
  timer.start(milliseconds(20));
  queue.advance(milliseconds(100));

  EXPECT_THAT(runs, ElementsAre(milliseconds(20), milliseconds(120)));
  EXPECT_FALSE(queue.hasPendingWork());
}

// Started again while it waits, it is due from the new start and runs after
// work already due then, as stopping and starting it would; stopped, it
// neither runs nor wakes the queue.
TEST(RetainingTimer, AStartWhileWaitingMovesItsOneTimer) {
  VirtualMainQueue queue;
  std::vector<std::string> order;
  RetainingTimer timer(queue, [&] { order.push_back("timer"); });
  timer.start(milliseconds(10));
  queue.postDelayed(milliseconds(20), [&] { order.push_back("pause"); });
  queue.advance(milliseconds(5));
  timer.start(milliseconds(15));
  EXPECT_EQ(queue.scheduledTimerCount(), 2u);

  EXPECT_TRUE(queue.runNext());  // nothing at 10 ms: both are due at 20 ms
  EXPECT_EQ(queue.now(), milliseconds(20));
  EXPECT_THAT(order, ElementsAre("pause", "timer"));

  timer.start(milliseconds(5));
  timer.stop();
  timer.stop();
  EXPECT_FALSE(timer.isRunning());
  EXPECT_FALSE(queue.hasPendingWork());
  EXPECT_THAT(order, ElementsAre("pause", "timer"));
}

TEST(RetainingTimer, ATaskMayStartItsOwnTimerAgain) {
  VirtualMainQueue queue;
  int runs = 0;
  std::unique_ptr<RetainingTimer> timer;
  timer = std::make_unique<RetainingTimer>(queue, [&] {
    if (++runs < 3) timer->start(milliseconds(20));
  });
  timer->start(milliseconds(20));
  queue.advance(milliseconds(1000));
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(queue.now(), milliseconds(1000));
  EXPECT_FALSE(queue.hasPendingWork());
}

TEST(RetainingTimer, DestroyingItTakesItOffTheQueue) {
  VirtualMainQueue queue;
  int runs = 0;
  auto timer = std::make_unique<RetainingTimer>(queue, [&] { ++runs; });
  timer->start(milliseconds(20));
  timer.reset();
  EXPECT_FALSE(queue.hasPendingWork());
  queue.advance(milliseconds(100));
  EXPECT_EQ(runs, 0);
}

TEST(RetainingTimer, OutlivingItsQueueIsSafe) {
  std::unique_ptr<RetainingTimer> timer;
  int runs = 0;
  {
    VirtualMainQueue queue;
    timer = std::make_unique<RetainingTimer>(queue, [&] { ++runs; });
    timer->start(milliseconds(20));
  }
  timer->start(milliseconds(20));
  timer->stop();
  timer.reset();
  EXPECT_EQ(runs, 0);
}

// On the production queue, a pause started again from its own task costs one
// wake-up per pause and no other timer.
TEST(RetainingTimer, RepeatedPausesOnTheAsioQueue) {
  AsioMainQueue queue;
  int runs = 0;
  std::size_t mostTimers = 0;
  std::unique_ptr<RetainingTimer> timer;
  timer = std::make_unique<RetainingTimer>(queue, [&] {
    mostTimers = std::max(mostTimers, queue.scheduledTimerCount());
    if (++runs < 5) {
      timer->start(milliseconds(1));
    } else {
      queue.stop();
    }
  });
  queue.post([&] { timer->start(milliseconds(1)); });
  queue.run();
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(mostTimers, 0u);  // the running timer has left the table
  EXPECT_EQ(queue.scheduledTimerCount(), 0u);
  EXPECT_LE(queue.timerWakeUps(), 5u);
}

}  // namespace
}  // namespace morvik
