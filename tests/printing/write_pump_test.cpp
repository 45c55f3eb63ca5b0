/*
 * Drives the write request against a simulated printer on a simulated clock. A request is either
 * refused at once or becomes a job in the printer's session, sent as chunks of at most 20 bytes
 * with a 20 ms pause after each chunk or its ack, and answered when the last pause is over. The
 * tests move the clock with advanceMs and compare times to the millisecond. They judge a job from
 * both ends: the records the bridge puts out and the writes the printer received.
 */
#include <gtest/gtest.h>

#include "support/printer_fixture.h"

namespace morvik::testing {
namespace {

using namespace std::chrono_literals;
using Kind = SimulatedObservation::Kind;

// Shared by the empty, malformed and oversized cases, which get the same message. The limit is 4
// MiB: 4 * 1024 * 1024 = 4194304.
const char* kSizeMessage = "dataBase64 must contain between 1 and 4194304 decoded bytes.";

struct RefusalCase {
  const char* label;
  // A function, not a ready object, so that a payload of several megabytes is built only when its
  // own case runs.
  std::function<boost::json::object()> params;
  const char* code;
  const char* message;
};

// The case's label, not its bytes, in test output.
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.label;
}

class WriteRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Every refusal is answered at once and changes nothing: no job, no write,
// flags untouched.
TEST_P(WriteRefusal, IsAnsweredAtOnceAndChangesNothing) {
  const auto& c = GetParam();
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1);
  const auto session = h.bridge->sessions().at(testId(1));
  h.request("w1", "write", c.params());
  // The clock is not advanced between request and check, so an answer that needed a timer would be
  // missing here.
  EXPECT_TRUE(isFailure(h.answerTo("w1"), c.code, c.message)) << h.answerTo("w1");
  EXPECT_TRUE(session->jobs.empty());
  EXPECT_FALSE(session->waitingForPacing);
  EXPECT_TRUE(printer.writes().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

// Names the connected printer, so a refusal can only come from the data.
boost::json::object withData(boost::json::value data) {
  boost::json::object params{{"peripheralId", testId(1).toString()}};
  params["dataBase64"] = std::move(data);
  return params;
}

// The space and line break cases are "QUJDRA==", the encoding of the four bytes "ABCD", with one
// character put in; missingPadding is the same text without its "==". The textTooLong case is
// longer than any valid payload: 4194304 bytes take 1398102 groups of four characters, 5592408 in
// all, and the text has 5592413.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteRefusal,
    ::testing::Values(
        RefusalCase{"missingData",
                    [] {
                      return boost::json::object{{"peripheralId", testId(1).toString()}};
                    },
                    "INVALID_ARGUMENT", "dataBase64 must be a Base64 string."},
        RefusalCase{"dataNotAString", [] { return withData(12); }, "INVALID_ARGUMENT",
                    "dataBase64 must be a Base64 string."},
        RefusalCase{"emptyData", [] { return withData(""); }, "INVALID_ARGUMENT", kSizeMessage},
        RefusalCase{"space", [] { return withData("QUJD RA=="); }, "INVALID_ARGUMENT",
                    kSizeMessage},
        RefusalCase{"lineBreak", [] { return withData("QUJD\nRA=="); }, "INVALID_ARGUMENT",
                    kSizeMessage},
        RefusalCase{"missingPadding", [] { return withData("QUJDRA"); }, "INVALID_ARGUMENT",
                    kSizeMessage},
        RefusalCase{"textTooLong", [] { return withData(std::string(5592413, 'A').c_str()); },
                    "INVALID_ARGUMENT", kSizeMessage},
        RefusalCase{"oneByteTooMany",
                    [] {
                      // 4194305 bytes encode to 5592408 characters, just as many as the 4194304
                      // allowed ones do, because both need 1398102 groups. A check on the text
                      // length alone would let this payload through.
                      return withData(
                          boost::json::string(encodeBase64(std::vector<std::uint8_t>(4194305, 7))));
                    },
                    "INVALID_ARGUMENT", kSizeMessage},
        RefusalCase{
            "badIdReportedBeforeBadData",
            [] {
              // Both members are wrong; the message must be the one about the id.
              return boost::json::object{{"peripheralId", "not-a-uuid"}, {"dataBase64", "!"}};
            },
            "INVALID_ARGUMENT", "peripheralId must be a valid UUID string."},
        RefusalCase{"unknownPrinter",
                    [] {
                      return boost::json::object{{"peripheralId", testId(9).toString()},
                                                 {"dataBase64", "QUJD"}};
                    },
                    "PRINTER_NOT_CONNECTED", "Printer is not connected."}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Write, APrinterNotReportedConnectedOrStillConnectingIsNotConnected) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1);
  // The session stays in the map, as the at() below relies on, but the peripheral's own state
  // already rules out a write.
  printer.forceState(PeripheralState::Disconnecting);
  h.request("w1", "write", writeParams(1, patternBytes(4)));
  EXPECT_EQ(errorCode(h.answerTo("w1")), "PRINTER_NOT_CONNECTED");
  EXPECT_TRUE(h.bridge->sessions().at(testId(1))->jobs.empty());

  auto& other = addPrinter(h, 2);
  // Keeps the connect pending, so the write arrives while printer 2 is still connecting; the empty
  // answer list for c2 confirms it.
  other.behavior().connectResult = SimulatedBehavior::ConnectResult::Never;
  h.request("c2", "connect", {{"peripheralId", testId(2).toString()}});
  h.request("w2", "write", writeParams(2, patternBytes(4)));
  EXPECT_EQ(errorCode(h.answerTo("w2")), "PRINTER_NOT_CONNECTED");
  EXPECT_TRUE(h.answersTo("c2").empty());
}

TEST(Write, ThePayloadLimitItselfIsAccepted) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1);
  h.request("w1", "write", writeParams(1, std::vector<std::uint8_t>(4194304, 0x1B)));
  EXPECT_TRUE(h.answersTo("w1").empty());
  ASSERT_EQ(printer.writes().size(), 1u);
  EXPECT_EQ(h.bridge->sessions().at(testId(1))->jobs.front()->data.size(), 4194304u);
  // Ending the job early answers it.
  h.request("d1", "disconnect", {{"peripheralId", testId(1).toString()}});
  // The job has to be cut short: 4194304 bytes make at least 209716 chunks, over an hour of
  // simulated time at 20 ms each.
  EXPECT_EQ(errorMessage(h.answerTo("w1")), "Printing was interrupted by disconnecting.");
}

// When each chunk went out, relative to the write request.
std::vector<long long> chunkTimes(BridgeHarness& h, const std::function<void()>& act,
                                  long long runMs) {
  std::vector<long long> times;
  const auto start = h.queue.now();
  h.backend.setObserver([&](const SimulatedObservation& observation) {
    if (observation.kind == Kind::Write) {
      times.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(h.queue.now() - start).count());
    }
  });
  // The observer is already in place, because the first chunk goes out inside the request itself,
  // at 0 ms.
  act();
  h.advanceMs(runMs);
  // The observer refers to locals of this function, so it must be gone before they are.
  h.backend.setObserver(nullptr);
  return times;
}

// A 45-byte job: the chunk sizes and times (ms after the request) and when
// the job is answered.
struct Chunking {
  const char* label;
  std::uint32_t properties;
  // Set as the limit for both write types; a chunk is the smaller of this and 20 bytes, so 182
  // gives 20, 20, 5 and 12 gives 12, 12, 12, 9.
  std::int64_t maximum;
  std::vector<std::size_t> sizes;
  std::vector<long long> times;
  // One pause after the last chunk, or after its ack. In withResponseMax182 the last chunk goes at
  // 60, its ack comes at 70 and the answer follows at 90.
  long long answeredAt;
};

// The case's label, not its bytes, in test output.
void PrintTo(const Chunking& c, std::ostream* os) {
  *os << c.label;
}

class WriteChunking : public ::testing::TestWithParam<Chunking> {};

TEST_P(WriteChunking, SendsPacedChunksOfAtMostTwentyBytes) {
  const auto& c = GetParam();
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, c.properties);
  printer.behavior().maxWriteWithResponse = c.maximum;
  printer.behavior().maxWriteWithoutResponse = c.maximum;
  printer.behavior().ack.delay = 10ms;
  const auto data = patternBytes(45);

  // Stops one millisecond before the answer is due, at 59 for a job answered at 60, so the advance
  // by 1 below pins the exact moment.
  const auto times = chunkTimes(
      h, [&] { h.request("w1", "write", writeParams(1, data)); }, c.answeredAt - 1);
  EXPECT_EQ(chunkSizes(printer), c.sizes);
  EXPECT_EQ(times, c.times);
  EXPECT_TRUE(h.answersTo("w1").empty());
  h.advanceMs(1);
  EXPECT_EQ(h.answerTo("w1").at("result").at("bytesAccepted").as_int64(), 45);
  EXPECT_EQ(printer.received(), data);
  const auto expectedType =
      c.properties == property::kWrite ? WriteType::WithResponse : WriteType::WithoutResponse;
  for (const auto& write : printer.writes()) {
    EXPECT_EQ(write.type, expectedType);
    EXPECT_EQ(write.characteristicUuid, bt("FFE1"));
  }
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteChunking,
    ::testing::Values(
        // Without response: a chunk, a 20 ms pause, the next chunk; the job is
        // answered one pause after its last chunk.
        Chunking{"withoutResponseMax182",
                 property::kWriteWithoutResponse,
                 182,
                 {20, 20, 5},
                 {0, 20, 40},
                 60},
        Chunking{"withoutResponseMax12",
                 property::kWriteWithoutResponse,
                 12,
                 {12, 12, 12, 9},
                 {0, 20, 40, 60},
                 80},
        // With response: the ack (10 ms) then the pause before the next chunk.
        Chunking{"withResponseMax182", property::kWrite, 182, {20, 20, 5}, {0, 30, 60}, 90},
        Chunking{"withResponseMax12", property::kWrite, 12, {12, 12, 12, 9}, {0, 30, 60, 90}, 120}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Write, TwoJobsAreSentAndAnsweredInOrder) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1);
  const auto first = patternBytes(30, 1);
  const auto second = patternBytes(25, 2);
  // How many records were out when each chunk went.
  std::vector<std::size_t> recordsAtWrite;
  const std::size_t before = h.output.size();
  h.backend.setObserver([&](const SimulatedObservation& observation) {
    if (observation.kind == Kind::Write) recordsAtWrite.push_back(h.output.size() - before);
  });
  h.request("w1", "write", writeParams(1, first));
  h.request("w2", "write", writeParams(1, second));
  h.advanceMs(500);

  const auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(textOf(records[0].at("id")), "w1");
  EXPECT_EQ(records[0].at("result").at("bytesAccepted").as_int64(), 30);
  EXPECT_EQ(textOf(records[1].at("id")), "w2");
  // Chunks never span two jobs: the 30 bytes end in a chunk of 10 although 25 more are waiting.
  EXPECT_EQ(chunkSizes(printer), (std::vector<std::size_t>{20, 10, 20, 5}));
  // The second job's first chunk went only after the first job's answer.
  EXPECT_EQ(recordsAtWrite, (std::vector<std::size_t>{0, 0, 1, 1}));
  auto expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(printer.received(), expected);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Write, TwoPrintersAreIndependent) {
  BridgeHarness h;
  auto& slow = connectedPrinter(h, 1, property::kWrite);
  // With no ack, printer 1 stays on its single chunk and its job remains open; that must not hold
  // up printer 2.
  slow.behavior().ack.never = true;
  auto& fast = connectedPrinter(h, 2);
  h.request("w1", "write", writeParams(1, patternBytes(10)));
  h.request("w2", "write", writeParams(2, patternBytes(10)));
  h.advanceMs(100);
  EXPECT_TRUE(h.answersTo("w1").empty());
  EXPECT_TRUE(h.answerTo("w2").at("ok").as_bool());
  EXPECT_EQ(fast.received().size(), 10u);
}

TEST(Write, AFewKilobytesArriveByteForByteExactlyOnce) {
  for (const std::uint32_t properties : {property::kWrite, property::kWriteWithoutResponse}) {
    BridgeHarness h;
    auto& printer = connectedPrinter(h, 1, properties);
    printer.behavior().withoutResponseBudget = 7;
    printer.behavior().readyAfter = 35ms;  // longer than the pacing pause
    printer.behavior().ack.delay = 4ms;
    const auto receipt = patternBytes(4099, properties);
    const auto tail = patternBytes(333, properties + 1);
    h.request("w1", "write", writeParams(1, receipt));
    h.request("w2", "write", writeParams(1, tail));
    // With response, each chunk takes 4 ms for the ack and 20 for the pause. The jobs make 205 +
    // 17 = 222 chunks, about 5.3 s, so 60 s leaves ample room.
    h.advanceMs(60000);

    EXPECT_EQ(h.answerTo("w1").at("result").at("bytesAccepted").as_int64(), 4099);
    EXPECT_EQ(h.answerTo("w2").at("result").at("bytesAccepted").as_int64(), 333);
    auto expected = receipt;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(printer.received(), expected);
    for (const auto size : chunkSizes(printer)) EXPECT_LE(size, 20u);
    EXPECT_EQ(h.events().size(), 1u);  // only "connected"
    EXPECT_TRUE(h.everyRequestAnsweredOnce());
  }
}

}  // namespace
}  // namespace morvik::testing
