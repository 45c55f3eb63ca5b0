#include "backends/bluez/dbus/asio_bus_pump.h"

#include <poll.h>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/IConnection.h>

#include <boost/asio/post.hpp>

namespace morvik::bluez {

AsioBusPump::AsioBusPump(boost::asio::io_context& context, sdbus::IConnection& connection,
                         std::function<void()> onClosed)
    : context_(context),
      connection_(connection),
      onClosed_(std::move(onClosed)),
      deadline_(context),
      self_(std::make_shared<AsioBusPump*>(this)) {}

AsioBusPump::~AsioBusPump() {
  *self_ = nullptr;
  deadline_.cancel();
  if (socket_) {
    socket_->cancel();
    // The socket belongs to the connection: stop watching it, never close it.
    socket_->release();
  }
}

void AsioBusPump::schedule() {
  if (scheduled_ || closed_) return;
  scheduled_ = true;
  boost::asio::post(context_, [weak = std::weak_ptr<AsioBusPump*>(self_)] {
    const auto self = weak.lock();
    if (!self || !*self) return;
    (*self)->scheduled_ = false;
    (*self)->pump();
  });
}

void AsioBusPump::pump() {
  if (closed_) return;
  try {
    // One message per call; messages can be queued without the socket being
    // readable, so keep going until nothing is left.
    while (connection_.processPendingRequest()) {
      if (closed_) return;
    }
    waitForConnection();
  } catch (const sdbus::Error&) {
    close();
  }
}

void AsioBusPump::waitForConnection() {
  const sdbus::IConnection::PollData poll = connection_.getEventLoopPollData();
  const std::uint64_t round = ++round_;
  if (!socket_) socket_.emplace(context_, poll.fd);
  socket_->cancel();
  deadline_.cancel();
  if (poll.events & POLLIN) {
    socket_->async_wait(boost::asio::posix::descriptor_base::wait_read, wakeUpFor(round));
  }
  if (poll.events & POLLOUT) {
    socket_->async_wait(boost::asio::posix::descriptor_base::wait_write, wakeUpFor(round));
  }
  if (const auto timeout = poll.getRelativeTimeout()) {
    deadline_.expires_after(*timeout);
    deadline_.async_wait(wakeUpFor(round));
  }
}

std::function<void(const boost::system::error_code&)> AsioBusPump::wakeUpFor(std::uint64_t round) {
  return
      [weak = std::weak_ptr<AsioBusPump*>(self_), round](const boost::system::error_code& error) {
        const auto self = weak.lock();
        if (!self || !*self || error == boost::asio::error::operation_aborted) return;
        if ((*self)->round_ != round) return;
        (*self)->pump();
      };
}

void AsioBusPump::close() {
  if (closed_) return;
  closed_ = true;
  deadline_.cancel();
  if (socket_) socket_->cancel();
  if (onClosed_) onClosed_();
}

}  // namespace morvik::bluez
