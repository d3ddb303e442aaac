// Lexical path helpers: they look only at the text, never at the file system.
#ifndef WAYFERN_BASE_PATH_H_
#define WAYFERN_BASE_PATH_H_

#include <string>
#include <string_view>

namespace wayfern {

// Lexical path cleaning: repeated slashes, "." and resolvable ".." removed,
// no trailing slash except the root; "" becomes ".".
std::string CleanPath(std::string_view path);

// The cleaned directory part of `path` (up to its last slash), "." when it
// has no slash.
std::string DirOf(std::string_view path);

}  // namespace wayfern

#endif  // WAYFERN_BASE_PATH_H_
