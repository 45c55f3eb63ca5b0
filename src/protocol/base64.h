#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

// Standard Base64 (RFC 4648 alphabet) with "=" padding, no line breaks.
std::string encodeBase64(std::span<const std::uint8_t> bytes);

// Strict decoding: the length is a multiple of four, every character is in
// the alphabet and "=" appears only as the one or two final padding
// characters. Nothing is ignored, white space included.
std::optional<std::vector<std::uint8_t>> decodeBase64Strict(std::string_view text);

// The same decoding without the vector instructions that decodeBase64Strict
// uses where the processor has them, so that both paths can be checked on
// any machine.
std::optional<std::vector<std::uint8_t>> decodeBase64StrictOneBlockAtATime(std::string_view text);

}  // namespace morvik
