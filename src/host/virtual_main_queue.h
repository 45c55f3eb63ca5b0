#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "host/main_queue.h"

namespace morvik {

// A main queue on a virtual clock: nothing runs until the owner drains it or
// advances time, and then due work runs in due-time order (ties in the order
// it was scheduled). A 15 s time-out takes microseconds of real time.
class VirtualMainQueue final : public MainQueue {
 public:
  VirtualMainQueue() : owner_(std::this_thread::get_id()) {}

  void post(std::function<void()> task) override { postDelayed(Duration::zero(), std::move(task)); }

  void postDelayed(Duration delay, std::function<void()> task) override {
    if (delay < Duration::zero()) delay = Duration::zero();
    pending_.emplace(Key{now_ + delay, nextSequence_++}, std::move(task));
  }

  bool isOnMainQueue() const override { return std::this_thread::get_id() == owner_; }

  Duration now() const { return now_; }

  // Runs everything that is due now, including work that it schedules for now.
  void runUntilIdle() { advance(Duration::zero()); }

  // Moves the clock forward by `delta`, running due work at its due time.
  void advance(Duration delta) {
    const Duration target = now_ + delta;
    while (!pending_.empty() && pending_.begin()->first.due <= target) {
      auto node = pending_.extract(pending_.begin());
      now_ = node.key().due;
      node.mapped()();
    }
    now_ = target;
  }

  // Moves the clock to the next scheduled work and runs it; false when idle.
  bool runNext() {
    if (pending_.empty()) return false;
    advance(pending_.begin()->first.due - now_);
    return true;
  }

  bool hasPendingWork() const { return !pending_.empty(); }

 private:
  struct Key {
    Duration due;
    std::uint64_t sequence;
    bool operator<(const Key& other) const {
      return std::pair(due, sequence) < std::pair(other.due, other.sequence);
    }
  };

  std::thread::id owner_;
  Duration now_{0};
  std::uint64_t nextSequence_ = 0;
  std::map<Key, std::function<void()>> pending_;
};

}  // namespace morvik
