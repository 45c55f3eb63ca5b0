/*
 * Serves a Unix stream socket on which one controller at a time sends commands as lines and
 * receives replies and, on request, observations. Bytes go from read through consume and
 * handleLine to executeControlCommand; the reply goes through send into the output buffer, and
 * flush moves it to the socket. Observations enter at observe and join the same buffer, so lines
 * keep their order. Sending can drop the controller, so code that goes on afterwards first
 * compares `controller_` with the one it holds. Pending handlers keep the Impl alive, and
 * `closed_` tells them to stop.
 */
#include "backends/simulated/control_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "backends/simulated/control_commands.h"
#include "backends/simulated/json_member_reader.h"
#include "protocol/json_serializer.h"

namespace morvik::simulation {
namespace {

namespace asio = boost::asio;
using Stream = asio::local::stream_protocol;

std::string systemMessage(int error) {
  return std::strerror(error);
}

// The line sent to a second controller before it is disconnected.
constexpr std::string_view kBusyReply =
    "{\"ok\":false,\"error\":\"Another controller is connected; one controller at a time.\"}\n";

// How long to wait before accepting again after accepting failed.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// The two codes may differ in value between platforms, so both are tested.
bool wouldBlock(const boost::system::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// One connected controller and its buffers.
struct Controller {
  explicit Controller(Stream::socket connected) : socket(std::move(connected)) {}

  Stream::socket socket;
  ControllerSettings settings;
  std::array<char, 65536> readBuffer{};
  std::string input;  // bytes not yet cut into lines
  // Set when an unfinished line outgrew the limit; everything up to its line feed is then thrown
  // away.
  bool discardingLine = false;
  std::string output;    // replies and observations not yet sent
  std::size_t sent = 0;  // bytes of `output` already sent
  // True while a wait for room is pending, so that no second one is started.
  bool waitingToWrite = false;
  // Set once the controller ended its side cleanly; flush then drops it as soon as the output is
  // empty.
  bool inputEnded = false;
};

}  // namespace

// Asynchronous handlers can outlast the ControlServer, so the state lives in a shared object to
// which each pending operation holds a reference. The backend's observer holds only a weak one, so
// that it does not keep the server alive.
class ControlServer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::io_context& context, SimulatedBackend& backend, const std::string& path)
      : context_(context), backend_(backend), path_(path), acceptor_(context) {
    Stream::endpoint endpoint;
    try {
      endpoint = Stream::endpoint(path);
    } catch (const boost::system::system_error&) {
      throw ConfigError("The control socket path " + path + " is too long.");
    }
    clearStaleSocket(endpoint);
    boost::system::error_code error;
    acceptor_.open(Stream(), error);
    if (!error) {
      // No moment in which the socket is open to others.
      const mode_t previous = ::umask(0177);
      // Binding creates the file. The mask leaves 0777 & ~0177 = 0600, and since it applies to the
      // whole process it is restored at once.
      acceptor_.bind(endpoint, error);
      ::umask(previous);
    }
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      throw ConfigError("The control socket " + path + " cannot be created: " + error.message() +
                        ".");
    }
    ::chmod(path.c_str(), 0600);
    struct stat created {};
    // Device and inode identify the file just created, so that removeSocketFile can recognise it
    // later. If this lookup fails, the path is not owned and close leaves the file in place.
    if (::lstat(path.c_str(), &created) == 0) {
      device_ = created.st_dev;
      inode_ = created.st_ino;
      ownsPath_ = true;
    }
  }

  // Separate from the constructor because weak_from_this and shared_from_this work only once a
  // shared_ptr owns the object.
  void start() {
    backend_.setObserver([weak = weak_from_this()](const SimulatedObservation& observation) {
      if (auto self = weak.lock()) self->observe(observation);
    });
    accept();
  }

  void close() {
    if (closed_) return;
    // Set before the flush below, so that waitToWrite starts no new wait and handlers that run
    // later return at once.
    closed_ = true;
    backend_.setObserver(nullptr);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (controller_) {
      flush(controller_);
      // The flush may already have dropped the controller, on a write error or because its input
      // had ended.
      if (controller_) controller_->socket.close(ignored);
      controller_.reset();
    }
    removeSocketFile();
  }

 private:
  // A socket left behind by a process that is gone is replaced; anything
  // else at the path is left alone.
  void clearStaleSocket(const Stream::endpoint& endpoint) {
    struct stat existing {};
    // lstat looks at a symbolic link itself, so a link to a socket is refused as not being a
    // socket.
    if (::lstat(path_.c_str(), &existing) != 0) {
      if (errno == ENOENT) return;
      throw ConfigError("The control socket path " + path_ +
                        " cannot be checked: " + systemMessage(errno) + ".");
    }
    if (!S_ISSOCK(existing.st_mode)) {
      throw ConfigError("The control socket path " + path_ +
                        " exists and is not a socket; it is left alone.");
    }
    // A trial connection tells a live socket from a stale one. Success, or a connection that would
    // have to wait, means somebody listens; a refusal means nobody does. Any other error proves
    // neither, so the file stays. The probe is non-blocking so that a busy listener cannot hold up
    // the start.
    Stream::socket probe(context_);
    boost::system::error_code error;
    probe.open(Stream(), error);
    if (!error) probe.non_blocking(true, error);
    if (!error) probe.connect(endpoint, error);
    if (!error || wouldBlock(error)) {
      throw ConfigError("The control socket " + path_ + " is in use by another process.");
    }
    if (error != asio::error::connection_refused) {
      throw ConfigError("The control socket " + path_ + " cannot be checked: " + error.message() +
                        ".");
    }
    if (::unlink(path_.c_str()) != 0) {
      throw ConfigError("The stale control socket " + path_ +
                        " cannot be removed: " + systemMessage(errno) + ".");
    }
  }

  // Removes the path only while it still leads to the file created here; one that has since taken
  // its place stays.
  void removeSocketFile() {
    if (!ownsPath_) return;
    ownsPath_ = false;
    struct stat current {};
    if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ &&
        current.st_ino == inode_) {
      ::unlink(path_.c_str());
    }
  }

  void accept() {
    acceptor_.async_accept(
        [self = shared_from_this()](boost::system::error_code error, Stream::socket socket) {
          // Closing the acceptor aborts the pending accept; `closed_` also covers a connection
          // that was accepted just before.
          if (self->closed_ || error == asio::error::operation_aborted) return;
          if (!error) {
            self->welcome(std::move(socket));
            self->accept();
            return;
          }
          // Accepting failed (out of descriptors, say): try again a little
          // later instead of spinning on the error.
          auto retry = std::make_shared<asio::steady_timer>(self->context_, kAcceptRetryDelay);
          // The handler holds `retry` because destroying the timer would cancel the wait.
          retry->async_wait([self, retry](boost::system::error_code) {
            if (!self->closed_) self->accept();
          });
        });
  }

  void welcome(Stream::socket socket) {
    boost::system::error_code error;
    if (controller_) {
      // One controller at a time: the newcomer is told so and let go.
      socket.non_blocking(true, error);
      // One attempt without waiting; the result does not matter, as the socket is closed next
      // either way.
      socket.write_some(asio::buffer(kBusyReply), error);
      socket.close(error);
      return;
    }
    // flush writes synchronously, so a blocking socket would stall the whole io_context when the
    // controller reads slowly.
    socket.non_blocking(true, error);
    controller_ = std::make_shared<Controller>(std::move(socket));
    read(controller_);
  }

  // One read runs at a time, and the next starts only when consume is done with readBuffer. The
  // handler holds the controller, so the buffer outlives the operation even if the controller is
  // dropped meanwhile.
  void read(const std::shared_ptr<Controller>& controller) {
    controller->socket.async_read_some(
        asio::buffer(controller->readBuffer),
        [self = shared_from_this(), controller](boost::system::error_code error, std::size_t size) {
          if (self->closed_ || self->controller_ != controller) return;
          if (error) {
            self->endInput(controller, error == asio::error::eof);
            return;
          }
          self->consume(controller, std::string_view(controller->readBuffer.data(), size));
          if (self->controller_ == controller) self->read(controller);
        });
  }

  // Cuts complete lines out of the collected bytes and keeps the rest for the next chunk. With
  // "ab\ncd" the line feed is at 2, the line is "ab", `start` becomes 3 and "cd" remains.
  void consume(const std::shared_ptr<Controller>& controller, std::string_view chunk) {
    auto& input = controller->input;
    input.append(chunk);
    std::size_t start = 0;
    for (std::size_t end; (end = input.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(input.data() + start, end - start);
      if (controller->discardingLine) {
        // The tail of a line already refused as too long.
        controller->discardingLine = false;
        continue;
      }
      handleLine(controller, line);
      // The reply may have dropped the controller; the lines after it must then not be carried
      // out.
      if (controller_ != controller) return;
    }
    input.erase(0, start);
    // Keeps an endless line from filling memory. The flag makes the refusal go out once, however
    // many more chunks the line has; a long line that arrives complete is refused in handleLine
    // instead.
    if (input.size() > kMaximumCommandBytes) {
      input.clear();
      if (!controller->discardingLine) {
        controller->discardingLine = true;
        refuseLongLine(controller);
      }
    }
  }

  void handleLine(const std::shared_ptr<Controller>& controller, std::string_view line) {
    // Lines ending in CR LF work too, and the CR does not count towards the limit. Blank lines get
    // no reply.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (line.size() > kMaximumCommandBytes) {
      refuseLongLine(controller);
      return;
    }
    send(controller, executeControlCommand(backend_, line, controller->settings));
  }

  void refuseLongLine(const std::shared_ptr<Controller>& controller) {
    send(controller, {{"ok", false},
                      {"error", "The command is longer than " +
                                    std::to_string(kMaximumCommandBytes) + " bytes."}});
  }

  // The controller stopped sending: a last line without a line feed is still
  // a command; the controller is let go once everything is sent.
  void endInput(const std::shared_ptr<Controller>& controller, bool cleanEnd) {
    if (cleanEnd && !controller->discardingLine && !controller->input.empty()) {
      const std::string last = std::move(controller->input);
      handleLine(controller, last);
      if (controller_ != controller) return;
    }
    if (!cleanEnd) {
      drop(controller);
      return;
    }
    controller->inputEnded = true;
    // The controller may have closed only its sending side and still be reading, so queued replies
    // go out first. Without new observations the output can run empty; if it already is, flush
    // drops the controller right away.
    controller->settings.observing = false;
    flush(controller);
  }

  // Observations made while nobody is observing are discarded, not kept for later.
  void observe(const SimulatedObservation& observation) {
    if (controller_ && controller_->settings.observing) {
      send(controller_, observationRecord(observation));
    }
  }

  void send(const std::shared_ptr<Controller>& controller, const boost::json::object& record) {
    auto text = serializeCompact(record);
    if (!text) text = R"({"ok":false,"error":"The reply could not be written as JSON."})";
    controller->output += *text;
    controller->output += '\n';
    // Only unsent bytes count: with 70 MiB in the buffer and 10 MiB of it sent, 60 MiB are pending
    // and the controller stays.
    if (controller->output.size() - controller->sent > kMaximumPendingOutputBytes) {
      drop(controller);
      return;
    }
    flush(controller);
  }

  // Sends what the socket takes now and waits for room for the rest.
  void flush(const std::shared_ptr<Controller>& controller) {
    auto& output = controller->output;
    // A write may take only part of the data, so `sent` advances by what was taken and the loop
    // goes on until the output is empty or the socket is full.
    while (controller->sent < output.size()) {
      boost::system::error_code error;
      const std::size_t written = controller->socket.write_some(
          asio::buffer(output.data() + controller->sent, output.size() - controller->sent), error);
      if (wouldBlock(error)) {
        waitToWrite(controller);
        compact(controller);
        return;
      }
      if (error) {
        drop(controller);
        return;
      }
      controller->sent += written;
    }
    output.clear();
    controller->sent = 0;
    if (controller->inputEnded) drop(controller);
  }

  void waitToWrite(const std::shared_ptr<Controller>& controller) {
    if (controller->waitingToWrite || closed_) return;
    controller->waitingToWrite = true;
    controller->socket.async_wait(
        Stream::socket::wait_write,
        [self = shared_from_this(), controller](boost::system::error_code error) {
          controller->waitingToWrite = false;
          if (self->closed_ || self->controller_ != controller) return;
          if (error) {
            self->drop(controller);
            return;
          }
          self->flush(controller);
        });
  }

  // Erasing at the front moves everything behind it, so it waits until at least 1 MiB and half the
  // buffer are sent. Of 3 MiB, 1 MiB sent is too little (2 < 3), while 2 MiB is enough (4 >= 3).
  // No erase moves more bytes than it removes.
  static void compact(const std::shared_ptr<Controller>& controller) {
    if (controller->sent >= 1024 * 1024 && controller->sent * 2 >= controller->output.size()) {
      controller->output.erase(0, controller->sent);
      controller->sent = 0;
    }
  }

  void drop(const std::shared_ptr<Controller>& controller) {
    boost::system::error_code ignored;
    controller->socket.close(ignored);
    // When called by way of observe or close, `controller` refers to `controller_` itself and is
    // empty after this, so callers return straight after dropping.
    if (controller_ == controller) controller_.reset();
  }

  asio::io_context& context_;
  SimulatedBackend& backend_;
  std::string path_;
  Stream::acceptor acceptor_;
  std::shared_ptr<Controller> controller_;
  bool closed_ = false;
  bool ownsPath_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

ControlServer::ControlServer(asio::io_context& context, SimulatedBackend& backend,
                             const std::string& path)
    : impl_(std::make_shared<Impl>(context, backend, path)) {
  impl_->start();
}

// Pending handlers share the Impl, so letting go of the pointer alone would not stop the server.
ControlServer::~ControlServer() {
  close();
}

void ControlServer::close() {
  impl_->close();
}

}  // namespace morvik::simulation
