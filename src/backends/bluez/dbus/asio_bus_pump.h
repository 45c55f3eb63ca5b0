#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/epoch.h"
#include "runtime/reactor_descriptor.h"
#include "runtime/weak_factory.h"

namespace sdbus {
class IConnection;
}

namespace morvik::bluez {

// Drives one D-Bus connection from an Asio loop, on the loop's thread: it
// processes everything the connection has ready, then waits for the
// connection's socket to become readable (or writable while messages are
// queued) or for its next internal time-out (a call's reply deadline), and
// processes again. No thread of its own and no blocking wait.
//
// Waits are kept, not set up anew every round, since setting one up costs
// system calls. The socket's readable watch stays set up (ReactorDescriptor)
// and processes the connection whenever the socket is readable. The time-out is
// moved only when the connection must wake earlier than it is set for; a
// later deadline is left to the time-out already set, which then wakes the
// pump early once and is set again.
class AsioBusPump {
 public:
  // `onClosed` runs once, from the loop, when the connection fails or
  // closes; the pump does nothing after that.
  AsioBusPump(boost::asio::io_context& context, sdbus::IConnection& connection,
              std::function<void()> onClosed);
  ~AsioBusPump();

  AsioBusPump(const AsioBusPump&) = delete;
  AsioBusPump& operator=(const AsioBusPump&) = delete;

  // Call after queueing a message. A message the connection could not write
  // at once is written when the socket takes it, and a new reply deadline
  // earlier than the time-out set moves it; when the connection holds
  // messages already read, it is processed soon.
  void schedule();

 private:
  void pump();
  // Sets up whatever wait the connection's state needs and is not set up
  // yet; false if the connection must be processed now.
  bool waitForConnection();
  void close();
  void post();

  boost::asio::io_context& context_;
  sdbus::IConnection& connection_;
  std::function<void()> onClosed_;
  // The connection's socket, once registered with the reactor.
  std::optional<ReactorDescriptor> socket_;
  boost::asio::steady_timer deadline_;
  // When the time-out is set for; empty when it is not set.
  std::optional<boost::asio::steady_timer::time_point> deadlineSetFor_;
  // Each wait for the time-out is one deadline; a newer one ends the last.
  Epoch deadlineEpoch_;
  bool watchingReadable_ = false;
  bool waitingForWritable_ = false;
  bool scheduled_ = false;
  // True while the watch processes the connection inside the reactor.
  bool insideReactor_ = false;
  bool closed_ = false;
  // Last, so that it dies first: handlers queued on the loop hold its
  // pointers, since they may outlive the pump.
  WeakFactory<AsioBusPump> weakFactory_{this};
};

}  // namespace morvik::bluez
