#include "protocol/base64.h"

#include <array>

#include "protocol/base64_vector_blocks.h"

namespace morvik {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One table per position in a block of four characters: each holds the
// character's six bits already shifted into place in the block's 24 bits, or
// kInvalid for a character outside the alphabet. OR-ing the four entries
// gives the block's three bytes and, in one test, whether any was invalid.
constexpr std::uint32_t kInvalid = 0x01000000;

constexpr std::array<std::uint32_t, 256> makeDecodeTable(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << shift;
  return table;
}

constexpr auto kDecode0 = makeDecodeTable(18);
constexpr auto kDecode1 = makeDecodeTable(12);
constexpr auto kDecode2 = makeDecodeTable(6);
constexpr auto kDecode3 = makeDecodeTable(0);

std::uint32_t decodeBlock(const unsigned char* block) {
  return kDecode0[block[0]] | kDecode1[block[1]] | kDecode2[block[2]] | kDecode3[block[3]];
}

}  // namespace

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(kAlphabet[(group >> 6) & 63]);
    text.push_back(kAlphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

namespace {

std::optional<std::vector<std::uint8_t>> decodeStrict(std::string_view text, bool vectorGroups) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t blocks = text.size() / 4;
  std::size_t padding = 0;
  if (in[text.size() - 1] == '=') padding = in[text.size() - 2] == '=' ? 2 : 1;

  std::vector<std::uint8_t> bytes(blocks * 3 - padding);
  std::uint8_t* out = bytes.data();
  // Every block but the last has no padding; "=" is outside the alphabet, so
  // one anywhere else is refused here. Groups of eight blocks go through the
  // vector decoder where there is one, the rest one block at a time.
  std::size_t i = 0;
  if (vectorGroups) {
    const std::size_t groups = (blocks - 1) / 8;
    if (!decodeVectorGroups(in, groups, out)) return std::nullopt;
    i = groups * 8;
    in += groups * 32;
    out += groups * 24;
  }
  for (; i + 1 < blocks; ++i, in += 4, out += 3) {
    const std::uint32_t group = decodeBlock(in);
    if (group & kInvalid) return std::nullopt;
    out[0] = static_cast<std::uint8_t>(group >> 16);
    out[1] = static_cast<std::uint8_t>(group >> 8);
    out[2] = static_cast<std::uint8_t>(group);
  }
  // The last block, with its padding read as "A" (zero bits).
  constexpr unsigned char kZeroBits = 'A';
  const unsigned char last[4] = {in[0], in[1], padding == 2 ? kZeroBits : in[2],
                                 padding >= 1 ? kZeroBits : in[3]};
  const std::uint32_t group = decodeBlock(last);
  if (group & kInvalid) return std::nullopt;
  out[0] = static_cast<std::uint8_t>(group >> 16);
  if (padding < 2) out[1] = static_cast<std::uint8_t>(group >> 8);
  if (padding < 1) out[2] = static_cast<std::uint8_t>(group);
  return bytes;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeBase64Strict(std::string_view text) {
  return decodeStrict(text, vectorGroupsAvailable());
}

std::optional<std::vector<std::uint8_t>> decodeBase64StrictOneBlockAtATime(std::string_view text) {
  return decodeStrict(text, false);
}

}  // namespace morvik
