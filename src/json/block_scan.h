// The block scan: the fast way through a whole JSON text, 64 bytes at a time.
//
// A classifier (block_classify.h) turns each block into one bit per byte for
// each class of byte the scan cares about. Which bytes are escaped, which lie
// inside strings, where tokens start and which bytes compaction changes all
// follow from those bits by arithmetic on whole words; only the bytes that
// matter (tokens, escapes, control characters and the bytes compaction
// changes) are visited one by one, and each token is held to the same rules
// as in the plain scan (grammar.h).
//
// It says only whether a text is valid. Where and why one is not is the plain
// scan's to say (json::Check), which runs only once this scan has failed.
// Internal to the scanner; json.h is the interface the app uses.
#ifndef WAYFERN_JSON_BLOCK_SCAN_H_
#define WAYFERN_JSON_BLOCK_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace wayfern::json::block {

// The classifier a scan runs on. kFastest is the one the processor running it
// has that goes fastest (AVX2, else SSE2, else byte by byte); the others are
// there so that tests can hold each to the same answers.
enum class Path { kFastest, kBytes, kSse2, kAvx2 };

// False when this build or this processor has no such path.
bool Available(Path path);

// True when `text` is one valid JSON value, optionally surrounded by white
// space.
bool Valid(std::string_view text, Path path = Path::kFastest);

// Appends `text` compactly, as json::AppendCompact describes, and returns
// true; false when `text` is not valid or `out` would hold more than `max`
// bytes, and then `out` holds a partial copy that the caller cuts back.
bool Compact(std::string_view text, std::string& out, size_t max, Path path = Path::kFastest);

// Compact, with no size limit, that also notes the members of the outermost
// object, and of each object that is the value of one of its members, in
// the same pass, in the order written (json::Split says what each holds). A
// text with more than `max_members` such members stops the scan at the next
// one: false, with *crowded (when given) set, and the text's validity left
// unsaid.
bool CompactSplit(std::string_view text, std::string& out, std::vector<Split::Member>& members,
                  Path path = Path::kFastest, size_t max_members = SIZE_MAX, bool* crowded = nullptr);

}  // namespace wayfern::json::block

#endif  // WAYFERN_JSON_BLOCK_SCAN_H_
