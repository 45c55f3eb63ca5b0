/*
 * Sends `write` requests through a bridge harness to a simulated printer and compares the chunks
 * that arrive, their times and the answers with figures worked out by hand. Two tables drive the
 * parameterised tests, one of refused members and one of exact timings; the tests after them cover
 * queued jobs, a stack that fills up, writes with response and the watchdog. Time is the harness
 * queue's own and moves when a test advances it, so millisecond comparisons are exact. The first
 * chunk can leave during the request call itself, so the printer's behaviour and the observer have
 * to be set before the request.
 */
#include <gtest/gtest.h>

#include "support/printer_fixture.h"

// The size and pace a `write` may ask for: how its chunks are cut and timed,
// what is refused, and that full speed loses, repeats and reorders nothing.
namespace morvik::testing {
namespace {

using namespace std::chrono_literals;
using Kind = SimulatedObservation::Kind;

// Compared as exact text. The upper bound, 512, is the longest value a Bluetooth LE attribute can
// hold.
const char* kChunkMessage = "chunkBytes must be an integer from 1 to 512.";
// Zero lies inside the range and means no pause at all.
const char* kPauseMessage = "pauseMs must be an integer from 0 to 1000.";

// Builds ordinary write parameters and lays `extra` over them. A member that is already there is
// replaced, not duplicated, which is how the row badDataBeforeBadChunk swaps in its own
// dataBase64.
boost::json::object paced(int n, const std::vector<std::uint8_t>& bytes,
                          boost::json::object extra) {
  auto params = writeParams(n, bytes);
  for (const auto& member : extra) params[member.key()] = member.value();
  return params;
}

struct PaceRefusal {
  // Serves as the test's name suffix as well as its text in failure messages, so it must be unique
  // and free of spaces and punctuation.
  const char* label;
  boost::json::object extra;
  // Printer 1 connected, or no printer at all.
  bool connected;
  const char* code;
  const char* message;
};

void PrintTo(const PaceRefusal& c, std::ostream* os) {
  *os << c.label;
}

class WritePaceRefusal : public ::testing::TestWithParam<PaceRefusal> {};

TEST_P(WritePaceRefusal, IsAnsweredAtOnceAndSendsNothing) {
  const auto& c = GetParam();
  BridgeHarness h;
  // Null stands for a harness without a printer. Otherwise the pointer refers to a printer of this
  // harness and must not be used beyond it.
  SimulatedPeripheral* printer = c.connected ? &connectedPrinter(h, 1) : nullptr;
  h.request("w1", "write", paced(1, patternBytes(8), c.extra));
  // No time has been advanced since the request, so the refusal has to be there at once.
  EXPECT_TRUE(isFailure(h.answerTo("w1"), c.code, c.message)) << h.answerTo("w1");
  if (printer) {
    EXPECT_TRUE(printer->writes().empty());
    // An empty queue shows that nothing was left behind to be sent later. at() throws if the
    // session is gone, so this also checks that a refusal leaves the connection in place.
    EXPECT_TRUE(h.bridge->sessions().at(testId(1))->jobs.empty());
  }
  // Gives a stray second answer time to appear before the answers are counted.
  h.advanceMs(100);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

// The numbers sit just outside the ranges: 0 and 513 for chunkBytes, -1 and 1001 for pauseMs.
// Wrong types are refused, not converted, and an explicit null is an error, not the same as
// leaving the member out. The rows with two faults fix the order of checks as data, chunkBytes,
// pauseMs, progress, then the connection. The last row uses the limits 512 and 0 themselves: they
// pass, so the answer is about the missing connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, WritePaceRefusal,
    ::testing::Values(
        PaceRefusal{"chunkZero", {{"chunkBytes", 0}}, true, "INVALID_ARGUMENT", kChunkMessage},
        PaceRefusal{"chunkAboveLongestAttribute",
                    {{"chunkBytes", 513}},
                    true,
                    "INVALID_ARGUMENT",
                    kChunkMessage},
        PaceRefusal{
            "chunkFraction", {{"chunkBytes", 20.5}}, true, "INVALID_ARGUMENT", kChunkMessage},
        PaceRefusal{"chunkText", {{"chunkBytes", "20"}}, true, "INVALID_ARGUMENT", kChunkMessage},
        PaceRefusal{
            "chunkBoolean", {{"chunkBytes", true}}, true, "INVALID_ARGUMENT", kChunkMessage},
        PaceRefusal{
            "chunkNull", {{"chunkBytes", nullptr}}, true, "INVALID_ARGUMENT", kChunkMessage},
        PaceRefusal{"pauseNegative", {{"pauseMs", -1}}, true, "INVALID_ARGUMENT", kPauseMessage},
        PaceRefusal{
            "pauseAboveASecond", {{"pauseMs", 1001}}, true, "INVALID_ARGUMENT", kPauseMessage},
        PaceRefusal{"pauseFraction", {{"pauseMs", 0.5}}, true, "INVALID_ARGUMENT", kPauseMessage},
        PaceRefusal{"progressNotBoolean",
                    {{"progress", "true"}},
                    true,
                    "INVALID_ARGUMENT",
                    "progress must be a boolean."},
        // The first bad member in reading order is the one reported.
        PaceRefusal{"chunkBeforePause",
                    {{"chunkBytes", 0}, {"pauseMs", -1}},
                    true,
                    "INVALID_ARGUMENT",
                    kChunkMessage},
        PaceRefusal{"pauseBeforeProgress",
                    {{"pauseMs", 2000}, {"progress", 1}},
                    true,
                    "INVALID_ARGUMENT",
                    kPauseMessage},
        PaceRefusal{"badDataBeforeBadChunk",
                    {{"dataBase64", "QUJD RA=="}, {"chunkBytes", 0}},
                    true,
                    "INVALID_ARGUMENT",
                    "dataBase64 must contain between 1 and 4194304 decoded bytes."},
        // The members are checked before the connection.
        PaceRefusal{"badChunkOnAnUnknownPrinter",
                    {{"chunkBytes", 600}},
                    false,
                    "INVALID_ARGUMENT",
                    kChunkMessage},
        PaceRefusal{"withResponseNotBoolean",
                    {{"withResponse", 1}},
                    true,
                    "INVALID_ARGUMENT",
                    "withResponse must be a boolean."},
        PaceRefusal{"goodPaceOnAnUnknownPrinter",
                    {{"chunkBytes", 512}, {"pauseMs", 0}, {"progress", true}},
                    false,
                    "PRINTER_NOT_CONNECTED",
                    "Printer is not connected."}),
    [](const auto& info) { return std::string(info.param.label); });

// A job of `size` bytes: the chunk sizes, when each went (ms after the
// request) and when the answer was written.
struct Pacing {
  const char* label;
  // Decides the kind of write: the rows with kWrite alone wait for acknowledgements, those with
  // kWriteWithoutResponse do not.
  std::uint32_t properties;
  // Used as the link's largest write for both kinds, so a row need not care which one applies.
  std::int64_t linkMaximum;
  boost::json::object extra;
  std::size_t size;
  // These must add up to `size`, with one entry in `times` for each.
  std::vector<std::size_t> sizes;
  std::vector<long long> times;
  // Includes the pause after the last chunk, which a job sits out before it is answered. It also
  // bounds how long the test keeps looking for the answer.
  long long answeredAt;
};

void PrintTo(const Pacing& c, std::ostream* os) {
  *os << c.label;
}

class WritePacing : public ::testing::TestWithParam<Pacing> {};

TEST_P(WritePacing, CutsAndTimesChunksAsAsked) {
  const auto& c = GetParam();
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, c.properties);
  printer.behavior().maxWriteWithResponse = c.linkMaximum;
  printer.behavior().maxWriteWithoutResponse = c.linkMaximum;
  // Matters to the rows that write with response; the others have no acknowledgement to wait for.
  printer.behavior().ack.delay = 10ms;
  const auto data = patternBytes(c.size);

  std::vector<long long> times;
  std::optional<long long> answeredAt;
  // Taken after connecting, so the time spent on the connection does not count.
  const auto start = h.queue.now();
  const auto msSinceStart = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(h.queue.now() - start).count();
  };
  // Notes the time at the moment of each write; the list the printer keeps is used below for sizes
  // and bytes.
  h.backend.setObserver([&](const SimulatedObservation& observation) {
    if (observation.kind == Kind::Write) times.push_back(msSinceStart());
  });
  h.request("w1", "write", paced(1, data, c.extra));
  // Step a millisecond at a time, so that the answer's time is known to it.
  for (int ms = 0; ms <= c.answeredAt + 50 && !answeredAt; ++ms) {
    // The first pass does not advance, so an answer given at 0 ms, as in fullSpeedWithoutResponse,
    // is recorded as 0 and not 1.
    if (ms > 0) h.advanceMs(1);
    h.runUntilIdle();
    if (!h.answersTo("w1").empty()) answeredAt = msSinceStart();
  }
  // The lambda refers to local variables that are destroyed before the harness, so it is removed
  // while they still exist.
  h.backend.setObserver(nullptr);

  EXPECT_EQ(chunkSizes(printer), c.sizes);
  EXPECT_EQ(times, c.times);
  // If no answer came within 50 ms after the expected time the optional is still empty, which
  // compares unequal to any number, so a late answer fails here instead of looping on.
  EXPECT_EQ(answeredAt, c.answeredAt);
  EXPECT_EQ(h.answerTo("w1").at("result").at("bytesAccepted").as_int64(),
            static_cast<std::int64_t>(c.size));
  // Sizes alone would not reveal a repeated or swapped chunk; comparing the bytes does.
  EXPECT_EQ(printer.received(), data);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

// Without response a chunk leaves one pause after the previous one: 20 bytes cut by 8 with a 5 ms
// pause go as 8, 8, 4 at 0, 5 and 10, and the answer follows at 15. With response the
// acknowledgement comes first and the pause starts after it, so 10 + 3 ms gives 0, 13, 26 and an
// answer at 39. A chunk is the smaller of what is asked for and what the link takes: 600 bytes at
// 182 leave 54 for the last one. The row longestPause gives no chunkBytes and gets the default of
// 20.
INSTANTIATE_TEST_SUITE_P(Cases, WritePacing,
                         ::testing::Values(
                             // Members given with their default values change nothing.
                             Pacing{"defaultsSpelledOut",
                                    property::kWriteWithoutResponse,
                                    182,
                                    {{"chunkBytes", 20}, {"pauseMs", 20}, {"progress", false}},
                                    45,
                                    {20, 20, 5},
                                    {0, 20, 40},
                                    60},
                             // The link's largest write bounds what is asked for.
                             Pacing{"askedForMoreThanTheLink",
                                    property::kWriteWithoutResponse,
                                    182,
                                    {{"chunkBytes", 512}, {"pauseMs", 20}},
                                    400,
                                    {182, 182, 36},
                                    {0, 20, 40},
                                    60},
                             Pacing{"smallerThanTheDefault",
                                    property::kWriteWithoutResponse,
                                    182,
                                    {{"chunkBytes", 8}, {"pauseMs", 5}},
                                    20,
                                    {8, 8, 4},
                                    {0, 5, 10},
                                    15},
                             // No pause: every chunk as soon as the stack takes it, and the
                             // answer right after the last.
                             Pacing{"fullSpeedWithoutResponse",
                                    property::kWriteWithoutResponse,
                                    182,
                                    {{"chunkBytes", 512}, {"pauseMs", 0}},
                                    600,
                                    {182, 182, 182, 54},
                                    {0, 0, 0, 0},
                                    0},
                             Pacing{"longestPause",
                                    property::kWriteWithoutResponse,
                                    182,
                                    {{"pauseMs", 1000}},
                                    30,
                                    {20, 10},
                                    {0, 1000},
                                    2000},
                             // With response each acknowledgement (10 ms) is still waited for.
                             Pacing{"fullSpeedWithResponse",
                                    property::kWrite,
                                    100,
                                    {{"chunkBytes", 512}, {"pauseMs", 0}},
                                    250,
                                    {100, 100, 50},
                                    {0, 10, 20},
                                    30},
                             Pacing{"withResponseAndAPause",
                                    property::kWrite,
                                    182,
                                    {{"chunkBytes", 50}, {"pauseMs", 3}},
                                    120,
                                    {50, 50, 20},
                                    {0, 13, 26},
                                    39}),
                         [](const auto& info) { return std::string(info.param.label); });

// The id of the i-th job. Built by appending: GCC 12 at -O3 warns about the
// inlined copy of `"w" + std::to_string(i)`, wrongly.
std::string jobId(std::size_t i) {
  std::string id = "w";
  id.append(std::to_string(i));
  return id;
}

// At full speed the simulated stack runs out of room for writes without
// response now and then; the pump then waits for its readiness signal.
// Whatever the interleaving, the printer receives every byte once, in order,
// and the jobs are answered in order.
TEST(WritePacing, FullSpeedAgainstAStackThatFillsUpLosesNothing) {
  // The budget is how many writes the stack takes before it reports that it is full. With 1 the
  // pump has to wait after each chunk; 3 and 17 let the stops fall at other places within the
  // jobs.
  for (const int budget : {1, 3, 17}) {
    SCOPED_TRACE(budget);
    BridgeHarness h;
    auto& printer = connectedPrinter(h, 1);
    printer.behavior().withoutResponseBudget = budget;
    printer.behavior().readyAfter = 3ms;
    std::vector<std::uint8_t> expected;
    // A long job, a single byte, one byte more than the chunk size asked for, and an odd
    // remainder. Cut at 182 bytes they make 330, 1, 3 and 23 chunks.
    const std::vector<std::size_t> sizes = {60000, 1, 513, 4099};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto bytes = patternBytes(sizes[i], static_cast<std::uint32_t>(i + 7));
      // The jobs must arrive one after the other, so the expected stream is their data joined in
      // request order.
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      // All four jobs are requested before any time is advanced, so job boundaries too are crossed
      // while the stack may be full.
      h.request(jobId(i), "write", paced(1, bytes, {{"chunkBytes", 512}, {"pauseMs", 0}}));
    }
    // Ample even for a budget of 1: 357 chunks with a 3 ms wait each take about 1071 ms.
    h.advanceMs(10000);
    const auto records = h.takeRecords();
    // Exactly one record per job, so there is no room for an event or a second answer. It has to
    // stop the test, because the loop below indexes by job.
    ASSERT_EQ(records.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(textOf(records[i].at("id")), jobId(i));
      EXPECT_EQ(records[i].at("result").at("bytesAccepted").as_int64(),
                static_cast<std::int64_t>(sizes[i]));
    }
    EXPECT_EQ(printer.received(), expected);
    // The jobs ask for 512, but the link's maximum of 182 still holds.
    for (const auto size : chunkSizes(printer)) EXPECT_LE(size, 182u);
    EXPECT_TRUE(h.everyRequestAnsweredOnce());
  }
}

// Each job keeps its own pace: a fast job after a slow one, and the other
// way round.
TEST(WritePacing, EachJobKeepsItsOwnPace) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1);
  std::vector<long long> times;
  const auto start = h.queue.now();
  h.backend.setObserver([&](const SimulatedObservation& observation) {
    if (observation.kind == Kind::Write) {
      times.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(h.queue.now() - start).count());
    }
  });
  h.request("slow", "write", writeParams(1, patternBytes(40)));
  // Without a pause of its own this job still starts at 40 and not at 20, because the slow job's
  // last pause belongs to the slow job. Its two chunks and the first chunk of the next job then
  // fall into the same millisecond.
  h.request("fast", "write", paced(1, patternBytes(40), {{"chunkBytes", 20}, {"pauseMs", 0}}));
  h.request("slow2", "write", writeParams(1, patternBytes(40)));
  h.advanceMs(1000);
  // The observer writes to `times`, which is destroyed before the harness.
  h.backend.setObserver(nullptr);
  // slow: 0, 20, answered at 40; fast: 40, 40, answered at 40; slow2: 40, 60.
  EXPECT_EQ(times, (std::vector<long long>{0, 20, 40, 40, 40, 60}));
  EXPECT_EQ(printer.received().size(), 120u);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

// `"withResponse":true` writes a job as requests on a characteristic that
// takes both kinds, each chunk after the previous one's acknowledgement,
// while the jobs around it keep the connection's writes without response.
TEST(WritePacing, AJobMayAskForWritesWithResponse) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWrite | property::kWriteWithoutResponse);
  // The two maxima differ on purpose here: a chunk of 100 or of 182 bytes shows which kind's limit
  // was used to cut it.
  printer.behavior().maxWriteWithResponse = 100;
  printer.behavior().maxWriteWithoutResponse = 182;
  printer.behavior().ack.delay = 10ms;
  const auto first = patternBytes(200, 1);
  const auto ordered = patternBytes(250, 2);
  const auto last = patternBytes(200, 3);
  // Says nothing about withResponse, so the first job takes the connection's own kind, which is
  // without response although the characteristic offers both.
  const boost::json::object fast{{"chunkBytes", 512}, {"pauseMs", 0}};
  h.request("w1", "write", paced(1, first, fast));
  h.request("w2", "write",
            paced(1, ordered, {{"chunkBytes", 512}, {"pauseMs", 0}, {"withResponse", true}}));
  // An explicit false behaves like leaving the member out. There is no chunkBytes either, so the
  // default of 20 cuts 200 bytes into ten chunks.
  h.request("w3", "write", paced(1, last, {{"withResponse", false}, {"pauseMs", 0}}));
  h.advanceMs(1000);

  std::vector<std::pair<WriteType, std::size_t>> seen;
  for (const auto& write : printer.writes()) seen.emplace_back(write.type, write.bytes.size());
  const auto command = WriteType::WithoutResponse;
  const auto request = WriteType::WithResponse;
  // The 200 bytes of w1 go as 182 + 18, the 250 of w2 as 100 + 100 + 50 and the 200 of w3 as ten
  // times 20. The order also shows that w3 does not overtake w2 while w2 waits for its
  // acknowledgements.
  EXPECT_EQ(seen, (std::vector<std::pair<WriteType, std::size_t>>{{command, 182},
                                                                  {command, 18},
                                                                  {request, 100},
                                                                  {request, 100},
                                                                  {request, 50},
                                                                  {command, 20},
                                                                  {command, 20},
                                                                  {command, 20},
                                                                  {command, 20},
                                                                  {command, 20},
                                                                  {command, 20},
                                                                  {command, 20},
                                                                  {command, 20},
                                                                  {command, 20},
                                                                  {command, 20}}));
  std::vector<std::uint8_t> expected = first;
  expected.insert(expected.end(), ordered.begin(), ordered.end());
  expected.insert(expected.end(), last.begin(), last.end());
  // Changing the kind of write between jobs must not disturb the byte stream.
  EXPECT_EQ(printer.received(), expected);
  for (const char* id : {"w1", "w2", "w3"}) {
    EXPECT_TRUE(h.answerTo(id).at("ok").as_bool()) << h.answerTo(id);
  }
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

// A characteristic that only takes writes without response cannot honour
// the request: it is refused before anything is queued.
TEST(WritePacing, WithResponseOnACharacteristicWithoutItIsRefused) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWriteWithoutResponse);
  h.request("w1", "write", paced(1, patternBytes(30), {{"withResponse", true}}));
  // The code is PRINTER_WRITE_FAILED and not INVALID_ARGUMENT: the member is well formed, but this
  // connection cannot fulfil it.
  EXPECT_TRUE(isFailure(h.answerTo("w1"), "PRINTER_WRITE_FAILED",
                        "This printer's characteristic does not take writes with response."))
      << h.answerTo("w1");
  // The refusal leaves the session usable, and false is accepted on the same characteristic.
  h.request("w2", "write", paced(1, patternBytes(30), {{"withResponse", false}}));
  h.advanceMs(1000);
  // Exactly one copy of the 30 bytes, so none of the refused job's data was sent.
  EXPECT_EQ(printer.received(), patternBytes(30));
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

// The watchdog still ends a job that cannot move at full speed.
TEST(WritePacing, FullSpeedKeepsTheWatchdog) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWrite);
  // With no acknowledgement the single chunk stays outstanding, and with it the job.
  printer.behavior().ack.never = true;
  h.request("w1", "write", paced(1, patternBytes(300), {{"chunkBytes", 512}, {"pauseMs", 0}}));
  // The limit of 5000 ms runs from the chunk sent at 0 ms: at 4999 the job is still pending, one
  // millisecond later it has failed.
  h.advanceMs(4999);
  EXPECT_TRUE(h.answersTo("w1").empty());
  h.advanceMs(1);
  EXPECT_TRUE(
      isFailure(h.answerTo("w1"), "PRINTER_WRITE_FAILED", "Timed out while sending printer data."));
  // All 300 bytes fitted into one chunk and were handed over, yet the job failed: with response, a
  // job counts as done once its chunk is acknowledged. The single entry also shows that nothing
  // was sent again.
  EXPECT_EQ(chunkSizes(printer), (std::vector<std::size_t>{300}));
}

}  // namespace
}  // namespace morvik::testing
