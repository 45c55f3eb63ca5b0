#include "host/shutdown_signals.h"

#include <csignal>

namespace morvik {

ShutdownSignals::ShutdownSignals(boost::asio::io_context& context, std::function<void()> onSignal)
    : signals_(context), onSignal_(std::move(onSignal)) {
  // Ignored first, so that no delivery before the watch is installed can end
  // the process; adding them to the set then installs the watching handler.
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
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
