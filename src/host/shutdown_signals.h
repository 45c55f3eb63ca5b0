#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>

namespace morvik {

// Watches SIGTERM and SIGINT for the life of the process. Neither signal ends
// the process by itself: each delivery calls `onSignal` on the io_context's
// thread, and watching goes on.
class ShutdownSignals {
 public:
  ShutdownSignals(boost::asio::io_context& context, std::function<void()> onSignal);

 private:
  void wait();

  boost::asio::signal_set signals_;
  std::function<void()> onSignal_;
};

}  // namespace morvik
