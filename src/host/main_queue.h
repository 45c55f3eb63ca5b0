#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace morvik {

using Duration = std::chrono::microseconds;

// A cancellable one-shot task. Once cancelled it never runs; cancelling after
// it ran, or twice, does nothing. Only touched on the main queue.
class TimeoutWorkItem {
 public:
  explicit TimeoutWorkItem(std::function<void()> task) : task_(std::move(task)) {}

  void cancel() { task_ = nullptr; }
  bool isCancelled() const { return task_ == nullptr; }

  // Runs the task unless it was cancelled; a work item runs at most once.
  void run() {
    auto task = std::move(task_);
    task_ = nullptr;
    if (task) task();
  }

 private:
  std::function<void()> task_;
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
  virtual void postDelayed(Duration delay, std::function<void()> task) = 0;

  // True when the caller runs on this queue.
  virtual bool isOnMainQueue() const = 0;

  // Schedules a cancellable time-out `delay` from now. Main queue only.
  std::shared_ptr<TimeoutWorkItem> scheduleTimeout(Duration delay, std::function<void()> task) {
    auto item = std::make_shared<TimeoutWorkItem>(std::move(task));
    postDelayed(delay, [item] { item->run(); });
    return item;
  }
};

}  // namespace morvik
