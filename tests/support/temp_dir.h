// Temporary folders and whole files for tests.
//
// A TempDir is a fresh folder under /tmp, removed with everything in it when
// the TempDir goes. WriteFileOrDie throws rather than let a test go on
// without its file; ReadFileOrEmpty reads a missing file as empty, for
// failure messages and for files a program may not have written yet.
#ifndef WAYFERN_TESTS_SUPPORT_TEMP_DIR_H_
#define WAYFERN_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace wayfern::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void WriteFileOrDie(const std::string& path, std::string_view content);
std::string ReadFileOrEmpty(const std::string& path);
bool Exists(const std::string& path);

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_TEMP_DIR_H_
