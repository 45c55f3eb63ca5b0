/*
 * Pins down the text form of a 128-bit UUID: the hyphenated 8-4-4-4-12 form in either case is
 * accepted, and it is written back in upper case. One test parses, formats and parses again, and
 * the other feeds in near misses that must give no value.
 */
#include "central/uuid.h"

#include <gtest/gtest.h>

namespace morvik {
namespace {

TEST(Uuid, CanonicalTextInEitherCaseParsesAndFormatsInUpperCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12345678-1234-5678-1234-567812345678", "12345678-1234-5678-1234-567812345678"},
      {"abcdef01-2345-6789-abcd-ef0123456789", "ABCDEF01-2345-6789-ABCD-EF0123456789"},
      {"AbCdEf01-2345-6789-aBcD-Ef0123456789", "ABCDEF01-2345-6789-ABCD-EF0123456789"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
  };
  for (const auto& [text, canonical] : cases) {
    const auto uuid = Uuid::parse(text);
    ASSERT_TRUE(uuid.has_value()) << text;
    EXPECT_EQ(uuid->toString(), canonical);
    // Parsing the written form must give an equal value, so lower, upper and mixed case all meet
    // in one UUID.
    EXPECT_EQ(Uuid::parse(canonical), uuid);
  }
  // Bytes follow the text from left to right: the first pair, 12, is byte 0 and the last pair, 78,
  // is byte 15.
  EXPECT_EQ(Uuid::parse("12345678-1234-5678-1234-567812345678")->bytes()[0], 0x12);
  EXPECT_EQ(Uuid::parse("12345678-1234-5678-1234-567812345678")->bytes()[15], 0x78);
}

TEST(Uuid, NothingButTheCanonicalFormParses) {
  // Several texts have the right length of 36 bytes, so a length check is not enough: one has its
  // first hyphen a place too late, one starts with a plus sign, and the last ends in a two-byte
  // character.
  for (const char* text : {
           "",
           "{12345678-1234-5678-1234-567812345678}",
           "12345678123456781234567812345678",
           "12345678-1234-5678-1234-56781234567",
           "12345678-1234-5678-1234-5678123456789",
           " 12345678-1234-5678-1234-567812345678",
           "12345678-1234-5678-1234-567812345678 ",
           "1234567-81234-5678-1234-567812345678",
           "12345678-1234-5678-1234_567812345678",
           "g2345678-1234-5678-1234-567812345678",
           "+2345678-1234-5678-1234-567812345678",
           "12345678-1234-5678-1234-5678123456\xC3\xA9",
       }) {
    EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace morvik
