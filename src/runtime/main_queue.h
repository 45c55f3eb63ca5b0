#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/timer_table.h"

namespace morvik {

class MainQueue;
class RetainingTimer;

// A cancellable one-shot task. Once cancelled it never runs; cancelling after
// it ran, or twice, does nothing. Cancelling also takes its timer off the
// queue, so a cancelled time-out costs no wake-up. Only touched on the main
// queue.
class TimeoutWorkItem {
 public:
  explicit TimeoutWorkItem(std::function<void()> task) : task_(std::move(task)) {}

  void cancel() {
    task_ = nullptr;
    removeTimer();
  }
  bool isCancelled() const { return task_ == nullptr; }

  // Makes a waiting time-out due `delay` from now, exactly as cancelling it
  // and scheduling its task again would, but by moving its one timer. Does
  // nothing once it ran or was cancelled.
  void restart(Duration delay);

  // Runs the task unless it was cancelled; a work item runs at most once.
  void run() {
    timer_.reset();
    auto task = std::move(task_);
    task_ = nullptr;
    if (task) task();
  }

 private:
  friend class MainQueue;

  // Where the item's timer waits. The queue is alive while its table is.
  struct Timer {
    MainQueue* queue;
    std::weak_ptr<TimerTable> table;
    TimerTable::Key key;
  };

  void removeTimer();

  std::function<void()> task_;
  // Empty once the item ran or was cancelled.
  std::optional<Timer> timer_;
};

// The one serial context that owns all bridge state. Production runs it on a
// Boost.Asio io_context; tests run it on a virtual clock. Delayed work of
// either waits in one table, by due time on the queue's clock.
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
  // Cancelling it removes its timer, and restarting it moves that timer, so
  // a watchdog restarted for every chunk keeps one timer, not one per restart.
  std::shared_ptr<TimeoutWorkItem> scheduleTimeout(Duration delay, std::function<void()> task) {
    auto item = std::make_shared<TimeoutWorkItem>(std::move(task));
    const auto key = addTimer(delay, [item] { item->run(); });
    item->timer_ = TimeoutWorkItem::Timer{this, timers_, key};
    return item;
  }

  // Delayed work scheduled and not yet run or removed.
  std::size_t scheduledTimerCount() const { return timers_->size(); }

  // The time on the queue's clock.
  virtual Duration now() const = 0;

 protected:
  // Schedules `task` `delay` from now. Main queue only.
  TimerTable::Key addTimer(Duration delay, std::function<void()> task) {
    if (delay < Duration::zero()) delay = Duration::zero();
    const auto key = timers_->add(now() + delay, std::move(task));
    timersChanged();
    return key;
  }

  TimerTable& timers() { return *timers_; }
  const TimerTable& timers() const { return *timers_; }

  // Called whenever the earliest due time may have changed.
  virtual void timersChanged() {}

 private:
  friend class TimeoutWorkItem;
  friend class RetainingTimer;

  // Shared with the time-outs so that one outliving its queue can still be
  // cancelled; only the queue owns it.
  std::shared_ptr<TimerTable> timers_ = std::make_shared<TimerTable>();
};

inline void TimeoutWorkItem::restart(Duration delay) {
  if (!timer_ || !task_) return;
  const auto table = timer_->table.lock();
  if (!table) return;
  if (delay < Duration::zero()) delay = Duration::zero();
  if (const auto moved = table->move(timer_->key, timer_->queue->now() + delay)) {
    timer_->key = *moved;
    timer_->queue->timersChanged();
  }
}

inline void TimeoutWorkItem::removeTimer() {
  const auto timer = std::exchange(timer_, std::nullopt);
  if (!timer) return;
  if (const auto table = timer->table.lock(); table && table->remove(timer->key)) {
    timer->queue->timersChanged();
  }
}

}  // namespace morvik
