#include "host/stdin_reader_thread.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "host/shutdown_signals.h"

namespace morvik {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

void readUntilEnd(int fd, const ChunkConsumer& consume) {
  const auto buffer = std::make_unique<char[]>(kReadSize);
  while (true) {
    const ssize_t count = ::read(fd, buffer.get(), kReadSize);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor in non-blocking mode (the flag belongs to the open file
      // and may have been set by another process sharing it) has nothing to
      // read yet: wait until it has, rather than taking this for the end.
      pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
      ::poll(&readable, 1, -1);
      continue;
    }
    if (count <= 0) break;
    consume(std::string_view(buffer.get(), static_cast<std::size_t>(count)));
  }
  consume(std::string_view());
}

}  // namespace

void startStdinReaderThread(int fd, ChunkConsumer consume) {
  // The reader thread never takes the shutdown signals: they belong to the
  // main thread's watcher.
  const ShutdownSignalsBlocked blocked;
  std::thread([fd, consume = std::move(consume)] { readUntilEnd(fd, consume); }).detach();
}

}  // namespace morvik
