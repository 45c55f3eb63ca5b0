/*
 * Checks the text that JsonLineWriter and serializeCompact produce, and how the writer behaves
 * when a record cannot be written. Shapes, logging and closing are tested against a captured
 * writer that keeps records and log lines in memory. The tests on threads and on a full output use
 * a real pipe with a reader draining it, because partial writes do not arise in memory. The
 * serializer is then tested directly, with a table of values, with generated strings compared to a
 * slow reference, and with doubles that are read back.
 */
#include "protocol/json_line_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include "protocol/json_serializer.h"
#include "protocol/unicode_text.h"
#include "support/captured_writer.h"
#include "support/drained_pipe.h"

namespace morvik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The log text carries neither the reason nor the offending value, so one constant serves for each
// kind of unwritable record.
const std::string kInvalidRecordLog =
    "[MorvikBleHelper] Attempted to write an invalid JSON response.\n";

// Pins the exact bytes, including member order. A missing id is written as null, and a line feed
// inside a message is escaped, so that a record stays on one line.
TEST(JsonLineWriter, RecordShapes) {
  testing::CapturedWriter captured;
  captured.writer.response("a1", {});
  captured.writer.failure(std::nullopt, {"INVALID_JSON", "Request must be valid JSON."});
  captured.writer.failure("x", {"C", "two\nlines"});
  captured.writer.response("a/b", {{"path", "/dev/x"}});
  // The payload has its own event member, which must give way to the event's name: the record says
  // statusChanged, not other.
  captured.writer.event("statusChanged", {{"event", "other"}, {"connected", false}});
  EXPECT_THAT(
      captured.output(),
      ElementsAre(
          R"({"id":"a1","ok":true,"result":{}})"
          "\n",
          R"({"id":null,"ok":false,"error":{"code":"INVALID_JSON","message":"Request must be valid JSON."}})"
          "\n",
          R"({"id":"x","ok":false,"error":{"code":"C","message":"two\nlines"}})"
          "\n",
          R"({"id":"a\/b","ok":true,"result":{"path":"\/dev\/x"}})"
          "\n",
          R"({"event":"statusChanged","connected":false})"
          "\n"));
  EXPECT_THAT(captured.log(), IsEmpty());
}

// Tries six records that have no valid form: two that are not objects, two with a number JSON
// cannot express, one of them nested in an array, and two with broken UTF-8, in a value and in an
// id. Each must leave one log line and no partial output.
TEST(JsonLineWriter, UnwritableValuesAreLoggedAndDropped) {
  testing::CapturedWriter captured;
  captured.writer.write(boost::json::array{1, 2});
  captured.writer.write(boost::json::value("text"));
  captured.writer.write(boost::json::object{{"n", std::numeric_limits<double>::quiet_NaN()}});
  captured.writer.write(boost::json::object{{"n", {1, std::numeric_limits<double>::infinity()}}});
  captured.writer.response("id", {{"name", "bad \xFF utf-8"}});
  captured.writer.failure(std::string("bad \xC3"), {"C", "m"});
  EXPECT_THAT(captured.output(), IsEmpty());
  EXPECT_EQ(captured.log(), std::vector<std::string>(6, kInvalidRecordLog));
  // The writer stays usable.
  captured.writer.response("ok", {});
  EXPECT_THAT(captured.output(), ElementsAre("{\"id\":\"ok\",\"ok\":true,\"result\":{}}\n"));
}

// Line feeds in the text become spaces, even the last one, so the only line feed is the one the
// writer adds. Each of the two stray bytes is replaced by its own U+FFFD, and an empty text still
// gives a line.
TEST(JsonLineWriter, LogLinesAreSingleLinesWithThePrefix) {
  testing::CapturedWriter captured;
  captured.writer.logLine("first\nsecond\n");
  captured.writer.logLine("");
  captured.writer.logLine("path \xFF\xC3 end");
  EXPECT_THAT(captured.log(),
              ElementsAre("[MorvikBleHelper] first second \n", "[MorvikBleHelper] \n",
                          "[MorvikBleHelper] path \xEF\xBF\xBD\xEF\xBF\xBD end\n"));
}

TEST(JsonLineWriter, ClosedOutputIsReportedOnceAndLaterRecordsAreDropped) {
  testing::CapturedWriter captured;
  int closedCount = 0;
  captured.writer.setOutputClosedHandler([&] { ++closedCount; });
  captured.writer.response("1", {});
  captured.closeOutput();
  // The writer learns of the closed output only by trying this record, so it still reaches the
  // sink; this is where the handler is called.
  captured.writer.response("2", {});
  captured.writer.response("3", {});
  // The third record must not trigger the handler again.
  EXPECT_EQ(closedCount, 1);
  EXPECT_EQ(captured.output().size(), 2u);  // "3" never reached the sink
}

TEST(JsonLineWriter, ConcurrentRecordsNeverMixOnAPipe) {
  testing::DrainedPipe pipe;
  // Log lines share the pipe with the records, so a record dropped with a log line would show up
  // below as a line that is not JSON.
  JsonLineWriter writer(fileDescriptorSink(pipe.writeEnd()),
                        fileDescriptorLogSink(pipe.writeEnd()));
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  // Records larger than the pipe's buffer force partial writes.
  const std::string filler(100000, 'f');

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // Every tenth record carries 100000 bytes, and the others carry i bytes, so long records
        // that go out in pieces compete with short ones that could slip in between.
        writer.response(std::to_string(t) + "-" + std::to_string(i),
                        {{"filler", i % 10 == 0 ? filler : std::string(i, 'x')}});
      }
    });
  }
  // The threads must be done before finish is called, or the text checked could lack records.
  for (auto& thread : writers) thread.join();
  const std::string& received = pipe.finish();

  std::size_t lines = 0;
  std::size_t start = 0;
  // Walks through the text one line at a time. Two mixed records would give a line that does not
  // parse, a missing line feed, or a wrong total; the total must be 4 * 200 = 800.
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    boost::json::error_code error;
    const auto value =
        boost::json::parse(std::string_view(received).substr(start, end - start), error);
    ASSERT_FALSE(error) << "line " << lines << " is not JSON";
    ASSERT_TRUE(value.is_object());
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kRecords));
}

TEST(JsonLineWriter, ANonBlockingOutputThatIsFullIsWaitedOnNotTakenForClosed) {
  // A slow parent: small reads.
  testing::DrainedPipe pipe(512);
  const int output = pipe.writeEnd();
  // Adds O_NONBLOCK to the flags already set. A write to the full pipe then fails with EAGAIN
  // instead of blocking, and the writer must not treat that as a closed output.
  ASSERT_EQ(::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK), 0);
  JsonLineWriter writer(fileDescriptorSink(output), fileDescriptorLogSink(output));
  int closedCount = 0;
  writer.setOutputClosedHandler([&] { ++closedCount; });

  // Far more than the pipe holds, so the writer finds it full again and again.
  const std::string filler(4 * 1024 * 1024, 'f');
  writer.response("big", {{"filler", filler}});
  // A second record shows that the writer goes on as usual after the long wait.
  writer.response("next", {});
  const std::string& received = pipe.finish();

  EXPECT_EQ(closedCount, 0);
  const std::string expected = R"({"id":"big","ok":true,"result":{"filler":")" + filler + "\"}}\n" +
                               R"({"id":"next","ok":true,"result":{}})" + "\n";
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);  // not printed: megabytes
}

// A value and the exact compact text expected for it.
struct SerializeCase {
  const char* name;
  boost::json::value value;
  std::string text;
  // Integral doubles read back as integers, a different kind of value.
  bool readsBackEqual = true;
};

// Test names, not bytes, in failure messages.
void PrintTo(const SerializeCase& c, std::ostream* os) {
  *os << c.name;
}

class SerializeTest : public ::testing::TestWithParam<SerializeCase> {};

// Compares the text first and then parses it back, so that an expected text which is wrong in the
// table itself would also be noticed.
TEST_P(SerializeTest, CompactText) {
  const auto text = serializeCompact(GetParam().value);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, GetParam().text);
  // What is written reads back as the same value.
  if (GetParam().readsBackEqual) {
    EXPECT_EQ(boost::json::parse(*text), GetParam().value);
  }
}

// The control characters are built with an explicit length of 4, since the leading zero byte would
// otherwise end the string. Of these, 0x7f is written as it is, because JSON requires escapes only
// below 0x20.
INSTANTIATE_TEST_SUITE_P(
    JsonSerializer, SerializeTest,
    ::testing::Values(
        SerializeCase{
            "EmptyContainers",
            boost::json::object{{"a", boost::json::array{}}, {"o", boost::json::object{}}},
            R"({"a":[],"o":{}})"},
        SerializeCase{"Solidus", boost::json::object{{"a/b", "c/d"}}, R"({"a\/b":"c\/d"})"},
        SerializeCase{"ShortEscapes", boost::json::value("\"\\\b\f\n\r\t"), R"("\"\\\b\f\n\r\t")"},
        SerializeCase{"OtherControlCharacters",
                      boost::json::value(std::string("\x00\x01\x1f\x7f", 4)),
                      "\"\\u0000\\u0001\\u001f\x7f\""},
        SerializeCase{"Utf8Verbatim", boost::json::value("\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8"),
                      "\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8\""},
        SerializeCase{"Integers",
                      boost::json::array{0, -5, std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::uint64_t>::max()},
                      "[0,-5,-9223372036854775808,18446744073709551615]"},
        SerializeCase{"IntegralDoublesHaveNoFraction", boost::json::array{1500.0, -3.0, 4194304.0},
                      "[1500,-3,4194304]", false},
        SerializeCase{"Fractions", boost::json::array{1.5, -0.25}, "[1.5,-0.25]"},
        SerializeCase{"Literals", boost::json::array{true, false, nullptr}, "[true,false,null]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every string of up to four pieces, each a plain run, a character that is
// escaped, or a byte sequence outside ASCII (valid or not), serialized as a
// key and as a value, against a character-by-character reference: the runs
// copied in bulk must start and end exactly at the escapes, and a string is
// refused exactly when it is not UTF-8, wherever the bad byte lies.
TEST(JsonSerializer, StringsMatchACharacterByCharacterReference) {
  // The zero byte needs the count constructor, as a literal would give an empty string. No piece
  // starts with a continuation byte, so a lone 0xC3 is never completed by its neighbour, and a
  // string with either of the last two pieces stays invalid.
  const std::vector<std::string> pieces = {
      "ab",   "/",    "\"",       "\\",           "\n",   std::string(1, '\0'),
      "\x1f", "\x7f", "\xC3\xA9", "\xE2\x80\xA8", "\xFF", "\xC3"};
  auto reference = [](const std::string& text) -> std::optional<std::string> {
    // Validity is judged on the whole string before a byte is produced, so a bad byte at the end
    // refuses it just as one at the start does.
    if (!text::isValidUtf8(text)) return std::nullopt;
    std::string out = "\"";
    for (const char c : text) {
      // Where char is signed, bytes from 0x80 up are negative and would pass for control
      // characters in the test against 0x20.
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\' || c == '/') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (byte < 0x20) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", byte);
        out += escape;
      } else {
        out += c;
      }
    }
    return out + "\"";
  };
  std::vector<std::string> strings = {""};
  // Each round extends only the strings added by the round before, those from begin to end. The
  // counts are 1, 12, 144, 1728 and 20736, so 22621 strings are tested.
  for (std::size_t length = 0, begin = 0; length < 4; ++length) {
    // The end is fixed before the inner loop appends, or the round would go on to extend its own
    // results.
    const std::size_t end = strings.size();
    for (std::size_t i = begin; i < end; ++i)
      for (const auto& piece : pieces) strings.push_back(strings[i] + piece);
    begin = end;
  }
  for (const auto& text : strings) {
    const auto quoted = reference(text);
    const auto asValue = serializeCompact(boost::json::object{{"k", text}});
    // Keys are tested apart from values, since a serializer may write them on a different path.
    const auto asKey = serializeCompact(boost::json::object{{text, 1}});
    if (!quoted) {
      EXPECT_FALSE(asValue.has_value()) << text;
      EXPECT_FALSE(asKey.has_value()) << text;
      continue;
    }
    // Stops here if there is no text, because the optionals are dereferenced next.
    ASSERT_TRUE(asValue.has_value()) << text;
    ASSERT_TRUE(asKey.has_value()) << text;
    EXPECT_EQ(*asValue, "{\"k\":" + *quoted + "}");
    EXPECT_EQ(*asKey, "{" + *quoted + ":1}");
  }
}

TEST(JsonSerializer, LargeAndSmallDoublesAreValidJson) {
  // 1.0e20 is beyond the 64-bit integers, and 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so the literal is already rounded to an even neighbour.
  for (double number : {1e300, -1e-300, 1.0e20, 9007199254740993.0, 0.1}) {
    const auto text = serializeCompact(boost::json::array{number});
    ASSERT_TRUE(text.has_value());
    boost::json::error_code error;
    const auto value = boost::json::parse(*text, error);
    ASSERT_FALSE(error) << *text;
    // A double may be written without a fraction and read back as an integer, so the value is
    // converted to double before comparing.
    EXPECT_DOUBLE_EQ(value.as_array()[0].to_number<double>(), number) << *text;
  }
}

}  // namespace
}  // namespace morvik
