#include "json/block_scan.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "json/block_classify.h"
#include "json/grammar.h"

namespace wayfern::json::block {
namespace {

using grammar::kFail;
using grammar::Token;

#define WAYFERN_INLINE [[gnu::always_inline]] inline

// Bit k of the result is the parity of bits 0..k of x.
WAYFERN_INLINE uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// U+2028 and U+2029 in UTF-8: E2 80 A8 and E2 80 A9.
WAYFERN_INLINE bool IsLineSeparatorAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xe2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 && (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8;
}

// Step 2, mark escapes: MarkEscapes in block_classify.h.

// Step 3, the in-string mask: set from each opening quote up to, not
// including, its closing quote. `inside` is all ones when the block starts
// inside a string, and is set for the next block.
WAYFERN_INLINE uint64_t InStringMask(uint64_t quotes, uint64_t& inside) {
  const uint64_t in_string = PrefixXor(quotes) ^ inside;
  inside = static_cast<uint64_t>(static_cast<int64_t>(in_string) >> 63);
  return in_string;
}

using Member = Split::Member;

// Where CompactSplit's scan notes its members, and how many it keeps.
struct MemberSink {
  std::vector<Member>* members;
  size_t limit;
  bool crowded = false;  // set when a member past the limit was found
};

// The members of the two outer levels of objects, as CompactSplit notes
// them: a key at depth 1 or 2, inside objects only, opens a member; the token
// after its colon starts the value; the comma or closer that follows the
// value ends it. Where a token lands in the output is known only once the
// edits before it are made, so those offsets wait in `pending_` until the
// compaction step reaches them.
class MemberNotes {
 public:
  MemberNotes(std::string_view text, MemberSink& sink) : text_(text), members_(*sink.members), sink_(sink) {}

  // After the structure took the token `t` at `at`; false when the text is
  // found invalid, or has more members than the sink's limit (which stops the
  // scan there).
  bool Note(const grammar::Structure& structure, Token t, size_t at) {
    if (value_of_ != kNone) {  // the first token of a member's value
      members_[value_of_].value = at;
      Pend(at, &Member::compact, value_of_);
      value_of_ = kNone;
    }
    const size_t depth = structure.Depth();
    switch (t) {
      case Token::kKey:
        if (Tracked(structure, depth)) {
          if (members_.size() == sink_.limit) {
            sink_.crowded = true;
            return false;
          }
          const size_t key_end = grammar::ScanString(text_, at);
          if (key_end == kFail) return false;
          current_[depth] = members_.size();
          members_.push_back({depth == 1 ? Split::kTop : current_[1], at, key_end, 0, 0, 0, 0});
        }
        break;
      case Token::kColon:
        if (Tracked(structure, depth)) value_of_ = current_[depth];
        break;
      case Token::kComma:
        if (Tracked(structure, depth)) End(depth, at);
        break;
      case Token::kClose:
        if (depth + 1 <= 2 && current_[depth + 1] != kNone) End(depth + 1, at);
        break;
      default: break;
    }
    return true;
  }

  // Sets the output offset of each pending token before `at`. All the edits
  // before it are made, and none lies between it and the pending run that
  // starts at `run`, so it lands where that run does, plus its distance.
  void ResolveBefore(size_t at, size_t out_size, size_t run) {
    size_t k = 0;
    for (; k < pending_count_ && pending_[k].at < at; ++k) {
      assert(pending_[k].at >= run);
      members_[pending_[k].member].*pending_[k].field = out_size + (pending_[k].at - run);
    }
    if (k == 0) return;
    std::copy(pending_ + k, pending_ + pending_count_, pending_);
    pending_count_ -= k;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;

  // True when the innermost open bracket, at `depth`, is an object on the
  // two outer levels of objects.
  static bool Tracked(const grammar::Structure& structure, size_t depth) {
    return (depth == 1 || depth == 2) && structure.ObjectAt(0) && (depth == 1 || structure.ObjectAt(1));
  }

  // The value of the member open at `depth` ends before the token at `at`.
  void End(size_t depth, size_t at) {
    const size_t i = current_[depth];
    current_[depth] = kNone;
    Member& s = members_[i];
    size_t end = at;
    while (end > s.value && IsSpace(text_[end - 1])) --end;
    s.value_end = end;
    Pend(at, &Member::compact_end, i);
  }

  void Pend(size_t at, size_t Member::*field, size_t member) {
    pending_[pending_count_++] = {at, field, member};
  }

  struct Pending {
    size_t at;
    size_t Member::*field;
    size_t member;
  };
  const std::string_view text_;
  std::vector<Member>& members_;
  MemberSink& sink_;
  size_t current_[3] = {kNone, kNone, kNone};  // per depth, the member whose value is being read
  size_t value_of_ = kNone;                    // the member whose value starts at the next token
  Pending pending_[2 * 64];                    // at most two per token of a block
  size_t pending_count_ = 0;
};

// One pass of the block scan over one text: true when it is one valid JSON
// value with optional white space around it. kCompact also writes its
// compact form to `out` (false once that would pass `max` bytes); `notes`
// (with kCompact) also notes the members of the two outer levels of objects.
//
// The state lives in locals and each step is a lambda: so the compiler keeps
// the state in registers across the output's appends.
template <BlockBits (*classify)(const char*), bool kCompact, bool kMembers>
WAYFERN_INLINE bool ScanBlocks(std::string_view text, std::string* out, size_t max, MemberNotes* notes) {
  const char* const p = text.data();
  const size_t n = text.size();
  // Room for the text and an eighth more for what escaping `<`, `>` and `&`
  // adds, so that a text with some of them is not copied again as it grows.
  if constexpr (kCompact) out->reserve(std::min(max, out->size() + n + n / 8));
  std::string outer;  // the brackets open outside the structure's innermost 64
  grammar::Structure structure(outer);
  bool first_escaped = false;  // the block starts with the byte after an escape's backslash
  uint64_t inside = 0;         // all ones when the block starts inside a string
  uint64_t scalar_before = 0;  // 1 when the byte before the block continues a number or literal
  size_t run = 0;              // compacting: text[run, ...) is accepted and not yet copied out

  // Copies the pending run up to `to`, if it fits with `more` bytes after it.
  auto copy_run = [&](size_t to, size_t more) {
    assert(to >= run);
    if (out->size() + (to - run) + more > max) return false;
    out->append(p + run, to - run);
    return true;
  };

  // Backslashes belong in strings, and each escape must be one JSON has.
  // Bytes below 0x20 other than a space: tab, line feed and carriage return
  // between tokens; nothing of the kind inside a string.
  auto check_strings = [&](size_t base, const char* block, const BlockBits& b, const Escapes& e,
                           uint64_t in_string, uint64_t in_text) {
    if ((b.backslash & ~in_string) != 0) return false;
    for (uint64_t s = e.starts; s != 0; s &= s - 1) {
      if (grammar::ScanEscape(text, base + static_cast<size_t>(__builtin_ctzll(s))) == kFail) return false;
    }
    for (uint64_t c = b.low & ~b.space & in_text; c != 0; c &= c - 1) {
      const int k = __builtin_ctzll(c);
      if ((in_string >> k) & 1) return false;
      const char ch = block[k];
      if (ch != '\t' && ch != '\n' && ch != '\r') return false;
    }
    return true;
  };

  // Step 4, visit tokens: structure outside strings, opening quotes, and the
  // first byte of each number or literal, each given to the structure in
  // order and checked by its lexical rule. A string's bytes were checked by
  // check_strings, so its opening quote stands for it.
  auto visit_tokens = [&](size_t base, const BlockBits& b, uint64_t quotes, uint64_t in_string, uint64_t in_text) {
    const uint64_t outside = ~in_string;
    const uint64_t scalar = outside & ~(b.low | b.quote | b.structure);
    const uint64_t scalar_starts = scalar & ~((scalar << 1) | scalar_before);
    scalar_before = scalar >> 63;
    uint64_t tokens = ((b.structure & outside) | (quotes & in_string) | scalar_starts) & in_text;
    for (; tokens != 0; tokens &= tokens - 1) {
      const size_t at = base + static_cast<size_t>(__builtin_ctzll(tokens));
      const Token t = structure.Take(p[at]);
      if (t == Token::kReject) return false;
      if (t == Token::kScalar) {
        size_t where;
        if (grammar::ScanBareScalar(text, at, &where) == kFail) return false;
      }
      if constexpr (kMembers) {
        if (!notes->Note(structure, t, at)) return false;
      }
    }
    return true;
  };

  // Step 5, compact: white space outside strings goes, the stop bytes inside
  // strings are escaped, and every run between them is copied whole.
  auto compact = [&](size_t base, const BlockBits& b, uint64_t in_string, uint64_t in_text) {
    const uint64_t drop = b.low & ~in_string & in_text;
    for (uint64_t edits = drop | (b.stop & in_string & in_text); edits != 0; edits &= edits - 1) {
      const int bit = __builtin_ctzll(edits);
      const size_t at = base + static_cast<size_t>(bit);
      if constexpr (kMembers) notes->ResolveBefore(at, out->size(), run);
      const unsigned char c = static_cast<unsigned char>(p[at]);
      if ((drop >> bit) & 1) {
        // The white space that follows in this block goes with it.
        const uint64_t after = ~(drop >> bit);
        const int len = after == 0 ? 64 - bit : __builtin_ctzll(after);
        if (!copy_run(at, 0)) return false;
        run = at + static_cast<size_t>(len);
        if (bit + len >= 64) break;
        edits &= ~uint64_t{0} << (bit + len - 1);  // the gap's last bit goes with the loop's step
      } else if (c != 0xe2) {
        if (!copy_run(at, 6)) return false;
        out->append(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026", 6);
        run = at + 1;
      } else if (IsLineSeparatorAt(text, at)) {
        // Its other two bytes are no edits, even in the next block.
        if (!copy_run(at, 6)) return false;
        out->append(static_cast<unsigned char>(p[at + 2]) == 0xa8 ? "\\u2028" : "\\u2029", 6);
        run = at + 3;
      }
    }
    if constexpr (kMembers) notes->ResolveBefore(SIZE_MAX, out->size(), run);
    return true;
  };

  for (size_t base = 0; base < n; base += 64) {
    const char* block = p + base;
    char last[64];
    uint64_t in_text = ~uint64_t{0};
    if (n - base < 64) {  // the last block, padded with white space
      memset(last, ' ', sizeof last);
      memcpy(last, block, n - base);
      block = last;
      in_text = (uint64_t{1} << (n - base)) - 1;
    }
    const BlockBits b = classify(block);                        // step 1
    const Escapes e = MarkEscapes(b.backslash, first_escaped);  // step 2
    const uint64_t quotes = b.quote & ~e.escaped;
    const uint64_t in_string = InStringMask(quotes, inside);  // step 3
    if (!check_strings(base, block, b, e, in_string, in_text)) return false;
    if (!visit_tokens(base, b, quotes, in_string, in_text)) return false;
    if constexpr (kCompact) {
      if (!compact(base, b, in_string, in_text)) return false;
    }
  }
  // The text ended outside strings, after one whole value.
  if (inside != 0 || !structure.Complete()) return false;
  if constexpr (kCompact) return copy_run(n, 0);
  return true;
}

// Each scan is a function of its own, so that the compiler inlines the steps
// of each into one loop.
template <BlockBits (*classify)(const char*), bool kCompact, bool kMembers>
bool RunScan(std::string_view text, std::string* out, size_t max, MemberSink* members) {
  if constexpr (kMembers) {
    MemberNotes notes(text, *members);
    return ScanBlocks<classify, true, true>(text, out, max, &notes);
  }
  return ScanBlocks<classify, kCompact, false>(text, out, max, nullptr);
}

template <BlockBits (*classify)(const char*)>
bool RunWith(std::string_view text, std::string* out, size_t max, MemberSink* members) {
  if (members != nullptr) return RunScan<classify, true, true>(text, out, max, members);
  if (out != nullptr) return RunScan<classify, true, false>(text, out, max, nullptr);
  return RunScan<classify, false, false>(text, nullptr, 0, nullptr);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define WAYFERN_HAVE_AVX2 1
// The AVX2 classifier is inlined only into functions built for AVX2.
template <bool kCompact, bool kMembers>
[[gnu::target("avx2")]] bool RunScanAvx2(std::string_view text, std::string* out, size_t max,
                                         MemberSink* members) {
  if constexpr (kMembers) {
    MemberNotes notes(text, *members);
    return ScanBlocks<ClassifyAvx2, true, true>(text, out, max, &notes);
  }
  return ScanBlocks<ClassifyAvx2, kCompact, false>(text, out, max, nullptr);
}
bool RunAvx2(std::string_view text, std::string* out, size_t max, MemberSink* members) {
  if (members != nullptr) return RunScanAvx2<true, true>(text, out, max, members);
  if (out != nullptr) return RunScanAvx2<true, false>(text, out, max, nullptr);
  return RunScanAvx2<false, false>(text, nullptr, 0, nullptr);
}
bool CpuHasAvx2() {
  static const bool kAvx2 = __builtin_cpu_supports("avx2");
  return kAvx2;
}
#endif

#ifdef __SSE2__
bool RunSse2(std::string_view text, std::string* out, size_t max, MemberSink* members) {
  return RunWith<ClassifySse2>(text, out, max, members);
}
#endif

bool RunBytes(std::string_view text, std::string* out, size_t max, MemberSink* members) {
  return RunWith<ClassifyBytes>(text, out, max, members);
}

bool Run(Path path, std::string_view text, std::string* out, size_t max, MemberSink* members) {
  switch (path) {
    case Path::kFastest:
#ifdef WAYFERN_HAVE_AVX2
      if (CpuHasAvx2()) return RunAvx2(text, out, max, members);
#endif
#ifdef __SSE2__
      return RunSse2(text, out, max, members);
#else
      return RunBytes(text, out, max, members);
#endif
    case Path::kBytes: return RunBytes(text, out, max, members);
    case Path::kSse2:
#ifdef __SSE2__
      return RunSse2(text, out, max, members);
#else
      break;
#endif
    case Path::kAvx2:
#ifdef WAYFERN_HAVE_AVX2
      if (CpuHasAvx2()) return RunAvx2(text, out, max, members);
#endif
      break;
  }
  assert(!"a path this processor lacks");
  return RunBytes(text, out, max, members);
}

}  // namespace

bool Available(Path path) {
  switch (path) {
    case Path::kFastest:
    case Path::kBytes: return true;
    case Path::kSse2:
#ifdef __SSE2__
      return true;
#else
      return false;
#endif
    case Path::kAvx2:
#ifdef WAYFERN_HAVE_AVX2
      return CpuHasAvx2();
#else
      return false;
#endif
  }
  return false;
}

bool Valid(std::string_view text, Path path) { return Run(path, text, nullptr, 0, nullptr); }

bool Compact(std::string_view text, std::string& out, size_t max, Path path) {
  return Run(path, text, &out, max, nullptr);
}

bool CompactSplit(std::string_view text, std::string& out, std::vector<Member>& members, Path path,
                  size_t max_members, bool* crowded) {
  MemberSink sink{&members, max_members};
  const bool valid = Run(path, text, &out, SIZE_MAX, &sink);
  if (crowded != nullptr) *crowded = sink.crowded;
  return valid;
}

}  // namespace wayfern::json::block
