#include "host/shutdown_signals.h"

#include <pthread.h>

#include <csignal>

namespace morvik {

ShutdownSignalsBlocked::ShutdownSignalsBlocked() {
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGTERM);
  sigaddset(&both, SIGINT);
  pthread_sigmask(SIG_BLOCK, &both, &previous_);
}

ShutdownSignalsBlocked::~ShutdownSignalsBlocked() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

ShutdownSignals::ShutdownSignals(boost::asio::io_context& context, std::function<void()> onSignal)
    : signals_(context), onSignal_(std::move(onSignal)) {
  // Blocked while the watching handler is installed: a delivery in between
  // stays pending instead of ending the process (or being discarded, as an
  // ignored signal would be), and reaches the handler once unblocked.
  const ShutdownSignalsBlocked blocked;
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  wait();
}

void ShutdownSignals::wait() {
  signals_.async_wait([this](const boost::system::error_code& error, int) {
    if (error) return;
    onSignal_();
    wait();
  });
}

}  // namespace morvik
