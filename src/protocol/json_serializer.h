#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>

namespace morvik {

// Compact JSON text for `value`: no white space between tokens, every solidus
// in a string written as "\/", control characters escaped, other characters
// as UTF-8, integers without a fraction. Nothing when the value cannot be
// written as JSON: a string that is not valid UTF-8 or a number that is not
// finite.
std::optional<std::string> serializeCompact(const boost::json::value& value);

}  // namespace morvik
