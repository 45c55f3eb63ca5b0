#pragma once

// Shared by the fuzz targets: a failed promise aborts with a message (the
// fuzzer keeps the input, the corpus replay fails), a writer that keeps its
// records in memory, and the checks every output record must pass.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_line_writer.h"

namespace morvik::fuzz {

[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool condition, std::string_view what) {
  if (!condition) fail(what);
}

inline bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

inline bool isHexText(std::string_view text) {
  for (char c : text) {
    if (!isHex(c)) return false;
  }
  return true;
}

// 8-4-4-4-12 hexadecimal digits, in either case.
inline bool isCanonicalUuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

// A writer whose standard output is a list of records (each with its line
// feed) and whose log is a list of lines.
class RecordingWriter {
 public:
  RecordingWriter()
      : writer(
            [this](std::string_view bytes) {
              records.emplace_back(bytes);
              return true;
            },
            [this](std::string_view line) { log.emplace_back(line); }) {}

  std::vector<std::string> records;
  std::vector<std::string> log;
  JsonLineWriter writer;
};

// One output record: exactly one line of JSON text holding an object.
inline boost::json::object parseRecordLine(const std::string& record) {
  check(!record.empty() && record.back() == '\n', "a record ends with a line feed");
  const std::string_view text(record.data(), record.size() - 1);
  check(text.find('\n') == std::string_view::npos, "a record is one line");
  check(text.find('\r') == std::string_view::npos, "a record holds no carriage return");
  boost::json::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  check(!error, "a record is valid JSON");
  check(value.is_object(), "a record is a JSON object");
  return std::move(value.get_object());
}

inline std::string_view stringMember(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  check(value && value->is_string(), "a record member that must be a string is one");
  const auto& text = value->get_string();
  return {text.data(), text.size()};
}

// A failure record: {"id": string or null, "ok": false, "error": {code,
// message}} and nothing else. Returns the error object.
inline const boost::json::object& failureError(const boost::json::object& record) {
  check(record.size() == 3, "a failure record has exactly id, ok and error");
  const auto* id = record.if_contains("id");
  check(id && (id->is_string() || id->is_null()), "a failure's id is a string or null");
  const auto* ok = record.if_contains("ok");
  check(ok && ok->is_bool() && !ok->get_bool(), "a failure has ok false");
  const auto* error = record.if_contains("error");
  check(error && error->is_object() && error->get_object().size() == 2,
        "a failure's error has exactly code and message");
  stringMember(error->get_object(), "code");
  stringMember(error->get_object(), "message");
  return error->get_object();
}

// The failures that the request reader and the envelope checks write.
inline bool isEnvelopeFailure(std::string_view code, std::string_view message) {
  if (code == "INVALID_JSON") return message == "Request must be valid JSON.";
  if (code == "REQUEST_TOO_LARGE") return message == "The JSON request is too large.";
  if (code != "INVALID_ARGUMENT") return false;
  return message == "Request must be a JSON object." ||
         message == "id must be a non-empty string no longer than 128 characters." ||
         message == "method must be a non-empty string no longer than 64 characters." ||
         message == "params must be a JSON object.";
}

// Whether the failure carries the request's id (the method and params
// failures) rather than null.
inline bool failureEchoesId(std::string_view message) {
  return message == "method must be a non-empty string no longer than 64 characters." ||
         message == "params must be a JSON object.";
}

}  // namespace morvik::fuzz
