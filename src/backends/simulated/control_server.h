#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "backends/simulated/simulated_backend.h"

namespace morvik::simulation {

// The simulation control socket: a Unix stream socket through which one
// controller at a time scripts the simulated stack with JSON lines and
// receives what the bridge asked of it. It runs on the main io_context, so
// the simulated stack is only ever touched on the main thread.
class ControlServer {
 public:
  // The longest command line; a longer one is refused and skipped.
  static constexpr std::size_t kMaximumCommandBytes = 1024 * 1024;
  // Replies and observations waiting for a controller that does not read;
  // past this the controller is dropped instead of the helper growing.
  static constexpr std::size_t kMaximumPendingOutputBytes = 64 * 1024 * 1024;

  // Creates the socket at `path` with mode 0600 and starts accepting. An
  // existing path is only replaced when it is a socket nobody listens on.
  // Throws ConfigError when the socket cannot be created.
  ControlServer(boost::asio::io_context& context, SimulatedBackend& backend,
                const std::string& path);
  ~ControlServer();

  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Sends what is still queued as far as the controller takes it without
  // waiting, stops listening, drops the controller and removes the socket
  // file. Safe to call more than once; the process may exit right after.
  void close();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvik::simulation
