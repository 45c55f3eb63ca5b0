#include "backends/bluez/dbus/asio_bus_pump.h"

#include <poll.h>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/IConnection.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <limits>

namespace morvik::bluez {

AsioBusPump::AsioBusPump(boost::asio::io_context& context, sdbus::IConnection& connection,
                         std::function<void()> onClosed)
    : context_(context),
      connection_(connection),
      onClosed_(std::move(onClosed)),
      deadline_(context) {}

AsioBusPump::~AsioBusPump() {
  weakFactory_.invalidate();
  deadline_.cancel();
  // The socket belongs to the connection: the watch stops, and it stays open.
  socket_.reset();
}

void AsioBusPump::schedule() {
  if (scheduled_ || closed_) return;
  try {
    if (waitForConnection()) return;
  } catch (const sdbus::Error&) {
    // Processing reports the failure, from the loop.
  }
  post();
}

void AsioBusPump::post() {
  scheduled_ = true;
  boost::asio::post(context_, [weak = weakFactory_.weak()] {
    const auto self = weak.lock();
    if (!self) return;
    self->scheduled_ = false;
    self->pump();
  });
}

void AsioBusPump::pump() {
  if (closed_) return;
  try {
    // One message per call; messages can be queued without the socket being
    // readable, so keep going until nothing is left. The last call finds
    // the socket drained, so the reactor sees it become readable again with
    // the next message.
    while (connection_.processPendingRequest()) {
      if (closed_) return;
    }
    if (!waitForConnection()) post();
  } catch (const sdbus::Error&) {
    close();
  }
}

bool AsioBusPump::waitForConnection() {
  const sdbus::IConnection::PollData poll = connection_.getEventLoopPollData();
  if (!socket_) socket_.emplace(context_, poll.fd);
  if ((poll.events & POLLIN) && !watchingReadable_) {
    watchingReadable_ = true;
    // The last round of processing found the socket drained, so the reactor
    // sees it become readable again with the next message.
    socket_->watchReadable([this] {
      insideReactor_ = true;
      try {
        pump();
      } catch (...) {
        insideReactor_ = false;
        throw;
      }
      insideReactor_ = false;
      return !closed_;
    });
  }
  if ((poll.events & POLLOUT) && !waitingForWritable_) {
    // The reactor holds the socket's lock while the watch runs: the wait is
    // set up from the loop instead.
    if (insideReactor_) return false;
    waitingForWritable_ = true;
    socket_->waitWritable([this] {
      waitingForWritable_ = false;
      pump();
    });
  }
  if (poll.timeout_usec == std::numeric_limits<std::uint64_t>::max()) return true;
  // sd-bus gives the deadline on CLOCK_MONOTONIC, the steady clock's.
  const auto due =
      boost::asio::steady_timer::time_point(std::chrono::microseconds(poll.timeout_usec));
  if (due <= boost::asio::steady_timer::clock_type::now()) return false;
  if (deadlineSetFor_ && *deadlineSetFor_ <= due) return true;
  deadlineSetFor_ = due;
  deadline_.expires_at(due);
  deadline_.async_wait([weak = weakFactory_.weak(), deadline = deadlineEpoch_.advance()](
                           const boost::system::error_code& error) {
    const auto self = weak.lock();
    if (!self || error == boost::asio::error::operation_aborted) return;
    if (!self->deadlineEpoch_.isCurrent(deadline)) return;
    self->deadlineSetFor_.reset();
    self->pump();
  });
  return true;
}

void AsioBusPump::close() {
  if (closed_) return;
  closed_ = true;
  deadline_.cancel();
  if (onClosed_) onClosed_();
}

}  // namespace morvik::bluez
