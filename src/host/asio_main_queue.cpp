#include "host/asio_main_queue.h"

#include <boost/asio/post.hpp>

namespace morvik {
namespace {

Duration steadyNow() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

AsioMainQueue::AsioMainQueue()
    : context_(1), keepRunning_(context_.get_executor()), timer_(context_) {}

void AsioMainQueue::post(std::function<void()> task) {
  boost::asio::post(context_, std::move(task));
}

std::function<void()> AsioMainQueue::addTimer(Duration delay, std::function<void()> task) {
  if (delay < Duration::zero()) delay = Duration::zero();
  const auto key = timers_->add(steadyNow() + delay, std::move(task));
  updateTimer();
  return [this, weak = std::weak_ptr<TimerTable>(timers_), key] {
    // Only the queue holds its table, so while the table can be locked the
    // queue exists.
    if (const auto timers = weak.lock(); timers && timers->remove(key)) updateTimer();
  };
}

void AsioMainQueue::updateTimer() {
  if (runningTimers_) return;
  const auto earliest = timers_->earliestDue();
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
    timerSetFor_.reset();
    runDueTimers();
  });
}

void AsioMainQueue::runDueTimers() {
  runningTimers_ = true;
  const Duration now = steadyNow();
  try {
    while (auto due = timers_->takeDue(now)) due->second();
  } catch (...) {
    runningTimers_ = false;
    updateTimer();
    throw;
  }
  runningTimers_ = false;
  updateTimer();
}

bool AsioMainQueue::isOnMainQueue() const {
  return keepRunning_.get_executor().running_in_this_thread();
}

void AsioMainQueue::run() {
  context_.run();
}

void AsioMainQueue::stop() {
  context_.stop();
}

}  // namespace morvik
