#include "protocol/base64_vector_blocks.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MORVIK_BASE64_AVX2 1
#endif

namespace morvik {

#ifdef MORVIK_BASE64_AVX2

bool vectorGroupsAvailable() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

// Per group, each character is classified by its two halves: the low half
// picks a set of allowed high halves from one table, the high half names
// its bit from another, and a character whose high half is not in its set
// ("=" included) fails the group. The high half (less one for "/", the only
// character of its half with another offset) then picks the offset that
// turns the character into its six bits; four such values are packed into
// three bytes, most significant first, as the block-at-a-time decoder does.
__attribute__((target("avx2"))) bool decodeVectorGroups(const unsigned char* in, std::size_t groups,
                                                        std::uint8_t* out) {
  // Bit of each high half: 0x2_ 0x01, 0x3_ 0x02, 0x4_ and 0x6_ 0x04, 0x5_
  // and 0x7_ 0x08; none of the others may occur (0x10).
  const __m256i highBit =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Per low half, the bits of the high halves it may not come with; 0x10
  // always, as no character of the alphabet has a high half of 0, 1 or 8
  // to F. So 0x_A only with 0x4_ to 0x7_ ("J" to "Z", "j" to "z"), 0x_B and
  // 0x_F also with 0x2_ ("+", "/"), 0x_0 to 0x_9 also with 0x3_ (digits).
  const __m256i lowForbidden =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  // The offset per high half: "/" (index 1), "+", digits, upper case, lower
  // case.
  const __m256i offsets =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i lowHalf = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i packPairs = _mm256_set1_epi32(0x01400140);  // a * 64 + b, c * 64 + d
  const __m256i packQuads = _mm256_set1_epi32(0x00011000);  // ab * 4096 + cd
  // The three bytes of each 32-bit lane, most significant first; the fourth
  // is dropped.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                         1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i joinHalves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  for (std::size_t g = 0; g < groups; ++g, in += 32, out += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), lowHalf);
    const __m256i low = _mm256_and_si256(text, lowHalf);
    const __m256i forbidden = _mm256_shuffle_epi8(lowForbidden, low);
    if (!_mm256_testz_si256(forbidden, _mm256_shuffle_epi8(highBit, high))) return false;
    const __m256i isSlash = _mm256_cmpeq_epi8(text, slash);
    const __m256i offset = _mm256_shuffle_epi8(offsets, _mm256_add_epi8(isSlash, high));
    const __m256i sixBits = _mm256_add_epi8(text, offset);
    const __m256i pairs = _mm256_maddubs_epi16(sixBits, packPairs);
    const __m256i quads = _mm256_madd_epi16(pairs, packQuads);
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order), joinHalves);
    // 24 bytes: 16, then 8.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return true;
}

#else

bool vectorGroupsAvailable() {
  return false;
}

bool decodeVectorGroups(const unsigned char*, std::size_t, std::uint8_t*) {
  return false;
}

#endif

}  // namespace morvik
