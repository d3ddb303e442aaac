// Start-up values that come from files and the environment: the broker base
// URL and the app version. Neither ever fails or logs: anything unusable
// leaves the default in place.
#ifndef WAYFERN_APP_CONFIG_H_
#define WAYFERN_APP_CONFIG_H_

#include <string>
#include <string_view>

namespace wayfern::app {

// The default broker base URL, a build setting.
std::string_view DefaultBackendURL();

struct appConfig {
  std::string BackendURL;  // "backend_url"
};

// The base URL: `backend_url` from config.json in the app directory (the
// manifest's directory, or $APP when there is no manifest path), unless
// WAYFERN_BACKEND_URL is set and non-empty; the default otherwise.
appConfig resolveConfig(const std::string& manifestPath);

// The manifest's non-empty `app_version`, or "unknown".
std::string readAppVersion(const std::string& manifestPath);

}  // namespace wayfern::app

#endif  // WAYFERN_APP_CONFIG_H_
