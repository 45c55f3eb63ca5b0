// The floor of printing at full speed through bluetoothd: a plain client
// that takes the characteristic's write socket with one AcquireWrite call
// (sd-bus, blocking) and sends the payload on it in datagrams of the given
// size, as fast as the socket takes them, up to 128 a sendmmsg() call as
// the helper sends them, waiting with poll() when it is full. Nothing else:
// no JSON, no main loop, no timers.
//
//   DBUS_SYSTEM_BUS_ADDRESS=... morvik_bluez_socket_floor <characteristic path> <bytes> <chunk>
//
// It connects and acquires, writes "ready" to descriptor 3, then prints once
// for every SIGUSR1 and writes "done <nanoseconds>" to descriptor 3 after
// each print (or "failed <error>"). SIGTERM ends it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_payload.h"

namespace {

constexpr std::uint64_t kCallTimeoutMicroseconds = 10'000'000;
constexpr int kReportDescriptor = 3;
constexpr unsigned kDatagramsPerCall = 128;

std::int64_t nowNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void reportLine(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(kReportDescriptor, text.data(), text.size()) < 0) std::exit(1);
}

// AcquireWrite({}): the socket, owned by the caller, or -1.
int acquireWrite(sd_bus* bus, const char* characteristic, std::string& failure) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int descriptor = -1;
  int r = sd_bus_message_new_method_call(bus, &call, "org.bluez", characteristic,
                                         "org.bluez.GattCharacteristic1", "AcquireWrite");
  if (r >= 0) r = sd_bus_message_set_auto_start(call, 0);
  if (r >= 0) r = sd_bus_message_append(call, "a{sv}", 0);
  if (r >= 0) r = sd_bus_call(bus, call, kCallTimeoutMicroseconds, &error, &reply);
  int owned = -1;
  std::uint16_t mtu = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "hq", &owned, &mtu);
  // The descriptor belongs to the reply: keep a duplicate.
  if (r >= 0) descriptor = ::fcntl(owned, F_DUPFD_CLOEXEC, 3);
  if (r < 0) failure = error.message ? error.message : std::strerror(-r);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return descriptor;
}

using morvik::bench::payload;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <characteristic path> <bytes> <chunk>\n", argv[0]);
    return 2;
  }
  const char* characteristic = argv[1];
  const std::size_t size = std::strtoul(argv[2], nullptr, 10);
  const std::size_t chunk = std::strtoul(argv[3], nullptr, 10);
  const std::vector<std::uint8_t> data = payload(size);

  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  sigprocmask(SIG_BLOCK, &go, nullptr);

  sd_bus* bus = nullptr;
  if (const int r = sd_bus_open_system(&bus); r < 0) {
    reportLine(std::string("failed ") + std::strerror(-r));
    return 1;
  }
  std::string failure;
  const int socket = acquireWrite(bus, characteristic, failure);
  if (socket < 0) {
    reportLine("failed " + failure);
    return 1;
  }
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
  std::array<iovec, kDatagramsPerCall> pieces{};
  std::array<mmsghdr, kDatagramsPerCall> headers{};
  reportLine("ready");
  while (true) {
    int signal = 0;
    if (sigwait(&go, &signal) != 0) return 1;
    const std::int64_t start = nowNanoseconds();
    for (std::size_t offset = 0; offset < size;) {
      // The next datagrams, each one message of one piece.
      unsigned batch = 0;
      for (std::size_t at = offset; batch < kDatagramsPerCall && at < size; ++batch) {
        const std::size_t length = std::min(chunk, size - at);
        pieces[batch] = iovec{const_cast<std::uint8_t*>(&data[at]), length};
        headers[batch] = mmsghdr{};
        headers[batch].msg_hdr.msg_iov = &pieces[batch];
        headers[batch].msg_hdr.msg_iovlen = 1;
        at += length;
      }
      const int went = ::sendmmsg(socket, headers.data(), batch, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (went > 0) {
        offset = std::min(size, offset + static_cast<std::size_t>(went) * chunk);
        // All sent: on with the next run. Only some: the socket is full.
        if (static_cast<unsigned>(went) == batch) continue;
      }
      if (went > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        pollfd writable{.fd = socket, .events = POLLOUT, .revents = 0};
        ::poll(&writable, 1, -1);
        continue;
      }
      if (errno == EINTR) continue;
      reportLine(std::string("failed ") + std::strerror(errno));
      return 1;
    }
    reportLine("done " + std::to_string(nowNanoseconds() - start));
  }
}
