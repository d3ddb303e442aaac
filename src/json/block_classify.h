// The classifiers of the JSON block scan (block_scan.cc): each turns one
// block of 64 bytes into bit masks, bit k of a mask standing for byte k of
// the block; and the first arithmetic on those masks, which marks escapes.
// Internal to the scanner; a header only so that tests and the json fuzz
// target can hold each fast way to its plain twin. They stay inline here so
// that the scan's hot loop keeps inlining them.
//
// Every classifier reads exactly the 64 bytes at `p` (which need no
// alignment) and gives the same BlockBits for the same bytes: ClassifyBytes
// is the reference, ClassifySse2 and ClassifyAvx2 are faster ways to the same
// answer.
#ifndef WAYFERN_JSON_BLOCK_CLASSIFY_H_
#define WAYFERN_JSON_BLOCK_CLASSIFY_H_

#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace wayfern::json::block {

// Which bytes of a block fall in each class. The classes overlap: a space is
// in both `low` and `space`, and a byte may be in none.
struct BlockBits {
  uint64_t quote = 0;      // '"'
  uint64_t backslash = 0;  // '\\'
  uint64_t low = 0;        // bytes up to 0x20, unsigned: white space, or control characters
  uint64_t space = 0;      // ' '
  uint64_t structure = 0;  // { } [ ] : ,
  uint64_t stop = 0;       // what compaction escapes inside strings: < > & and 0xe2
  bool operator==(const BlockBits&) const = default;
};

inline bool IsStructure(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ','; }

// The classes byte by byte: the way without vector instructions, and the
// reference for the others.
[[maybe_unused]] inline BlockBits ClassifyBytes(const char* p) {
  BlockBits b;
  for (int k = 0; k < 64; ++k) {
    const uint64_t bit = uint64_t{1} << k;
    const char c = p[k];
    if (c == '"') b.quote |= bit;
    if (c == '\\') b.backslash |= bit;
    if (static_cast<unsigned char>(c) <= 0x20) b.low |= bit;
    if (c == ' ') b.space |= bit;
    if (IsStructure(c)) b.structure |= bit;
    if (c == '<' || c == '>' || c == '&' || c == '\xe2') b.stop |= bit;
  }
  return b;
}

#ifdef __SSE2__
// Four steps of 16 bytes; every x86-64 processor can take them.
inline BlockBits ClassifySse2(const char* p) {
  auto equal = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  BlockBits b;
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto bits = [k](__m128i m) {
      return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(m))) << (16 * k);
    };
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(' ')), _mm_set1_epi8(' '));
    // '[' (5b) and '{' (7b) are the bytes b with b | 20 == 7b; ']' and '}' those with b | 20 == 7d.
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i structure = _mm_or_si128(_mm_or_si128(equal(folded, '{'), equal(folded, '}')),
                                           _mm_or_si128(equal(v, ':'), equal(v, ',')));
    // '<' (3c) and '>' (3e) are the bytes b with b | 2 == 3e.
    const __m128i stop = _mm_or_si128(_mm_or_si128(equal(_mm_or_si128(v, _mm_set1_epi8(2)), '>'), equal(v, '&')),
                                      equal(v, '\xe2'));
    b.quote |= bits(equal(v, '"'));
    b.backslash |= bits(equal(v, '\\'));
    b.low |= bits(low);
    b.space |= bits(equal(v, ' '));
    b.structure |= bits(structure);
    b.stop |= bits(stop);
  }
  return b;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// Where the processor has AVX2, a block takes two 32-byte steps instead of
// four 16-byte ones. Call it only where __builtin_cpu_supports("avx2").
[[gnu::target("avx2")]] inline BlockBits ClassifyAvx2(const char* p) {
  BlockBits b;
#pragma GCC unroll 2
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const __m256i low = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(' ')), _mm256_set1_epi8(' '));
    const __m256i folded = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
    const __m256i structure =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(folded, _mm256_set1_epi8('{')),
                                        _mm256_cmpeq_epi8(folded, _mm256_set1_epi8('}'))),
                        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(':')),
                                        _mm256_cmpeq_epi8(v, _mm256_set1_epi8(','))));
    const __m256i angles = _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(2)), _mm256_set1_epi8('>'));
    const __m256i stop = _mm256_or_si256(_mm256_or_si256(angles, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('&'))),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\xe2')));
    const int shift = 32 * k;
#define WAYFERN_BITS(m) (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(m))) << shift)
    b.quote |= WAYFERN_BITS(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')));
    b.backslash |= WAYFERN_BITS(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    b.low |= WAYFERN_BITS(low);
    b.space |= WAYFERN_BITS(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(' ')));
    b.structure |= WAYFERN_BITS(structure);
    b.stop |= WAYFERN_BITS(stop);
#undef WAYFERN_BITS
  }
  return b;
}
#endif

// The escapes of one block, from its backslashes.
struct Escapes {
  uint64_t escaped;  // the bytes that follow an escaping backslash
  uint64_t starts;   // the backslashes that start an escape
  bool operator==(const Escapes&) const = default;
};

// A backslash escapes the byte after it, unless it is itself escaped: in a
// run of backslashes, the first, third, ... escape. `carry` says whether the
// block's first byte is escaped (the last block ended on an escaping
// backslash), and is set for the next block.
//
// The plain way, backslash by backslash: the reference for MarkEscapes.
inline Escapes MarkEscapesOneByOne(uint64_t backslash, bool& carry) {
  uint64_t escaped = carry ? 1 : 0;
  uint64_t escapes = backslash & ~escaped;
  uint64_t starts = escapes;
  carry = false;
  while (escapes != 0) {
    const int k = __builtin_ctzll(escapes);
    if (k == 63) {
      carry = true;
      break;
    }
    escaped |= uint64_t{2} << k;
    escapes &= ~(uint64_t{3} << k);
    starts &= ~(uint64_t{2} << k);
  }
  return {escaped, starts};
}

// The same by arithmetic on the whole word, with no branch per backslash.
// Adding a run's first bit to the run clears the run (the carry ripples
// through it), which picks out the runs that start at even and at odd
// offsets; in a run, the backslashes at an even distance from its first one
// are the escaping ones.
inline Escapes MarkEscapes(uint64_t backslash, bool& carry) {
  if (backslash == 0 && !carry) return {0, 0};  // most blocks
  constexpr uint64_t kEven = 0x5555555555555555;  // the bits at even offsets
  const uint64_t carried = carry ? 1 : 0;
  const uint64_t b = backslash & ~carried;  // an escaped backslash escapes nothing
  const uint64_t first = b & ~(b << 1);     // the first backslash of each run
  const uint64_t even_runs = b & ~(b + (first & kEven));
  const uint64_t odd_runs = b & ~(b + (first & ~kEven));
  const uint64_t starts = (even_runs & kEven) | (odd_runs & ~kEven);
  carry = (starts >> 63) != 0;
  return {(starts << 1) | carried, starts};
}

}  // namespace wayfern::json::block

#endif  // WAYFERN_JSON_BLOCK_CLASSIFY_H_
