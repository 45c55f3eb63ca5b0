#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

// Compact JSON text for `value`: no white space between tokens, every solidus
// in a string written as "\/", control characters escaped, other characters
// as UTF-8, integers without a fraction. Nothing when the value cannot be
// written as JSON: a string that is not valid UTF-8 or a number that is not
// finite.
std::optional<std::string> serializeCompact(const boost::json::value& value);

// The same text appended to `out`, for an object or a string; false when it
// cannot be written (what was appended is then of no use).
bool appendCompact(std::string& out, const boost::json::object& object);
bool appendCompactString(std::string& out, std::string_view text);

}  // namespace morvik
