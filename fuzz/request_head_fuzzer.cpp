// The id search in the head of an oversized line, over arbitrary bytes. The
// first input byte chooses the head's length and how the rest is cut.
// Promises checked:
// - however the head is cut, the same id is found;
// - bytes beyond the head change nothing;
// - an id found is a valid request id;
// - when the whole head is a JSON object, the id found is that object's
//   "id" (the last one, as the full parse keeps it) if it is a valid id, and
//   none otherwise.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "protocol/request_envelope.h"
#include "protocol/request_head_id.h"

namespace morvik::fuzz {
namespace {

std::optional<std::string> scanInPieces(std::string_view input, std::size_t head,
                                        std::uint8_t seed) {
  RequestHeadIdScanner scanner(head);
  std::uint32_t state = 0x85EBCA6Bu ^ seed;
  while (!input.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t size = std::min<std::size_t>(input.size(), 1 + state % 16);
    scanner.feed(input.substr(0, size));
    input.remove_prefix(size);
  }
  return scanner.id();
}

std::optional<std::string> idOfWholeObject(std::string_view text, bool& isObject) {
  boost::json::parse_options options;
  options.max_depth = kMaximumJsonDepth;
  boost::json::error_code error;
  const boost::json::value document = boost::json::parse(text, error, {}, options);
  isObject = !error && document.is_object();
  if (!isObject) return std::nullopt;
  const auto* id = document.get_object().if_contains("id");
  if (!id || !id->is_string()) return std::nullopt;
  const std::string value(id->get_string());
  if (!isValidRequestId(value)) return std::nullopt;
  return value;
}

}  // namespace
}  // namespace morvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvik;
  using namespace morvik::fuzz;
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  // Heads from a few bytes to beyond the input, so that the cut falls
  // anywhere, the whole input included.
  const std::size_t head = seed % 2 ? input.size() : std::size_t{seed} * 2;
  const std::string_view headBytes = input.substr(0, std::min(head, input.size()));

  RequestHeadIdScanner whole(head);
  whole.feed(input);
  const std::optional<std::string> id = whole.id();

  check(scanInPieces(input, head, seed) == id, "cutting the head changes nothing");
  check(requestIdFromHead(headBytes) == id, "bytes beyond the head change nothing");
  if (id) check(isValidRequestId(*id), "an id found is a valid request id");

  bool isObject = false;
  const std::optional<std::string> parsed = idOfWholeObject(headBytes, isObject);
  if (isObject) check(id == parsed, "a whole object's id is the one the full parse finds");
  return 0;
}
