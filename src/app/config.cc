#include "app/config.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "base/file.h"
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

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." of a relative path, which cannot be resolved
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return CleanPath(slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
}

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
