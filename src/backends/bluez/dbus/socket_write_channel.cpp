#include "backends/bluez/dbus/socket_write_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace morvik::bluez {

SocketWriteChannel::SocketWriteChannel(boost::asio::io_context& context, int descriptor,
                                       std::uint16_t mtu)
    : descriptor_(descriptor), mtu_(mtu) {
  const int flags = ::fcntl(descriptor_, F_GETFL);
  if (flags >= 0) ::fcntl(descriptor_, F_SETFL, flags | O_NONBLOCK);
  watch_.emplace(context, descriptor_);
}

SocketWriteChannel::~SocketWriteChannel() {
  // The watch goes first: it must not outlive the descriptor it watches.
  watch_.reset();
  ::close(descriptor_);
}

WriteChannel::SendResult SocketWriteChannel::send(std::span<const std::uint8_t> bytes, int& error) {
  while (true) {
    // One datagram, whole or not at all; MSG_NOSIGNAL: a closed peer is an
    // error here, not a SIGPIPE.
    const ssize_t sent =
        ::send(descriptor_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return SendResult::Sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::Full;
    error = errno;
    return SendResult::Failed;
  }
}

void SocketWriteChannel::waitWritable(std::function<void()> onWritable) {
  watch_->waitWritable(std::move(onWritable));
}

}  // namespace morvik::bluez
