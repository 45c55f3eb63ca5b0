#include "protocol/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

namespace morvik {
namespace {

// ASCII text is counted without the break iterator; a non-ASCII character
// appended sends the same text through it and always adds exactly one
// cluster, so the two counts must differ by one for every pair and triple of
// ASCII characters around a carriage return and line feed.
TEST(GraphemeCount, AsciiCountsAgreeWithTheBreakIterator) {
  const std::string accent = "\xC3\xA9";  // é, a cluster of its own after anything
  for (int a = 0; a < 128; ++a) {
    for (int b = 0; b < 128; ++b) {
      const std::string pair{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(text::graphemeCount(pair) + 1, text::graphemeCount(pair + accent)) << a << " " << b;
    }
  }
  for (const char* ascii : {"\r\n", "\r\r\n", "\n\r", "a\r\nb", "\r\n\r\n", "id-1\r"}) {
    EXPECT_EQ(text::graphemeCount(ascii) + 1, text::graphemeCount(std::string(ascii) + accent))
        << ascii;
  }
  EXPECT_EQ(text::graphemeCount("a\r\nb"), 3u);
  EXPECT_EQ(text::graphemeCount(""), 0u);
}

}  // namespace
}  // namespace morvik
