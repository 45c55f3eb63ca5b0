#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "host/main_queue.h"

namespace morvik {

// The production main queue: a Boost.Asio io_context run on the main thread.
// Work posted from any thread runs there in posting order; delayed work runs
// on steady-clock timers.
class AsioMainQueue final : public MainQueue {
 public:
  AsioMainQueue();

  void post(std::function<void()> task) override;
  void postDelayed(Duration delay, std::function<void()> task) override;
  bool isOnMainQueue() const override;

  // For other Asio parts that deliver on the main queue (signal sets).
  boost::asio::io_context& context() { return context_; }

  // Runs the queue on the calling thread until `stop`; the queue does not
  // return merely because it has run out of work.
  void run();
  void stop();

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning_;
};

}  // namespace morvik
