// The AcquireWrite socket's channel on a real SOCK_SEQPACKET socketpair and
// the main loop's reactor: whole datagrams in order, a full socket that takes
// nothing, the wait for room, and a closed peer.
#include "backends/bluez/dbus/socket_write_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <span>
#include <vector>

namespace morvik::bluez {
namespace {

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~Pair() {
    if (theirs >= 0) ::close(theirs);
  }
  // Reads every datagram waiting on bluetoothd's end.
  std::vector<std::vector<std::uint8_t>> drain() {
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::uint8_t buffer[600];
    while (true) {
      const ssize_t got = ::recv(theirs, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) break;
      datagrams.emplace_back(buffer, buffer + got);
    }
    return datagrams;
  }
  int ours = -1;
  int theirs = -1;
};

std::vector<std::uint8_t> chunk(std::size_t index) {
  std::vector<std::uint8_t> bytes(182);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(index + i);
  return bytes;
}

TEST(SocketWriteChannel, FillsUpWaitsForRoomAndKeepsEveryDatagramInOrder) {
  boost::asio::io_context context;
  Pair pair;
  SocketWriteChannel channel(context, pair.ours, 247);
  EXPECT_EQ(channel.mtu(), 247);

  // Send until the socket is full: a refused send takes nothing.
  std::size_t sent = 0;
  int error = 0;
  while (channel.send(chunk(sent), error) == WriteChannel::SendResult::Sent) {
    ++sent;
    ASSERT_LT(sent, 1000000u) << "the socket never filled up";
  }
  ASSERT_GT(sent, 0u);
  bool woken = false;
  channel.waitWritable([&] { woken = true; });
  context.poll();
  EXPECT_FALSE(woken) << "woken while full";

  // bluetoothd reads: the wait ends, and what was read is whole and in order.
  auto received = pair.drain();
  context.run_one_for(std::chrono::seconds(5));
  EXPECT_TRUE(woken);
  ASSERT_EQ(channel.send(chunk(sent), error), WriteChannel::SendResult::Sent);
  ++sent;
  for (auto& datagram : pair.drain()) received.push_back(std::move(datagram));
  ASSERT_EQ(received.size(), sent);
  for (std::size_t i = 0; i < sent; ++i) EXPECT_EQ(received[i], chunk(i)) << i;
}

// Runs of datagrams cut from one buffer, several system calls' worth at a
// time: whole, in order and once each, the run stopped exactly at the first
// datagram the full socket refused, and the last one shorter.
TEST(SocketWriteChannel, SendsRunsOfDatagramsInOrderAndStopsAtTheFirstRefused) {
  boost::asio::io_context context;
  Pair pair;
  SocketWriteChannel channel(context, pair.ours, 247);
  constexpr std::size_t kChunk = 244;
  std::vector<std::uint8_t> data(kChunk * 1500 + 100);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const auto expected = [&](std::size_t index) {
    const std::size_t begin = index * kChunk;
    return std::vector<std::uint8_t>(
        data.begin() + static_cast<std::ptrdiff_t>(begin),
        data.begin() + static_cast<std::ptrdiff_t>(std::min(begin + kChunk, data.size())));
  };
  const std::size_t total = 1501;

  std::vector<std::vector<std::uint8_t>> received;
  std::size_t offered = 0;  // datagrams handed to the channel and sent
  std::size_t fullRuns = 0;
  for (std::size_t round = 0; offered < total && round < 1000; ++round) {
    // Runs of every length, from one datagram to more than a call holds.
    const std::size_t count = 1 + (round * 37) % 200;
    std::size_t sent = 99999;
    int error = 0;
    const auto result = channel.sendEach(
        std::span<const std::uint8_t>(data).subspan(offered * kChunk), kChunk, count, sent, error);
    ASSERT_NE(result, WriteChannel::SendResult::Failed) << error;
    ASSERT_LE(sent, count);
    offered += sent;
    if (result == WriteChannel::SendResult::Full) {
      ASSERT_LT(sent, count);
      ++fullRuns;
      // Nothing beyond the datagrams counted as sent reached the socket.
      for (auto& datagram : pair.drain()) received.push_back(std::move(datagram));
      ASSERT_EQ(received.size(), offered);
    } else {
      ASSERT_EQ(sent, std::min(count, total - (offered - sent)));
    }
  }
  for (auto& datagram : pair.drain()) received.push_back(std::move(datagram));
  EXPECT_GT(fullRuns, 0u) << "the socket never filled up";
  ASSERT_EQ(received.size(), total);
  for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(received[i], expected(i)) << i;
  EXPECT_EQ(received.back().size(), 100u);
}

// One datagram or a run of them: a closed peer fails the send with its
// error, and no signal.
TEST(SocketWriteChannel, AClosedPeerFailsTheSendWithItsErrorAndNoSignal) {
  boost::asio::io_context context;
  Pair pair;
  SocketWriteChannel channel(context, pair.ours, 23);
  ::close(pair.theirs);
  pair.theirs = -1;
  int error = 0;
  EXPECT_EQ(channel.send(chunk(0), error), WriteChannel::SendResult::Failed);
  EXPECT_EQ(error, EPIPE);

  const std::vector<std::uint8_t> data(200, 1);
  std::size_t sent = 99;
  error = 0;
  EXPECT_EQ(channel.sendEach(data, 20, 10, sent, error), WriteChannel::SendResult::Failed);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(error, EPIPE);
}

}  // namespace
}  // namespace morvik::bluez
