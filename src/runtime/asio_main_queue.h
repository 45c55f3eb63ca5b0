#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "runtime/main_queue.h"
#include "runtime/reactor_descriptor.h"

namespace morvik {

// The production main queue: a Boost.Asio io_context run on the main thread.
// Work posted from any thread runs there in posting order. Delayed work is
// kept in one table, and one kernel timer (a timerfd, watched by the loop's
// reactor) wakes the loop at the earliest due time to the nanosecond. It is
// set only when that time changes: a pause between two printed chunks costs
// one wake-up and one system call to set it. (Asio's own timed waits round
// up to whole milliseconds, which made every 20 ms pause up to 1 ms late.)
class AsioMainQueue final : public MainQueue {
 public:
  // Throws std::system_error if no kernel timer can be had.
  AsioMainQueue();
  ~AsioMainQueue() override;

  void post(std::function<void()> task) override;
  bool isOnMainQueue() const override;
  Duration now() const override;

  // For other Asio parts that deliver on the main queue (signal sets).
  boost::asio::io_context& context() { return context_; }

  // Runs the queue on the calling thread until `stop`; the queue does not
  // return merely because it has run out of work.
  void run();
  void stop();

  // How many times the queue woke for due work (for the tests).
  std::uint64_t timerWakeUps() const { return timerWakeUps_; }

 protected:
  void timersChanged() override { updateTimer(); }

 private:
  void runDueTimers();
  // Sets the timer to the earliest due time if that changed.
  void updateTimer();
  void setTimer(std::optional<Duration> due);
  // Runs at most one handler, or waits for one or for the timer.
  void runOneHandler();

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning_;
  // The timerfd and its watch, which ends the loop's wait when it expires.
  int timerDescriptor_ = -1;
  std::optional<ReactorDescriptor> timerWatch_;
  // The due time the timer is set for; empty when it is not set.
  std::optional<Duration> timerSetFor_;
  // True while due work runs: the timer is set once afterwards.
  bool runningTimers_ = false;
  std::uint64_t timerWakeUps_ = 0;
  // Set by `stop`. The loop reads this rather than asking the io_context,
  // which takes its lock for every answer.
  std::atomic<bool> stopped_ = false;
  // The thread inside `run`, which runs every handler and every due task.
  std::atomic<std::thread::id> runningThread_;
};

}  // namespace morvik
