#pragma once

#include <cstdint>

namespace morvik {

inline constexpr const char* kHelperName = "MorvikBleHelper";
inline constexpr const char* kHelperVersion = "1.1.0";
// The longest request line, in bytes.
inline constexpr std::int64_t kMaximumRequestBytes = 6291456;
// The largest decoded print payload of one `write`, in bytes.
inline constexpr std::int64_t kMaximumPayloadBytes = 4194304;
// The longest Base64 text that can still decode to an accepted payload;
// anything longer is refused before decoding.
inline constexpr std::int64_t kMaximumBase64Bytes = 4 * ((kMaximumPayloadBytes + 2) / 3) + 4;
// The largest chunk one write to a printer carries unless the request asks
// for another size.
inline constexpr std::int64_t kWriteChunkBytes = 20;

}  // namespace morvik
