// Whole-file reads.
#ifndef WAYFERN_BASE_FILE_H_
#define WAYFERN_BASE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace wayfern {

// Nothing at the path: ReadFile's error then wraps this one, so a caller can
// tell "missing" from "unreadable" with Is().
const Error& ErrNotExist();

// Reads the whole of the regular file at `path`, at most `max_size` bytes.
// Anything else at the path (a FIFO, a device, a directory, a socket) is
// refused without waiting for it, as is a longer file: its size is checked
// before reading, and reading stops one byte past the limit, so a file that
// grows meanwhile or reports no size (as /proc files do) is held to it too.
// Symbolic links are followed. Errors: "not a regular file", "file too
// large", or the failed call and its reason ("open: No such file or
// directory", "open: Permission denied").
Result<std::string> ReadFile(const std::string& path, size_t max_size = SIZE_MAX);

// The same into `*out`, for content that may be secret: a buffer outgrown on
// the way is wiped before it is freed, so the only copy of the content is
// the one in `*out`. On error `*out` holds nothing of use.
Error ReadFile(const std::string& path, size_t max_size, std::string* out);

// "file too large": what the reads below fail with past their limit,
// compared with Is().
const Error& ErrFileTooLarge();

// Reads whatever `path` names to its end, at most `max_size` bytes: a regular
// file, a FIFO, a device. For tools whose user names the file on the command
// line (a payload from `@<(make-payload)`); the app itself reads only regular
// files. An endless source (/dev/zero) fails with ErrFileTooLarge() one byte
// past the limit.
Result<std::string> ReadAll(const std::string& path, size_t max_size);

// The same for a descriptor that is already open, standard input say; it is
// left open.
Result<std::string> ReadAll(int fd, size_t max_size);

}  // namespace wayfern

#endif  // WAYFERN_BASE_FILE_H_
