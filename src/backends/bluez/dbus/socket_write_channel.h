#pragma once

#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "backends/bluez/dbus/bluez_bus.h"
#include "runtime/reactor_descriptor.h"

namespace morvik::bluez {

// The AcquireWrite socket of one characteristic: a non-blocking
// SOCK_SEQPACKET descriptor, owned and closed here, watched for writability
// through the main loop's reactor.
class SocketWriteChannel final : public WriteChannel {
 public:
  // Takes ownership of `descriptor` and makes it non-blocking.
  SocketWriteChannel(boost::asio::io_context& context, int descriptor, std::uint16_t mtu);
  ~SocketWriteChannel() override;

  SocketWriteChannel(const SocketWriteChannel&) = delete;
  SocketWriteChannel& operator=(const SocketWriteChannel&) = delete;

  SendResult send(std::span<const std::uint8_t> bytes, int& error) override;
  // With sendmmsg: up to kDatagramsPerCall datagrams a system call.
  SendResult sendEach(std::span<const std::uint8_t> bytes, std::size_t chunkBytes,
                      std::size_t count, std::size_t& sent, int& error) override;
  void waitWritable(std::function<void()> onWritable) override;
  std::uint16_t mtu() const override { return mtu_; }

 private:
  static constexpr std::size_t kDatagramsPerCall = 128;

  int descriptor_;
  std::uint16_t mtu_;
  std::optional<ReactorDescriptor> watch_;
  // The headers of one sendmmsg call, kept so that a call allocates nothing.
  std::array<mmsghdr, kDatagramsPerCall> headers_{};
  std::array<iovec, kDatagramsPerCall> pieces_{};
};

}  // namespace morvik::bluez
