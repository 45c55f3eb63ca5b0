#pragma once

#include <memory>
#include <thread>
#include <utility>

#include "runtime/main_queue.h"

namespace morvik {

// A main queue on a virtual clock: nothing runs until the owner drains it or
// advances time, and then due work runs in due-time order (ties in the order
// it was scheduled). A 15 s time-out takes microseconds of real time.
class VirtualMainQueue final : public MainQueue {
 public:
  VirtualMainQueue() : owner_(std::this_thread::get_id()) {}

  void post(std::function<void()> task) override { addTimer(Duration::zero(), std::move(task)); }

  bool isOnMainQueue() const override { return std::this_thread::get_id() == owner_; }

  Duration now() const override { return now_; }

  // Runs everything that is due now, including work that it schedules for now.
  void runUntilIdle() { advance(Duration::zero()); }

  // Moves the clock forward by `delta`, running due work at its due time.
  void advance(Duration delta) {
    const Duration target = now_ + delta;
    while (auto due = timers().takeDue(target)) {
      now_ = due->first;
      due->second();
    }
    now_ = target;
  }

  // Moves the clock to the next scheduled work and runs it; false when idle.
  bool runNext() {
    const auto earliest = timers().earliestDue();
    if (!earliest) return false;
    advance(*earliest - now_);
    return true;
  }

  bool hasPendingWork() const { return !timers().empty(); }

 private:
  std::thread::id owner_;
  Duration now_{0};
};

}  // namespace morvik
