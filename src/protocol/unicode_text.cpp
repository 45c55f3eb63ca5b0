/*
 * Checks, repairs, measures and transforms UTF-8 text with ICU. Validation, repair and trimming
 * walk the bytes in place, while upper-casing, normalization and the counting of non-ASCII text go
 * through a UTF-16 copy. trimWhitespace returns a view into the caller's buffer, which must
 * outlive it; trimmedNonEmpty copies that view. The one thing kept between calls is a break
 * iterator per thread. ICU takes lengths as int32_t, so text handed to it must be shorter than 2
 * GiB.
 */
#include "protocol/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace morvik::text {

bool isValidUtf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // Moves i past the sequence it reads, hence no increment in the loop; c is negative for
    // ill-formed bytes, encoded surrogates and overlong forms included.
    U8_NEXT(data, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string toValidUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  std::string result;
  // A stray byte grows from one byte to three, so the 8 spare bytes absorb four of them before the
  // string must reallocate.
  result.reserve(bytes.size() + 8);
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(data, i, length, c);
    if (c < 0) {
      result += "\xEF\xBF\xBD";
    } else {
      result.append(
          bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return result;
}

std::size_t graphemeCount(std::string_view utf8) {
  if (utf8.empty()) return 0;
  // Between two ASCII characters there is always a cluster boundary except
  // inside a carriage return and line feed pair, so ASCII text (ids and
  // method names, nearly always) needs no break iterator.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::size_t count = utf8.size();
    // The comparison counts as 0 or 1: "a\r\nb" has 4 bytes less one pair, so 3 characters.
    for (std::size_t i = 1; i < utf8.size(); ++i) count -= utf8[i - 1] == '\r' && utf8[i] == '\n';
    return count;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Creating an iterator is costly; one per thread is reused.
  thread_local std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // The byte count is never below the cluster count, so a caller enforcing a maximum may refuse
  // too much but not admit too much.
  if (!iterator) return utf8.size();
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The iterator refers to this string without owning it, so `text` must live through the loop;
  // the next call sets its own text before stepping.
  iterator->setText(text);
  std::size_t count = 0;
  iterator->first();
  while (iterator->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

std::string_view trimWhitespace(std::string_view utf8) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(data, next, length, c);
    // Ill-formed bytes end the trimming and stay in the result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // `begin` is the lower bound, so decoding backwards cannot reach into what was already
    // trimmed; for all-blank text the loop does not run.
    U8_PREV(data, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<std::string> trimmedNonEmpty(std::string_view utf8) {
  const std::string_view trimmed = trimWhitespace(utf8);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string toUpperRoot(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The explicit root locale matters: under a Turkish default locale "i" would become a dotted
  // capital.
  text.toUpper(icu::Locale::getRoot());
  std::string result;
  text.toUTF8String(result);
  return result;
}

std::string toNfc(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(utf8);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // For example, "e" followed by U+0301 (3 bytes) becomes the single character U+00E9 (2 bytes).
  // If ICU fails, the input comes back unchanged.
  icu::UnicodeString normalized = nfc->normalize(text, status);
  if (U_FAILURE(status)) return std::string(utf8);
  std::string result;
  normalized.toUTF8String(result);
  return result;
}

}  // namespace morvik::text
