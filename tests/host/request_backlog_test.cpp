// The bound on requests that wait for the main queue: the reader blocks while
// it is full and goes on, in order, once the main queue has made room.
#include "host/request_backlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/bridge_posting.h"
#include "protocol/json_line_reader.h"
#include "support/bridge_harness.h"

namespace morvik {
namespace {

// Runs `admit` on a reader thread and returns once it is blocked in it.
class BlockedReader {
 public:
  BlockedReader(RequestBacklog& backlog, std::size_t bytes)
      : thread_([&backlog, bytes, this] {
          backlog.admit(bytes);
          admitted = true;
        }) {
    while (backlog.blockedReaders() == 0 && !admitted) std::this_thread::yield();
  }
  ~BlockedReader() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<bool> admitted = false;

 private:
  std::thread thread_;
};

TEST(RequestBacklog, AFullCountBlocksTheReaderUntilHalfHasDrained) {
  RequestBacklog backlog({4, 1000});
  for (int i = 0; i < 4; ++i) backlog.admit(10);
  BlockedReader reader(backlog, 10);
  EXPECT_FALSE(reader.admitted);
  backlog.release(10);  // 3 wait: room for one, but the reader sleeps on
  backlog.release(10);  // 2 wait: half drained, the reader goes on
  reader.join();
  EXPECT_TRUE(reader.admitted);
  EXPECT_EQ(backlog.blockedReaders(), 0);
}

TEST(RequestBacklog, BytesBoundTheBacklogButOneRequestOfAnySizeFitsWhenEmpty) {
  RequestBacklog backlog({64, 100});
  backlog.admit(500);  // larger than the limit, into an empty backlog
  BlockedReader reader(backlog, 1);
  EXPECT_FALSE(reader.admitted);
  backlog.release(500);
  reader.join();
  EXPECT_TRUE(reader.admitted);
}

// Through the reader and the main queue: requests wait in the backlog until
// handled, and a request handed over while the bridge is gone leaves it too.
TEST(RequestBacklog, HandledAndDroppedRequestsLeaveTheBacklog) {
  testing::BridgeHarness h;
  const auto backlog = std::make_shared<RequestBacklog>(RequestBacklog::Limits{2, 1000});
  JsonLineReader reader(h.writer, postRequestsTo(h.bridge, h.queue, backlog), [] {});
  reader.consume("{\"id\":\"a\",\"method\":\"capabilities\"}\n");
  reader.consume("{\"id\":\"b\",\"method\":\"capabilities\"}\n");
  EXPECT_EQ(backlog->waitingRequests(), 2u);
  h.runUntilIdle();
  EXPECT_EQ(backlog->waitingRequests(), 0u);
  reader.consume("{\"id\":\"c\",\"method\":\"capabilities\"}\n");
  reader.consume("{\"id\":\"d\",\"method\":\"capabilities\"}\n");
  h.bridge.reset();
  h.runUntilIdle();
  EXPECT_EQ(backlog->waitingRequests(), 0u);
  EXPECT_EQ(h.output.size(), 2u);
}

}  // namespace
}  // namespace morvik
