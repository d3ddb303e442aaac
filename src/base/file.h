// Whole-file reads.
#ifndef WAYFERN_BASE_FILE_H_
#define WAYFERN_BASE_FILE_H_

#include <string>

#include "base/error.h"

namespace wayfern {

// Reads the whole file at `path`. The error says which call failed ("open: No
// such file or directory", "read: Is a directory").
Result<std::string> ReadFile(const std::string& path);

}  // namespace wayfern

#endif  // WAYFERN_BASE_FILE_H_
