#include "protocol/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvik {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

using Decoder = std::optional<std::vector<std::uint8_t>> (*)(std::string_view);

// Both decoding paths: the one the helper uses (eight blocks at a time with
// vector instructions where the processor has them) and one block at a time.
class StrictDecoding : public ::testing::TestWithParam<Decoder> {};

INSTANTIATE_TEST_SUITE_P(Base64, StrictDecoding,
                         ::testing::Values(&decodeBase64Strict, &decodeBase64StrictOneBlockAtATime),
                         [](const auto& info) {
                           return info.index == 0 ? "AsUsed" : "OneBlockAtATime";
                         });

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(encodeBase64(bytesOf(plain)), encoded);
    const auto decoded = decodeBase64Strict(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, bytesOf(plain)) << encoded;
  }
}

TEST_P(StrictDecoding, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> bytes;
  for (int length = 0; length < 3 * 256 + 3; ++length) {
    const auto decoded = GetParam()(encodeBase64(bytes));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(*decoded, bytes);
    bytes.push_back(static_cast<std::uint8_t>(length * 7));
  }
}

TEST_P(StrictDecoding, RefusesAnythingElse) {
  const Decoder decode = GetParam();
  for (const char* text : {
           "Zg",            // no padding
           "Zg=",           // short padding
           "Z===",          // three padding characters
           "====",          // padding only
           "Zg==Zg==",      // padding before the end
           "Z=g=",          // padding inside a group
           "=Zg=",          // padding first
           "Zm9v\n",        // line break
           "Zm9v ",         // trailing space
           " Zm9v",         // leading space
           "Zm 9v",         // inner space
           "Zm-v",          // URL-safe alphabet
           "Zm_v",          // URL-safe alphabet
           "Zm9v\xC3\xA9",  // non-ASCII
       }) {
    EXPECT_FALSE(decode(text).has_value()) << text;
  }
  EXPECT_FALSE(decode(std::string("Zm\0v", 4)).has_value());
}

// The strict rules applied one character at a time: a length that is a
// multiple of four, alphabet characters only, and "=" only as the one or two
// last characters.
std::optional<std::vector<std::uint8_t>> referenceDecode(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const auto position = alphabet.find(text[i]);
    if (position == std::string::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(position);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return bytes;
}

// Valid encodings of several lengths with one character replaced, at every
// position, by characters that are in the alphabet, outside it, or padding:
// a fault in block-at-a-time decoding (a block left unchecked, padding
// accepted in the wrong place, a byte lost at the end) shows as a difference.
// The longer lengths span one to four groups of 32 characters, and the
// blocks before, between and after them.
TEST_P(StrictDecoding, MatchesACharacterByCharacterReference) {
  const Decoder decode = GetParam();
  for (std::size_t length : {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 23, 24, 25, 26, 27,
                             31, 32, 33, 47, 48, 49, 50, 51, 71, 72, 73, 95, 96, 97, 98, 99}) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string valid = encodeBase64(bytes);
    ASSERT_EQ(decode(valid), bytes);
    for (std::size_t position = 0; position < valid.size(); ++position) {
      for (const char replacement : {'A', '/', '=', '-', ' ', '\0', '\x80', '\xFF'}) {
        std::string text = valid;
        text[position] = replacement;
        EXPECT_EQ(decode(text), referenceDecode(text))
            << "length " << length << ", '" << replacement << "' at " << position;
      }
    }
  }
}

// Every byte value in every position of a group of 32 characters: the
// vector decoder classifies characters by ranges, so a range off by one (the
// neighbours of "A", "Z", "a", "z", "0", "9", "+", "/") or a byte above 127
// taken as negative shows here, and each valid character must decode to the
// six bits the reference gives it.
TEST_P(StrictDecoding, EveryCharacterInEveryPositionOfAGroup) {
  const Decoder decode = GetParam();
  const std::string valid = encodeBase64(std::vector<std::uint8_t>(36, 0x5A));  // 48 characters
  for (std::size_t position = 0; position < 40; ++position) {
    for (int value = 0; value < 256; ++value) {
      std::string text = valid;
      text[position] = static_cast<char>(value);
      ASSERT_EQ(decode(text), referenceDecode(text)) << "byte " << value << " at " << position;
    }
  }
}

// Long encodings of random bytes, with one random character spoiled or not.
TEST_P(StrictDecoding, MatchesTheReferenceOnLongText) {
  const Decoder decode = GetParam();
  std::uint32_t state = 7;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> bytes(next() % 3000);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(next());
    std::string text = encodeBase64(bytes);
    if (round % 2 == 1 && !text.empty()) text[next() % text.size()] = static_cast<char>(next());
    ASSERT_EQ(decode(text), referenceDecode(text)) << "round " << round;
  }
}

}  // namespace
}  // namespace morvik
