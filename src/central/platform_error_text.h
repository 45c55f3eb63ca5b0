#pragma once

#include <optional>
#include <string>

#include "central/bluetooth_central.h"
#include "protocol/unicode_text.h"

namespace morvik {

// A platform error's description as the helper writes it, or nothing when
// the stack gave only white space. Every stack text that becomes a message
// passes through here. The stack may hand over any bytes; a record with
// ill-formed UTF-8 could not be written at all, so the text is repaired
// first. White space at its ends is dropped: D-Bus error texts may end in a
// line feed, which an application would show as an empty line.
inline std::optional<std::string> stackText(const PlatformError& error) {
  return text::trimmedNonEmpty(text::toValidUtf8(error.localizedDescription));
}

// The error's description, or `fallback` when the platform gave no error or
// nothing but white space.
inline std::string describeOr(const OptionalError& error, const char* fallback) {
  if (!error) return fallback;
  return stackText(*error).value_or(fallback);
}

}  // namespace morvik
