#pragma once

#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>

namespace morvik::testing {

// A pipe whose read end a thread drains, `readSize` bytes at most per read,
// until the write end is closed: a parent that keeps reading our output.
class DrainedPipe {
 public:
  explicit DrainedPipe(std::size_t readSize = 65536) {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    reader_ = std::thread([this, readSize] {
      std::string buffer(readSize, '\0');
      ssize_t count;
      while ((count = ::read(fds_[0], buffer.data(), buffer.size())) > 0) {
        received_.append(buffer, 0, static_cast<std::size_t>(count));
      }
    });
  }
  DrainedPipe(const DrainedPipe&) = delete;
  DrainedPipe& operator=(const DrainedPipe&) = delete;
  ~DrainedPipe() { finish(); }

  int writeEnd() const { return fds_[1]; }

  // Closes the write end, waits until everything written was read, and
  // returns it.
  const std::string& finish() {
    if (reader_.joinable()) {
      ::close(fds_[1]);
      reader_.join();
      ::close(fds_[0]);
    }
    return received_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string received_;
};

}  // namespace morvik::testing
