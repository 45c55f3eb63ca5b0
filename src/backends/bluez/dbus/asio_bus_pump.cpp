#include "backends/bluez/dbus/asio_bus_pump.h"

#include <poll.h>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/IConnection.h>

#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>

#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "The bus pump watches its socket through Asio's epoll reactor."
#endif

namespace morvik::bluez {

// An operation on the socket, queued with the reactor. Watching for
// readable, it processes the connection right where the reactor finds the
// socket readable, and stays queued, so the socket is not registered anew
// for every message; it ends only when the pump has closed or is gone.
// Waiting for writable, it ends at once and lets the pump process. It
// deletes itself when the loop completes or discards it. The callbacks of
// the connection that run inside it only post to the main queue.
class AsioBusPump::SocketOperation : public boost::asio::detail::reactor_op {
 public:
  SocketOperation(std::weak_ptr<AsioBusPump*> pump, bool forWriting)
      : reactor_op(boost::system::error_code(), &SocketOperation::perform,
                   &SocketOperation::complete),
        pump_(std::move(pump)),
        forWriting_(forWriting) {}

 private:
  static status perform(reactor_op* base) {
    auto* operation = static_cast<SocketOperation*>(base);
    if (operation->forWriting_) return done;
    const auto pump = operation->pump_.lock();
    if (!pump || !*pump) return done;
    (*pump)->insideReactor_ = true;
    try {
      (*pump)->pump();
    } catch (...) {
      (*pump)->insideReactor_ = false;
      throw;
    }
    (*pump)->insideReactor_ = false;
    return (*pump)->closed_ ? done : not_done;
  }

  // `owner` is null when the loop discards the operation unrun.
  static void complete(void* owner, boost::asio::detail::scheduler_operation* base,
                       const boost::system::error_code&, std::size_t) {
    auto* operation = static_cast<SocketOperation*>(base);
    const auto pump = operation->pump_.lock();
    const bool wakePump =
        owner && operation->forWriting_ && operation->ec_ != boost::asio::error::operation_aborted;
    delete operation;
    if (!wakePump || !pump || !*pump) return;
    (*pump)->waitingForWritable_ = false;
    (*pump)->pump();
  }

  std::weak_ptr<AsioBusPump*> pump_;
  bool forWriting_;
};

AsioBusPump::AsioBusPump(boost::asio::io_context& context, sdbus::IConnection& connection,
                         std::function<void()> onClosed)
    : context_(context),
      connection_(connection),
      onClosed_(std::move(onClosed)),
      reactor_(
          boost::asio::use_service<Reactor>(static_cast<boost::asio::execution_context&>(context))),
      deadline_(context),
      self_(std::make_shared<AsioBusPump*>(this)) {
  reactor_.init_task();
}

AsioBusPump::~AsioBusPump() {
  *self_ = nullptr;
  deadline_.cancel();
  if (socket_ >= 0) {
    // The socket belongs to the connection: stop watching it, never close
    // it. Its queued operations are completed as aborted.
    reactor_.deregister_descriptor(socket_, socketState_, false);
    reactor_.cleanup_descriptor_data(socketState_);
  }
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
  if (socket_ < 0) {
    if (const int error = reactor_.register_descriptor(poll.fd, socketState_)) {
      reactor_.cleanup_descriptor_data(socketState_);
      throw std::system_error(error, std::generic_category(), "watching the bus socket");
    }
    socket_ = poll.fd;
  }
  if ((poll.events & POLLIN) && !watchingReadable_) {
    watchingReadable_ = true;
    watchSocket(Reactor::read_op);
  }
  if ((poll.events & POLLOUT) && !waitingForWritable_) {
    // The reactor holds the socket's lock while the watch runs: the wait is
    // set up from the loop instead.
    if (insideReactor_) return false;
    waitingForWritable_ = true;
    watchSocket(Reactor::write_op);
  }
  if (poll.timeout_usec == std::numeric_limits<std::uint64_t>::max()) return true;
  // sd-bus gives the deadline on CLOCK_MONOTONIC, the steady clock's.
  const auto due =
      boost::asio::steady_timer::time_point(std::chrono::microseconds(poll.timeout_usec));
  if (due <= boost::asio::steady_timer::clock_type::now()) return false;
  if (deadlineSetFor_ && *deadlineSetFor_ <= due) return true;
  deadlineSetFor_ = due;
  deadline_.expires_at(due);
  deadline_.async_wait([weak = std::weak_ptr<AsioBusPump*>(self_),
                        round = ++deadlineRound_](const boost::system::error_code& error) {
    const auto self = weak.lock();
    if (!self || !*self || error == boost::asio::error::operation_aborted) return;
    if ((*self)->deadlineRound_ != round) return;
    (*self)->deadlineSetFor_.reset();
    (*self)->pump();
  });
  return true;
}

void AsioBusPump::watchSocket(int operationType) {
  // Not speculative: the reactor registers the socket with epoll again,
  // which reports it at once if it is readable (or writable) already.
  reactor_.start_op(operationType, socket_, socketState_,
                    new SocketOperation(self_, operationType == Reactor::write_op), false, false);
}

void AsioBusPump::close() {
  if (closed_) return;
  closed_ = true;
  deadline_.cancel();
  if (onClosed_) onClosed_();
}

}  // namespace morvik::bluez
