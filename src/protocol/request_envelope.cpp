#include "protocol/request_envelope.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>

#include "protocol/base64.h"
#include "protocol/error_catalog.h"
#include "protocol/process_constants.h"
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

using boost::json::error_code;
using boost::json::string_view;

// Builds the document as Boost.JSON's own parser does, but for one string:
// the `dataBase64` member of the top-level `params` object is decoded from
// the parser's input as it is read, and only an empty string takes its
// place in the document. A large write's text is thus never copied into
// the document, and its bytes are ready once the line is parsed. Repeated
// members keep the last value, as in the document.
class RequestHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  bool on_document_begin(error_code&) {
    stack_.reset();
    return true;
  }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    ++depth_;
    if (depth_ == 1) topIsObject_ = true;
    if (depth_ == 2) inParams_ = topIsObject_ && keyIsParams_;
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    if (depth_ == 2) inParams_ = false;
    --depth_;
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) {
    ++depth_;
    if (depth_ == 2) inParams_ = false;
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    --depth_;
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(string_view part, std::size_t, error_code&) {
    keyPart(part);
    stack_.push_chars(part);
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    keyPart(part);
    const std::string_view key = keyLong_ ? std::string_view() : std::string_view(key_);
    if (depth_ == 1) {
      keyIsParams_ = key == "params";
      // A later `params` member replaces the earlier one, its payload too.
      if (keyIsParams_) payload_.reset();
    } else if (depth_ == 2 && inParams_) {
      keyIsData_ = key == "dataBase64";
      if (keyIsData_) payload_.reset();
    }
    key_.clear();
    keyLong_ = false;
    stack_.push_key(part);
    return true;
  }
  bool on_string_part(string_view part, std::size_t, error_code&) {
    if (isPayload()) {
      // Only a text broken up by escapes comes in parts: put together.
      payloadText_.append(part.data(), part.size());
      return true;
    }
    stack_.push_chars(part);
    return true;
  }
  bool on_string(string_view part, std::size_t, error_code&) {
    if (isPayload()) {
      if (payloadText_.empty()) {
        decodePayload(std::string_view(part.data(), part.size()));
      } else {
        payloadText_.append(part.data(), part.size());
        decodePayload(payloadText_);
        std::string().swap(payloadText_);
      }
      stack_.push_string({});
      return true;
    }
    stack_.push_string(part);
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view, error_code&) {
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  boost::json::value releaseDocument() { return stack_.release(); }
  std::optional<DecodedPayload> releasePayload() { return std::move(payload_); }

 private:
  // A value directly in the top-level `params` object, under `dataBase64`.
  bool isPayload() const { return depth_ == 2 && inParams_ && keyIsData_; }

  void keyPart(string_view part) {
    // Only keys as long as the ones looked for are kept.
    if (keyLong_ || key_.size() + part.size() > kLongestKey) {
      keyLong_ = true;
      return;
    }
    key_.append(part.data(), part.size());
  }

  void decodePayload(std::string_view text) {
    DecodedPayload payload;
    payload.textBytes = text.size();
    if (text.size() <= static_cast<std::size_t>(kMaximumBase64Bytes)) {
      payload.bytes = decodeBase64Strict(text);
    }
    payload_ = std::move(payload);
  }

  static constexpr std::size_t kLongestKey = 10;  // "dataBase64"

  boost::json::value_stack stack_;
  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  // The last key of the top-level object is "params".
  bool keyIsParams_ = false;
  // The current object is that member's value.
  bool inParams_ = false;
  // Its last key is "dataBase64".
  bool keyIsData_ = false;
  std::string key_;
  bool keyLong_ = false;
  std::string payloadText_;
  std::optional<DecodedPayload> payload_;
};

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
  boost::json::basic_parser<RequestHandler> parser(options);
  boost::json::error_code error;
  const std::size_t read = parser.write_some(false, line.data(), line.size(), error);
  if (error || read < line.size() || !parser.done()) {
    return EnvelopeFailure{std::nullopt, errors::invalidJson()};
  }
  boost::json::value document = parser.handler().releaseDocument();
  if (!(document.is_object() || document.is_array())) {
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
  // The payload belongs to `params` only if it is still there: the member
  // may have been replaced by a later one that is not a string.
  std::optional<DecodedPayload> payload = parser.handler().releasePayload();
  if (const boost::json::value* data = params.if_contains("dataBase64");
      !data || !data->is_string()) {
    payload.reset();
  }
  return Request{std::move(requestId), std::move(methodName), std::move(params), std::move(payload),
                 line.size()};
}

}  // namespace morvik
