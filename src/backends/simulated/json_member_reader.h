#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "central/bluetooth_uuid.h"
#include "central/uuid.h"
#include "runtime/main_queue.h"

namespace morvik::simulation {

// A scenario or control command that is not valid. The message names the
// offending member by its path ("peripherals[0].id must be a canonical
// UUID.") and is meant for people.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the members of one JSON object strictly: every member is taken by
// name with a typed reader, and `finish` rejects any member nobody took, so
// that a misspelt member is an error instead of being ignored. Errors throw
// ConfigError naming the member by its full path.
class MemberReader {
 public:
  // `path` is where the object sits ("" for the top level, "peripherals[0]").
  MemberReader(const boost::json::object& object, std::string path);
  // The object must be a JSON object; `path` names it in the error.
  static MemberReader of(const boost::json::value& value, std::string path);

  // The member's value, or nothing when it is absent; marks it as known.
  const boost::json::value* take(std::string_view name);
  bool has(std::string_view name) const { return object_.contains(name); }
  // Marks a member as known without reading it.
  void skip(std::string_view name) { taken_.insert(std::string(name)); }
  // Throws for the first member that was not taken.
  void finish() const;

  // The full path of a member, for messages and nested readers.
  std::string pathOf(std::string_view name) const;
  const std::string& path() const { return path_; }

  // Typed readers: nothing when the member is absent; a member that is
  // present with the wrong type or value throws, null included unless the
  // reader says otherwise.
  std::optional<std::string> string(std::string_view name);
  // A string, or null for "none": the outer optional says whether the member
  // was present.
  std::optional<std::optional<std::string>> nullableString(std::string_view name);
  std::optional<bool> boolean(std::string_view name);
  std::optional<std::int64_t> integer(std::string_view name, std::int64_t minimum,
                                      std::int64_t maximum);
  // A whole number of milliseconds from 0 to one day.
  std::optional<Duration> milliseconds(std::string_view name, std::int64_t minimum = 0);
  std::optional<Uuid> canonicalUuid(std::string_view name);
  std::optional<BluetoothUuid> bluetoothUuid(std::string_view name);
  std::optional<std::vector<BluetoothUuid>> bluetoothUuids(std::string_view name);
  // One of `names`; returns its index in the list.
  std::optional<std::size_t> choice(std::string_view name, std::span<const std::string_view> names);

 private:
  const boost::json::object& object_;
  std::string path_;
  std::set<std::string, std::less<>> taken_;
};

// Value-level readers shared by the member readers and by list elements.
namespace read {
std::int64_t integer(const boost::json::value& value, const std::string& path, std::int64_t minimum,
                     std::int64_t maximum);
BluetoothUuid bluetoothUuid(const boost::json::value& value, const std::string& path);
const boost::json::array& array(const boost::json::value& value, const std::string& path);
std::string string(const boost::json::value& value, const std::string& path);
}  // namespace read

// "a, b or c", for messages that list the allowed names.
std::string listOfNames(std::span<const std::string_view> names);

}  // namespace morvik::simulation
