// The `dataBase64` text of a request's params is decoded while its line is
// parsed, and left out of the params: which member counts (the last one, in
// the last top-level params object, directly), what escapes do, what a text
// that is not strict Base64 or is too long gives, and that a line cut into
// pieces anywhere gives the same.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json_line_reader.h"
#include "protocol/process_constants.h"
#include "protocol/request_envelope.h"
#include "support/captured_writer.h"

namespace morvik {
namespace {

struct PayloadCase {
  const char* name;
  std::string line;
  // The params as the request holds them.
  std::string params;
  // No payload; else its text length and, when decoded, its bytes.
  std::optional<std::size_t> textBytes;
  std::optional<std::string> bytes;
};

std::string request(const std::string& params) {
  return R"({"id":"w","method":"write","params":)" + params + "}";
}

std::vector<PayloadCase> cases() {
  return {
      {"Decoded", request(R"({"dataBase64":"QUJD","x":1})"), R"({"dataBase64":"","x":1})", 4,
       "ABC"},
      {"Padded", request(R"({"dataBase64":"QQ=="})"), R"({"dataBase64":""})", 4, "A"},
      {"Empty", request(R"({"dataBase64":""})"), R"({"dataBase64":""})", 0, ""},
      {"NotStrict", request(R"({"dataBase64":"QQ="})"), R"({"dataBase64":""})", 3, std::nullopt},
      {"WhiteSpaceInside", request(R"({"dataBase64":"QU JD"})"), R"({"dataBase64":""})", 5,
       std::nullopt},
      // Escapes are undone first, as in any JSON string, also in the key.
      {"EscapedText", request(R"({"dataBase64":"\u0051U\u004aD"})"), R"({"dataBase64":""})", 4,
       "ABC"},
      {"EscapedKey", request(R"({"data\u0042ase64":"QUJD"})"), R"({"dataBase64":""})", 4, "ABC"},
      {"EscapedSlash", request(R"({"dataBase64":"\/\/\/\/"})"), R"({"dataBase64":""})", 4,
       "\xFF\xFF\xFF"},
      {"NotAString", request(R"({"dataBase64":5})"), R"({"dataBase64":5})", std::nullopt,
       std::nullopt},
      {"LastMemberIsAString", request(R"({"dataBase64":5,"dataBase64":"QUJD"})"),
       R"({"dataBase64":""})", 4, "ABC"},
      {"LastMemberIsNot", request(R"({"dataBase64":"QUJD","dataBase64":null})"),
       R"({"dataBase64":null})", std::nullopt, std::nullopt},
      {"LastStringWins", request(R"({"dataBase64":"QUJD","dataBase64":"QQ=="})"),
       R"({"dataBase64":""})", 4, "A"},
      {"LastParamsWins",
       R"({"params":{"dataBase64":"QUJD"},"id":"w","method":"write","params":{"y":2}})",
       R"({"y":2})", std::nullopt, std::nullopt},
      {"LaterParamsDecoded",
       R"({"params":{"x":1},"id":"w","method":"write","params":{"dataBase64":"QQ=="}})",
       R"({"dataBase64":""})", 4, "A"},
      // Only the member directly in the top-level params counts.
      {"Nested", request(R"({"inner":{"dataBase64":"QUJD"}})"),
       R"({"inner":{"dataBase64":"QUJD"}})", std::nullopt, std::nullopt},
      {"InAnArray", request(R"({"list":["QUJD"],"dataBase64x":"QUJD"})"),
       R"({"list":["QUJD"],"dataBase64x":"QUJD"})", std::nullopt, std::nullopt},
      {"OutsideParams",
       R"({"id":"w","method":"write","dataBase64":"QUJD","other":{"dataBase64":"QUJD"}})", "{}",
       std::nullopt, std::nullopt},
      {"AnotherKeyAfter", request(R"({"dataBase64":"QUJD","data":"QQ=="})"),
       R"({"dataBase64":"","data":"QQ=="})", 4, "ABC"},
  };
}

class RequestPayload : public ::testing::TestWithParam<PayloadCase> {};

INSTANTIATE_TEST_SUITE_P(Lines, RequestPayload, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

void expectPayload(const Request& request, const PayloadCase& c) {
  EXPECT_EQ(boost::json::serialize(request.params), c.params);
  ASSERT_EQ(request.payload.has_value(), c.textBytes.has_value());
  if (!c.textBytes) return;
  EXPECT_EQ(request.payload->textBytes, *c.textBytes);
  ASSERT_EQ(request.payload->bytes.has_value(), c.bytes.has_value());
  if (c.bytes) {
    EXPECT_EQ(std::string(request.payload->bytes->begin(), request.payload->bytes->end()),
              *c.bytes);
  }
}

TEST_P(RequestPayload, IsDecodedFromTheWholeLine) {
  const auto result = parseRequestLine(GetParam().line);
  ASSERT_TRUE(std::holds_alternative<Request>(result));
  expectPayload(std::get<Request>(result), GetParam());
}

// The reader puts a line cut into pieces together before it is parsed: one
// byte at a time, and in pieces of seven, give the same request.
TEST_P(RequestPayload, IsTheSameHoweverTheLineIsCut) {
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}}) {
    testing::CapturedWriter captured;
    std::vector<Request> requests;
    JsonLineReader reader(
        captured.writer, [&](Request request) { requests.push_back(std::move(request)); }, [] {});
    const std::string input = GetParam().line + "\r\n";
    for (std::size_t at = 0; at < input.size(); at += piece) {
      reader.consume(std::string_view(input).substr(at, piece));
    }
    ASSERT_EQ(requests.size(), 1u) << piece;
    expectPayload(requests[0], GetParam());
  }
}

// A text longer than any accepted payload's is measured, not decoded.
TEST(RequestPayloadLimit, ATextTooLongForAnyPayloadIsNotDecoded) {
  const auto longest = static_cast<std::size_t>(kMaximumBase64Bytes);
  for (const std::size_t length : {longest, longest + 4}) {
    const auto result =
        parseRequestLine(request(R"({"dataBase64":")" + std::string(length, 'A') + "\"}"));
    ASSERT_TRUE(std::holds_alternative<Request>(result));
    const auto& payload = std::get<Request>(result).payload;
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->textBytes, length);
    EXPECT_EQ(payload->bytes.has_value(), length == longest) << length;
    if (payload->bytes) {
      EXPECT_EQ(payload->bytes->size(), length / 4 * 3);
    }
  }
}

}  // namespace
}  // namespace morvik
