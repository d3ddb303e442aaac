#include "app/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/env.h"
#include "support/temp_dir.h"

namespace wayfern::app {
namespace {

using test::ScopedEnv;

// Each case runs in a fresh folder holding A/ and B/ and, as the working
// directory, C/, with the environment set as the case says.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"A", "B", "C"}) std::filesystem::create_directory(root_ + "/" + d);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ + "/C");
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(root_ + "/" + rel) << content;
  }
  test::TempDir dir_;
  std::string root_ = dir_.path();
  std::filesystem::path old_cwd_;
  ScopedEnv env_{{{"APP", std::nullopt}, {"WAYFERN_BACKEND_URL", std::nullopt}}};
};

TEST_F(ConfigTest, FindsConfigBesideTheManifestOrInApp) {
  const std::string dflt(DefaultBackendURL());
  Write("A/config.json", R"({"backend_url":"https://a.example/x/"})");
  Write("B/config.json", R"({"Backend_URL":"https://b.example"})");
  Write("C/config.json", R"({"backend_url":"https://c.example"})");

  EXPECT_EQ(resolveConfig("").BackendURL, dflt) << "no manifest and no APP: no config.json read";
  EXPECT_EQ(resolveConfig(root_ + "/A/manifest.json").BackendURL, "https://a.example/x/");
  EXPECT_EQ(resolveConfig(root_ + "/A/../A/./manifest.json").BackendURL, "https://a.example/x/");
  EXPECT_EQ(resolveConfig("manifest.json").BackendURL, "https://c.example") << "bare name: the working directory";
  ScopedEnv app("APP", root_ + "/B");
  EXPECT_EQ(resolveConfig("").BackendURL, "https://b.example");
  EXPECT_EQ(resolveConfig(root_ + "/A/manifest.json").BackendURL, "https://a.example/x/") << "APP ignored";
  ScopedEnv empty_url("WAYFERN_BACKEND_URL", "");
  EXPECT_EQ(resolveConfig("").BackendURL, "https://b.example") << "set but empty is ignored";
  ScopedEnv env_url("WAYFERN_BACKEND_URL", "http://127.0.0.1:1/env");
  EXPECT_EQ(resolveConfig(root_ + "/A/manifest.json").BackendURL, "http://127.0.0.1:1/env");
}

TEST_F(ConfigTest, UnusableConfigLeavesTheDefault) {
  const std::string dflt(DefaultBackendURL());
  struct Case {
    const char* content;
    const char* want;  // null: the default
  } cases[] = {
      {R"({"backend_url":""})", nullptr},
      {R"({"backend_url":5})", nullptr},
      {R"({"backend_url":null})", nullptr},
      {R"([{"backend_url":"https://x"}])", nullptr},
      {R"({"backend_url":"https://x"} trailing)", nullptr},
      {"", nullptr},
      {"null", nullptr},
      {R"({"backend_url":"https://first","BACKEND_URL":"https://last"})", "https://last"},
      {R"({"BACKEND_URL":"https://upper","backend_url":null})", "https://upper"},
      {R"({"other":1,"backend_url":"https://ok"})", "https://ok"},
  };
  for (const auto& c : cases) {
    Write("A/config.json", c.content);
    EXPECT_EQ(resolveConfig(root_ + "/A/m.json").BackendURL, c.want ? c.want : dflt) << c.content;
  }
  // Up to 1 MiB, white space included, is read; a byte more is not.
  const std::string url = R"({"backend_url":"https://big"})";
  Write("A/config.json", url + std::string((1 << 20) - url.size(), ' '));
  EXPECT_EQ(resolveConfig(root_ + "/A/m.json").BackendURL, "https://big");
  Write("A/config.json", url + std::string((1 << 20) - url.size() + 1, ' '));
  EXPECT_EQ(resolveConfig(root_ + "/A/m.json").BackendURL, dflt) << "over 1 MiB";
  std::filesystem::remove(root_ + "/A/config.json");
  std::filesystem::create_directory(root_ + "/A/config.json");
  EXPECT_EQ(resolveConfig(root_ + "/A/m.json").BackendURL, dflt) << "a directory, not a file";
}

TEST_F(ConfigTest, AppVersionFromTheManifestOnly) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {R"({"app_version":"1.4.2"})", "1.4.2"},
      {R"({"APP_VERSION":"caps"})", "caps"},
      {R"({"app_version":""})", "unknown"},
      {R"({"app_version":3})", "unknown"},
      {R"({"name":"x"})", "unknown"},
      {"not json", "unknown"},
      {"[]", "unknown"},
  };
  for (const auto& c : cases) {
    Write("A/manifest.json", c.content);
    EXPECT_EQ(readAppVersion(root_ + "/A/manifest.json"), c.want) << c.content;
  }
  EXPECT_EQ(readAppVersion(root_ + "/A/missing.json"), "unknown");
  ScopedEnv app("APP", root_ + "/A");
  EXPECT_EQ(readAppVersion(""), "unknown") << "APP is not consulted for the manifest";
}

}  // namespace
}  // namespace wayfern::app
