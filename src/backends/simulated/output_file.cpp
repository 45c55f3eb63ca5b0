/*
 * Opens a file for appending without waiting on it, refuses unsuitable kinds by inspecting the
 * open descriptor, and appends byte runs with one open and close per call.
 */
#include "backends/simulated/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvik::simulation {
namespace {

bool isStandardOutput(const struct stat& file) {
  // Device and inode identify a file whatever its path, so a standard output redirected to the
  // same file is caught.
  struct stat output {};
  return ::fstat(STDOUT_FILENO, &output) == 0 && output.st_dev == file.st_dev &&
         output.st_ino == file.st_ino;
}

}  // namespace

int openOutputFile(const std::string& path, std::string& problem) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    problem = std::string("cannot be opened for appending: ") + std::strerror(errno) + ".";
    return -1;
  }
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
    problem = "is not a regular file.";
  } else if (isStandardOutput(file)) {
    problem = "is the helper's own standard output.";
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

void appendToOutputFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::string problem;
  const int fd = openOutputFile(path, problem);
  if (fd < 0) return;
  // One write may take only part of the data: if 4 of 10 bytes go through, the loop continues with
  // the remaining 6.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  ::close(fd);
}

}  // namespace morvik::simulation
