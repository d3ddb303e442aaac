// Small string helpers shared across modules.
#ifndef WAYFERN_BASE_STRINGS_H_
#define WAYFERN_BASE_STRINGS_H_

#include <string_view>

namespace wayfern {

// Removes leading and trailing white space: the ASCII white space (space,
// \t, \n, \v, \f, \r) and the other Unicode white-space characters (U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

}  // namespace wayfern

#endif  // WAYFERN_BASE_STRINGS_H_
