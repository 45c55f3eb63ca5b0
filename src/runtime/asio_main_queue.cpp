#include "runtime/asio_main_queue.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <system_error>

namespace morvik {
namespace {

Duration steadyNow() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

AsioMainQueue::AsioMainQueue()
    : context_(1),
      keepRunning_(context_.get_executor()),
      // The steady clock is CLOCK_MONOTONIC, which due times are kept on.
      timerDescriptor_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
  if (timerDescriptor_ < 0) {
    throw std::system_error(errno, std::generic_category(), "creating the main queue's timer");
  }
  try {
    timerWatch_.emplace(context_, timerDescriptor_);
  } catch (...) {
    ::close(timerDescriptor_);
    throw;
  }
  // The expiry is never read: setting the timer again clears it, and the
  // watch is edge-triggered, so each expiry wakes the loop once. Waking is
  // all the watch does; the loop then runs what is due.
  timerWatch_->watchReadable([this] {
    ++timerWakeUps_;
    timerSetFor_.reset();
    return true;
  });
}

AsioMainQueue::~AsioMainQueue() {
  timerWatch_.reset();
  ::close(timerDescriptor_);
}

void AsioMainQueue::post(std::function<void()> task) {
  boost::asio::post(context_, std::move(task));
}

Duration AsioMainQueue::now() const {
  return steadyNow();
}

void AsioMainQueue::updateTimer() {
  if (runningTimers_) return;
  const auto earliest = timers().earliestDue();
  if (earliest != timerSetFor_) setTimer(earliest);
}

void AsioMainQueue::setTimer(std::optional<Duration> due) {
  itimerspec value{};
  if (due) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(*due).count();
    value.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
    value.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    // Zero would disarm it: a time at or before the clock's start is due at once.
    if (value.it_value.tv_sec == 0 && value.it_value.tv_nsec == 0) value.it_value.tv_nsec = 1;
  }
  if (::timerfd_settime(timerDescriptor_, TFD_TIMER_ABSTIME, &value, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "setting the main queue's timer");
  }
  timerSetFor_ = due;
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
  if (earliest && *earliest <= steadyNow()) {
    // Due already: let one waiting handler run first, so that work due at
    // once cannot starve the handlers.
    context_.poll_one();
    return;
  }
  // The timer, set for the earliest due time, ends the wait.
  context_.run_one();
}

void AsioMainQueue::stop() {
  stopped_.store(true, std::memory_order_relaxed);
  context_.stop();
}

}  // namespace morvik
