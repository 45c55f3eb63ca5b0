#include "protocol/json_line_reader.h"

#include <cstring>

#include "protocol/error_catalog.h"
#include "protocol/process_constants.h"
#include "protocol/request_head_id.h"

namespace morvik {
namespace {

constexpr auto kLineLimit = static_cast<std::size_t>(kMaximumRequestBytes);

}  // namespace

JsonLineReader::JsonLineReader(JsonLineWriter& writer, RequestHandler onRequest,
                               EndOfInputHandler onEndOfInput)
    : writer_(writer), onRequest_(std::move(onRequest)), onEndOfInput_(std::move(onEndOfInput)) {}

void JsonLineReader::consume(std::string_view chunk) {
  if (ended_) return;
  if (chunk.empty()) {
    ended_ = true;
    std::string().swap(buffer_);
    if (onEndOfInput_) onEndOfInput_();
    return;
  }

  // Lines that lie wholly inside the chunk are handled in place; only an
  // unterminated line is copied into the buffer, so each byte is copied at
  // most once. The buffer never holds a line feed, so only the new bytes are
  // searched.
  while (!chunk.empty()) {
    const void* found = std::memchr(chunk.data(), '\n', chunk.size());
    if (!found) {
      buffer_.append(chunk);
      break;
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
    if (buffer_.empty()) {
      processLine(chunk.substr(0, length));
    } else if (discardingOversizedLine_) {
      // The tail of a refused line is dropped without being put together.
      std::string().swap(buffer_);
      processLine({});
    } else {
      buffer_.append(chunk.substr(0, length));
      std::string line;
      line.swap(buffer_);
      processLine(line, &line);
    }
    chunk.remove_prefix(length + 1);
  }
  checkPartialLine();
}

void JsonLineReader::processLine(std::string_view line, std::string* storage) {
  if (discardingOversizedLine_) {
    // The tail of a line already refused as too large.
    discardingOversizedLine_ = false;
    oversizedLineId_.reset();
    return;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  if (line.size() > kLineLimit) {
    // Refused unparsed; only its head is read, for the id to answer with.
    writer_.failure(requestIdFromHead(line), errors::requestTooLarge());
    return;
  }
  EnvelopeResult result = parseRequestLine(line);
  // Handing the request on may wait for room in the main queue's backlog;
  // the bytes of a line put together from several chunks are freed first.
  if (storage) std::string().swap(*storage);
  if (auto* failure = std::get_if<EnvelopeFailure>(&result)) {
    writer_.failure(failure->id, failure->error);
    return;
  }
  onRequest_(std::move(std::get<Request>(result)));
}

void JsonLineReader::checkPartialLine() {
  // A carriage return at the very end may be the one that precedes the line
  // feed and is removed with it, so it does not count against the limit: a
  // line of exactly the limit ended by CR LF is accepted however the input
  // happens to be split into chunks.
  std::size_t pending = buffer_.size();
  if (pending > 0 && buffer_.back() == '\r') --pending;
  if (pending <= kLineLimit) return;
  // Only the first refusal of a line sees its head; later ones (each further
  // limit's worth of the same line) repeat the id found then.
  if (!discardingOversizedLine_) oversizedLineId_ = requestIdFromHead(buffer_);
  std::string().swap(buffer_);
  discardingOversizedLine_ = true;
  writer_.failure(oversizedLineId_, errors::requestTooLarge());
}

}  // namespace morvik
