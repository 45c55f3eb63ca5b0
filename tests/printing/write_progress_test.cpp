#include <gtest/gtest.h>

#include "support/printer_fixture.h"

// `writeProgress` events of a `write` that asks for them, and the counts in
// the failure of such a job.
namespace morvik::testing {
namespace {

using namespace std::chrono_literals;

boost::json::object withProgress(int n, const std::vector<std::uint8_t>& bytes,
                                 boost::json::object extra = {}) {
  auto params = writeParams(n, bytes);
  params["progress"] = true;
  for (const auto& member : extra) params[member.key()] = member.value();
  return params;
}

boost::json::object progressEvent(const std::string& requestId, std::int64_t sent,
                                  std::int64_t total, std::int64_t chunk) {
  return {
      {"event", "writeProgress"}, {"requestId", requestId}, {"peripheralId", testId(1).toString()},
      {"bytesSent", sent},        {"totalBytes", total},    {"chunkBytes", chunk}};
}

// The records of the job, each with the virtual time (ms after the request)
// at which it was written.
struct Timed {
  long long ms;
  boost::json::object record;
};

std::vector<Timed> runTimed(BridgeHarness& h, long long forMs) {
  std::vector<Timed> timed;
  h.runUntilIdle();
  for (long long ms = 0; ms <= forMs; ++ms) {
    if (ms > 0) h.advanceMs(1);
    for (auto& record : h.takeRecords()) timed.push_back({ms, std::move(record)});
  }
  return timed;
}

TEST(WriteProgress, StartsAtZeroReportsAtMostEveryQuarterSecondAndEndsWithEveryByte) {
  BridgeHarness h;
  connectedPrinter(h, 1);
  // 1000 bytes in 20-byte chunks every 20 ms: 50 chunks, the last at 980 ms,
  // the answer at 1000 ms.
  h.request("w1", "write", withProgress(1, patternBytes(1000)));
  const auto timed = runTimed(h, 1100);

  std::vector<Timed> expected = {
      {0, progressEvent("w1", 0, 1000, 20)},
      // The first chunk at least 250 ms after the last event goes at 260 ms,
      // the 14th, and so on.
      {260, progressEvent("w1", 280, 1000, 20)},
      {520, progressEvent("w1", 540, 1000, 20)},
      {780, progressEvent("w1", 800, 1000, 20)},
      {1000, progressEvent("w1", 1000, 1000, 20)},
      {1000, {{"id", "w1"}, {"ok", true}, {"result", {{"bytesAccepted", 1000}}}}},
  };
  ASSERT_EQ(timed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(timed[i].ms, expected[i].ms) << i;
    EXPECT_EQ(timed[i].record, expected[i].record) << i;
  }
}

TEST(WriteProgress, ReportsTheChunkSizeInUseAndOneFinalEventAtFullSpeed) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1);
  printer.behavior().maxWriteWithoutResponse = 182;
  h.request("w1", "write",
            withProgress(1, patternBytes(400), {{"chunkBytes", 512}, {"pauseMs", 0}}));
  h.runUntilIdle();
  const auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], progressEvent("w1", 0, 400, 182));
  EXPECT_EQ(records[1], progressEvent("w1", 400, 400, 182));
  EXPECT_EQ(textOf(records[2].at("id")), "w1");
}

TEST(WriteProgress, AJobThatStallsWritesNothingUntilItMoves) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWrite);
  // A 2 s acknowledgement: one chunk per 2 s, so every chunk is due an event.
  printer.behavior().ack.delay = 2000ms;
  h.request("w1", "write", withProgress(1, patternBytes(50)));
  const auto timed = runTimed(h, 7000);
  std::vector<std::pair<long long, std::int64_t>> progress;
  for (const auto& t : timed) {
    if (t.record.contains("event")) progress.push_back({t.ms, t.record.at("bytesSent").as_int64()});
  }
  // Handed over at 0, 2020 and 4040 ms; answered at 6060 ms. The last
  // chunk's count is left to the one event before the answer.
  EXPECT_EQ(progress,
            (std::vector<std::pair<long long, std::int64_t>>{{0, 0}, {2020, 40}, {6060, 50}}));
}

TEST(WriteProgress, AFailedJobCarriesItsCountsAndJobsBehindItCarryZero) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1);
  h.request("w1", "write", withProgress(1, patternBytes(100)));
  h.request("w2", "write", withProgress(1, patternBytes(30)));
  // A job that did not ask for progress keeps the failure it always had.
  h.request("w3", "write", writeParams(1, patternBytes(30)));
  h.advanceMs(50);  // chunks at 0, 20 and 40 ms: 60 bytes handed over
  h.takeRecords();
  printer.forceState(PeripheralState::Disconnected);
  h.advanceMs(20);  // the pump finds the link down

  const auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 4u);
  const char* message = "The printer disconnected before all data was sent.";
  const boost::json::object first{{"id", "w1"},
                                  {"ok", false},
                                  {"error",
                                   {{"code", "PRINTER_WRITE_FAILED"},
                                    {"message", message},
                                    {"bytesSent", 60},
                                    {"totalBytes", 100}}}};
  const boost::json::object second{{"id", "w2"},
                                   {"ok", false},
                                   {"error",
                                    {{"code", "PRINTER_WRITE_FAILED"},
                                     {"message", message},
                                     {"bytesSent", 0},
                                     {"totalBytes", 30}}}};
  const boost::json::object third{
      {"id", "w3"},
      {"ok", false},
      {"error", {{"code", "PRINTER_WRITE_FAILED"}, {"message", message}}}};
  EXPECT_EQ(records[0], first);
  EXPECT_EQ(records[1], second);
  EXPECT_EQ(records[2], third);
  EXPECT_EQ(records[3].at("event"), "statusChanged");
  EXPECT_FALSE(records[3].at("error").as_object().contains("bytesSent"));
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

// With response, a chunk handed over and not yet acknowledged has left the
// helper: it counts in the failure.
TEST(WriteProgress, AnUnacknowledgedChunkCountsAsSent) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWrite);
  printer.behavior().ack.never = true;
  h.request("w1", "write", withProgress(1, patternBytes(100), {{"chunkBytes", 64}}));
  h.advanceMs(5000);
  const auto answer = h.answerTo("w1");
  EXPECT_EQ(errorMessage(answer), "Timed out while sending printer data.");
  EXPECT_EQ(answer.at("error").at("bytesSent").as_int64(), 64);
  EXPECT_EQ(answer.at("error").at("totalBytes").as_int64(), 100);
}

// Another job's progress names its own request, and a disconnect request
// fails a running job with its counts.
TEST(WriteProgress, EachJobReportsUnderItsOwnIdAndADisconnectCarriesTheCounts) {
  BridgeHarness h;
  connectedPrinter(h, 1);
  h.request("a", "write", withProgress(1, patternBytes(40), {{"pauseMs", 0}}));
  h.request("b", "write", withProgress(1, patternBytes(100)));
  h.advanceMs(30);  // a: done at 0 ms; b: chunks at 0 and 20 ms
  h.request("d", "disconnect", {{"peripheralId", testId(1).toString()}});
  h.advanceMs(3000);
  std::vector<boost::json::object> events;
  for (const auto& event : h.events()) {
    if (event.at("event") == "writeProgress") events.push_back(event);
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], progressEvent("a", 0, 40, 20));
  EXPECT_EQ(events[1], progressEvent("a", 40, 40, 20));
  EXPECT_EQ(events[2], progressEvent("b", 0, 100, 20));
  const auto failure = h.answerTo("b");
  EXPECT_EQ(failure.at("error").at("bytesSent").as_int64(), 40);
  EXPECT_EQ(failure.at("error").at("totalBytes").as_int64(), 100);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

}  // namespace
}  // namespace morvik::testing
