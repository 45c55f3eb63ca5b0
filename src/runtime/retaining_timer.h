#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/main_queue.h"

namespace morvik {

// A timer that keeps its task and can be started again after it ran: the
// pause after every printed chunk is one of these per printer, so pausing
// allocates nothing. Starting it while it waits moves its one timer, exactly
// as stopping it and starting it again would. Destroying it stops it. Main
// queue only; its task must not destroy the timer that runs it.
class RetainingTimer {
 public:
  RetainingTimer(MainQueue& queue, std::function<void()> task)
      : queue_(queue), table_(queue.timers_), task_(std::move(task)) {}
  ~RetainingTimer() { stop(); }

  RetainingTimer(const RetainingTimer&) = delete;
  RetainingTimer& operator=(const RetainingTimer&) = delete;

  // Runs the task `delay` from now.
  void start(Duration delay) {
    const auto table = table_.lock();
    if (!table) return;
    if (delay < Duration::zero()) delay = Duration::zero();
    const Duration due = queue_.now() + delay;
    if (key_) {
      key_ = table->move(*key_, due);
    } else {
      // Only a pointer is captured, so the entry's task needs no allocation.
      key_ = table->add(due, [this] { run(); });
    }
    queue_.timersChanged();
  }

  // Takes the timer off the queue if it waits; the task is kept.
  void stop() {
    const auto key = std::exchange(key_, std::nullopt);
    if (!key) return;
    if (const auto table = table_.lock(); table && table->remove(*key)) queue_.timersChanged();
  }

  bool isRunning() const { return key_.has_value(); }

 private:
  void run() {
    key_.reset();
    task_();
  }

  MainQueue& queue_;
  // The queue is alive while its table is.
  std::weak_ptr<TimerTable> table_;
  std::function<void()> task_;
  // The waiting entry, if any.
  std::optional<TimerTable::Key> key_;
};

}  // namespace morvik
