#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "host/main_queue.h"
#include "host/timer_table.h"

namespace morvik {

// The production main queue: a Boost.Asio io_context run on the main thread.
// Work posted from any thread runs there in posting order. Delayed work is
// kept in one table and waited on with a single steady-clock timer set to the
// earliest due time, so adding, moving or cancelling a time-out touches no
// kernel timer unless the earliest due time changes.
class AsioMainQueue final : public MainQueue {
 public:
  AsioMainQueue();

  void post(std::function<void()> task) override;
  bool isOnMainQueue() const override;
  std::size_t scheduledTimerCount() const override { return timers_->size(); }

  // For other Asio parts that deliver on the main queue (signal sets).
  boost::asio::io_context& context() { return context_; }

  // Runs the queue on the calling thread until `stop`; the queue does not
  // return merely because it has run out of work.
  void run();
  void stop();

  // How many times the timer woke the queue (for the benchmarks).
  std::uint64_t timerWakeUps() const { return timerWakeUps_; }

 protected:
  std::function<void()> addTimer(Duration delay, std::function<void()> task) override;

 private:
  void runDueTimers();
  // Sets the one timer to the earliest due time, if that changed.
  void updateTimer();

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning_;
  std::shared_ptr<TimerTable> timers_ = std::make_shared<TimerTable>();
  boost::asio::steady_timer timer_;
  // The due time the timer waits for; empty when it does not wait.
  std::optional<Duration> timerSetFor_;
  // True while due work runs: the timer is set once afterwards.
  bool runningTimers_ = false;
  std::uint64_t timerWakeUps_ = 0;
};

}  // namespace morvik
