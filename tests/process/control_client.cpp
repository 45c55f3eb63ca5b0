/*
 * Talks to the helper over a Unix stream socket, one JSON object per line. nextRecord cuts lines
 * out of a buffer that outlives the call; command and nextObservation sort those records, and
 * observations met while waiting for a reply are queued for later. One client carries one command
 * at a time.
 */
#include "process/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace morvik::testing {

ControlClient::ControlClient(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
  }
}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

boost::json::object ControlClient::command(const boost::json::object& command) {
  const std::string line = boost::json::serialize(command) + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error here, where SIGPIPE would end the test process.
  if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return {};
  }
  // One deadline for the whole wait, so a stream of observations cannot keep extending it.
  const auto deadline = Clock::now() + kDeadline;
  while (auto record = nextRecord(deadline)) {
    if (!record->contains("observed")) return *record;
    observations_.push_back(std::move(*record));
  }
  return {};
}

std::optional<boost::json::object> ControlClient::nextObservation() {
  if (!observations_.empty()) {
    auto first = std::move(observations_.front());
    observations_.pop_front();
    return first;
  }
  const auto deadline = Clock::now() + kDeadline;
  while (auto record = nextRecord(deadline)) {
    if (record->contains("observed")) return record;
  }
  return std::nullopt;
}

std::optional<boost::json::object> ControlClient::waitForObservation(
    const std::function<bool(const boost::json::object&)>& wanted) {
  // Each round gets a fresh deadline, and observations that don't match are lost to later calls.
  while (auto observation = nextObservation()) {
    if (wanted(*observation)) return observation;
  }
  return std::nullopt;
}

std::optional<boost::json::object> ControlClient::nextRecord(Clock::time_point deadline) {
  for (;;) {
    // A recv may bring several lines or half of one; what follows the newline stays for the next
    // call.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      const std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return boost::json::parse(line).as_object();
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    // A signal only interrupts the wait; the next round works out the time left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char block[65536];
    const ssize_t got = ::recv(fd_, block, sizeof block, 0);
    if (got <= 0) return std::nullopt;
    buffer_.append(block, static_cast<std::size_t>(got));
  }
}

}  // namespace morvik::testing
