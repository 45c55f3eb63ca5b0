/*
 * Checks JSON values against the type and range a caller asks for and throws ConfigError with the
 * member's path when one does not fit. The typed methods of MemberReader look a member up through
 * take, which also records its name, and return nothing when it is absent. Otherwise they check
 * the value themselves or pass it to the functions in `read`, which need only a value and a path
 * and so serve list elements too. finish compares the object with the recorded names and therefore
 * belongs after the last member is taken. The object is only referred to and must outlive the
 * reader.
 */
#include "backends/simulated/json_member_reader.h"

#include <boost/json/array.hpp>
#include <chrono>
#include <cmath>
#include <limits>

namespace morvik::simulation {
namespace {

// 86,400,000, the largest value `milliseconds` accepts.
constexpr std::int64_t kOneDayMs = 24LL * 60 * 60 * 1000;

// Being noreturn lets callers use a value right after its check, and lets `choice` end without a
// return.
[[noreturn]] void fail(const std::string& path, const std::string& rule) {
  throw ConfigError(path + " " + rule);
}

}  // namespace

std::string listOfNames(std::span<const std::string_view> names) {
  std::string text;
  std::size_t index = 0;
  for (const auto name : names) {
    // The last name is joined with "or": for three names, index 1 gives 2 != 3 and a comma, index
    // 2 gives 3 == 3 and "or".
    if (index > 0) text += index + 1 == names.size() ? " or " : ", ";
    text += "\"";
    text += name;
    text += "\"";
    ++index;
  }
  return text;
}

namespace read {

// A parsed number may be held as signed, unsigned or double, so each form is brought to a signed
// integer first. Both limits are inclusive.
std::int64_t integer(const boost::json::value& value, const std::string& path, std::int64_t minimum,
                     std::int64_t maximum) {
  const std::string rule =
      "must be an integer from " + std::to_string(minimum) + " to " + std::to_string(maximum) + ".";
  std::int64_t number = 0;
  if (value.is_int64()) {
    number = value.get_int64();
  } else if (value.is_uint64()) {
    // Compared as unsigned before the conversion, because a value above the signed range would
    // otherwise turn negative. This relies on `maximum` not being negative.
    if (value.get_uint64() > static_cast<std::uint64_t>(maximum)) fail(path, rule);
    number = static_cast<std::int64_t>(value.get_uint64());
  } else if (value.is_double()) {
    // 100.0 is the integer 100; 100.5 is not an integer.
    const double real = value.get_double();
    if (!std::isfinite(real) || std::trunc(real) != real || real < static_cast<double>(minimum) ||
        real > static_cast<double>(maximum)) {
      fail(path, rule);
    }
    number = static_cast<std::int64_t>(real);
  } else {
    fail(path, rule);
  }
  // Signed values arrive here unchecked, and unsigned ones were checked against the maximum only.
  if (number < minimum || number > maximum) fail(path, rule);
  return number;
}

BluetoothUuid bluetoothUuid(const boost::json::value& value, const std::string& path) {
  const auto* text = value.if_string();
  std::optional<BluetoothUuid> uuid;
  // A value that is not a string leaves `uuid` empty and so gets the same message as text that
  // does not parse.
  if (text) uuid = BluetoothUuid::parse(std::string_view(text->data(), text->size()));
  if (!uuid) {
    fail(path, "must be a Bluetooth UUID: 4 or 8 hexadecimal digits or a canonical UUID.");
  }
  return *uuid;
}

const boost::json::array& array(const boost::json::value& value, const std::string& path) {
  const auto* list = value.if_array();
  if (!list) fail(path, "must be an array.");
  return *list;
}

std::string string(const boost::json::value& value, const std::string& path) {
  const auto* text = value.if_string();
  if (!text) fail(path, "must be a string.");
  return std::string(text->data(), text->size());
}

}  // namespace read

MemberReader::MemberReader(const boost::json::object& object, std::string path)
    : object_(object), path_(std::move(path)) {}

MemberReader MemberReader::of(const boost::json::value& value, std::string path) {
  const auto* object = value.if_object();
  // An empty path stands for the top level, which has no name to put in the message.
  if (!object) fail(path.empty() ? std::string("The value") : path, "must be a JSON object.");
  return MemberReader(*object, std::move(path));
}

// The name is recorded even when the member is absent, which does no harm because finish walks the
// object's members and not the recorded names. The pointer leads into the object, not to a copy.
const boost::json::value* MemberReader::take(std::string_view name) {
  taken_.insert(std::string(name));
  return object_.if_contains(name);
}

void MemberReader::finish() const {
  for (const auto& member : object_) {
    if (!taken_.contains(std::string_view(member.key()))) {
      throw ConfigError(pathOf(member.key()) + " is not a known member.");
    }
  }
}

std::string MemberReader::pathOf(std::string_view name) const {
  // Path "peripherals[0]" and name "id" give "peripherals[0].id"; at the top level the name stands
  // alone.
  return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
}

std::optional<std::string> MemberReader::string(std::string_view name) {
  const auto* value = take(name);
  if (!value) return std::nullopt;
  return read::string(*value, pathOf(name));
}

std::optional<std::optional<std::string>> MemberReader::nullableString(std::string_view name) {
  const auto* value = take(name);
  if (!value) return std::nullopt;
  // The inner optional is spelled out because returning std::nullopt would empty the outer one and
  // make null look like a missing member.
  if (value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) fail(pathOf(name), "must be a string or null.");
  return std::optional<std::string>(read::string(*value, pathOf(name)));
}

std::optional<bool> MemberReader::boolean(std::string_view name) {
  const auto* value = take(name);
  if (!value) return std::nullopt;
  if (!value->is_bool()) fail(pathOf(name), "must be true or false.");
  return value->get_bool();
}

std::optional<std::int64_t> MemberReader::integer(std::string_view name, std::int64_t minimum,
                                                  std::int64_t maximum) {
  const auto* value = take(name);
  if (!value) return std::nullopt;
  return read::integer(*value, pathOf(name), minimum, maximum);
}

// An absent member stays absent, so the caller chooses the default. `minimum` lets a caller rule
// out zero.
std::optional<Duration> MemberReader::milliseconds(std::string_view name, std::int64_t minimum) {
  const auto ms = integer(name, minimum, kOneDayMs);
  if (!ms) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(*ms));
}

std::optional<Uuid> MemberReader::canonicalUuid(std::string_view name) {
  const auto* value = take(name);
  if (!value) return std::nullopt;
  const auto* text = value->if_string();
  std::optional<Uuid> uuid;
  if (text) uuid = Uuid::parse(std::string_view(text->data(), text->size()));
  if (!uuid) fail(pathOf(name), "must be a canonical UUID.");
  return uuid;
}

std::optional<BluetoothUuid> MemberReader::bluetoothUuid(std::string_view name) {
  const auto* value = take(name);
  if (!value) return std::nullopt;
  return read::bluetoothUuid(*value, pathOf(name));
}

// Elements are read under their own index, so a bad second entry of "uuids" is reported as
// "uuids[1]". An empty array gives an empty vector, which differs from an absent member.
std::optional<std::vector<BluetoothUuid>> MemberReader::bluetoothUuids(std::string_view name) {
  const auto* value = take(name);
  if (!value) return std::nullopt;
  const auto path = pathOf(name);
  const auto& list = read::array(*value, path);
  std::vector<BluetoothUuid> uuids;
  for (std::size_t i = 0; i < list.size(); ++i) {
    uuids.push_back(read::bluetoothUuid(list[i], path + "[" + std::to_string(i) + "]"));
  }
  return uuids;
}

// Names are compared exactly, including case. A value that is not a string skips the search and
// gets the same error, which lists the allowed names.
std::optional<std::size_t> MemberReader::choice(std::string_view name,
                                                std::span<const std::string_view> names) {
  const auto* value = take(name);
  if (!value) return std::nullopt;
  if (const auto* text = value->if_string()) {
    std::size_t index = 0;
    for (const auto candidate : names) {
      if (std::string_view(text->data(), text->size()) == candidate) return index;
      ++index;
    }
  }
  fail(pathOf(name), "must be one of " + listOfNames(names) + ".");
}

}  // namespace morvik::simulation
