#pragma once

#include <cstddef>
#include <cstdint>

namespace morvik {

// Strict Base64 decoding of whole groups of 32 characters (24 bytes each)
// with the processor's vector instructions, where it has them. Padding is
// never valid inside a group: the caller decodes the last block itself.

// Whether decodeVectorGroups can run on this processor.
bool vectorGroupsAvailable();

// Decodes `groups` groups of 32 characters from `in` into 24 bytes each at
// `out`. False when any character is outside the alphabet ("=" included);
// `out` then holds an unspecified prefix. Only when vectorGroupsAvailable().
bool decodeVectorGroups(const unsigned char* in, std::size_t groups, std::uint8_t* out);

}  // namespace morvik
