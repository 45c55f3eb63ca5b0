#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Unicode text operations on UTF-8 strings, all locale-independent (ICU).
namespace morvik::text {

bool isValidUtf8(std::string_view bytes);

// Replaces every ill-formed sequence with U+FFFD; valid text is unchanged.
// Text that comes from a Bluetooth stack passes through here first.
std::string toValidUtf8(std::string_view bytes);

// The number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view utf8);

// Removes white space and line breaks at both ends: the Unicode White_Space
// characters (Zs, Zl, Zp, tab, LF, VT, FF, CR and NEL).
std::string_view trimWhitespace(std::string_view utf8);

// The trimmed text, or nothing when nothing is left.
std::optional<std::string> trimmedNonEmpty(std::string_view utf8);

// Full Unicode upper-case mapping in the root locale ("straße" -> "STRASSE").
std::string toUpperRoot(std::string_view utf8);

// The NFC form. Comparing NFC forms bytewise orders them by Unicode scalar
// values, which is the helper's one ordering for names and UUID strings.
std::string toNfc(std::string_view utf8);

}  // namespace morvik::text
