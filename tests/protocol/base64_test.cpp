#include "protocol/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvik {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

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

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> bytes;
  for (int length = 0; length < 3 * 256 + 3; ++length) {
    const auto decoded = decodeBase64Strict(encodeBase64(bytes));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(*decoded, bytes);
    bytes.push_back(static_cast<std::uint8_t>(length * 7));
  }
}

TEST(Base64, StrictDecodingRefusesAnythingElse) {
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
    EXPECT_FALSE(decodeBase64Strict(text).has_value()) << text;
  }
  EXPECT_FALSE(decodeBase64Strict(std::string("Zm\0v", 4)).has_value());
}

}  // namespace
}  // namespace morvik
