#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace morvik {

using Duration = std::chrono::microseconds;

// A cancellable one-shot task. Once cancelled it never runs; cancelling after
// it ran, or twice, does nothing. Cancelling also takes its timer off the
// queue, so a cancelled time-out costs no wake-up. Only touched on the main
// queue.
class TimeoutWorkItem {
 public:
  explicit TimeoutWorkItem(std::function<void()> task) : task_(std::move(task)) {}

  void cancel() {
    task_ = nullptr;
    if (auto removeTimer = std::exchange(removeTimer_, nullptr)) removeTimer();
  }
  bool isCancelled() const { return task_ == nullptr; }

  // Runs the task unless it was cancelled; a work item runs at most once.
  void run() {
    removeTimer_ = nullptr;
    auto task = std::move(task_);
    task_ = nullptr;
    if (task) task();
  }

 private:
  friend class MainQueue;

  std::function<void()> task_;
  // Takes the item's pending timer off its queue; empty once it ran.
  std::function<void()> removeTimer_;
};

// The one serial context that owns all bridge state. Production runs it on a
// Boost.Asio io_context; tests run it on a virtual clock.
class MainQueue {
 public:
  virtual ~MainQueue() = default;

  // Runs `task` soon, after the work already queued. Safe from any thread.
  virtual void post(std::function<void()> task) = 0;

  // Runs `task` once, `delay` from now. A plain pause: it cannot be cancelled.
  // Main queue only.
  void postDelayed(Duration delay, std::function<void()> task) { addTimer(delay, std::move(task)); }

  // True when the caller runs on this queue.
  virtual bool isOnMainQueue() const = 0;

  // Schedules a cancellable time-out `delay` from now. Main queue only.
  // Cancelling it removes its timer; restarting a watchdog by cancelling and
  // scheduling again therefore keeps one timer, not one per restart.
  std::shared_ptr<TimeoutWorkItem> scheduleTimeout(Duration delay, std::function<void()> task) {
    auto item = std::make_shared<TimeoutWorkItem>(std::move(task));
    item->removeTimer_ = addTimer(delay, [item] { item->run(); });
    return item;
  }

  // Delayed work scheduled and not yet run or removed.
  virtual std::size_t scheduledTimerCount() const = 0;

 protected:
  // Schedules `task` `delay` from now and returns what takes it off the queue
  // again before it runs (it does nothing once the task ran or the queue is
  // gone). Main queue only.
  virtual std::function<void()> addTimer(Duration delay, std::function<void()> task) = 0;
};

}  // namespace morvik
