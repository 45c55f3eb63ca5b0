#pragma once

#include <string>

#include "central/bluetooth_central.h"
#include "protocol/unicode_text.h"

namespace morvik {

// A platform error's description as the helper writes it. The stack may hand
// over any bytes; a record with ill-formed UTF-8 could not be written at all,
// so the text is repaired first.
inline std::string describe(const PlatformError& error) {
  return text::toValidUtf8(error.localizedDescription);
}

// The error's description, or `fallback` when the platform gave no error.
inline std::string describeOr(const OptionalError& error, const char* fallback) {
  return error ? describe(*error) : std::string(fallback);
}

}  // namespace morvik
