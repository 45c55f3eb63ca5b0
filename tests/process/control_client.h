#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace morvik::testing {

// A controller on the simulation control socket of a running helper. Replies
// and pushed observations are told apart by their `observed` member; every
// wait has a generous deadline and nothing sleeps.
class ControlClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDeadline{20};

  // Connects to the socket at `path`; it must exist already.
  explicit ControlClient(const std::string& path);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Sends one command and returns its reply; observations that arrive first
  // are kept for `nextObservation`. An empty object when no reply came.
  boost::json::object command(const boost::json::object& command);

  // The next observation, waiting for it; nothing after the deadline.
  std::optional<boost::json::object> nextObservation();
  // Skips observations until one matches `wanted` and returns it.
  std::optional<boost::json::object> waitForObservation(
      const std::function<bool(const boost::json::object&)>& wanted);

 private:
  std::optional<boost::json::object> nextRecord(Clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  std::deque<boost::json::object> observations_;
};

}  // namespace morvik::testing
