/*
 * Checks which id can be read from the beginning of a request line, often one that breaks off
 * inside a later string. A table pairs heads with expected ids, and one parameterized test runs
 * each row through requestIdFromHead and through scanners fed in pieces, so a new row gets all the
 * ways of cutting. The two tests after it fix where the head ends: an id must be complete within
 * it, and bytes past it neither supply nor spoil one.
 */
#include "protocol/request_head_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvik {
namespace {

// An empty id means the head must yield none, whether it is malformed, cut too early or holds an
// unusable id.
struct HeadCase {
  const char* name;
  std::string head;
  std::optional<std::string> id;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HeadCase; failures then show the row's name instead of a dump of the object.
void PrintTo(const HeadCase& c, std::ostream* os) {
  *os << c.name;
}

std::string repeat(const std::string& unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// "e" + COMBINING ACUTE ACCENT: one character, three bytes.
const std::string kAccented = "e\xCC\x81";

// The last top-level id decides, even when it is invalid or cut: "a" followed by 7 gives none, not
// "a". Malformed text within the head also voids an id already read. The length limit counts
// characters, not bytes: 128 accented ones take 384 bytes and still pass.
std::vector<HeadCase> headCases() {
  return {
      {"IdFirst", R"({"id":"r1","method":"write","params":{"dataBase64":"QUJD)", "r1"},
      {"IdAfterOtherMembers", R"({"method":"write","params":{"a":[1,{"b":null}]},"id":"r2","x":")",
       "r2"},
      {"IdInWhiteSpace", " \t{ \"id\" : \"r3\" , \"p\":\"", "r3"},
      {"EscapedKeyAndValue", R"({"\u0069d":"caf\u00e9\/1","p":")", "caf\xC3\xA9/1"},
      {"WholeObjectThenWhiteSpace", "{\"id\":\"r4\",\"method\":\"m\"}   \r", "r4"},
      {"LastIdInTheHeadWins", R"({"id":"a","method":"m","id":"b","p":")", "b"},
      {"LaterInvalidIdWins", R"({"id":"a","id":7,"p":")", std::nullopt},
      {"LaterValidIdWins", R"({"id":7,"id":"c","p":")", "c"},
      {"IdValueCutByTheHead", R"({"id":"abc)", std::nullopt},
      {"EarlierIdThenCutOne", R"({"id":"a","id":"b)", std::nullopt},
      {"NoIdYet", R"({"method":"write","params":{"dataBase64":")", std::nullopt},
      {"NestedIdIsNotTheRequests", R"({"params":{"id":"inner"},"x":")", std::nullopt},
      {"IdInsideAnArrayMember", R"({"list":[{"id":"inner"}],"x":")", std::nullopt},
      {"TopLevelArray", R"([{"id":"a","x":")", std::nullopt},
      {"TopLevelString", R"("id")", std::nullopt},
      {"NumberId", R"({"id":42,"p":")", std::nullopt},
      {"NullId", R"({"id":null,"p":")", std::nullopt},
      {"ObjectId", R"({"id":{"x":"y"},"p":")", std::nullopt},
      {"EmptyId", R"({"id":"","p":")", std::nullopt},
      {"Id128Characters", "{\"id\":\"" + repeat(kAccented, 128) + "\",\"p\":\"",
       repeat(kAccented, 128)},
      {"Id129Characters", "{\"id\":\"" + repeat(kAccented, 129) + "\",\"p\":\"", std::nullopt},
      {"KeyLongerThanId", R"({"idx":"a","ids":"b","p":")", std::nullopt},
      {"KeyShorterThanId", R"({"i":"a","p":")", std::nullopt},
      {"NotJsonAtAll", "hello world, this is not a request", std::nullopt},
      {"SyntaxErrorAfterTheId", R"({"id":"a",,"p":")", std::nullopt},
      {"JunkAfterTheObject", R"({"id":"a","method":"m"} x)", std::nullopt},
      {"Comment", R"(/* c */ {"id":"a","p":")", std::nullopt},
      {"InvalidUtf8AfterTheId", "{\"id\":\"a\",\"p\":\"\xFF", std::nullopt},
      {"TooDeepBeforeTheId", "{\"p\":" + repeat("[", 300), std::nullopt},
  };
}

class HeadIdTest : public ::testing::TestWithParam<HeadCase> {};

// However the head arrives, the answer is the same.
TEST_P(HeadIdTest, FoundWholeAndInEveryTwoPieceSplitAndByteByByte) {
  const HeadCase& c = GetParam();
  EXPECT_EQ(requestIdFromHead(c.head), c.id);
  // Both end values are included, so one piece is empty at cut 0 and at the full size. The cuts
  // between also fall inside escapes and multi-byte characters.
  for (std::size_t cut = 0; cut <= c.head.size(); ++cut) {
    RequestHeadIdScanner scanner;
    scanner.feed(std::string_view(c.head).substr(0, cut));
    scanner.feed(std::string_view(c.head).substr(cut));
    ASSERT_EQ(scanner.id(), c.id) << "cut at " << cut;
  }
  // A scanner keeps state between feeds, so each way of cutting needs a fresh one.
  RequestHeadIdScanner scanner;
  for (const char byte : c.head) scanner.feed(std::string_view(&byte, 1));
  EXPECT_EQ(scanner.id(), c.id);
}

// The row names become test names, so they must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(Heads, HeadIdTest, ::testing::ValuesIn(headCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeadId, OnlyTheHeadIsRead) {
  const std::string line = R"({"id":"abc","p":"xyz"})";
  const std::size_t idEnd = line.find("\",\"p");  // the id's closing quote
  // idEnd is 10 here: a head of 10 bytes stops after abc without the closing quote and gives no
  // id, while 11 bytes include it.
  for (const std::size_t head : {idEnd, idEnd + 1, line.size()}) {
    RequestHeadIdScanner scanner(head);
    scanner.feed(line);
    EXPECT_EQ(scanner.id(), head > idEnd ? std::optional<std::string>("abc") : std::nullopt)
        << "head of " << head;
  }
  // What lies beyond the head cannot undo an id found in it.
  RequestHeadIdScanner scanner(idEnd + 1);
  // These 11 bytes fill the head exactly, so the next piece lies wholly beyond it; the same stray
  // commas inside the head would void the id.
  scanner.feed(line.substr(0, idEnd + 1));
  scanner.feed(",,,not json, \"id\":7}");
  EXPECT_EQ(scanner.id(), "abc");
}

TEST(HeadId, TheDefaultHeadIs64KiB) {
  // The first padding puts the id's closing quote on the head's last byte, the second one byte
  // past it.
  for (const std::size_t padding : {kRequestHeadBytes - 17, kRequestHeadBytes - 16}) {
    // `{"p":"` + padding + `","id":"ab"` ends at byte padding + 17.
    const std::string line = "{\"p\":\"" + std::string(padding, 'x') + "\",\"id\":\"ab\"" +
                             std::string(100000, ' ') + "}";
    const bool within = padding + 17 <= kRequestHeadBytes;
    EXPECT_EQ(requestIdFromHead(line), within ? std::optional<std::string>("ab") : std::nullopt)
        << "padding " << padding;
  }
}

}  // namespace
}  // namespace morvik
