/*
 * Runs loadIdentity against real files in temporary directories: a first start and a reload, a
 * table of accepted and refused contents, a dangling symbolic link, and child processes that start
 * at the same time. Keys are compared by their unpadded base64 public half, and the tests that may
 * create a file also list the directory to see that no temporary file stays behind.
 */
#include "backend/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "support/test_keys.h"

namespace wayfern::backend {
namespace {

namespace fs = std::filesystem;
using namespace test;

// 32 bytes make 44 base64 characters with the padding and 43 without. The 64 KiB cases subtract
// these 44 to land exactly on the size limit and one byte over it.
constexpr char kSeedPadded[] = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr char kSeedUnpadded[] = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before
// loadIdentity opens the path.
void WriteFile(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

// The iterator's order is unspecified; comparing the result directly works because the callers
// expect a single name.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// The caller value a Signer would send for `key`.
std::string CallerOf(const PrivateKey& key) { return B64(key.public_key(), base64::Padding::kUnpadded); }

TEST(IdentityFile, FirstStartWritesItWholeAndLaterStartsReadIt) {
  TempDir dir;
  fs::path path = fs::path(dir.path()) / "identity.json";
  auto first = loadIdentity(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::string caller = CallerOf(*first);

  std::string file = ReadFile(path);
  // 88 characters for the 64-byte key, 44 for the public key and 44 of fixed text make 176.
  EXPECT_EQ(file.size(), 176u);
  std::smatch m;
  // 64 bytes leave one over after 21 groups of three, hence 86 characters and "=="; 32 bytes leave
  // two over, hence 43 and "=".
  ASSERT_TRUE(std::regex_match(file, m,
                               std::regex("\\{\n  \"private_key\": \"([A-Za-z0-9+/]{86}==)\",\n"
                                          "  \"public_key\": \"([A-Za-z0-9+/]{43}=)\"\n\\}\n")))
      << file;
  EXPECT_EQ(m[2].str(), caller + "=");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits too. The mode is the one mkostemp gave the
  // temporary file, since link only adds a second name for the same file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"identity.json"});

  // The stored key is a seed and the public key that seed expands to.
  auto stored = decodeKey(m[1].str());
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->bytes.size(), 64u);
  EXPECT_EQ(B64(KeyOf(stored->bytes.substr(0, 32)).public_key()), m[2].str());

  auto second = loadIdentity(path);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(CallerOf(*second), caller);
  // Equal bytes show that the second start did not write the file anew.
  EXPECT_EQ(ReadFile(path), file);
}

// An empty want_error marks a case that must load and yield want_caller. Several contents are odd
// but valid base64, so they fail on length, not on decoding: the text "null" is four characters
// and gives 3 bytes, and the 64 hex digits of a seed give 48.
TEST(IdentityFile, LoadsEachAcceptedFormAndNamesEachFault) {
  enum Setup { kFile, kDirectory, kMissingParent, kEmptyPath };
  std::string key64 = FromHex(kSeedHex) + FromHex(kPublicHex);
  // Loading this must report the other public key: 64 bytes are taken as they are, so a caller
  // derived from the seed would show that the second half had been recomputed.
  std::string mismatched = FromHex(kSeedHex) + FromHex(kOtherPublicHex);
  const std::string kNotBase64 = "managed adapter: identity {p}: not valid base64 or hex";
  struct Case {
    std::string name;
    Setup setup;
    std::string content;
    std::string want_error;  // "{p}" stands for the path
    std::string want_caller;
  } cases[] = {
      {"empty path", kEmptyPath, "", "managed adapter: --identity is required (the daemon supplies it)", ""},
      {"missing parent", kMissingParent, "",
       "managed adapter: persist identity {p}: create: No such file or directory", ""},
      {"directory", kDirectory, "", "managed adapter: read identity {p}: not a regular file", ""},
      {"empty file", kFile, "", "managed adapter: identity {p}: unexpected key length 0", ""},
      {"white space", kFile, " \t\r\n\xc2\xa0\n", "managed adapter: identity {p}: unexpected key length 0",
       ""},
      {"null", kFile, "null", "managed adapter: identity {p}: unexpected key length 3", ""},
      {"seed padded", kFile, std::string("{\"private_key\": \"") + kSeedPadded + "\"}", "", kCaller},
      {"seed unpadded, any case, public_key ignored", kFile,
       std::string("{\"Private_KEY\":\"") + kSeedUnpadded + "\",\"public_key\":\"" +
           B64(FromHex(kOtherPublicHex)) + "\"}",
       "", kCaller},
      {"64-byte key", kFile, "{\n  \"private_key\": \"" + B64(key64) + "\"\n}\n", "", kCaller},
      {"bare seed and a line feed", kFile, std::string(kSeedPadded) + "\n", "", kCaller},
      {"bare seed in white space", kFile, std::string(" \t\r\n") + kSeedUnpadded + "\r\n\xe3\x80\x80", "",
       kCaller},
      {"bare key broken over lines", kFile, B64(key64).insert(40, "\r\n").insert(20, "\n"), "", kCaller},
      {"halves that do not match", kFile, B64(mismatched), "",
       B64(FromHex(kOtherPublicHex), base64::Padding::kUnpadded)},
      {"private_key not base64", kFile, "{\"private_key\": \"not*base64\"}",
       "managed adapter: identity {p}: private_key: not valid base64 or hex", ""},
      {"private_key only white space", kFile, "{\"private_key\": \" \\n \"}",
       "managed adapter: identity {p}: unexpected key length 0", ""},
      {"only public_key", kFile, "{\"public_key\": \"" + B64(FromHex(kPublicHex)) + "\"}", kNotBase64, ""},
      {"empty private_key", kFile, "{\"private_key\": \"\"}", kNotBase64, ""},
      {"null private_key", kFile, "{\"private_key\": null}", kNotBase64, ""},
      {"number private_key", kFile, "{\"private_key\": 42}", kNotBase64, ""},
      {"array", kFile, std::string("[\"") + kSeedPadded + "\"]", kNotBase64, ""},
      {"hex is not read as hex", kFile, kSeedHex, "managed adapter: identity {p}: unexpected key length 48",
       ""},
      {"bare seed padded to 64 KiB", kFile, std::string(kSeedPadded) + std::string((64 << 10) - 44, '\n'), "",
       kCaller},
      {"one byte over 64 KiB", kFile, std::string(kSeedPadded) + std::string((64 << 10) - 43, '\n'),
       "managed adapter: read identity {p}: file too large", ""},
      {"33 bytes", kFile, "{\"private_key\": \"" + B64(key64.substr(0, 33)) + "\"}",
       "managed adapter: identity {p}: unexpected key length 33", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = fs::path(dir.path()) / "identity";
    switch (c.setup) {
      case kFile: WriteFile(path, c.content); break;
      case kDirectory: fs::create_directory(path); break;
      // The read finds nothing, so creation is tried, and mkostemp fails because the directory is
      // absent. That is why the expected error speaks of "persist" and "create", not of "read".
      case kMissingParent: path = fs::path(dir.path()) / "absent" / "identity"; break;
      case kEmptyPath: path.clear(); break;
    }
    auto key = loadIdentity(path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(key.ok()) << key.error().message();
      EXPECT_EQ(CallerOf(*key), c.want_caller);
    } else {
      ASSERT_FALSE(key.ok());
      // The placeholder is filled in only here, as each case runs in a directory of its own.
      EXPECT_EQ(key.error().message(),
                std::regex_replace(c.want_error, std::regex("\\{p\\}"), path.string()));
    }
    // A file that is there is only ever read.
    if (c.setup == kFile) {
      EXPECT_EQ(ReadFile(path), c.content);
    }
    if (c.setup == kMissingParent) {
      EXPECT_FALSE(fs::exists(path.parent_path()));
    }
  }
}

// Opening the dangling link reports a missing file, so a key is generated and written to a
// temporary file. link then fails with EEXIST because the link itself occupies the name, and the
// second load, which may not create, returns the read error expected here. If it could create, the
// two functions would call each other without end.
TEST(IdentityFile, PlantedSymbolicLinkIsNeverWrittenThrough) {
  TempDir dir;
  fs::path path = fs::path(dir.path()) / "identity", target = fs::path(dir.path()) / "elsewhere";
  fs::create_symlink(target, path);
  auto key = loadIdentity(path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(),
            "managed adapter: read identity " + path.string() + ": open: No such file or directory");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"identity"});
}

// Children released at once by closing the "go" pipe all find the path
// missing; each must end up with the one identity that was stored.
TEST(IdentityFile, RacingFirstStartsShareOneIdentity) {
  constexpr int kRounds = 5, kChildren = 4;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    fs::path path = fs::path(dir.path()) / "identity.json";
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kChildren; ++i) {
      // One pipe per child keeps the answers apart, so each can be compared by itself.
      int result[2];
      ASSERT_EQ(pipe(result), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child must drop its own copy of the write end, or its read below would never reach
        // end of file.
        close(go[1]);
        close(result[0]);
        char c;
        // Nothing is ever written to this pipe: read blocks until the last write end is closed,
        // then returns 0. A negative result, such as an interrupted call, is tried again.
        while (read(go[0], &c, 1) < 0) {
        }
        auto key = loadIdentity(path);
        std::string out = key.ok() ? CallerOf(*key) : "error: " + key.error().message();
        ssize_t written = write(result[1], out.data(), out.size());
        // _exit runs no destructors or exit handlers, so the child neither destroys its copy of
        // the TempDir the others still use nor goes on into the test runner.
        _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
      }
      // Closed before the next fork, so no later child inherits this write end and delays the end
      // of file that the parent waits for.
      close(result[1]);
      children.emplace_back(pid, result[0]);
    }
    close(go[0]);
    // The start signal. End of file arrives only once every child has closed its copy too, so none
    // gets ahead before all are running.
    close(go[1]);

    std::vector<std::string> callers;
    for (auto [pid, fd] : children) {
      std::string out;
      char buf[256];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n > 0) out.append(buf, static_cast<size_t>(n));
      }
      close(fd);
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      callers.push_back(out);
    }
    // Loaded after all children have exited. Had none of them stored a file, this call would
    // create a fresh key and the comparison below would fail.
    auto stored = loadIdentity(path);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    // A child that failed sent "error: ..." instead, which matches no caller and so shows up in
    // the failure text.
    for (const auto& caller : callers) EXPECT_EQ(caller, CallerOf(*stored)) << "round " << round;
    EXPECT_EQ(ReadFile(path).size(), 176u);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"identity.json"});
  }
}

}  // namespace
}  // namespace wayfern::backend
