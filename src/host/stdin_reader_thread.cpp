#include "host/stdin_reader_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "host/shutdown_signals.h"

namespace morvik {
namespace {

// A pipe of 64 KiB, Linux's default, hands a request line of a megabyte
// over in sixteen pieces, each a sleep and a wake-up of both this thread and
// the application's writer. A larger pipe (the most an unprivileged process
// may ask for is 1 MiB by default) takes most such lines at once.
constexpr int kPipeBytes = 1024 * 1024;
// As much as the pipe holds: a line that is in the pipe whole is read in one
// piece and parsed where it was read, rather than put together from pieces
// in a buffer of its own.
constexpr std::size_t kReadSize = kPipeBytes;

void enlargePipe(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  // Refused (a lower system limit, a pipe already larger): the default stays.
  if (::fcntl(fd, F_GETPIPE_SZ) < kPipeBytes) ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

void readUntilEnd(int fd, const ChunkConsumer& consume) {
  enlargePipe(fd);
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
