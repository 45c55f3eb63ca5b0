#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json_line_writer.h"
#include "protocol/request_envelope.h"

namespace morvik {

// Turns the bytes of standard input into requests. It buffers them, cuts
// lines at line feeds, drops a carriage return before the line feed and empty
// lines, refuses lines longer than the request limit, and checks each line's
// envelope. Malformed lines are answered at once through the writer; valid
// requests and the end of input go to the two handlers.
//
// All calls to `consume` must come from one serial context (the stdin
// reading thread in production); nothing else touches the reader's state.
class JsonLineReader {
 public:
  using RequestHandler = std::function<void(Request request)>;
  using EndOfInputHandler = std::function<void()>;

  JsonLineReader(JsonLineWriter& writer, RequestHandler onRequest, EndOfInputHandler onEndOfInput);

  // Takes the next chunk of input. An empty chunk means end of input: a last
  // line without a line feed is dropped, `onEndOfInput` runs once, and later
  // chunks are ignored.
  void consume(std::string_view chunk);

  // Bytes of the unterminated line held now (for tests of the memory bound).
  std::size_t bufferedBytes() const { return buffer_.size(); }

 private:
  // `storage`, when given, holds the line's bytes and is freed once parsed.
  void processLine(std::string_view line, std::string* storage = nullptr);
  void checkPartialLine();

  JsonLineWriter& writer_;
  RequestHandler onRequest_;
  EndOfInputHandler onEndOfInput_;
  // The unterminated line; it never holds a line feed.
  std::string buffer_;
  // True while the rest of a refused oversized line is being skipped.
  bool discardingOversizedLine_ = false;
  // The id found in the head of the line being skipped: every refusal of
  // that line carries it.
  std::optional<std::string> oversizedLineId_;
  bool ended_ = false;
};

}  // namespace morvik
