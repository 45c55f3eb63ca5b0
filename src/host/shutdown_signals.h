#pragma once

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>

namespace morvik {

// Watches SIGTERM and SIGINT for the life of the process. Neither signal ends
// the process by itself: each delivery calls `onSignal` on the io_context's
// thread, and watching goes on.
// Blocks SIGTERM and SIGINT on the calling thread for its lifetime, and
// restores the previous mask after. A thread created meanwhile inherits the
// blocked mask; a delivery meanwhile stays pending.
class ShutdownSignalsBlocked {
 public:
  ShutdownSignalsBlocked();
  ~ShutdownSignalsBlocked();
  ShutdownSignalsBlocked(const ShutdownSignalsBlocked&) = delete;
  ShutdownSignalsBlocked& operator=(const ShutdownSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

class ShutdownSignals {
 public:
  ShutdownSignals(boost::asio::io_context& context, std::function<void()> onSignal);

 private:
  void wait();

  boost::asio::signal_set signals_;
  std::function<void()> onSignal_;
};

}  // namespace morvik
