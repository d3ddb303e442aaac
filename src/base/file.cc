#include "base/file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wayfern {
namespace {


// Makes room for more of the file in `buf`, of which the first `used` bytes
// are kept, wiping the buffer it leaves.
void Grow(std::string& buf, size_t used, size_t size) {
  std::string bigger(size, '\0');
  memcpy(bigger.data(), buf.data(), used);
  explicit_bzero(buf.data(), buf.size());
  buf.swap(bigger);
}

Error ReadOpen(int fd, size_t max_size, std::string& buf, bool regular_only) {
  struct stat st;
  if (fstat(fd, &st) != 0) return SystemError("stat", errno);
  if (regular_only && !S_ISREG(st.st_mode)) return Error::New("not a regular file");
  const uint64_t reported = static_cast<uint64_t>(st.st_size);
  if (reported > max_size) return ErrFileTooLarge();
  // Room for one byte past the limit tells a file that ends there from one
  // that goes on.
  const size_t room = max_size == SIZE_MAX ? max_size : max_size + 1;
  buf.assign(std::min(room, std::max<size_t>(static_cast<size_t>(reported) + 1, 512)), '\0');
  size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      if (used >= room) return ErrFileTooLarge();
      Grow(buf, used, used > room / 2 ? room : 2 * used);
    }
    ssize_t n = read(fd, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read", errno);
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  buf.resize(used);
  return Error();
}

}  // namespace

const Error& ErrFileTooLarge() {
  static const Error* const kErr = new Error(Error::New("file too large"));
  return *kErr;
}

const Error& ErrNotExist() {
  static const Error* const kErr = new Error(Error::New(strerror(ENOENT)));
  return *kErr;
}

Error ReadFile(const std::string& path, size_t max_size, std::string* out) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Error::Wrap("open: ", ErrNotExist()) : SystemError("open", errno);
  Error err = ReadOpen(fd, max_size, *out, true);
  close(fd);
  return err;
}

Result<std::string> ReadAll(const std::string& path, size_t max_size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", errno);
  Result<std::string> content = ReadAll(fd, max_size);
  close(fd);
  return content;
}

Result<std::string> ReadAll(int fd, size_t max_size) {
  std::string content;
  if (Error err = ReadOpen(fd, max_size, content, false)) return err;
  return content;
}

Result<std::string> ReadFile(const std::string& path, size_t max_size) {
  std::string content;
  if (Error err = ReadFile(path, max_size, &content)) return err;
  return content;
}

}  // namespace wayfern
