// The reader handing requests and the end of input to the bridge through the
// main queue, on the virtual clock.
#include "host/bridge_posting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/json_line_reader.h"
#include "support/bridge_harness.h"

namespace morvik {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The record from just after the id to the line ending, so a test puts the opening with its own id
// in front. The newline belongs to it because the harness keeps each record as written.
const std::string kShuttingDown =
    R"(,"ok":false,"error":{"code":"HELPER_SHUTTING_DOWN","message":"The BLE helper is shutting down."}})"
    "\n";

class BridgePostingTest : public ::testing::Test {
 protected:
  testing::BridgeHarness h;
  // Must be declared after the harness: members are initialised in declaration order, and the
  // reader is built from the harness's writer, bridge and queue.
  JsonLineReader reader{h.writer, postRequestsTo(h.bridge, h.queue),
                        postShutdownTo(h.bridge, h.queue)};
};

TEST_F(BridgePostingTest, RequestsReachTheBridgeOnlyThroughTheMainQueue) {
  reader.consume(
      "{\"id\":\"c1\",\"method\":\"capabilities\"}\n{\"id\":\"u\",\"method\":\"nope\"}\n");
  // Consuming only posts the two requests. Even the unknown method gets its answer from the
  // bridge, once the queue runs.
  EXPECT_THAT(h.output, IsEmpty());
  h.runUntilIdle();
  ASSERT_EQ(h.output.size(), 2u);
  EXPECT_EQ(h.answerTo("c1").at("result").at("backend"), "Simulated");
  EXPECT_EQ(testing::errorCode(h.answerTo("u")), "METHOD_NOT_FOUND");
}

TEST_F(BridgePostingTest, ShutdownRefusesLaterRequestsAndExitsAfterFiftyMilliseconds) {
  reader.consume(
      "{\"id\":\"s1\",\"method\":\"shutdown\"}\n{\"id\":\"c1\",\"method\":\"capabilities\"}\n");
  h.runUntilIdle();
  EXPECT_THAT(h.output,
              ElementsAre("{\"id\":\"s1\",\"ok\":true,\"result\":{\"shuttingDown\":true}}\n",
                          "{\"id\":\"c1\"" + kShuttingDown));
  h.advance(milliseconds(49));
  EXPECT_FALSE(h.exitStatus.has_value());
  // Arrives at 49 ms, with the exit already scheduled. It is refused like any other request and
  // does not restart the delay, so the exit still comes at 50 ms.
  reader.consume("{\"id\":\"late\",\"method\":\"shutdown\"}\n");
  h.advance(milliseconds(1));
  EXPECT_EQ(h.exitStatus, 0);
  EXPECT_EQ(h.output.back(), "{\"id\":\"late\"" + kShuttingDown);
}

TEST_F(BridgePostingTest, EndOfInputShutsDownOnce) {
  reader.consume("{\"id\":\"c1\",\"method\":\"capabilities\"}\n{\"id\":\"half");
  // An empty chunk stands for the end of input. The unfinished line before it is dropped without
  // an answer, which is why one record is expected below.
  reader.consume("");
  postShutdownTo(h.bridge, h.queue)();  // a signal arriving as well
  h.runUntilIdle();
  EXPECT_TRUE(h.bridge->isShuttingDown());
  EXPECT_EQ(h.output.size(), 1u);
  h.advance(milliseconds(50));
  EXPECT_EQ(h.exitStatus, 0);
  EXPECT_FALSE(h.queue.hasPendingWork());  // one exit scheduled, not two
}

TEST_F(BridgePostingTest, NothingReachesABridgeThatIsGone) {
  reader.consume("{\"id\":\"c1\",\"method\":\"capabilities\"}\n");
  reader.consume("");
  // Destroyed while a request and the shutdown are still queued, so both tasks run without a
  // bridge and must do nothing.
  h.bridge.reset();
  h.runUntilIdle();
  EXPECT_THAT(h.output, IsEmpty());
  EXPECT_FALSE(h.exitStatus.has_value());
}

}  // namespace
}  // namespace morvik
