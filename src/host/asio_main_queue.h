#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "host/main_queue.h"

namespace morvik {

// The production main queue: a Boost.Asio io_context run on the main thread.
// Work posted from any thread runs there in posting order. Delayed work is
// kept in one table. The loop waits for I/O and posted work until the
// earliest due time, and the wait itself is the timer when that time is
// near: a pause between two printed chunks costs one wake-up and no
// kernel-timer system call. A due time further away is left to one
// steady-clock timer, set only when the earliest due time changes.
class AsioMainQueue final : public MainQueue {
 public:
  // Asio waits for I/O at most a second at a time, so due times further
  // away than that are left to the timer rather than cost a wake-up every
  // second. Tests pass zero to leave every due time to the timer.
  static constexpr Duration kLongestLoopWait = std::chrono::seconds(1);

  explicit AsioMainQueue(Duration longestLoopWait = kLongestLoopWait);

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
  // Sets the one timer to the earliest due time if that is far away and
  // changed; a near one is the loop's to wait for.
  void updateTimer();
  // Runs at most one handler, waiting for one no later than the earliest
  // due time that the timer does not cover.
  void runOneHandler();

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning_;
  boost::asio::steady_timer timer_;
  // The due time the timer waits for; empty when it does not wait.
  std::optional<Duration> timerSetFor_;
  // Due times at most this far away are waited for by the loop itself.
  Duration longestLoopWait_;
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
