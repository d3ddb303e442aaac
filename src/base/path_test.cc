#include "base/path.h"

#include <gtest/gtest.h>

namespace wayfern {
namespace {

TEST(CleanPath, CleansLexically) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."}, {".", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"a/./b/.", "a/b"}, {"a/../b", "b"},
      {"/../a", "/a"}, {"../../a", "../../a"}, {"a/../..", ".."}, {"./a/b/../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(DirOf("manifest.json"), ".");
  EXPECT_EQ(DirOf("/manifest.json"), "/");
  EXPECT_EQ(DirOf("/opt//app/./manifest.json"), "/opt/app");
  EXPECT_EQ(DirOf("app/"), "app");
}

}  // namespace
}  // namespace wayfern
