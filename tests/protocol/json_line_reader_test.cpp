/*
 * Feeds bytes to a JsonLineReader and checks where each line ends up: a valid request reaches the
 * request callback, which records it as text, and a refused line becomes one or more failure lines
 * in the captured writer. Two tables drive most cases, one for ordinary lines and one for lines
 * over the size limit, and each case is fed in several chunk sizes because the result must not
 * depend on where the input is cut. The remaining tests cover the exact limit, the amount buffered
 * and the end of input, which is signalled by consuming an empty chunk. The reader keeps state
 * between calls, so the order of the feeds within a test matters.
 */
#include "protocol/json_line_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "protocol/process_constants.h"
#include "support/captured_writer.h"

namespace morvik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Counts the bytes of a line without its line feed and without one carriage return directly before
// it.
constexpr std::size_t kLimit = static_cast<std::size_t>(kMaximumRequestBytes);
// The usual feed size. The tests that count repeated refusals rely on the limit being much larger
// than a few of these chunks.
constexpr std::size_t kChunk = 64 * 1024;

// Builds the exact bytes of a failure, member order and final line feed included, since the tests
// compare text and not parsed JSON. `idJson` is pasted in as it stands, so the caller passes
// `null` or a string already in quotes, and nothing is escaped.
std::string failureLine(const std::string& idJson, const std::string& code,
                        const std::string& message) {
  return R"({"id":)" + idJson + R"(,"ok":false,"error":{"code":")" + code + R"(","message":")" +
         message + "\"}}\n";
}

const std::string kInvalidJson = failureLine("null", "INVALID_JSON", "Request must be valid JSON.");
const std::string kNotObject =
    failureLine("null", "INVALID_ARGUMENT", "Request must be a JSON object.");
// The id in this answer is null because the request gave none that could be repeated back.
const std::string kBadId = failureLine(
    "null", "INVALID_ARGUMENT", "id must be a non-empty string no longer than 128 characters.");
// For an oversized line in whose start no usable id was found; `tooLarge` is the same failure with
// an id.
const std::string kTooLarge =
    failureLine("null", "REQUEST_TOO_LARGE", "The JSON request is too large.");

std::string tooLarge(const std::string& id) {
  return failureLine("\"" + id + "\"", "REQUEST_TOO_LARGE", "The JSON request is too large.");
}

std::string badMethod(const std::string& id) {
  return failureLine("\"" + id + "\"", "INVALID_ARGUMENT",
                     "method must be a non-empty string no longer than 64 characters.");
}
std::string badParams(const std::string& id) {
  return failureLine("\"" + id + "\"", "INVALID_ARGUMENT", "params must be a JSON object.");
}

// A request as the reader handed it on: id, method and compact params.
std::string describe(const Request& request) {
  // Params left out of a request show as `{}`, so `{"id":"a","method":"m"}` becomes `a|m|{}`.
  return request.id + "|" + request.method + "|" + boost::json::serialize(request.params);
}

std::string repeat(const std::string& unit, std::size_t count) {
  std::string text;
  text.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// A valid request line of exactly `size` bytes (no line feed).
std::string requestOfSize(std::size_t size, const std::string& id = "big") {
  // With the default id the head is 40 bytes and the tail 3, so a size of 100 gets 57 filler
  // characters. A size below head plus tail would wrap round in the unsigned subtraction below.
  const std::string head = R"({"id":")" + id + R"(","method":"m","params":{"p":")";
  const std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Each test gets a new fixture and so a reader with no earlier input. `reader` is declared last
// because its constructor uses `captured.writer` and its callbacks write to the other members,
// which must exist first and outlive it.
class ReaderFixture : public ::testing::Test {
 protected:
  ReaderFixture()
      : reader(
            captured.writer, [this](Request request) { requests.push_back(describe(request)); },
            [this] { ++endOfInputCount; }) {}

  // Never passes on an empty chunk, which the reader would take as the end of input: empty `bytes`
  // make no call at all. `chunkSize` must be above zero or the loop would not advance.
  void feed(std::string_view bytes, std::size_t chunkSize) {
    while (!bytes.empty()) {
      const std::size_t size = std::min(chunkSize, bytes.size());
      reader.consume(bytes.substr(0, size));
      bytes.remove_prefix(size);
    }
  }

  testing::CapturedWriter captured;
  std::vector<std::string> requests;
  int endOfInputCount = 0;
  JsonLineReader reader;
};

// `output` and `requests` are each compared in order, but separately, so a case does not show
// whether a failure came before or after a request.
struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> output;
  std::vector<std::string> requests;
};

// Test names, not bytes, in failure messages.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

std::string graphemes(const std::string& cluster, std::size_t count) {
  return repeat(cluster, count);
}

// "e" + COMBINING ACUTE ACCENT: one character, three bytes.
const std::string kAccented = "e\xCC\x81";
// Family emoji joined by ZERO WIDTH JOINERs: one character, many code points.
const std::string kFamily =
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

std::vector<LineCase> lineCases() {
  // The limits count characters as a reader sees them, not bytes or code points. 128 accented
  // letters are 384 bytes and 256 code points and still pass as an id; one more letter is refused.
  const std::string id128 = graphemes(kAccented, 128);
  const std::string id129 = graphemes(kAccented, 129);
  // Each family is 18 bytes and five code points, so this accepted method name is 1152 bytes long.
  const std::string method64 = graphemes(kFamily, 64);
  const std::string method65 = graphemes(kFamily, 65);
  // Blank lines give neither a request nor a failure. An array is valid JSON of the wrong kind,
  // while a bare string, number or literal counts as invalid JSON. Checks run in the order id,
  // method, params, and the first to fail gives the only answer. Of duplicate members the last
  // value wins. The accepted nesting case is 252 levels deep, 250 arrays inside two objects; 300
  // brackets are invalid JSON, not "must be an object", because the depth stops the parse first.
  return {
      {"PlainRequest", "{\"id\":\"a\",\"method\":\"capabilities\"}\n", {}, {"a|capabilities|{}"}},
      {"CarriageReturnLineFeed", "{\"id\":\"a\",\"method\":\"m\"}\r\n", {}, {"a|m|{}"}},
      {"EmptyLinesAndBareCarriageReturns", "\n\r\n\n\r\n", {}, {}},
      {"OnlyOneCarriageReturnIsRemoved", "{\"id\":\"a\",\"method\":\"m\"}\r\r\n", {}, {"a|m|{}"}},
      {"WhitespaceAroundTheObject", "  {\"id\":\"a\",\"method\":\"m\"}\t \n", {}, {"a|m|{}"}},
      {"ArrayIsNotAnObject", "[1,2]\n", {kNotObject}, {}},
      {"BareString", "\"abc\"\n", {kInvalidJson}, {}},
      {"BareNumber", "42\n", {kInvalidJson}, {}},
      {"BareLiterals", "null\ntrue\n", {kInvalidJson, kInvalidJson}, {}},
      {"NotJsonAtAll", "hello\n", {kInvalidJson}, {}},
      {"TrailingContent", "{\"id\":\"a\",\"method\":\"m\"} x\n", {kInvalidJson}, {}},
      {"TwoObjectsOnOneLine", "{}{}\n", {kInvalidJson}, {}},
      {"TrailingComma", "{\"id\":\"a\",\"method\":\"m\",}\n", {kInvalidJson}, {}},
      {"Comment", "{\"id\":\"a\",\"method\":\"m\"} // c\n", {kInvalidJson}, {}},
      {"UnterminatedObject", "{\"id\":\"a\"\n", {kInvalidJson}, {}},
      {"LoneHighSurrogate",
       "{\"id\":\"a\",\"method\":\"m\",\"params\":{\"s\":\"\\ud800\"}}\n",
       {kInvalidJson},
       {}},
      {"HighSurrogateThenPlainEscape",
       "{\"id\":\"a\",\"method\":\"m\",\"params\":{\"s\":\"\\ud800\\u0041\"}}\n",
       {kInvalidJson},
       {}},
      {"LoneLowSurrogate", "{\"id\":\"\\udc00\",\"method\":\"m\"}\n", {kInvalidJson}, {}},
      {"SurrogatePairIsFine",
       "{\"id\":\"\\ud83d\\ude00\",\"method\":\"m\"}\n",
       {},
       {"\xF0\x9F\x98\x80|m|{}"}},
      {"InvalidUtf8InString", "{\"id\":\"a\xFF\",\"method\":\"m\"}\n", {kInvalidJson}, {}},
      {"EncodedSurrogateInUtf8",
       "{\"id\":\"\xED\xA0\x80\",\"method\":\"m\"}\n",
       {kInvalidJson},
       {}},
      {"RawControlCharacterInString", "{\"id\":\"a\x01\",\"method\":\"m\"}\n", {kInvalidJson}, {}},
      {"NumberId", "{\"id\":7,\"method\":\"capabilities\"}\n", {kBadId}, {}},
      {"MissingId", "{\"method\":\"capabilities\"}\n", {kBadId}, {}},
      {"EmptyId", "{\"id\":\"\",\"method\":\"m\"}\n", {kBadId}, {}},
      {"NullId", "{\"id\":null,\"method\":\"m\"}\n", {kBadId}, {}},
      {"IdCheckedBeforeMethod", "{\"id\":1,\"method\":5}\n", {kBadId}, {}},
      {"IdKeptUntrimmed", "{\"id\":\" a \",\"method\":\"m\"}\n", {}, {" a |m|{}"}},
      {"Id128Characters", "{\"id\":\"" + id128 + "\",\"method\":\"m\"}\n", {}, {id128 + "|m|{}"}},
      {"Id129Characters", "{\"id\":\"" + id129 + "\",\"method\":\"m\"}\n", {kBadId}, {}},
      {"Id128AsciiCharacters",
       "{\"id\":\"" + std::string(128, 'i') + "\",\"method\":\"m\"}\n",
       {},
       {std::string(128, 'i') + "|m|{}"}},
      {"Id129AsciiCharacters",
       "{\"id\":\"" + std::string(129, 'i') + "\",\"method\":\"m\"}\n",
       {kBadId},
       {}},
      {"EmptyMethod", "{\"id\":\"x\",\"method\":\"\"}\n", {badMethod("x")}, {}},
      {"MissingMethod", "{\"id\":\"x\"}\n", {badMethod("x")}, {}},
      {"NumberMethod", "{\"id\":\"x\",\"method\":1}\n", {badMethod("x")}, {}},
      {"Method64Characters",
       "{\"id\":\"x\",\"method\":\"" + method64 + "\"}\n",
       {},
       {"x|" + method64 + "|{}"}},
      {"Method65Characters",
       "{\"id\":\"x\",\"method\":\"" + method65 + "\"}\n",
       {badMethod("x")},
       {}},
      {"MethodCheckedBeforeParams",
       "{\"id\":\"x\",\"method\":\"\",\"params\":1}\n",
       {badMethod("x")},
       {}},
      {"NullParams",
       "{\"id\":\"x\",\"method\":\"capabilities\",\"params\":null}\n",
       {badParams("x")},
       {}},
      {"ArrayParams", "{\"id\":\"x\",\"method\":\"m\",\"params\":[]}\n", {badParams("x")}, {}},
      {"StringParams", "{\"id\":\"x\",\"method\":\"m\",\"params\":\"{}\"}\n", {badParams("x")}, {}},
      {"ObjectParams",
       "{\"id\":\"x\",\"method\":\"m\",\"params\":{\"timeoutMs\":1500,\"a\":[null]}}\n",
       {},
       {"x|m|{\"timeoutMs\":1500,\"a\":[null]}"}},
      {"OtherMembersIgnored",
       "{\"extra\":1,\"id\":\"x\",\"method\":\"m\",\"v\":{}}\n",
       {},
       {"x|m|{}"}},
      {"DuplicateIdLastWins", "{\"id\":\"a\",\"method\":\"m\",\"id\":\"b\"}\n", {}, {"b|m|{}"}},
      {"DuplicateIdLastInvalid", "{\"id\":\"a\",\"method\":\"m\",\"id\":7}\n", {kBadId}, {}},
      {"DuplicateIdLastValid", "{\"id\":7,\"method\":\"m\",\"id\":\"c\"}\n", {}, {"c|m|{}"}},
      {"DuplicateParamsMemberLastWins",
       "{\"id\":\"x\",\"method\":\"m\",\"params\":{\"t\":1,\"u\":2,\"t\":3}}\n",
       {},
       {"x|m|{\"t\":3,\"u\":2}"}},
      {"TwoRequestsInOneChunk",
       "{\"id\":\"1\",\"method\":\"a\"}\n{\"id\":\"2\",\"method\":\"b\"}\n",
       {},
       {"1|a|{}", "2|b|{}"}},
      {"GoodAndBadLinesInterleaved",
       "{\"id\":\"1\",\"method\":\"a\"}\n[]\n{\"id\":\"2\",\"method\":\"b\"}\n",
       {kNotObject},
       {"1|a|{}", "2|b|{}"}},
      {"NestingWithinTheLimit",
       "{\"id\":\"x\",\"method\":\"m\",\"params\":{\"d\":" + repeat("[", 250) + repeat("]", 250) +
           "}}\n",
       {},
       {"x|m|{\"d\":" + repeat("[", 250) + repeat("]", 250) + "}"}},
      {"NestingBeyondTheLimit", repeat("[", 300) + repeat("]", 300) + "\n", {kInvalidJson}, {}},
      {"HalfLineAtEndIsNeverProcessed",
       "{\"id\":\"1\",\"method\":\"a\"}\n{\"id\":\"2\",\"method\":\"b\"}",
       {},
       {"1|a|{}"}},
  };
}

class ReaderLineTest : public ReaderFixture, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReaderLineTest, WholeChunk) {
  reader.consume(GetParam().input);
  EXPECT_EQ(captured.output(), GetParam().output);
  EXPECT_EQ(requests, GetParam().requests);
  EXPECT_TRUE(captured.log().empty());
}

// Cuts every multi-byte character, escape sequence and CR LF pair in the table, so the reader must
// join the pieces before it judges a line.
TEST_P(ReaderLineTest, OneByteChunks) {
  feed(GetParam().input, 1);
  EXPECT_EQ(captured.output(), GetParam().output);
  EXPECT_EQ(requests, GetParam().requests);
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// characters GoogleTest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Lines, ReaderLineTest, ::testing::ValuesIn(lineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderFixture, EndOfInputDropsTheHalfLineAndIsReportedOnce) {
  // The second request stops in the middle of its `method` key. The text fed after the end of
  // input would complete it if the half line had been kept.
  reader.consume("{\"id\":\"1\",\"method\":\"a\"}\n{\"id\":\"2\",\"meth");
  reader.consume("");
  EXPECT_EQ(endOfInputCount, 1);
  EXPECT_EQ(reader.bufferedBytes(), 0u);
  // Nothing after the end of input is read.
  reader.consume("od\":\"b\"}\n{\"id\":\"3\",\"method\":\"c\"}\n");
  reader.consume("");
  EXPECT_EQ(endOfInputCount, 1);
  EXPECT_THAT(requests, ElementsAre("1|a|{}"));
  EXPECT_THAT(captured.output(), IsEmpty());
}

// The line ending does not count: the second feed sends limit + 2 bytes, CR LF included, and is
// still parsed.
TEST_F(ReaderFixture, LineOfExactlyTheLimitIsParsed) {
  const std::string line = requestOfSize(kLimit);
  ASSERT_EQ(line.size(), kLimit);
  reader.consume(line + "\n");
  feed(line + "\r\n", kChunk);
  EXPECT_THAT(captured.output(), IsEmpty());
  ASSERT_EQ(requests.size(), 2u);
}

TEST_F(ReaderFixture, LineOfTheLimitWithCrLfSplitBetweenThemIsParsed) {
  // The unterminated line holds limit + 1 bytes (its carriage return) when
  // the chunk ends; the line feed follows in the next chunk.
  const std::string line = requestOfSize(kLimit);
  feed(line + "\r", kChunk);
  reader.consume("\n");
  EXPECT_THAT(captured.output(), IsEmpty());
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(ReaderFixture, LineOneByteOverTheLimitIsRefusedOnce) {
  const std::string line = requestOfSize(kLimit + 1);
  reader.consume(line + "\n");  // complete in one chunk
  EXPECT_THAT(captured.takeOutput(), ElementsAre(tooLarge("big")));
  // Here the size is already known to be too large before the whole line has been dealt with, yet
  // the line still gets a single answer.
  feed(line + "\n", kChunk);  // spread over many chunks
  EXPECT_THAT(captured.takeOutput(), ElementsAre(tooLarge("big")));
  feed(line + "\r\n", kChunk);
  EXPECT_THAT(captured.takeOutput(), ElementsAre(tooLarge("big")));
  reader.consume("{\"id\":\"after\",\"method\":\"m\"}\n");
  EXPECT_THAT(requests, ElementsAre("after|m|{}"));
  EXPECT_THAT(captured.output(), IsEmpty());
}

// Refusing early keeps memory bounded: a sender that never ends its line must not make the buffer
// grow. The loop is written out instead of using `feed` because the buffer has to be measured
// after each chunk.
TEST_F(ReaderFixture, LongLineIsRefusedBeforeItsLineFeedAndTheNextLineIsServed) {
  const std::string line = requestOfSize(7 * 1024 * 1024);
  std::size_t maximumBuffered = 0;
  std::size_t fedWhenRefused = 0;
  for (std::size_t offset = 0; offset < line.size(); offset += kChunk) {
    reader.consume(std::string_view(line).substr(offset, kChunk));
    maximumBuffered = std::max(maximumBuffered, reader.bufferedBytes());
    // Bytes fed up to and including the chunk that brought the first failure. It is exact because
    // 7 MiB is a whole number of 64 KiB chunks.
    if (fedWhenRefused == 0 && !captured.output().empty()) fedWhenRefused = offset + kChunk;
  }
  EXPECT_THAT(captured.takeOutput(), ElementsAre(tooLarge("big")));
  EXPECT_GT(fedWhenRefused, kLimit);
  EXPECT_LE(fedWhenRefused, kLimit + kChunk);
  // The one byte over the limit leaves room for a carriage return that may turn out to belong to
  // the line ending.
  EXPECT_LE(maximumBuffered, kLimit + 1);

  // This line feed only ends the refused line and brings no second answer.
  reader.consume("\n{\"id\":\"next\",\"method\":\"m\"}\n");
  EXPECT_THAT(captured.output(), IsEmpty());
  EXPECT_THAT(requests, ElementsAre("next|m|{}"));
}

TEST_F(ReaderFixture, EveryLimitsWorthOfAnUnterminatedLineIsRefusedAgain) {
  // A refusal comes after more than the limit and at most limit + one chunk, so two of them fit in
  // this length. Fewer than two chunks plus 5 bytes are then left over, too little for a third.
  const std::string line(2 * (kLimit + kChunk) + 5, 'x');
  feed(line, kChunk);
  EXPECT_THAT(captured.takeOutput(), ElementsAre(kTooLarge, kTooLarge));
  // The rest of a refused line is dropped up to its line feed, so `tail` is not answered as
  // invalid JSON.
  reader.consume("tail\n{\"id\":\"next\",\"method\":\"m\"}\n");
  EXPECT_THAT(captured.output(), IsEmpty());
  EXPECT_THAT(requests, ElementsAre("next|m|{}"));
}

TEST_F(ReaderFixture, EveryRefusalOfOneLineCarriesTheIdOfItsHead) {
  const std::string head = R"({"id":"q7","method":"write","params":{"dataBase64":")";
  // The second refusal covers bytes that no longer include the head, so the id must be remembered
  // until the line ends.
  feed(head + std::string(2 * (kLimit + kChunk), 'Q'), kChunk);
  EXPECT_THAT(captured.takeOutput(), ElementsAre(tooLarge("q7"), tooLarge("q7")));
  // The next oversized line has no id: nothing of the last one is kept.
  feed(std::string(kChunk, 'Q') + "\n" + std::string(kLimit + 1, 'x') + "\n", kChunk);
  EXPECT_THAT(captured.takeOutput(), ElementsAre(kTooLarge));
}

// The limit is checked before the line is parsed, so a line that passes it
// only with its last chunk is too large however little JSON it holds.
TEST_F(ReaderFixture, LineThatPassesTheLimitWithItsLastChunkIsTooLargeEvenIfNotJson) {
  for (const auto& [head, expected] : std::vector<std::pair<std::string, std::string>>{
           {"", kTooLarge}, {R"({"id":"q8","p":")", tooLarge("q8")}}) {
    // Fills the line to exactly the limit, which is not yet a reason to refuse it.
    feed(head + std::string(kLimit - head.size(), 'x'), kChunk);
    EXPECT_THAT(captured.output(), IsEmpty());
    // Brings the byte over the limit and the line feed together, so the line is complete and could
    // be parsed; the size failure must still win over `INVALID_JSON`.
    reader.consume("x\n");
    EXPECT_THAT(captured.takeOutput(), ElementsAre(expected));
  }
}

struct OversizedCase {
  const char* name;
  std::string head;  // the line's start, padded with `padding` to the limit + 1
  char padding;
  std::string expected;
};

void PrintTo(const OversizedCase& c, std::ostream* os) {
  *os << c.name;
}

// Only a valid id at the top level and near the start of the line is used; a nested, numeric or
// overlong one gives null. The failure stays `REQUEST_TOO_LARGE` even where a shorter line would
// be refused for its id or its JSON. Spaces after a complete object count towards the size too.
std::vector<OversizedCase> oversizedCases() {
  // Pushes the id of one case further into the line than the reader looks for it.
  const std::string beyondTheHead(64 * 1024, 'p');
  return {
      {"IdFirst", R"({"id":"a1","method":"write","params":{"dataBase64":")", 'A', tooLarge("a1")},
      {"IdAfterMethod", R"({"method":"write","id":"a2","params":{"dataBase64":")", 'A',
       tooLarge("a2")},
      {"IdAfterAHugeMember", R"({"pad":")" + beyondTheHead + R"(","id":"a3","x":")", 'x',
       kTooLarge},
      {"NestedIdOnly", R"({"params":{"id":"a4","dataBase64":")", 'A', kTooLarge},
      {"InvalidId", R"({"id":17,"method":"write","params":{"dataBase64":")", 'A', kTooLarge},
      {"IdTooLong", "{\"id\":\"" + std::string(129, 'i') + "\",\"p\":\"", 'A', kTooLarge},
      {"NotJson", "id:a5 ", 'x', kTooLarge},
      {"ObjectThenSpaces", R"({"id":"a6","method":"m"})", ' ', tooLarge("a6")},
  };
}

class OversizedLineTest : public ReaderFixture,
                          public ::testing::WithParamInterface<OversizedCase> {};

TEST_P(OversizedLineTest, IsAnsweredUnderTheIdOfItsHead) {
  const OversizedCase& c = GetParam();
  std::string line = c.head;
  line.resize(kLimit + 1, c.padding);
  line += "\n";
  // Whole; in chunks that cut the head into small pieces; in large chunks
  // whose refusal comes before the line feed.
  reader.consume(line);
  // The 512 bytes go in as 73 pieces of 7 and one of 1, so the id is usually split between chunks.
  feed(std::string_view(line).substr(0, 512), 7);
  feed(std::string_view(line).substr(512), kChunk);
  // Leaves out the line feed, so the refusal comes while the line is still open. The `y` and line
  // feed that follow must add no fourth answer.
  feed(std::string_view(line).substr(0, kLimit + 1), kChunk);
  reader.consume("y\n");
  EXPECT_THAT(captured.output(), ElementsAre(c.expected, c.expected, c.expected));
  EXPECT_THAT(requests, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Heads, OversizedLineTest, ::testing::ValuesIn(oversizedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Only one carriage return can belong to the line ending, so the first of the two counts as
// content and makes the line limit + 1 bytes long.
TEST_F(ReaderFixture, OversizedPartialLineEndingInCarriageReturnsIsStillRefused) {
  feed(std::string(kLimit, 'x') + "\r\r", kChunk);
  EXPECT_THAT(captured.takeOutput(), ElementsAre(kTooLarge));
}

// The line is within the size limit and does reach the parser. The nesting limit must stop it
// there, since descending one level per bracket could exhaust the stack.
TEST_F(ReaderFixture, SixMebibytesOfOpeningBracketsAreInvalidJson) {
  reader.consume(std::string(kLimit, '[') + "\n");
  EXPECT_THAT(captured.output(), ElementsAre(kInvalidJson));
  EXPECT_THAT(requests, IsEmpty());
}

// No further input, flush or end of input is needed: both results are there as soon as this one
// call returns.
TEST_F(ReaderFixture, FailuresAreWrittenWhenTheirLineIsRead) {
  reader.consume("{\"id\":\"1\",\"method\":\"a\"}\nnope\n");
  EXPECT_THAT(requests, ElementsAre("1|a|{}"));
  EXPECT_THAT(captured.output(), ElementsAre(kInvalidJson));
}

}  // namespace
}  // namespace morvik
