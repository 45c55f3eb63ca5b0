#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvik::bench {

// The bytes every figure prints or decodes: a linear congruential sequence,
// the same in the helper's benchmark and in the floor clients.
inline std::vector<std::uint8_t> payload(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

}  // namespace morvik::bench
