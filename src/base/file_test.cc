#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace wayfern {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLimit = 1000;

class ReadFileTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  void Write(const char* name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }

  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

// Each set-up ends at once in the content or the error: none blocks, and
// none is read far beyond the limit.
TEST_F(ReadFileTest, ReadsOnlyARegularFileWithinTheLimit) {
  enum Setup { kMissing, kFifo, kDirectory, kLink, kSparse, kContent, kLinkToContent };
  const std::string at_limit(kLimit, 'a');
  struct Case {
    const char* name;
    Setup setup;
    std::string arg;  // the content, or the link's target
    std::string want_error;
    size_t sparse_size = 0;
  } cases[] = {
      {"missing", kMissing, "", "open: No such file or directory"},
      {"FIFO with no writer", kFifo, "", "not a regular file"},
      {"directory", kDirectory, "", "not a regular file"},
      {"link to a device that never ends", kLink, "/dev/zero", "not a regular file"},
      {"sparse file one byte over", kSparse, "", "file too large", kLimit + 1},
      {"exactly at the limit", kContent, at_limit, ""},
      {"empty", kContent, "", ""},
      {"link to a regular file", kLinkToContent, "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const std::string path = Path("f");
    switch (c.setup) {
      case kMissing: break;
      case kFifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
      case kDirectory: fs::create_directory(path); break;
      case kLink: fs::create_symlink(c.arg, path); break;
      case kSparse:
        Write("f", "");
        fs::resize_file(path, c.sparse_size);
        break;
      case kContent: Write("f", c.arg); break;
      case kLinkToContent:
        Write("target", c.arg);
        fs::create_symlink(Path("target"), path);
        break;
    }
    Result<std::string> got = ReadFile(path, kLimit);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.arg);
    }
  }
}

TEST_F(ReadFileTest, MissingIsToldApartFromUnreadable) {
  EXPECT_TRUE(ReadFile(Path("absent"), kLimit).error().Is(ErrNotExist()));
  fs::create_directory(Path("dir"));
  EXPECT_FALSE(ReadFile(Path("dir"), kLimit).error().Is(ErrNotExist()));
  // A link to nothing is missing too.
  fs::create_symlink(Path("absent"), Path("dangling"));
  EXPECT_TRUE(ReadFile(Path("dangling"), kLimit).error().Is(ErrNotExist()));
}

// /proc files report a size of 0, so only the reading itself can hold them
// to the limit, and only reading on past the first buffer gets all of them.
TEST_F(ReadFileTest, FilesThatReportNoSizeAreReadToTheirEndOrTheLimit) {
  Result<std::string> maps = ReadFile("/proc/self/maps", size_t{1} << 20);
  ASSERT_TRUE(maps.ok()) << maps.error().message();
  EXPECT_GT(maps->size(), 4096u);
  EXPECT_EQ(maps->back(), '\n');

  Result<std::string> small = ReadFile("/proc/self/maps", 100);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().message(), "file too large");

  Result<std::string> somaxconn = ReadFile("/proc/sys/net/core/somaxconn");
  ASSERT_TRUE(somaxconn.ok()) << somaxconn.error().message();
  EXPECT_GT(atoi(somaxconn->c_str()), 0);
}

// A tool's user may name a pipe: ReadAll waits for its writer and reads it
// to the end, where ReadFile refuses it at once.
TEST_F(ReadFileTest, ReadAllTakesWhatAPipeGives) {
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(ReadFile(Path("pipe")).error().message(), "not a regular file");
  std::thread writer([&] { std::ofstream(Path("pipe"), std::ios::binary) << "from the pipe"; });
  Result<std::string> got = ReadAll(Path("pipe"), 100);
  writer.join();
  EXPECT_EQ(got.ok() ? *got : got.error().message(), "from the pipe");
  Write("plain", "plain");
  EXPECT_EQ(ReadAll(Path("plain"), 5).value(), "plain");
}

// An endless source stops one byte past the limit instead of filling memory.
TEST_F(ReadFileTest, ReadAllStopsPastItsLimit) {
  Write("six", "sixsix");
  for (const std::string& path : {Path("six"), std::string("/dev/zero")}) {
    Result<std::string> got = ReadAll(path, 5);
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_TRUE(got.error().Is(ErrFileTooLarge())) << got.error().message();
  }
}

}  // namespace
}  // namespace wayfern
