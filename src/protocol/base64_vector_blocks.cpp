#include "protocol/base64_vector_blocks.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MORVIK_BASE64_AVX2 1
#endif

namespace morvik {

#ifdef MORVIK_BASE64_AVX2

namespace {

// Each byte of `x` (unsigned) in [low, high]: all ones, else zero.
__attribute__((target("avx2"))) inline __m256i inRange(__m256i x, char low, char high) {
  const __m256i atLeast = _mm256_cmpeq_epi8(_mm256_max_epu8(x, _mm256_set1_epi8(low)), x);
  const __m256i atMost = _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(high)), x);
  return _mm256_and_si256(atLeast, atMost);
}

}  // namespace

bool vectorGroupsAvailable() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

// Per group: each character is classified by range (A-Z, a-z, 0-9, "+",
// "/"); a character in none of them fails the group. The class gives the
// offset that turns the character into its six bits; four such values are
// then packed into three bytes, big-endian, as the scalar decoder does.
__attribute__((target("avx2"))) bool decodeVectorGroups(const unsigned char* in, std::size_t groups,
                                                        std::uint8_t* out) {
  const __m256i packPairs = _mm256_set1_epi32(0x01400140);  // a * 64 + b, c * 64 + d
  const __m256i packQuads = _mm256_set1_epi32(0x00011000);  // ab * 4096 + cd
  // The three bytes of each 32-bit lane, most significant first; the fourth
  // is dropped.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                         1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i joinHalves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  for (std::size_t g = 0; g < groups; ++g, in += 32, out += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i upper = inRange(text, 'A', 'Z');
    const __m256i lower = inRange(text, 'a', 'z');
    const __m256i digit = inRange(text, '0', '9');
    const __m256i plus = _mm256_cmpeq_epi8(text, _mm256_set1_epi8('+'));
    const __m256i slash = _mm256_cmpeq_epi8(text, _mm256_set1_epi8('/'));
    const __m256i valid = _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(upper, lower), digit),
                                          _mm256_or_si256(plus, slash));
    if (_mm256_movemask_epi8(valid) != -1) return false;
    // 'A' -> 0, 'a' -> 26, '0' -> 52, '+' -> 62, '/' -> 63, modulo 256.
    __m256i offset = _mm256_and_si256(upper, _mm256_set1_epi8(-65));
    offset = _mm256_or_si256(offset, _mm256_and_si256(lower, _mm256_set1_epi8(-71)));
    offset = _mm256_or_si256(offset, _mm256_and_si256(digit, _mm256_set1_epi8(4)));
    offset = _mm256_or_si256(offset, _mm256_and_si256(plus, _mm256_set1_epi8(19)));
    offset = _mm256_or_si256(offset, _mm256_and_si256(slash, _mm256_set1_epi8(16)));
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
