// The two ways a queued callback finds that it came too late: its object is
// gone (a weak pointer from a WeakFactory), or the operation it belongs to is
// over (a stamp of an Epoch).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "runtime/epoch.h"
#include "runtime/virtual_main_queue.h"
#include "runtime/weak_factory.h"

namespace morvik {
namespace {

// An object with single ownership whose callbacks go through the queue, and
// whose scans replace one another.
class Scanner {
 public:
  explicit Scanner(MainQueue& queue, std::vector<int>& heard) : queue_(queue), heard_(heard) {}
  ~Scanner() { heard_.push_back(-1); }

  void report(int value) {
    queue_.post([weak = weakFactory_.weak(), value] {
      if (const auto self = weak.lock()) self->heard_.push_back(value);
    });
  }
  void startScan(int value, Duration after) {
    queue_.postDelayed(after, [weak = weakFactory_.weak(), scan = scanEpoch_.advance(), value] {
      const auto self = weak.lock();
      if (!self || !self->scanEpoch_.isCurrent(scan)) return;
      self->heard_.push_back(value);
    });
  }
  void stopScan() { scanEpoch_.advance(); }
  void cutCallbacksOff() { weakFactory_.invalidate(); }

 private:
  MainQueue& queue_;
  std::vector<int>& heard_;
  Epoch scanEpoch_;
  WeakFactory<Scanner> weakFactory_{this};
};

TEST(LateCallback, IsDroppedOnceItsObjectIsGoneEvenWhenTheObjectDiesInsideACallback) {
  VirtualMainQueue queue;
  std::vector<int> heard;
  std::optional<Scanner> scanner(std::in_place, queue, heard);
  scanner->report(1);
  queue.post([&] { scanner.reset(); });
  scanner->report(2);
  queue.runUntilIdle();
  EXPECT_EQ(heard, (std::vector<int>{1, -1}));
}

TEST(LateCallback, IsDroppedAfterItsPointersWereInvalidatedWhileNewOnesStillArrive) {
  VirtualMainQueue queue;
  std::vector<int> heard;
  Scanner scanner(queue, heard);
  scanner.report(1);
  scanner.cutCallbacksOff();
  scanner.report(2);
  queue.runUntilIdle();
  EXPECT_EQ(heard, (std::vector<int>{2}));
}

TEST(LateCallback, OfAnOperationThatIsOverIsDroppedAndOnlyTheCurrentOneArrives) {
  VirtualMainQueue queue;
  std::vector<int> heard;
  Scanner scanner(queue, heard);
  scanner.startScan(1, std::chrono::milliseconds(30));
  scanner.startScan(2, std::chrono::milliseconds(20));  // replaces the first
  queue.advance(std::chrono::milliseconds(50));
  scanner.startScan(3, std::chrono::milliseconds(10));
  scanner.stopScan();  // ends the third before it reports
  queue.advance(std::chrono::milliseconds(50));
  EXPECT_EQ(heard, (std::vector<int>{2}));
}

TEST(Epoch, StampsOfOneOperationAreEqualAndAnAdvanceMakesThemStale) {
  Epoch epoch;
  const auto first = epoch.current();
  EXPECT_TRUE(epoch.isCurrent(first));
  EXPECT_EQ(first, epoch.current());
  const auto second = epoch.advance();
  EXPECT_FALSE(epoch.isCurrent(first));
  EXPECT_TRUE(epoch.isCurrent(second));
  EXPECT_EQ(second, epoch.current());
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace morvik
