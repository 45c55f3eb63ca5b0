#include "host/asio_main_queue.h"

#include <boost/asio/post.hpp>

namespace morvik {
namespace {

Duration steadyNow() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

AsioMainQueue::AsioMainQueue(Duration longestLoopWait)
    : context_(1),
      keepRunning_(context_.get_executor()),
      timer_(context_),
      longestLoopWait_(longestLoopWait) {}

void AsioMainQueue::post(std::function<void()> task) {
  boost::asio::post(context_, std::move(task));
}

Duration AsioMainQueue::now() const {
  return steadyNow();
}

void AsioMainQueue::updateTimer() {
  if (runningTimers_) return;
  auto earliest = timers().earliestDue();
  if (earliest && *earliest - steadyNow() <= longestLoopWait_) earliest.reset();
  if (earliest == timerSetFor_) return;
  timerSetFor_ = earliest;
  if (!earliest) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(std::chrono::steady_clock::time_point(*earliest));
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;  // moved or cancelled
    ++timerWakeUps_;
    // The loop runs the due work as soon as this handler returns.
    timerSetFor_.reset();
  });
}

void AsioMainQueue::runDueTimers() {
  runningTimers_ = true;
  const Duration now = steadyNow();
  try {
    while (auto due = timers().takeDue(now)) due->second();
  } catch (...) {
    runningTimers_ = false;
    updateTimer();
    throw;
  }
  runningTimers_ = false;
  updateTimer();
}

bool AsioMainQueue::isOnMainQueue() const {
  return runningThread_.load() == std::this_thread::get_id();
}

void AsioMainQueue::run() {
  runningThread_ = std::this_thread::get_id();
  while (!stopped_.load(std::memory_order_relaxed)) {
    runDueTimers();
    if (stopped_.load(std::memory_order_relaxed)) break;
    runOneHandler();
  }
  runningThread_ = std::thread::id();
}

void AsioMainQueue::runOneHandler() {
  const auto earliest = timers().earliestDue();
  if (!earliest || earliest == timerSetFor_) {
    // Nothing is due, or the timer wakes the loop when it is.
    context_.run_one();
    return;
  }
  const Duration wait = *earliest - steadyNow();
  if (wait <= Duration::zero()) {
    // Due already: let one waiting handler run first, so that work due at
    // once cannot starve the handlers.
    context_.poll_one();
    return;
  }
  // Running no handler means the wait ran out: the loop woke for due work.
  if (context_.run_one_for(wait) == 0 && !stopped_.load(std::memory_order_relaxed)) {
    ++timerWakeUps_;
  }
}

void AsioMainQueue::stop() {
  stopped_.store(true, std::memory_order_relaxed);
  context_.stop();
}

}  // namespace morvik
