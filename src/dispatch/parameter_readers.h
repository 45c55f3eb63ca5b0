#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "central/gatt_records.h"
#include "central/uuid.h"

// Typed readers of request parameters. Each applies one fixed rule and either
// returns the value or throws a BridgeError (INVALID_ARGUMENT) whose message
// is the member name followed by a fixed sentence. A member present with the
// value null is not absent: it fails the type test.
namespace morvik::params {

std::int64_t optionalInteger(const boost::json::object& params, std::string_view name,
                             std::int64_t minimum, std::int64_t maximum, std::int64_t defaultValue);

bool optionalBool(const boost::json::object& params, std::string_view name, bool defaultValue);

// At most 256 canonical UUID strings; repeats collapse.
PeripheralIdSet optionalUuidArray(const boost::json::object& params, std::string_view name);

Uuid requiredUuid(const boost::json::object& params, std::string_view name);

// At most `maximumLength` characters before trimming; trimmed; nothing when
// empty after trimming.
std::optional<std::string> optionalString(const boost::json::object& params, std::string_view name,
                                          std::size_t maximumLength);

// 4 or 8 hexadecimal digits or a canonical UUID, returned exactly as received.
std::optional<std::string> optionalUuidString(const boost::json::object& params,
                                              std::string_view name);

}  // namespace morvik::params
