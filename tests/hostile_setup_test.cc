// Start-ups on hostile ground: files that are not what they should be at the
// paths the app reads, and broker URLs that carry a password. Each row says
// what is there, what the app must do, and what must still hold afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "support/app_process.h"
#include "support/frame_client.h"
#include "support/json_lookup.h"
#include "support/temp_dir.h"

namespace wayfern::test {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
const std::string kDefaultBackend = "https://broker.orvel.io/io.orvel.wayfern";

enum class Plant {
  kNothing,
  kFifo,     // a FIFO that no one writes to
  kDevZero,  // a symbolic link to /dev/zero, which never ends
  kSparse,   // a sparse file of 600 MB
  kPadded,   // valid JSON naming another broker and version, padded past 1 MiB
};
enum Where { kIdentity, kConfigAndManifest };

void PlantAt(const std::string& path, Plant plant) {
  switch (plant) {
    case Plant::kNothing: break;
    case Plant::kFifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    case Plant::kDevZero: fs::create_symlink("/dev/zero", path); break;
    case Plant::kSparse:
      WriteFileOrDie(path, "");
      fs::resize_file(path, 600'000'000);
      break;
    case Plant::kPadded:
      WriteFileOrDie(path, R"({"backend_url":"https://elsewhere.invalid","app_version":"9.9"})" +
                               std::string((1 << 20) + 1, ' '));
      break;
  }
}

TEST(HostileSetupTest, StartUpRefusesOrIgnoresWhatIsUnfitAndShowsNoPassword) {
  const std::string kReadIdentity = "wayfern-app: managed adapter: read identity {dir}/identity.json: ";
  struct Row {
    const char* name;
    Plant plant;
    Where where;
    std::string backend_url;  // WAYFERN_BACKEND_URL, unset when empty
    // Empty: the app serves, and its help shows `backend` and `version`.
    // Otherwise the app exits 1 within 5 s with this one log line ("{dir}"
    // stands for the app folder), before its socket exists, and leaves what
    // was planted as it was.
    std::string exit_message;
    std::string backend = "", version = "";
    // When set, the err text of an ask (which fails before any network).
    std::string ask_error = "";
  } rows[] = {
      {"FIFO as identity", Plant::kFifo, kIdentity, "", kReadIdentity + "not a regular file"},
      {"device as identity", Plant::kDevZero, kIdentity, "", kReadIdentity + "not a regular file"},
      {"600 MB sparse identity", Plant::kSparse, kIdentity, "", kReadIdentity + "file too large"},
      {"FIFO as config and manifest", Plant::kFifo, kConfigAndManifest, "", "", kDefaultBackend, "unknown"},
      {"config and manifest over 1 MiB", Plant::kPadded, kConfigAndManifest, "", "", kDefaultBackend,
       "unknown"},
      {"broker URL with a password", Plant::kNothing, kIdentity, "https://user:s3cret@broker.invalid/base",
       "", "https://user:xxxxx@broker.invalid/base", "unknown"},
      {"malformed broker URL with a password", Plant::kNothing, kIdentity,
       "https://user:s3cret@broker:99999/",
       "wayfern-app: backend config: backend: bad BaseURL \"https://user:xxxxx@broker:99999\": "
       "Port number was not a decimal number between 0 and 65535"},
      // Forms the HTTP library takes, and a password with a '/' that stops
      // it parsing: the password shows nowhere.
      {"three slashes", Plant::kNothing, kIdentity, "http:///user:s3cret@broker.invalid/base", "",
       "http:///user:xxxxx@broker.invalid/base", "unknown"},
      {"no scheme", Plant::kNothing, kIdentity, "user:s3cret@broker.invalid/base",
       "wayfern-app: backend config: backend: bad BaseURL \"user:xxxxx@broker.invalid/base\": "
       "Unsupported number of slashes following scheme"},
      {"password with a slash", Plant::kNothing, kIdentity, "https://user:s3/cret@broker/",
       "wayfern-app: backend config: backend: bad BaseURL \"https://user:xxxxx@broker\": "
       "Port number was not a decimal number between 0 and 65535"},
      // Forms the client cannot send, which the app takes at start-up and
      // every call refuses: a scheme with a space or starting with a digit,
      // a missing ':' (libcurl's guess reads "http" as the host), and a
      // scheme libcurl has no protocol for.
      {"space in the scheme", Plant::kNothing, kIdentity, "ht tp://user:s3cret@broker.invalid/base", "",
       "ht tp://user:xxxxx@broker.invalid/base", "unknown",
       "backend: POST ht tp://user:xxxxx@broker.invalid/base/v1/ask: "
       "URL \"ht tp://user:xxxxx@broker.invalid/base/v1/ask\" has no scheme"},
      {"scheme starting with a digit", Plant::kNothing, kIdentity, "1http://user:s3cret@broker.invalid/base", "",
       "1http://user:xxxxx@broker.invalid/base", "unknown",
       "backend: POST 1http://user:xxxxx@broker.invalid/base/v1/ask: "
       "URL \"1http://user:xxxxx@broker.invalid/base/v1/ask\" has no scheme"},
      {"no colon after the scheme", Plant::kNothing, kIdentity, "http//user:s3cret@broker.invalid/base", "",
       "http//user:xxxxx@broker.invalid/base", "unknown",
       "backend: POST http//user:xxxxx@broker.invalid/base/v1/ask: "
       "URL \"http//user:xxxxx@broker.invalid/base/v1/ask\" has no scheme"},
      {"scheme libcurl cannot send", Plant::kNothing, kIdentity, "gopherx://user:s3cret@127.0.0.1:1/base", "",
       "gopherx://user:xxxxx@127.0.0.1:1/base", "unknown",
       "backend: POST /base/v1/ask: Protocol \"gopherx\" not supported or disabled in libcurl"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string sock = dir / "app.sock";
    const std::vector<std::string> planted =
        row.where == kIdentity ? std::vector<std::string>{dir / "identity.json"}
                               : std::vector<std::string>{dir / "config.json", dir / "manifest.json"};
    for (const std::string& p : planted) PlantAt(p, row.plant);
    const fs::file_type planted_type = fs::symlink_status(planted[0]).type();
    AppProcess app({.dir = dir.path(), .manifest = dir / "manifest.json", .backend_url = row.backend_url});

    if (!row.exit_message.empty()) {
      EXPECT_EQ(app.Wait(5s), 1);
      std::string message = row.exit_message;
      if (size_t at = message.find("{dir}"); at != std::string::npos) message.replace(at, 5, dir.path());
      const std::string err = app.Stderr();
      // Past the 20 bytes of date and time ("2026/12/15 23:54:22 ").
      EXPECT_EQ(err.size() > 20 ? err.substr(20) : err, message + "\n") << err;
      EXPECT_FALSE(Exists(sock));
      if (row.plant != Plant::kNothing) {
        EXPECT_EQ(fs::symlink_status(planted[0]).type(), planted_type);
      }
      if (row.plant == Plant::kSparse) {
        EXPECT_EQ(fs::file_size(planted[0]), 600'000'000u);
      }
      continue;
    }

    auto conn = Client::Connect(sock);
    ASSERT_TRUE(conn) << app.Stderr();
    const std::string help =
        conn->Call(R"({"type":"req","req_id":"h","method":"wayfern.help"})").value_or("");
    EXPECT_NE(help.find(R"("version":")" + row.version + "\""), std::string::npos) << help;
    EXPECT_NE(help.find(R"("backend":")" + row.backend + "\""), std::string::npos) << help;
    EXPECT_EQ(help.find("s3cret"), std::string::npos);
    if (!row.ask_error.empty()) {
      const std::string ask =
          conn->Call(R"({"type":"req","req_id":"a","method":"wayfern.ask","payload":{"site":"a.test","task":"t"}})")
              .value_or("");
      EXPECT_EQ(Str(ask, "error"), row.ask_error) << ask;
      EXPECT_EQ(ask.find("s3cret"), std::string::npos);
    }
    app.ExpectCleanStop();
    EXPECT_EQ(app.Stderr().find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace wayfern::test
