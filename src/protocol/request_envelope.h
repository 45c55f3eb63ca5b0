#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/bridge_error.h"

namespace morvik {

// A `dataBase64` string of a request's `params`, decoded while its line was
// parsed, straight from the line's bytes: the text is never copied.
struct DecodedPayload {
  // The text's length.
  std::size_t textBytes = 0;
  // The bytes, or none when the text is not strict Base64 or is longer than
  // any accepted payload's text (then it is not decoded).
  std::optional<std::vector<std::uint8_t>> bytes;
};

// A request whose envelope passed every check.
struct Request {
  std::string id;
  std::string method;
  // The request's `params`, or an empty object when it had none. A string
  // member `dataBase64` is held in `payload` instead: here it is an empty
  // string.
  boost::json::object params;
  // Present exactly when `params` has a string member `dataBase64`.
  std::optional<DecodedPayload> payload;
  // The length of the line it came from: what it costs to hold, roughly.
  std::size_t lineBytes = 0;
};

// Why a line is not a request, and the id to answer it with (none when the
// line has no usable id).
struct EnvelopeFailure {
  std::optional<std::string> id;
  BridgeError error;
};

using EnvelopeResult = std::variant<Request, EnvelopeFailure>;

// The deepest nesting of arrays and objects a request may have.
inline constexpr std::size_t kMaximumJsonDepth = 256;

// Whether `text` may be a request's id: a non-empty string of at most 128
// user-perceived characters.
bool isValidRequestId(std::string_view text);

// Parses one request line (no line feed, carriage return already removed) and
// checks its envelope, in this order: strict JSON with an object or array at
// the top level and nothing after it; an object; `id` a non-empty string of at
// most 128 characters; `method` a non-empty string of at most 64 characters;
// `params` absent or an object. The first failing check decides the failure.
EnvelopeResult parseRequestLine(std::string_view line);

}  // namespace morvik
