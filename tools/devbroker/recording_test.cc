/*
 * Pins the recording format, the file names, the writer and the replay lookup by running real
 * files through them in temporary folders. Ask builds one side, an exchange as it would be
 * recorded; RequestOf builds the other, a request as it would arrive. An exchange goes through
 * EncodeExchange or Recorder::Write to disk, is loaded by Recordings::Load, and comes back through
 * Find, or through Closest and NoRecording when nothing matches. Find counts the requests it
 * answers, so the order of calls within a test is part of what is tested. Error messages and the
 * text of the 404 are compared as written, so rewording one breaks a test here.
 */
#include "devbroker/recording.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "support/temp_dir.h"

namespace wayfern::devbroker {
namespace {

using test::Exists;
using test::ReadFileOrEmpty;
using test::TempDir;
using test::WriteFileOrDie;

// Only the bodies and the status vary, so two exchanges with the same `body` are recordings of the
// same request. The kept header is on both sides, which lets the format tests compare whole header
// maps.
RecordedExchange Ask(const std::string& body, const std::string& answer_body, int status = 200) {
  RecordedExchange ex{
      "POST",         "/io.orvel.wayfern/v1/ask",
      "caller-value", {{"Content-Type", "application/json"}},
      body,           Answer{status, answer_body, "", {{"Content-Type", "application/json"}}}};
  return ex;
}

// Carries no headers, although Ask records a Content-Type: a match therefore shows that headers
// play no part in finding a recording. The method is fixed, so a test of another method must build
// its request itself.
IncomingRequest RequestOf(const std::string& body, const std::string& path = "/io.orvel.wayfern/v1/ask") {
  return IncomingRequest{"POST", path, {}, body, path};
}

// Masks off the file type and keeps the nine permission bits, to compare with an octal constant
// such as 0600. A path that cannot be read gives -1, which equals no mode, so a missing file fails
// the check.
int Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Every body comes back byte for byte, in the member that suits it.
TEST(RecordingFormat, BodiesComeBackByteForByte) {
  struct Case {
    std::string name, body, member;
  } cases[] = {
      {"compact JSON, escapes as written", R"({"a":"x\u0026y <&>","n":1.50E+3,"z":[true,null,{}]})", "body"},
      {"a JSON string", R"("just text")", "body"},
      {"JSON with white space", "{\"a\": 1}\n", "body_text"},
      {"text with a line break and a control character", "line one\nline\x01two", "body_text"},
      {"bytes that are not UTF-8", std::string("\xff\xfe\x00 binary", 10), "body_base64"},
      {"none", "", ""},
  };
  for (const Case& c : cases) {
    // The same body goes into the request and the answer, so one case covers both directions. The
    // status is not the default, so a decoder that filled in 200 would be noticed.
    RecordedExchange ex = Ask(c.body, c.body, 503);
    ex.answer.headers["Retry-After"] = "7";
    std::string text = EncodeExchange(ex);
    for (const char* member : {"body", "body_text", "body_base64"}) {
      // The search includes the closing quote and the colon, so looking for "body" does not also
      // hit "body_text" or "body_base64".
      bool has = text.find(std::string("\"") + member + "\":") != std::string::npos;
      EXPECT_EQ(has, c.member == member) << c.name << " " << member << "\n" << text;
    }
    Result<RecordedExchange> back = DecodeExchange(text);
    // Must stop the test rather than go on: the lines below read through `back`, which holds an
    // exchange only on success.
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message() << "\n" << text;
    EXPECT_EQ(back->request_body, c.body) << c.name;
    EXPECT_EQ(back->answer.body, c.body) << c.name;
    EXPECT_EQ(back->answer.status, 503);
    EXPECT_EQ(back->answer.headers, ex.answer.headers);
    EXPECT_EQ(back->request_headers, ex.request_headers);
    EXPECT_EQ(back->method, "POST");
    EXPECT_EQ(back->path, "/io.orvel.wayfern/v1/ask");
    EXPECT_EQ(back->caller, "caller-value");
  }
}

// A body nested deep makes a file a bounded multiple of its size.
TEST(RecordingFormat, ADeepBodyMakesAFileOfBoundedSize) {
  // Each level adds five bytes at the front and one at the end, so the body is 5000 * 5 + 1 + 5000
  // = 30001 bytes.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(5000, '}');
  std::string text = EncodeExchange(Ask(deep, deep));
  // The 2 is for the body being stored twice, in request and answer; the 4 is the growth allowed,
  // giving 240008 bytes here. Indenting by depth without a limit would break this: at even one
  // space a level, the opening lines alone would take about 12.5 million bytes.
  EXPECT_LT(text.size(), 4 * 2 * deep.size());
  Result<RecordedExchange> back = DecodeExchange(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->answer.body, deep);
}

// What a person edits by hand: indentation and line breaks inside a JSON body
// do not count, the bytes replayed are the compact form.
TEST(RecordingFormat, AHandEditedBodyIsReplayedCompact) {
  // Leaves out the caller and both header objects as well, so it also shows that these members are
  // optional.
  Result<RecordedExchange> ex = DecodeExchange(R"({
    "request": {"method": "POST", "path": "/v1/ask",
                "body": {"site": "a.org",
                         "task": "x"}},
    "answer": {"status": 200, "body": {"status": "ok", "steps": [ 1, 2 ]}}
  })");
  ASSERT_TRUE(ex.ok()) << ex.error().message();
  EXPECT_EQ(ex->request_body, R"({"site":"a.org","task":"x"})");
  EXPECT_EQ(ex->answer.body, R"({"status":"ok","steps":[1,2]})");
  // Absent headers decode to an empty map and not to an error, and no Content-Type is made up for
  // the JSON body.
  EXPECT_TRUE(ex->answer.headers.empty());
}

TEST(RecordingFormat, SaysWhatIsWrongWithAFile) {
  // A valid request half, so that in the cases using it the error can only come from the answer.
  const std::string req = R"("request":{"method":"POST","path":"/v1/ask"})";
  // Unknown members are refused by name, so a misspelt one is reported rather than ignored. An
  // empty body_text still counts as given, so it clashes with body. In the last case the raw
  // string leaves \r\n as JSON escapes: the text is valid JSON, and the control characters exist
  // only once it is decoded.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{\"request\":", "not JSON: "},
      {"[]", "must be an object with request and answer"},
      {"{" + req + "}", "answer: missing"},
      {R"({"request":{"path":"/v1/ask"},"answer":{"status":200}})", "request.method: missing"},
      {R"({"request":{"method":"POST","path":"v1/ask"},"answer":{"status":200}})",
       "request.path: must start with /"},
      {R"({"request":{"method":"POST","path":"/a","signature":"x"},"answer":{"status":200}})",
       "\"request.signature\": unknown member"},
      {"{" + req + R"(,"answer":{"status":"200"}})", "answer.status: must be a whole number from 200 to 599"},
      {"{" + req + R"(,"answer":{"status":700}})", "answer.status: must be a whole number from 200 to 599"},
      {"{" + req + R"(,"answer":{"status":200,"body":{},"body_text":""}})",
       "answer: give one of body, body_text and body_base64"},
      {"{" + req + R"(,"answer":{"status":200,"body_base64":"@@"}})",
       "answer.body_base64: must be a base64 string"},
      {"{" + req + R"(,"answer":{"status":200,"headers":{"Set-Cookie":"a"}}})",
       "\"answer.headers.Set-Cookie\": unknown member"},
      {"{" + req + R"(,"answer":{"status":200,"headers":{"Retry-After":"1\r\nX: y"}}})",
       "answer.headers.Retry-After: holds a control character"},
  };
  for (const Case& c : cases) {
    Result<RecordedExchange> ex = DecodeExchange(c.text);
    ASSERT_FALSE(ex.ok()) << c.text;
    // Compares only the start, because what follows "not JSON: " is the parser's own wording.
    EXPECT_TRUE(ex.error().message().starts_with(c.error)) << c.text << ": " << ex.error().message();
  }
}

// File names come from the request, reduced so that none leaves the folder
// or breaks the order of a sorted listing.
TEST(RecordingName, KeepsOnlySafeCharacters) {
  // The query goes before the last segment is looked for, so the slash in "?x=1/2" does not count.
  // Percent escapes are not decoded: "%2e%2e%2F..%2Fx" loses its signs and dots and becomes
  // "2e2e2f2fx". A segment with nothing left, such as "..", is dropped along with its dash, while
  // a method with nothing left becomes "request". A long segment is cut to 24 characters.
  struct Case {
    std::string method, path, name;
  } cases[] = {
      {"POST", "/io.orvel.wayfern/v1/ask", "000042-post-ask.json"},
      {"POST", "/io.orvel.wayfern/v1/outcomes?x=1/2", "000042-post-outcomes.json"},
      {"GET", "/", "000042-get.json"},
      {"GET", "/../../etc/passwd", "000042-get-passwd.json"},
      {"GET", "/a/..", "000042-get.json"},
      {"GET", "/a/%2e%2e%2F..%2Fx\n\x01/", "000042-get-2e2e2f2fx.json"},
      {"../", "/x y/Ab-C_d.JSON", "000042-request-abc_djson.json"},
      {"POST", "/" + std::string(100, 'z'), "000042-post-" + std::string(24, 'z') + ".json"},
  };
  for (const Case& c : cases) {
    RecordedExchange ex{c.method, c.path, "", {}, "", Answer{}};
    EXPECT_EQ(RecordingName(42, ex), c.name) << c.path;
  }
  RecordedExchange ex{"POST", "/v1/ask", "", {}, "", Answer{}};
  // Six digits is the least width, not a limit: a longer number is written whole.
  EXPECT_EQ(RecordingName(1234567, ex), "1234567-post-ask.json");
}

TEST(Recorder, WritesWholeFilesOnlyForItselfAndNeverOverOthers) {
  TempDir tmp;
  const std::string dir = tmp / "rec";
  // The folder does not exist yet, so this also covers its creation; an empty folder starts
  // numbering at 1.
  Result<std::unique_ptr<Recorder>> recorder = Recorder::Open(dir);
  ASSERT_TRUE(recorder.ok()) << recorder.error().message();
  EXPECT_EQ(Mode(dir), 0700);
  Result<std::string> first = (*recorder)->Write(Ask(R"({"n":1})", R"({"status":"ok"})"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, "000001-post-ask.json");
  EXPECT_EQ(Mode(dir + "/" + *first), 0600);
  EXPECT_EQ(DecodeExchange(ReadFileOrEmpty(dir + "/" + *first))->request_body, R"({"n":1})");

  // A recorder opened later goes on after the highest number; one that
  // finds its next name taken (another recorder on the same folder) skips it.
  WriteFileOrDie(dir + "/000007-by-hand.json", "kept");
  // Order matters here. The recorder sees 7 as the highest number and plans 8; the file 000008
  // appears only afterwards, so the write meets a taken name and moves on to 9. Were that file
  // made before Open, numbering would start at 9 and the skip would go untested. 000007 counts by
  // its name alone, since its content is no recording.
  Result<std::unique_ptr<Recorder>> again = Recorder::Open(dir);
  ASSERT_TRUE(again.ok());
  WriteFileOrDie(dir + "/000008-post-ask.json", "kept too");
  Result<std::string> next = (*again)->Write(Ask(R"({"n":2})", "{}"));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(*next, "000009-post-ask.json");
  EXPECT_EQ(ReadFileOrEmpty(dir + "/000007-by-hand.json"), "kept");
  EXPECT_EQ(ReadFileOrEmpty(dir + "/000008-post-ask.json"), "kept too");

  // Nothing but the recordings is left behind.
  std::vector<std::string> names;
  // The iterator also returns names starting with a dot, so a temporary file left behind would
  // show up. Its order is unspecified, hence the sort.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"000001-post-ask.json", "000007-by-hand.json",
                                             "000008-post-ask.json", "000009-post-ask.json"}));

  WriteFileOrDie(tmp / "file", "");
  Result<std::unique_ptr<Recorder>> not_a_dir = Recorder::Open(tmp / "file");
  ASSERT_FALSE(not_a_dir.ok());
  EXPECT_EQ(not_a_dir.error().message(), "open: Not a directory");
  // Only the last part of the path may be created; a missing parent is an error.
  EXPECT_FALSE(Recorder::Open(tmp / "no/such").ok());
}

TEST(Recordings, TheNthIdenticalRequestGetsTheNthAnswerAndTheLastRepeats) {
  TempDir dir;
  // The first element spells out std::pair because it gives the list its type; the bare braces
  // after it convert to that. Recordings 1 and 3 share a request and differ in status and body, so
  // each answer can be told from the other.
  for (auto [name, ex] : {std::pair{"000001-post-ask.json", Ask(R"({"q":"a"})", R"({"n":1})")},
                          {"000002-post-ask.json", Ask(R"({"q":"b"})", R"({"n":2})")},
                          {"000003-post-ask.json", Ask(R"({"q":"a"})", R"({"n":3})", 503)}}) {
    WriteFileOrDie(dir / name, EncodeExchange(ex));
  }
  WriteFileOrDie(dir / ".tmp-abc", "a temporary file is no recording");
  WriteFileOrDie(dir / "notes.txt", "nor is this");
  std::vector<std::string> skipped;
  Result<std::unique_ptr<Recordings>> rec = Recordings::Load(dir.path(), &skipped);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ((*rec)->size(), 3u);
  // Files without the .json ending are passed over silently; `skipped` is for .json files that
  // could not be used.
  EXPECT_TRUE(skipped.empty());

  // The steps run in order against one set of counts, kept per request: "b" in between does not
  // move "a" along. "a" gets recordings 1, 3 and then 3 again, and "b" gets 2 both times.
  struct Step {
    std::string body;
    int status;  // 0 for no recording
    std::string answer;
  } steps[] = {
      {R"({"q":"a"})", 200, R"({"n":1})"}, {R"({"q":"b"})", 200, R"({"n":2})"},
      {R"({"q":"a"})", 503, R"({"n":3})"}, {R"({"q":"a"})", 503, R"({"n":3})"},
      {R"({"q":"b"})", 200, R"({"n":2})"}, {R"({"q":"c"})", 0, ""},
  };
  for (const Step& s : steps) {
    std::optional<Recordings::Found> found = (*rec)->Find(RequestOf(s.body));
    ASSERT_EQ(found.has_value(), s.status != 0) << s.body;
    if (!found) continue;
    EXPECT_EQ(found->answer.status, s.status);
    EXPECT_EQ(found->answer.body, s.answer);
  }
  // The body alone is not enough: one that was recorded under another path finds nothing.
  EXPECT_FALSE((*rec)->Find(RequestOf(R"({"q":"a"})", "/io.orvel.wayfern/v1/outcomes")).has_value());

  // A miss names the nearest: the same path first, then the longest common
  // start of the body.
  IncomingRequest miss = RequestOf(R"({"q":"bz"})");
  // The body {"q":"bz"} shares seven bytes with the recording of "b" and six with that of "a", so
  // 000002 comes first.
  EXPECT_EQ((*rec)->Closest(miss, 2).closest,
            (std::vector<std::string>{"000002-post-ask.json", "000001-post-ask.json"}));
  Answer a = NoRecording(miss, (*rec)->Closest(miss, 2));
  EXPECT_EQ(a.status, 404);
  // Field values are compared in JSON form, quotes included, counting from 0: "b" and "bz" agree
  // on the quote and the b and part at byte 2. The raw strings need the x delimiter because the
  // text itself holds a parenthesis followed by a quote.
  EXPECT_EQ(
      a.body,
      R"({"error":"no_recording","message":"no recording of POST /io.orvel.wayfern/v1/ask with the body )"
      R"x({\"q\":\"bz\"}; closest: 000002-post-ask.json, 000001-post-ask.json; 000002-post-ask.json has )x"
      R"x(body.q \"b\" where this request has \"bz\" (first difference at byte 2)",)x"
      R"x("method":"POST","path":"/io.orvel.wayfern/v1/ask","body_start":"{\"q\":\"bz\"}",)x"
      R"x("closest":["000002-post-ask.json","000001-post-ask.json"],"difference":{"file":"000002-post-ask.json",)x"
      R"x("field":"body.q","first_differing_byte":2,"recorded":"\"b\"","asked":"\"bz\""}})x");
  // The verdict says the same in one plain line: quotes are not escaped and the file names are
  // separated by spaces.
  EXPECT_EQ(a.verdict,
            R"x(no recording; closest: 000002-post-ask.json 000001-post-ask.json; 000002-post-ask.json has )x"
            R"x(body.q "b" where this request has "bz" (first difference at byte 2))x");

  // Recordings added while replaying answer from then on.
  // A recording made for a miss answered it: the next identical request is
  // the second.
  (*rec)->Add("000004-post-ask.json", Ask(R"({"q":"d"})", R"({"n":4})"), true);
  std::optional<Recordings::Found> added = (*rec)->Find(RequestOf(R"({"q":"d"})"));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->file, "000004-post-ask.json");
  // `nth` counts requests, not recordings, so it goes past the single recording there is, which
  // repeats. Without `answered` this would be 1.
  EXPECT_EQ(added->nth, 2u);
}

// Recordings go by their numbers, which outgrow six digits: 1000000 comes
// after 999999, though a plain sort of the names puts it first.
TEST(Recordings, GoInTheOrderOfTheirNumbers) {
  TempDir dir;
  WriteFileOrDie(dir / "999999-post-ask.json", EncodeExchange(Ask(R"({"q":"a"})", R"({"n":1})")));
  WriteFileOrDie(dir / "1000000-post-ask.json", EncodeExchange(Ask(R"({"q":"a"})", R"({"n":2})")));
  std::vector<std::string> skipped;
  Result<std::unique_ptr<Recordings>> rec = Recordings::Load(dir.path(), &skipped);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  // Both files record the same request, so the order of loading shows in which answer comes first.
  for (const char* want : {R"({"n":1})", R"({"n":2})"}) {
    std::optional<Recordings::Found> found = (*rec)->Find(RequestOf(R"({"q":"a"})"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->answer.body, want);
  }
}

TEST(Recordings, ALongBodyIsQuotedByItsStartOnly) {
  std::string body = "{\"task\":\"" + std::string(200, 'x') + "\"}";
  Answer a = NoRecording(RequestOf(body), {});
  // The quoted start is 120 bytes of the body as sent: nine for {"task":" and 111 of the x's. The
  // backslashes are added afterwards and do not count. The quote closing the needle proves that
  // the text ends there.
  EXPECT_NE(a.body.find("\"body_start\":\"{\\\"task\\\":\\\"" + std::string(111, 'x') + "\""),
            std::string::npos)
      << a.body;
  // In the message the cut is marked with "...", which body_start does not have. The empty Miss
  // passed in gives "closest: none".
  EXPECT_NE(a.body.find(std::string(111, 'x') + "...; closest: none\""), std::string::npos) << a.body;
}

// A file edited by hand into something replay cannot answer from is
// skipped, and named with what is wrong; the others still load.
TEST(Recordings, ABadFileIsSkippedAndNamed) {
  TempDir dir;
  WriteFileOrDie(dir / "000001-post-ask.json", EncodeExchange(Ask("{}", "{}")));
  WriteFileOrDie(dir / "000002-post-ask.json", R"({"request":{"method":"POST","path":"/a"},"answer":{}})");
  // A folder can carry a recording's name too; it is reported like a bad file and does not stop
  // the load.
  std::filesystem::create_directory(dir / "000003-post-ask.json");
  WriteFileOrDie(dir / "000004-post-ask.json", EncodeExchange(Ask(R"({"a":1})", "{}")));
  std::vector<std::string> skipped;
  std::vector<Recordings::Listed> listed;
  Result<std::unique_ptr<Recordings>> rec = Recordings::Load(dir.path(), &skipped, &listed);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ((*rec)->size(), 2u);
  EXPECT_EQ(skipped, (std::vector<std::string>{dir / "000002-post-ask.json" + ": answer.status: missing",
                                               dir / "000003-post-ask.json" + ": not a regular file"}));
  // Guards the indexing below. A good file stands after the two bad ones, so `listed[1]` shows
  // that loading went on past them.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].file, "000004-post-ask.json");
  EXPECT_EQ(listed[1].ex.request_body, R"({"a":1})");

  // A missing folder is an error for loading, unlike for RemoveRecordings, which takes it as
  // having no recordings.
  rec = Recordings::Load(dir / "none", &skipped);
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().message(), dir / "none" + ": open: No such file or directory");
}

// What the recorder writes, replay reads: an exchange the loader would
// refuse is not written at all.
TEST(Recorder, WritesOnlyWhatReplayReads) {
  TempDir dir;
  Result<std::unique_ptr<Recorder>> rec = Recorder::Open(dir / "rec");
  ASSERT_TRUE(rec.ok());
  // One below the lowest status the decoder takes. The other two break the rule against control
  // characters in headers and the rule that a path starts with "/".
  RecordedExchange odd_status = Ask("{}", "{}", 199);
  RecordedExchange odd_header = Ask("{}", "{}");
  odd_header.answer.headers["Content-Type"] = "text/plain\x01";
  RecordedExchange no_path = Ask("{}", "{}");
  no_path.path = "@127.0.0.1:9/x";
  for (const RecordedExchange* ex : {&odd_status, &odd_header, &no_path}) {
    Result<std::string> name = (*rec)->Write(*ex);
    EXPECT_FALSE(name.ok()) << ex->path;
    // The check above does not end the test, so the message is read only after a failure and the
    // remaining cases still run.
    if (!name.ok()) {
      EXPECT_TRUE(name.error().message().starts_with("replay would refuse it: ")) << name.error().message();
    }
  }
  // Nor is one the loader would read back otherwise: a header that is not
  // UTF-8 would replay as U+FFFD.
  RecordedExchange not_utf8 = Ask("{}", "{}");
  // 0xE9 opens a three-byte UTF-8 sequence that never continues. It is no control character, so
  // the exchange is not refused on decoding but for coming back different.
  not_utf8.answer.headers["Content-Type"] = "text/plain; charset=\xe9";
  Result<std::string> name = (*rec)->Write(not_utf8);
  EXPECT_FALSE(name.ok());
  if (!name.ok()) {
    EXPECT_EQ(name.error().message(),
              "replay would not give back answer.headers as it came (bytes that are not UTF-8)");
  }
  // Has to come before the good write below. It shows that refused exchanges leave no temporary
  // file either.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "rec"));
  ASSERT_TRUE((*rec)->Write(Ask("{}", "{}")).ok());
  std::vector<std::string> skipped;
  Result<std::unique_ptr<Recordings>> back = Recordings::Load(dir / "rec", &skipped);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->size(), 1u);
  EXPECT_TRUE(skipped.empty());
}

// Replay matches JSON bodies whatever their member order and white space,
// down to nested objects; what differs from the closest recording is named
// by field.
TEST(Recordings, MatchesJsonBodiesInCanonicalFormAndNamesTheFieldThatDiffers) {
  TempDir dir;
  WriteFileOrDie(dir / "000001-post-ask.json", R"({
  "request": {"method": "POST", "path": "/v1/ask",
              "body": { "task": "latest 10-K of Apple",  "variants": {"z": 1, "auth_state": "x"}, "site": "sec.gov" }},
  "answer": {"status": 200, "body": {"status": "ok"}}
})");
  std::vector<std::string> skipped;
  Result<std::unique_ptr<Recordings>> rec = Recordings::Load(dir.path(), &skipped);
  ASSERT_TRUE(rec.ok());
  // Already in canonical form, while the file above has its members out of order, at the top and
  // inside variants. The match thus depends on the recorded body being put in order when loaded.
  const std::string app_sends =
      R"({"site":"sec.gov","task":"latest 10-K of Apple","variants":{"auth_state":"x","z":1}})";
  std::optional<Recordings::Found> found = (*rec)->Find(RequestOf(app_sends, "/v1/ask"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->answer.body, R"({"status":"ok"})");

  // Body fields are compared in JSON form, method and path as they are. In "latest papers" the
  // quote and "latest " agree, so the offset is 8; /v1/ask is the start of /v1/asks, so they part
  // at its length, 7. When one side lacks the field, its text is empty and the offset 0. A missing
  // object is named whole, as body.variants, not by its members.
  struct Case {
    std::string method, path, body;
    std::string field, recorded, asked;
    size_t offset;
    bool in_recording, in_request;
  } cases[] = {
      {"POST", "/v1/ask", R"({"site":"sec.gov","task":"latest papers","variants":{"auth_state":"x","z":1}})",
       "body.task", R"("latest 10-K of Apple")", R"("latest papers")", 8, true, true},
      {"POST", "/v1/ask",
       R"({"site":"sec.gov","task":"latest 10-K of Apple","variants":{"auth_state":"y","z":1}})",
       "body.variants.auth_state", R"("x")", R"("y")", 1, true, true},
      {"POST", "/v1/ask", R"({"site":"sec.gov","task":"latest 10-K of Apple"})", "body.variants",
       R"({"auth_state":"x","z":1})", "", 0, true, false},
      {"POST", "/v1/ask",
       R"({"scopeHint":"/a","site":"sec.gov","task":"latest 10-K of Apple","variants":{"auth_state":"x","z":1}})",
       "body.scopeHint", "", R"("/a")", 0, false, true},
      {"POST", "/v1/asks", app_sends, "path", "/v1/ask", "/v1/asks", 7, true, true},
      {"PUT", "/v1/ask", app_sends, "method", "POST", "PUT", 1, true, true},
  };
  for (const Case& c : cases) {
    IncomingRequest req{c.method, c.path, {}, c.body, c.path};
    EXPECT_FALSE((*rec)->Find(req)) << c.field;
    // Up to three files are asked for by default, but the folder has one, so even a request with
    // another method or path gets it as the closest.
    Recordings::Miss miss = (*rec)->Closest(req);
    EXPECT_EQ(miss.closest, std::vector<std::string>{"000001-post-ask.json"});
    EXPECT_EQ(miss.field, c.field);
    EXPECT_EQ(miss.in_recording, c.in_recording) << c.field;
    EXPECT_EQ(miss.in_request, c.in_request) << c.field;
    EXPECT_EQ(miss.recorded, c.recorded) << c.field;
    EXPECT_EQ(miss.asked, c.asked) << c.field;
    EXPECT_EQ(miss.offset, c.offset) << c.field;
  }
  // Without one side's field, the message says which side lacks it.
  Answer lacks = NoRecording(RequestOf(R"({"site":"sec.gov"})", "/v1/ask"),
                             (*rec)->Closest(RequestOf(R"({"site":"sec.gov"})", "/v1/ask")));
  // The request lacks both task and variants; only the first in key order, body.task, is named.
  EXPECT_NE(
      lacks.body.find(
          R"(; 000001-post-ask.json has body.task \"latest 10-K of Apple\", which this request lacks")"),
      std::string::npos)
      << lacks.body;
}

}  // namespace
}  // namespace wayfern::devbroker
