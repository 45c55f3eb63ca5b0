#include "protocol/request_envelope.h"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "protocol/error_catalog.h"
#include "protocol/unicode_text.h"

namespace morvik {
namespace {

constexpr std::size_t kMaximumIdCharacters = 128;
constexpr std::size_t kMaximumMethodCharacters = 64;

// A non-empty text of at most `maximumCharacters` user-perceived characters.
bool isBoundedText(std::string_view text, std::size_t maximumCharacters) {
  if (text.empty()) return false;
  // Every character takes at least one byte, so a short string needs no count.
  return text.size() <= maximumCharacters || text::graphemeCount(text) <= maximumCharacters;
}

const boost::json::string* boundedString(const boost::json::object& object, std::string_view key,
                                         std::size_t maximumCharacters) {
  const boost::json::value* value = object.if_contains(key);
  if (!value || !value->is_string()) return nullptr;
  const boost::json::string& text = value->get_string();
  if (!isBoundedText(std::string_view(text.data(), text.size()), maximumCharacters)) return nullptr;
  return &text;
}

}  // namespace

bool isValidRequestId(std::string_view text) {
  return isBoundedText(text, kMaximumIdCharacters);
}

EnvelopeResult parseRequestLine(std::string_view line) {
  boost::json::parse_options options;
  options.max_depth = kMaximumJsonDepth;  // refused without recursion by the parser's own stack
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;

  // Strict RFC 8259 text: trailing content, invalid UTF-8 and unpaired
  // surrogate escapes are all parse errors. Repeated member names keep the
  // last value.
  boost::json::error_code error;
  boost::json::value document = boost::json::parse(line, error, {}, options);
  if (error || !(document.is_object() || document.is_array())) {
    return EnvelopeFailure{std::nullopt, errors::invalidJson()};
  }
  if (!document.is_object()) return EnvelopeFailure{std::nullopt, errors::requestNotObject()};
  boost::json::object& object = document.get_object();

  const boost::json::string* id = boundedString(object, "id", kMaximumIdCharacters);
  if (!id) return EnvelopeFailure{std::nullopt, errors::invalidRequestId()};
  std::string requestId(id->data(), id->size());

  const boost::json::string* method = boundedString(object, "method", kMaximumMethodCharacters);
  if (!method) return EnvelopeFailure{std::move(requestId), errors::invalidMethod()};
  std::string methodName(method->data(), method->size());

  boost::json::object params;
  if (boost::json::value* value = object.if_contains("params")) {
    if (!value->is_object())
      return EnvelopeFailure{std::move(requestId), errors::paramsNotObject()};
    params = std::move(value->get_object());
  }
  return Request{std::move(requestId), std::move(methodName), std::move(params), line.size()};
}

}  // namespace morvik
