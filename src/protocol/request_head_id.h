#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

// How much of a line is read to find its id when the line is too large to be
// parsed whole.
inline constexpr std::size_t kRequestHeadBytes = 64 * 1024;

// Finds a request's id in the first bytes of its line with an incremental
// JSON parse, so that a line refused as too large can still be answered under
// its id. The id is known when the head is the start of a JSON object whose
// last top-level "id" member within the head is complete and a valid id (a
// non-empty string of at most 128 characters). A syntax error in the head, a
// top-level value that is not an object, an "id" that is not a string or is
// cut off by the end of the head: no id. Holds at most the id's bytes and the
// parser's nesting stack, whatever the line's length.
class RequestHeadIdScanner {
 public:
  explicit RequestHeadIdScanner(std::size_t headBytes = kRequestHeadBytes);
  ~RequestHeadIdScanner();
  RequestHeadIdScanner(const RequestHeadIdScanner&) = delete;
  RequestHeadIdScanner& operator=(const RequestHeadIdScanner&) = delete;

  // The line's next bytes; whatever lies beyond the head is ignored.
  void feed(std::string_view bytes);

  std::optional<std::string> id() const;

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::size_t headLeft_;
  bool failed_ = false;
  // The top-level object has ended; only white space may follow.
  bool documentEnded_ = false;
};

// The id found in the head of a whole line.
std::optional<std::string> requestIdFromHead(std::string_view line);

}  // namespace morvik
