// The call deadline is a figure of the code (app/deadline.h); the manual pages
// and wayfern-call's help state it and the wait derived from it in words,
// and are held to the code here.
#include "app/deadline.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "support/tool_programs.h"

namespace wayfern::test {
namespace {

// A manual page's text with each line break as a space, so that a phrase
// found here reads the same wherever the page wraps it.
std::string PageText(const std::string& name) {
  std::string s = ReadFileOrEmpty(std::string(WAYFERN_SOURCE_DIR) + "/man/" + name);
  for (char& c : s) c = c == '\n' ? ' ' : c;
  return s;
}

TEST(DeadlineDocsTest, PagesAndHelpStateTheCodesFigures) {
  const std::string deadline = std::to_string(app::kForwardDeadline.count());
  const std::string wait = std::to_string(app::kCallerWait.count());
  struct Case {
    std::string where, text, phrase;
  };
  const Case cases[] = {
      {"wayfern-app(1)", PageText("wayfern-app.1"), "Each call has " + deadline + " seconds."},
      {"wayfern-call(1)", PageText("wayfern-call.1"), "(default " + wait + ";"},
      {"wayfern-call --help", RunCall({"--help"}).out, "(default " + wait + ";"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.text.empty()) << c.where;
    EXPECT_NE(c.text.find(c.phrase), std::string::npos) << c.where << " does not say \"" << c.phrase << "\"";
  }
}

}  // namespace
}  // namespace wayfern::test
