/*
 * Talks to a control server over a real Unix socket in a temporary directory and checks what it
 * answers, pushes and refuses. Server and client share one thread, so the server gets on with its
 * work only while the client waits in send() or line(). The backend's virtual queue is never
 * advanced, so the tests look at replies, pushed observations and backend settings rather than at
 * timed effects. Each test starts the server itself, which leaves room to prepare the path first.
 */
#include "backends/simulated/control_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "backends/simulated/json_member_reader.h"
#include "runtime/virtual_main_queue.h"
#include "simulation/recording_delegate.h"

namespace morvik::simulation {
namespace {

using namespace std::chrono_literals;

// A controller on the other end of the socket. Everything the server does
// runs on `context`, on this thread, while the client waits for a line.
class Client {
 public:
  Client(boost::asio::io_context& context, const std::string& path) : context_(context) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // The kernel queues the connection on the listening socket, so this can succeed before the
    // server has run at all. Being connected does not yet mean being accepted.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(); }

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The socket is non-blocking and may take only part of the bytes, so the loop sends the
      // rest. MSG_NOSIGNAL turns a closed peer into an error here; otherwise SIGPIPE would end the
      // whole test process.
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      } else {
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        context_.run_one_for(10ms);  // let the server read
      }
    }
  }

  // The next line from the server, or "(end)" once it has closed, or
  // "(nothing)" when nothing came within the (generous) limit.
  std::string line(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One read may bring several lines, so the buffer is searched before the socket is read
      // again.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      // Checked only when no full line is left, so lines that arrived before the server closed are
      // still handed out. An unfinished last line is not.
      if (ended_) return "(end)";
      char block[65536];
      const ssize_t got = ::recv(fd_, block, sizeof block, 0);
      if (got > 0) {
        buffer_.append(block, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ended_ = true;
        continue;
      }
      if (std::chrono::steady_clock::now() > deadline) return "(nothing)";
      // The wait is short so that the loop gets back to the socket and the deadline even if the
      // server has nothing to do.
      context_.run_one_for(10ms);
    }
  }

  // Takes the next line as the reply, so earlier lines must have been read. "(end)" and
  // "(nothing)" are not JSON; parsing them throws and fails the test.
  boost::json::object reply(const std::string& command) {
    send(command + "\n");
    return boost::json::parse(line()).as_object();
  }

  // Ends only the sending half: the server sees the end of input while its answers can still be
  // read.
  void shutdownSending() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  boost::asio::io_context& context_;
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string buffer_;
};

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short, as socket paths must be.
    std::string pattern = (std::filesystem::temp_directory_path() / "mbh-XXXXXX").string();
    // mkdtemp writes the chosen name into the string itself, so the pattern has to be modifiable
    // and is the real path afterwards.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    directory_ = pattern;
    path_ = (directory_ / "control.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  void startServer() { server_ = std::make_unique<ControlServer>(context_, backend_, path_); }

  // Success reads "(created)", and that server is gone again by the time the caller sees it. Only
  // a ConfigError is turned into text; another exception fails the test.
  std::string creationError() {
    try {
      ControlServer server(context_, backend_, path_);
    } catch (const ConfigError& error) {
      return error.what();
    }
    return "(created)";
  }

  // The server is built from the context and the backend, so it is declared last and destroyed
  // first.
  boost::asio::io_context context_;
  VirtualMainQueue queue_;
  SimulatedBackend backend_{queue_};
  std::filesystem::path directory_;
  std::string path_;
  std::unique_ptr<ControlServer> server_;
};

const boost::json::object kOk = {{"ok", true}};

// A command that changes nothing here. Its reply being the next line shows
// that nothing else was sent before it: the server writes in order.
constexpr const char* kPing = R"({"op":"observations","on":false})";

TEST_F(ControlServerTest, CreatesAPrivateSocketAndRemovesItWhenClosed) {
  startServer();
  struct stat info {};
  ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  server_->close();
  EXPECT_FALSE(std::filesystem::exists(path_));
  // Closing twice, and destroying a closed server, must do nothing more.
  server_->close();
  server_.reset();
}

TEST_F(ControlServerTest, AnswersEachCommandLineOnceInOrder) {
  startServer();
  Client client(context_, path_);
  ASSERT_TRUE(client.connected());
  // Two commands in one chunk, a carriage return, an empty line, a bad one.
  client.send(
      "{\"op\":\"setAuthorization\",\"authorization\":\"denied\"}\r\n\n"
      "{\"op\":\"setState\",\"state\":\"off\"}\n{\"op\":\"observations\",\"on\":false}\n");
  // Four lines went out but only three answers follow, as the empty line gets none. The bad
  // command in the middle does not keep the next one from being answered.
  EXPECT_EQ(boost::json::parse(client.line()), kOk);
  EXPECT_EQ(boost::json::parse(client.line()).at("ok"), false);
  EXPECT_EQ(boost::json::parse(client.line()), kOk);
  EXPECT_EQ(client.reply(kPing), kOk);
  EXPECT_EQ(backend_.authorization(), Authorization::Denied);
  EXPECT_EQ(backend_.initialState(), ManagerState::PoweredOn);
}

TEST_F(ControlServerTest, PushesObservationsOnlyWhenAsked) {
  startServer();
  Client client(context_, path_);
  auto delegate = std::make_shared<testing::RecordingDelegate>();
  auto central = backend_.createCentralManager(delegate, false);
  central->scanForPeripherals(false);  // before anyone asked: not pushed

  // The first line to arrive is this reply, which shows that the earlier scan was not pushed.
  EXPECT_EQ(client.reply(R"({"op":"observations","on":true})"), kOk);
  central->scanForPeripherals(true);
  central->stopScan();
  EXPECT_EQ(boost::json::parse(client.line()),
            (boost::json::object{{"observed", "scan"}, {"on", true}, {"allowDuplicates", true}}));
  EXPECT_EQ(boost::json::parse(client.line()),
            (boost::json::object{{"observed", "scan"}, {"on", false}}));

  // Here the ping does have an effect: it switches observations off. The scan after it would
  // otherwise arrive ahead of the second reply.
  EXPECT_EQ(client.reply(kPing), kOk);
  central->scanForPeripherals(false);
  EXPECT_EQ(client.reply(kPing), kOk);
}

TEST_F(ControlServerTest, ServesOneControllerAtATime) {
  startServer();
  auto first = std::make_unique<Client>(context_, path_);
  EXPECT_EQ(first->reply(R"({"op":"observations","on":true})"), kOk);

  Client second(context_, path_);
  // The second client does get a connection; it is told why it is refused and then closed, while
  // the first stays connected.
  EXPECT_EQ(second.line(), R"({"ok":false,"error":"Another controller is connected; one )"
                           R"(controller at a time."})");
  EXPECT_EQ(second.line(), "(end)");

  first.reset();
  Client third(context_, path_);
  // The settings of the first controller went with it.
  EXPECT_EQ(third.reply(R"({"op":"setState","state":"unknown"})"), kOk);
  // Creating a central is observed, so a leftover setting would put that record ahead of the
  // ping's reply.
  backend_.createCentralManager(std::make_shared<testing::RecordingDelegate>(), false);
  EXPECT_EQ(third.reply(kPing), kOk);
}

TEST_F(ControlServerTest, RefusesAnOverlongLineOnceAndGoesOn) {
  startServer();
  Client client(context_, path_);
  const std::string longLine(ControlServer::kMaximumCommandBytes + 100, 'x');
  // No line feed yet: the refusal comes as soon as the limit is passed, without waiting for the
  // line to end.
  client.send(longLine);
  EXPECT_EQ(client.line(), R"({"ok":false,"error":"The command is longer than 1048576 bytes."})");
  // This continues the same line, which is dropped up to its line feed without a second refusal.
  // The ping behind it is a new line and is answered.
  client.send(longLine + "\n" + kPing + "\n");
  EXPECT_EQ(boost::json::parse(client.line()), kOk);
  EXPECT_EQ(client.reply(kPing), kOk);

  // A whole overlong line in one go, with its line feed.
  client.send(std::string(ControlServer::kMaximumCommandBytes + 1, ' ') + "\n");
  EXPECT_EQ(client.line(), R"({"ok":false,"error":"The command is longer than 1048576 bytes."})");
}

TEST_F(ControlServerTest, ALastLineWithoutLineFeedIsAnsweredBeforeClosing) {
  startServer();
  Client client(context_, path_);
  client.send(R"({"op":"setAuthorization","authorization":"restricted"})");
  // The end of input stands in for the missing line feed.
  client.shutdownSending();
  EXPECT_EQ(boost::json::parse(client.line()), kOk);
  EXPECT_EQ(client.line(), "(end)");
  EXPECT_EQ(backend_.authorization(), Authorization::Restricted);
  // The next controller is welcome.
  Client next(context_, path_);
  EXPECT_EQ(next.reply(kPing), kOk);
}

TEST_F(ControlServerTest, LeavesAnythingButAStaleSocketAlone) {
  std::ofstream(path_) << "precious";
  EXPECT_EQ(creationError(),
            "The control socket path " + path_ + " exists and is not a socket; it is left alone.");
  // Still the 8 bytes of "precious", so the file was neither replaced nor emptied.
  EXPECT_EQ(std::filesystem::file_size(path_), 8u);
  std::filesystem::remove(path_);

  // A socket somebody listens on belongs to them.
  startServer();
  EXPECT_EQ(creationError(), "The control socket " + path_ + " is in use by another process.");

  // A socket nobody listens on any more is replaced.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  // The running server has to go first, since bind fails on a path that exists. Closing a bound
  // socket leaves its file behind, which makes the stale one.
  server_.reset();
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  startServer();
  Client client(context_, path_);
  EXPECT_EQ(client.reply(kPing), kOk);
}

}  // namespace
}  // namespace morvik::simulation
