#include "protocol/request_head_id.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <cstdint>

#include "protocol/request_envelope.h"

namespace morvik {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Follows the nesting and remembers the value of the last top-level "id"
// member. Returning false stops the parser: the head cannot be a request.
class IdHandler {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (!beginValue(ec)) return false;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code& ec) {
    // A top-level array is not a request.
    if (depth_ == 0) return refuse(ec);
    if (!beginValue(ec)) return false;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(string_view part, std::size_t, error_code&) {
    appendKey(part);
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    appendKey(part);
    if (depth_ == 1 && keyMatches_ && keyLength_ == 2) {
      // This member replaces any earlier id; until its value is complete
      // there is none.
      id_.reset();
      readingId_ = true;
      value_.clear();
    }
    keyLength_ = 0;
    keyMatches_ = true;
    return true;
  }

  bool on_string_part(string_view part, std::size_t, error_code& ec) {
    if (depth_ == 0) return refuse(ec);
    if (readingId_ && depth_ == 1) value_.append(part.data(), part.size());
    return true;
  }
  bool on_string(string_view part, std::size_t, error_code& ec) {
    if (depth_ == 0) return refuse(ec);
    if (readingId_ && depth_ == 1) {
      value_.append(part.data(), part.size());
      if (isValidRequestId(value_)) id_ = std::move(value_);
      value_.clear();
      readingId_ = false;
    }
    return true;
  }

  bool on_number_part(string_view, error_code& ec) { return depth_ > 0 || refuse(ec); }
  bool on_int64(std::int64_t, string_view, error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, string_view, error_code& ec) { return scalar(ec); }
  bool on_double(double, string_view, error_code& ec) { return scalar(ec); }
  bool on_bool(bool, error_code& ec) { return scalar(ec); }
  bool on_null(error_code& ec) { return scalar(ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  const std::optional<std::string>& id() const { return id_; }

 private:
  static bool refuse(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  // A value other than a string: if it is the id's, the id is not usable.
  bool scalar(error_code& ec) {
    if (depth_ == 0) return refuse(ec);
    if (depth_ == 1) readingId_ = false;
    return true;
  }

  bool beginValue(error_code&) {
    if (depth_ == 1) readingId_ = false;
    return true;
  }

  // Only whether the key is exactly "id" matters, so no key is kept.
  void appendKey(string_view part) {
    static constexpr std::string_view kId = "id";
    for (const char c : part) {
      if (keyLength_ >= kId.size() || c != kId[keyLength_]) keyMatches_ = false;
      ++keyLength_;
    }
  }

  std::size_t depth_ = 0;
  std::size_t keyLength_ = 0;
  bool keyMatches_ = true;
  bool readingId_ = false;
  std::string value_;
  std::optional<std::string> id_;
};

boost::json::parse_options headOptions() {
  boost::json::parse_options options;
  options.max_depth = kMaximumJsonDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

bool isJsonWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

struct RequestHeadIdScanner::Parser {
  Parser() : parser(headOptions()) {}
  boost::json::basic_parser<IdHandler> parser;
};

RequestHeadIdScanner::RequestHeadIdScanner(std::size_t headBytes)
    : parser_(std::make_unique<Parser>()), headLeft_(headBytes) {}

RequestHeadIdScanner::~RequestHeadIdScanner() = default;

void RequestHeadIdScanner::feed(std::string_view bytes) {
  if (bytes.size() > headLeft_) bytes = bytes.substr(0, headLeft_);
  headLeft_ -= bytes.size();
  if (failed_ || bytes.empty()) return;
  if (!documentEnded_) {
    error_code ec;
    const std::size_t used = parser_->parser.write_some(true, bytes.data(), bytes.size(), ec);
    if (ec) {
      failed_ = true;
      return;
    }
    bytes.remove_prefix(used);
    documentEnded_ = parser_->parser.done();
  }
  for (const char c : bytes) {
    if (!isJsonWhitespace(c)) {
      failed_ = true;
      return;
    }
  }
}

std::optional<std::string> RequestHeadIdScanner::id() const {
  if (failed_) return std::nullopt;
  return parser_->parser.handler().id();
}

std::optional<std::string> requestIdFromHead(std::string_view line) {
  RequestHeadIdScanner scanner;
  scanner.feed(line);
  return scanner.id();
}

}  // namespace morvik
