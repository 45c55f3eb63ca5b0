// The request reader over arbitrary bytes cut into arbitrary reads. The first
// input byte chooses how the rest is cut. Promises checked:
// - however the input is cut, the reader does exactly the same;
// - every complete non-empty line (a carriage return before its line feed
//   removed) gets exactly one outcome, in order: a request or one failure;
//   a last line without a line feed gets none;
// - every failure is one line of JSON with a catalogued code and message, and
//   echoes the line's id exactly when the failure is about method or params,
//   or, for a line too large, the id found in its head;
// - the end of input is reported once, and nothing counts after it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "protocol/json_line_reader.h"
#include "protocol/json_serializer.h"
#include "protocol/request_envelope.h"
#include "protocol/request_head_id.h"

namespace morvik::fuzz {
namespace {

// What the reader did, in order: each entry is a failure record it wrote or,
// starting with kRequestMark, a request it handed on.
constexpr char kRequestMark = '\x01';

struct Run {
  std::vector<std::string> outcomes;
  int endsOfInput = 0;
};

// Feeds `input` in chunks whose sizes come from a small generator seeded with
// `seed`; seed 0 feeds it whole.
Run readAll(std::string_view input, std::uint8_t seed) {
  RecordingWriter recording;
  Run run;
  JsonLineReader reader(
      recording.writer,
      [&](Request request) {
        std::string payload = "-";
        if (request.payload) {
          payload = std::to_string(request.payload->textBytes);
          if (request.payload->bytes) {
            payload +=
                ':' + std::string(request.payload->bytes->begin(), request.payload->bytes->end());
          }
        }
        recording.records.push_back(kRequestMark + request.id + '\0' + request.method + '\0' +
                                    serializeCompact(request.params).value_or("?") + '\0' +
                                    payload);
      },
      [&] { ++run.endsOfInput; });

  std::uint32_t state = 0x9E3779B9u ^ seed;
  while (!input.empty()) {
    std::size_t size = input.size();
    if (seed != 0) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      size = std::min<std::size_t>(size, 1 + state % (1u + seed));
    }
    reader.consume(input.substr(0, size));
    input.remove_prefix(size);
  }
  reader.consume({});
  reader.consume("{\"id\":\"late\",\"method\":\"capabilities\"}\n");
  check(recording.log.empty(), "the reader logs nothing");
  run.outcomes = std::move(recording.records);
  return run;
}

// The complete lines of `input` that must each get one outcome.
std::vector<std::string_view> answeredLines(std::string_view input) {
  std::vector<std::string_view> lines;
  for (std::size_t end; (end = input.find('\n')) != std::string_view::npos;) {
    std::string_view line = input.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    input.remove_prefix(end + 1);
  }
  return lines;
}

void checkFailure(const std::string& outcome, std::string_view line) {
  const boost::json::object record = parseRecordLine(outcome);
  const boost::json::object& error = failureError(record);
  const std::string_view message = stringMember(error, "message");
  check(isEnvelopeFailure(stringMember(error, "code"), message),
        "a reader failure is a catalogued one");
  const auto& id = record.at("id");
  if (stringMember(error, "code") == "REQUEST_TOO_LARGE") {
    // Answered under the id found in the line's head, if any.
    const auto headId = requestIdFromHead(line);
    check(headId ? id.is_string() && id.get_string() == *headId : id.is_null(),
          "a line too large carries the id of its head");
    return;
  }
  if (!failureEchoesId(message)) {
    check(id.is_null(), "a failure without a usable id carries null");
    return;
  }
  // The line is then a JSON object whose id was accepted: it is echoed as is.
  boost::json::parse_options options;
  options.max_depth = kMaximumJsonDepth;
  boost::json::error_code parseError;
  const boost::json::value request = boost::json::parse(line, parseError, {}, options);
  check(!parseError && request.is_object(), "an echoed id comes from a JSON object");
  const auto* sent = request.get_object().if_contains("id");
  check(sent && sent->is_string() && id.is_string() && sent->get_string() == id.get_string(),
        "the failure echoes the request's id unchanged");
}

}  // namespace
}  // namespace morvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvik::fuzz;
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  const Run whole = readAll(input, 0);
  const Run cut = readAll(input, seed);
  check(whole.endsOfInput == 1 && cut.endsOfInput == 1, "the end of input is reported once");
  check(whole.outcomes == cut.outcomes, "cutting the input changes nothing");

  const auto lines = answeredLines(input);
  check(lines.size() == whole.outcomes.size(), "every complete line gets exactly one outcome");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (whole.outcomes[i].front() != kRequestMark) checkFailure(whole.outcomes[i], lines[i]);
  }
  return 0;
}
