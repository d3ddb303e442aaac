// The start-up file readers on arbitrary file contents: the input is written
// as both config.json and the manifest of one scratch app directory.
//
// Checked: each reader gives its default or a non-empty string of text, and
// the default whenever the file is not valid JSON.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/config.h"
#include "fuzz_util.h"
#include "json/json.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Either variable would override the files under test.
  unsetenv("APP");
  unsetenv("WAYFERN_BACKEND_URL");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wayfern;
  static const fuzz::ScratchDir kApp("wayfern-config-fuzz");
  static const std::string kManifest = kApp.path() + "/manifest.json";
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  fuzz::WriteWholeFile(kApp.path() + "/config.json", content);
  fuzz::WriteWholeFile(kManifest, content);

  const std::string url = app::resolveConfig(kManifest).BackendURL;
  const std::string version = app::readAppVersion(kManifest);
  FUZZ_CHECK(!url.empty() && fuzz::ValidUtf8(url));
  FUZZ_CHECK(!version.empty() && fuzz::ValidUtf8(version));
  if (!json::Valid(content)) {
    FUZZ_CHECK(url == app::DefaultBackendURL());
    FUZZ_CHECK(version == "unknown");
  }
  return 0;
}
