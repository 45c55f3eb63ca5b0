/*
 * Turns members of a JSON request object into checked C++ values. Each reader looks its member up,
 * tests its type and limits, and converts it; an absent optional member gives the default, an
 * empty set or nothing. Every refusal goes through one throwing helper, and the dispatcher's
 * handle turns that exception into the failure reply. No state is kept between calls.
 */
#include "dispatch/parameter_readers.h"

#include <cmath>

#include "central/bluetooth_uuid.h"
#include "protocol/error_catalog.h"
#include "protocol/unicode_text.h"

namespace morvik::params {
namespace {

// Also spelled out in optionalUuidArray's message, so change both together.
constexpr std::size_t kMaximumUuidArrayLength = 256;

// Null when the member is absent. The pointer refers into `params`, so it is valid only while that
// object is unchanged.
const boost::json::value* member(const boost::json::object& params, std::string_view name) {
  return params.if_contains(boost::json::string_view(name.data(), name.size()));
}

// Being noreturn, it lets callers dereference their optional right after the check.
[[noreturn]] void fail(std::string_view name, std::string_view suffix) {
  throw errors::invalidArgument(std::string(name) + std::string(suffix));
}

std::optional<Uuid> uuidFrom(const boost::json::value& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_string();
  return Uuid::parse(std::string_view(text.data(), text.size()));
}

// The number as an integer when it has no fractional part.
std::optional<double> integralValue(const boost::json::value& value) {
  // A double holds all three JSON number kinds, so 15000 and 15000.0 read alike. Integers beyond
  // 2^53 may be rounded.
  double x;
  if (value.is_int64()) {
    x = static_cast<double>(value.get_int64());
  } else if (value.is_uint64()) {
    x = static_cast<double>(value.get_uint64());
  } else if (value.is_double()) {
    x = value.get_double();
  } else {
    return std::nullopt;
  }
  // 1500.5 rounds to 1501 and is refused. Infinity equals its own rounding and passes; the range
  // test in optionalInteger stops it.
  if (std::isnan(x) || x != std::round(x)) return std::nullopt;
  return x;
}

bool isShortBluetoothUuid(std::string_view text) {
  if (text.size() != 4 && text.size() != 8) return false;
  for (char c : text) {
    // The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::int64_t optionalInteger(const boost::json::object& params, std::string_view name,
                             std::int64_t minimum, std::int64_t maximum,
                             std::int64_t defaultValue) {
  const auto* value = member(params, name);
  if (!value) return defaultValue;
  const auto x = integralValue(*value);
  // Both limits are inclusive: for 1000 to 30000, 1000 passes and 999 fails. The default is
  // returned without this test.
  if (!x || *x < static_cast<double>(minimum) || *x > static_cast<double>(maximum)) {
    fail(name, " must be an integer from " + std::to_string(minimum) + " to " +
                   std::to_string(maximum) + ".");
  }
  return static_cast<std::int64_t>(*x);
}

bool optionalBool(const boost::json::object& params, std::string_view name, bool defaultValue) {
  const auto* value = member(params, name);
  if (!value) return defaultValue;
  if (!value->is_bool()) fail(name, " must be a boolean.");
  return value->get_bool();
}

PeripheralIdSet optionalUuidArray(const boost::json::object& params, std::string_view name) {
  const auto* value = member(params, name);
  if (!value) return {};
  // Counts elements before repeats collapse, so 257 copies of one UUID are refused.
  if (!value->is_array() || value->get_array().size() > kMaximumUuidArrayLength) {
    fail(name, " must be an array containing no more than 256 UUID strings.");
  }
  PeripheralIdSet identifiers;
  for (const auto& element : value->get_array()) {
    const auto uuid = uuidFrom(element);
    // One bad element refuses the whole array.
    if (!uuid) fail(name, " must contain only valid UUID strings.");
    identifiers.insert(*uuid);
  }
  return identifiers;
}

Uuid requiredUuid(const boost::json::object& params, std::string_view name) {
  const auto* value = member(params, name);
  std::optional<Uuid> uuid;
  if (value) uuid = uuidFrom(*value);
  // Absent, not a string and malformed all give this same error.
  if (!uuid) fail(name, " must be a valid UUID string.");
  return *uuid;
}

std::optional<std::string> optionalString(const boost::json::object& params, std::string_view name,
                                          std::size_t maximumLength) {
  const auto* value = member(params, name);
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    fail(name,
         " must be a string no longer than " + std::to_string(maximumLength) + " characters.");
  }
  const auto& raw = value->get_string();
  const std::string_view text(raw.data(), raw.size());
  // Measured before trimming: with a maximum of 3, "ab" followed by two spaces counts 4 and is
  // refused.
  if (text::graphemeCount(text) > maximumLength) {
    fail(name,
         " must be a string no longer than " + std::to_string(maximumLength) + " characters.");
  }
  return text::trimmedNonEmpty(text);
}

std::optional<std::string> optionalUuidString(const boost::json::object& params,
                                              std::string_view name) {
  const auto* value = member(params, name);
  if (!value) return std::nullopt;
  if (value->is_string()) {
    const auto& raw = value->get_string();
    const std::string_view text(raw.data(), raw.size());
    if (isShortBluetoothUuid(text) || Uuid::parse(text)) return std::string(text);
  }
  // Reached by a value that is not a string as well as by malformed text.
  fail(name, " must be a valid Bluetooth UUID string.");
}

}  // namespace morvik::params
