#include "app/config.h"

#include <array>
#include <cstdlib>

#include "base/file.h"
#include "base/path.h"
#include "json/json.h"

namespace wayfern::app {
namespace {

// config.json and the manifest are small documents: one longer than 1 MiB is
// not one of them, and is read as unreadable.
constexpr size_t kMaxConfigFile = size_t{1} << 20;

// Reads one string field from a JSON file; empty when the file is missing,
// is not a regular file of at most 1 MiB, is not valid JSON, is not an
// object, or holds no non-empty string there.
std::string ReadStringField(const std::string& path, std::string_view key) {
  Result<std::string> content = ReadFile(path, kMaxConfigFile);
  if (!content.ok()) return "";
  std::string value;
  const std::array<json::Field, 1> fields = {{{key, json::Field::Type::kString, &value}}};
  if (!json::DecodeRecord(*content, fields).ok()) return "";
  return value;
}

std::string GetenvOrEmpty(const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

std::string_view DefaultBackendURL() { return WAYFERN_DEFAULT_BACKEND_URL; }

appConfig resolveConfig(const std::string& manifestPath) {
  const std::string app = GetenvOrEmpty("APP");
  const std::string appDir = manifestPath.empty() ? app : DirOf(manifestPath);
  appConfig cfg{std::string(DefaultBackendURL())};
  if (!appDir.empty()) {
    std::string url = ReadStringField(CleanPath(appDir + "/config.json"), "backend_url");
    if (!url.empty()) cfg.BackendURL = url;
  }
  if (std::string env = GetenvOrEmpty("WAYFERN_BACKEND_URL"); !env.empty()) cfg.BackendURL = env;
  return cfg;
}

std::string readAppVersion(const std::string& manifestPath) {
  if (manifestPath.empty()) return "unknown";
  std::string version = ReadStringField(manifestPath, "app_version");
  return version.empty() ? "unknown" : version;
}

}  // namespace wayfern::app
