#include "backends/bluez/dbus/socket_write_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// What the errno of a send the socket refused means: no room for now, or a
// failure, whose errno is kept.
WriteChannel::SendResult refusal(int& error) {
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
    return WriteChannel::SendResult::Full;
  }
  error = errno;
  return WriteChannel::SendResult::Failed;
}

}  // namespace

WriteChannel::SendResult SocketWriteChannel::send(std::span<const std::uint8_t> bytes, int& error) {
  while (true) {
    // One datagram, whole or not at all; MSG_NOSIGNAL: a closed peer is an
    // error here, not a SIGPIPE.
    const ssize_t sent =
        ::send(descriptor_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return SendResult::Sent;
    if (errno == EINTR) continue;
    return refusal(error);
  }
}

WriteChannel::SendResult SocketWriteChannel::sendEach(std::span<const std::uint8_t> bytes,
                                                      std::size_t chunkBytes, std::size_t count,
                                                      std::size_t& sent, int& error) {
  sent = 0;
  while (sent < count && !bytes.empty()) {
    // The next datagrams, each one message of one piece.
    std::size_t batch = 0;
    for (std::span<const std::uint8_t> rest = bytes;
         batch < kDatagramsPerCall && sent + batch < count && !rest.empty(); ++batch) {
      const std::size_t length = std::min(chunkBytes, rest.size());
      pieces_[batch] = iovec{const_cast<std::uint8_t*>(rest.data()), length};
      headers_[batch] = mmsghdr{};
      headers_[batch].msg_hdr.msg_iov = &pieces_[batch];
      headers_[batch].msg_hdr.msg_iovlen = 1;
      rest = rest.subspan(length);
    }
    // Each message whole or not at all, in order; a call that sent some
    // stops at the first it could not send.
    const int went = ::sendmmsg(descriptor_, headers_.data(), static_cast<unsigned>(batch),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (went < 0) {
      if (errno == EINTR) continue;
      return refusal(error);
    }
    for (int i = 0; i < went; ++i) bytes = bytes.subspan(std::min(chunkBytes, bytes.size()));
    sent += static_cast<std::size_t>(went);
    // A call that sent only some found the socket full, and the reader frees
    // a few datagrams at a time: calling again at once would send those few
    // per call until one is refused. The socket is taken for full; the wait
    // for room ends when it has drained to a quarter, with the datagrams
    // already in it still to be read.
    if (static_cast<std::size_t>(went) < batch) return SendResult::Full;
  }
  return SendResult::Sent;
}

void SocketWriteChannel::waitWritable(std::function<void()> onWritable) {
  watch_->waitWritable(std::move(onWritable));
}

}  // namespace morvik::bluez
