// Strict Base64 over arbitrary text and arbitrary bytes. Promises checked:
// - what the strict decoder accepts is exactly the padded standard form: a
//   multiple of four characters of the alphabet with at most two "=" at the
//   very end;
// - decoding eight blocks at a time with vector instructions (where the
//   processor has them) and one block at a time give the same answer;
// - accepted text decodes to bytes that encode back to the same text, but for
//   the unused low bits of the last character before the padding, which the
//   encoder writes as zero;
// - any bytes encode to padded standard text that decodes back to them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "protocol/base64.h"

namespace morvik::fuzz {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isStandardForm(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (kAlphabet.find(text[i]) == std::string_view::npos) return false;
  }
  return true;
}

void checkText(std::string_view text) {
  const auto decoded = decodeBase64Strict(text);
  check(decoded.has_value() == isStandardForm(text),
        "strict decoding accepts the standard form only");
  check(decodeBase64StrictOneBlockAtATime(text) == decoded,
        "both decoding paths give the same answer");
  if (!decoded) return;
  check(decoded->size() == text.size() / 4 * 3 - (text.size() - text.find_last_not_of('=') - 1) ||
            text.empty(),
        "three bytes per four characters, less one per padding character");
  const std::string again = encodeBase64(*decoded);
  check(again.size() == text.size(), "accepted text re-encodes to the same length");
  const std::size_t data = text.empty() ? 0 : text.find_last_not_of('=') + 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 1 == data && data < text.size()) {
      // Only the bits that the padding leaves unused may differ.
      const std::size_t unused = text.size() - data == 1 ? 2 : 4;
      const auto mask = static_cast<std::size_t>((1u << unused) - 1);
      check((kAlphabet.find(again[i]) | mask) == (kAlphabet.find(text[i]) | mask) &&
                (kAlphabet.find(again[i]) & mask) == 0,
            "the last character differs at most in its unused bits");
    } else {
      check(again[i] == text[i], "accepted text re-encodes to itself");
    }
  }
  check(decodeBase64Strict(again) == decoded, "the re-encoded text decodes to the same bytes");
}

void checkBytes(const std::vector<std::uint8_t>& bytes) {
  const std::string text = encodeBase64(bytes);
  check(text.size() == (bytes.size() + 2) / 3 * 4, "four characters per three bytes, padded");
  check(isStandardForm(text), "encoding writes the standard form");
  check(decodeBase64Strict(text) == bytes, "encoded bytes decode back to themselves");
}

}  // namespace
}  // namespace morvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morvik::fuzz::checkText(std::string_view(reinterpret_cast<const char*>(data), size));
  morvik::fuzz::checkBytes(std::vector<std::uint8_t>(data, data + size));
  return 0;
}
