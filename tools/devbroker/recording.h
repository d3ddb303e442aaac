// Recordings of a real broker's answers: the file format, writing them as
// they are made, and finding the one that answers a request on replay.
//
// A recording is one exchange in one JSON file, indented for people to read
// in a diff and to edit by hand (shortened here: each member is written on a
// line of its own):
//
//   {
//     "request": {
//       "method": "POST",
//       "path": "/io.orvel.wayfern/v1/ask",
//       "caller": "3ZGf...",
//       "headers": {"Accept": "application/json", "Content-Type": "application/json"},
//       "body": {"site": "sec.gov", "task": "latest 10-K of Apple"}
//     },
//     "answer": {
//       "status": 200,
//       "headers": {"Content-Type": "application/json"},
//       "body": {"status": "ok", "id": "...", ...}
//     }
//   }
//
// "path" is the path and query as the request line wrote them. A body that
// is compact JSON (as the app sends and a broker answers) is stored as JSON
// and replayed compact again, so its bytes come back unchanged; any other
// body is "body_text" (a JSON string) when it is UTF-8, or "body_base64".
// No body, no member. Only the headers named in upstream.h are kept; the
// timestamp and the signature of a request are not (they cannot be
// replayed), and nothing secret is stored.
#ifndef WAYFERN_TOOLS_DEVBROKER_RECORDING_H_
#define WAYFERN_TOOLS_DEVBROKER_RECORDING_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "devbroker/broker.h"

namespace wayfern::devbroker {

struct Exchange {
  std::string method;
  std::string path;    // with the query, as sent
  std::string caller;  // the X-Orvel-Caller value; empty for none
  backend::HeaderMap request_headers;
  std::string request_body;
  Answer answer;  // status, headers and body; no verdict
};

// The exchange of a request and the answer it got, with the request headers
// that are kept.
Exchange MakeExchange(const Request& req, const Answer& answer);

// The text of a recording file.
std::string EncodeExchange(const Exchange& ex);
// Reads one; the error names the member and what is wrong with it.
Result<Exchange> DecodeExchange(std::string_view text);

// The file name of the `n`-th recording: six digits or more, then the method
// and the last segment of the path, each reduced to lower-case letters,
// digits and "_", as in "000042-post-ask.json". Nothing of a request's bytes
// can make it leave the folder.
std::string RecordingName(uint64_t n, const Exchange& ex);

// Writes recordings into one folder.
class Recorder {
 public:
  // Opens `dir`, creating it with mode 700 when it is missing (its parent
  // must exist). Numbering goes on after the highest number in the folder.
  static Result<std::unique_ptr<Recorder>> Open(const std::string& dir);

  // Writes `ex` as a new file, mode 600: a temporary file, synced, then
  // linked under its name, so a crash never leaves half a recording, and an
  // existing file is never replaced (its number is skipped). Returns the
  // name. Safe to call from many threads.
  Result<std::string> Write(const Exchange& ex);

 private:
  Recorder(std::string dir, uint64_t next) : dir_(std::move(dir)), next_(next) {}
  const std::string dir_;
  std::atomic<uint64_t> next_;
};

// Removes the recordings (*.json files) in `dir`, for recording afresh; a
// missing folder has none. `removed` counts them.
Error RemoveRecordings(const std::string& dir, size_t* removed);

// The recordings of a folder, as replay answers from them.
class Recordings {
 public:
  // A recording as loaded, for a listing.
  struct Listed {
    std::string file;
    Exchange ex;
  };
  // Every *.json file in `dir`, in name order (the order of recording). A
  // file that cannot be read or is no recording is skipped, and noted in
  // `skipped` as its path and what is wrong with it. With `listed`, each
  // recording loaded is noted there too. An error when `dir` cannot be read.
  static Result<std::unique_ptr<Recordings>> Load(const std::string& dir, std::vector<std::string>* skipped,
                                                  std::vector<Listed>* listed = nullptr);

  struct Found {
    Answer answer;
    std::string file;
    size_t nth, of;  // the nth identical request; `of` recordings of it
  };
  // The answer to a request: recordings match on the method, the path (with
  // the query) and the body, a JSON body in canonical form (compact, the
  // members of each object sorted by key), so that white space and member
  // order do not count; any other body byte for byte. The n-th identical request gets the n-th
  // recording, and the last one repeats. nullopt when none matches. Safe to
  // call from many threads.
  std::optional<Found> Find(const Request& req);

  // What replay says of a request that no recording answers.
  struct Miss {
    // The files of up to `n` recordings most like it: the same path and
    // method first, then the longest common start of the body.
    std::vector<std::string> closest;
    // Where the first of them differs: "method", "path", "body", or a member
    // of the body ("body.task", "body.variants.locale"); empty for none.
    std::string field;
    // That field's value there and here (compact), the first byte at which
    // they differ, and whether each side has the field at all.
    std::string recorded, asked;
    size_t offset = 0;
    bool in_recording = true, in_request = true;
  };
  Miss Closest(const Request& req, size_t n = 3);

  // Adds a recording after those there. `answered` when it answered a
  // request just now (a miss forwarded while replaying), which then counts
  // as the first of its kind asked.
  void Add(std::string file, Exchange ex, bool answered = false);

  size_t size();

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // method, path, body
  struct Entry {
    std::vector<std::pair<std::string, Answer>> answers;  // file and answer, in order
    size_t asked = 0;
  };
  std::mutex mu_;
  std::map<Key, Entry> entries_;
  size_t size_ = 0;
};

// The 404 of a request no recording answers: what was asked (method, path,
// the first bytes of the body), the closest recordings, and what differs
// from the closest.
Answer NoRecording(const Request& req, const Recordings::Miss& miss);

}  // namespace wayfern::devbroker

#endif  // WAYFERN_TOOLS_DEVBROKER_RECORDING_H_
