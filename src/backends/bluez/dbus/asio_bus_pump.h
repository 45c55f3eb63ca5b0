#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace sdbus {
class IConnection;
}

namespace morvik::bluez {

// Drives one D-Bus connection from an Asio loop, on the loop's thread: it
// processes everything the connection has ready, then waits for the
// connection's socket to become readable (or writable while messages are
// queued) or for its next internal time-out (a call's reply deadline), and
// processes again. No thread of its own and no blocking wait.
class AsioBusPump {
 public:
  // `onClosed` runs once, from the loop, when the connection fails or
  // closes; the pump does nothing after that.
  AsioBusPump(boost::asio::io_context& context, sdbus::IConnection& connection,
              std::function<void()> onClosed);
  ~AsioBusPump();

  AsioBusPump(const AsioBusPump&) = delete;
  AsioBusPump& operator=(const AsioBusPump&) = delete;

  // Processes the connection soon. Call after queueing a message, so that it
  // is written and the waits are set up again for the new state.
  void schedule();

  bool isClosed() const { return closed_; }

 private:
  void pump();
  void waitForConnection();
  void close();
  // A handler for a wait set up in `round`; stale rounds are ignored.
  std::function<void(const boost::system::error_code&)> wakeUpFor(std::uint64_t round);

  boost::asio::io_context& context_;
  sdbus::IConnection& connection_;
  std::function<void()> onClosed_;
  std::optional<boost::asio::posix::stream_descriptor> socket_;
  boost::asio::steady_timer deadline_;
  std::uint64_t round_ = 0;
  bool scheduled_ = false;
  bool closed_ = false;
  // Handlers queued on the loop check it, since they may outlive the pump.
  std::shared_ptr<AsioBusPump*> self_;
};

}  // namespace morvik::bluez
