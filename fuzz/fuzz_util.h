// Helpers shared by the fuzz targets.
#ifndef WAYFERN_FUZZ_FUZZ_UTIL_H_
#define WAYFERN_FUZZ_FUZZ_UTIL_H_

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/utf8.h"

// A property that must hold for every input. Unlike assert() it stays on in
// optimised builds, and it aborts so that libFuzzer records the input.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                      \
    }                                                                               \
  } while (0)

namespace wayfern::fuzz {

inline bool ValidUtf8(std::string_view s) { return utf8::Valid(s); }

// A fresh directory for one process's scratch files, in $TMPDIR or /tmp,
// removed with its content when the process exits normally.
class ScratchDir {
 public:
  explicit ScratchDir(const char* name) {
    const char* tmp = getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Replaces the file at `path` with exactly `data`.
inline void WriteWholeFile(const std::string& path, std::string_view data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) {
    perror(path.c_str());
    abort();
  }
}

}  // namespace wayfern::fuzz

#endif  // WAYFERN_FUZZ_FUZZ_UTIL_H_
