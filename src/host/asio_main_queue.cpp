#include "host/asio_main_queue.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace morvik {

AsioMainQueue::AsioMainQueue() : context_(1), keepRunning_(context_.get_executor()) {}

void AsioMainQueue::post(std::function<void()> task) {
  boost::asio::post(context_, std::move(task));
}

void AsioMainQueue::postDelayed(Duration delay, std::function<void()> task) {
  if (delay < Duration::zero()) delay = Duration::zero();
  auto timer = std::make_shared<boost::asio::steady_timer>(context_, delay);
  // The handler owns the timer, so the wait outlives this call.
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& error) {
    if (!error) task();
  });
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
