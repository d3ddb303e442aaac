#include "ipc/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "support/frame_client.h"

namespace wayfern::ipc {
namespace {

// A stream that reads from a string and discards what is written.
class StringStream : public Stream {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // At the end of data_ the difference is 0, so a read there returns 0 bytes and at_ stays
    // within the string, as copy requires.
    n = std::min(n, data_.size() - at_);
    data_.copy(buf, n, at_);
    at_ += n;
    return n;
  }
  Error Write(const char*, size_t) override { return Error(); }

 private:
  std::string data_;
  size_t at_ = 0;
};

// The one-pass split decodes every body as the plain way does, error texts
// included, and splits an object payload into the members Members finds,
// each with its compact form; a body `crowded` with small members it leaves
// unsplit.
void ExpectSplitAgreesWithPlain(std::string_view body, bool crowded = false) {
  SCOPED_TRACE(std::string(body.substr(0, 200)));
  Result<Envelope> plain = UnmarshalEnvelope(body);
  PayloadState state;
  Result<Envelope> split = SplitEnvelope(std::string(body), state);
  ASSERT_EQ(plain.ok(), split.ok());
  if (!plain.ok()) {
    EXPECT_EQ(split.error().message(), plain.error().message());
    return;
  }
  EXPECT_EQ(split->Type, plain->Type);
  EXPECT_EQ(split->ReqID, plain->ReqID);
  EXPECT_EQ(split->Method, plain->Method);
  EXPECT_EQ(split->AppID, plain->AppID);
  EXPECT_EQ(split->ManifestVersion, plain->ManifestVersion);
  EXPECT_EQ(split->Payload, plain->Payload);
  EXPECT_EQ(split->Error, plain->Error);
  const bool object = !plain->Payload.empty() && json::KindOf(plain->Payload) == json::Kind::kObject;
  ASSERT_EQ(state.split.has_value(), object && !crowded);
  if (!state.split) return;
  Result<std::vector<json::Member>> members = json::Members(plain->Payload);
  ASSERT_TRUE(members.ok());
  const json::Split& got = *state.split;
  ASSERT_EQ(got.members.size(), members->size());
  for (size_t i = 0; i < got.members.size(); ++i) {
    const json::Split::Member& m = got.members[i];
    EXPECT_EQ(m.parent, json::Split::kTop);
    EXPECT_EQ(json::Split::KeyOf(split->Payload, m), (*members)[i].key);
    EXPECT_EQ(json::Split::ValueOf(split->Payload, m), (*members)[i].value);
    std::string compact;
    ASSERT_TRUE(json::AppendCompact(compact, (*members)[i].value).ok());
    EXPECT_EQ(got.CompactOf(m), compact);
  }
}

TEST(SplitEnvelope, DecodesAsThePlainWayDoes) {
  const char* bodies[] = {
      R"({"type":"req","req_id":"1","method":"wayfern.ask","payload":{"site":"a.test","task":"x"}})",
      " { \"type\" : \"req\" , \"payload\" : { \"b\" : [ 1 , 2 ] , \"a\" : \"<&>\" , \"b\" : null } } ",
      R"({"payload":{"a":1},"PAYLOAD":{"b":{"c":{"d":2}}}})",  // the later member, of either case, wins
      R"({"Payload":{"a":1},"payload":7})",
      R"({"payload":null})",
      R"({"payload":[{"a":1}]})",
      R"({"payload":"{\"a\":1}"})",
      R"({"payload":{}})",
      R"({"pay\u006coad":{"k\u00e9y":"v"},"req_id":"r\n"})",
      R"({"manifest_version":3,"app_id":"x","error":"e","payload":{"a":{}}})",
      "null",
      "[1]",
      "\"req\"",
      R"({"type":1,"payload":{"a":1}})",
      R"({"manifest_version":1.5})",
      R"({"payload":{"a":1,}})",
      R"({"payload":{"a":1})",
      "{\"payload\":{\"a\":\"\t\"}}",
      "",
      "   ",
  };
  for (const char* body : bodies) ExpectSplitAgreesWithPlain(body);
}

// ReadFrame splits a large frame in one pass and reads a small one, or a
// large one of many small members, the plain way; both give the same envelope.
TEST(SplitEnvelope, ReadFrameSplitsLargeFramesOfLargeMembersOnly) {
  const std::string small = R"({"type":"req","req_id":"1","payload":{"task":"t"}})";
  const std::string large =
      R"({"type":"req","req_id":"1","payload":{"task":")" + std::string(70000, 'x') + R"(<", "n" : 1}})";
  const std::string crowded = [] {
    std::string body = R"({"type":"req","req_id":"1","payload":{)";
    for (int i = 0; body.size() < 70000; ++i) body += "\"k" + std::to_string(i) + "\": [" + std::to_string(i) + "],";
    return body + R"("task":"<"}})";
  }();
  for (const std::string* body : {&small, &large, &crowded}) {
    StringStream in(test::Frame(*body));
    PayloadState state;
    Result<Envelope> env = ReadFrame(in, &state);
    ASSERT_TRUE(env.ok()) << env.error().message();
    EXPECT_EQ(state.split.has_value(), body == &large);
    ExpectSplitAgreesWithPlain(*body, body == &crowded);
  }
  StringStream in(test::Frame(large.substr(0, large.size() - 1)));
  Result<Envelope> env = ReadFrame(in);
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().message(), "ipc: unmarshal envelope: unexpected end of JSON input");
}

// A body is read in parts that grow as its bytes arrive: wherever the stream
// ends inside it, at a part's edge too, it is cut short, never a clean end.
TEST(ReadFrame, AStreamThatEndsInsideTheBodyIsCutShort) {
  const std::string body = R"({"type":"req","req_id":"1","payload":{"task":")" + std::string(200000, 'x') + R"("}})";
  const std::string frame = test::Frame(body);
  for (size_t cut : {size_t{1}, size_t{100}, size_t{16384}, size_t{16385}, size_t{32768}, size_t{131072},
                     body.size() - 1}) {
    StringStream in(frame.substr(0, kFrameHeaderSize + cut));
    Result<Envelope> env = ReadFrame(in);
    ASSERT_FALSE(env.ok()) << cut;
    EXPECT_EQ(env.error().message(), "ipc: read body: unexpected EOF") << cut;
  }
  StringStream whole(frame);
  Result<Envelope> env = ReadFrame(whole);
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(env->Payload.size(), body.size() - 38);
}

// A writer that fails its n-th write, to reach both write errors.
class FailingWriter : public Stream {
 public:
  explicit FailingWriter(int fail_at) : fail_at_(fail_at) {}
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  Error Write(const char* buf, size_t n) override {
    sizes.push_back(n);
    if (static_cast<int>(sizes.size()) == fail_at_) return Error::New("broken pipe");
    bytes.append(buf, n);
    return Error();
  }
  std::vector<size_t> sizes;
  std::string bytes;

 private:
  int fail_at_;
};

TEST(WriteFrame, WritesHeaderAndBodySeparatelyAndNamesTheFailingWrite) {
  Envelope env;
  env.Type = "reply";
  env.ReqID = "r";
  FailingWriter ok(0);
  ASSERT_TRUE(WriteFrame(ok, env).ok());
  EXPECT_EQ(ok.sizes, (std::vector<size_t>{4, 29}));
  FailingWriter header(1);
  EXPECT_EQ(WriteFrame(header, env).message(), "ipc: write length: broken pipe");
  FailingWriter body(2);
  EXPECT_EQ(WriteFrame(body, env).message(), "ipc: write body: broken pipe");
}

// A compact payload is written from the envelope, not copied into the body
// first: the bytes, the two writes and the size limit are the same.
TEST(WriteFrame, WritesACompactPayloadInPlaceWithinTheSameLimit) {
  Envelope env;
  env.Type = "reply";
  env.ReqID = "r";
  PayloadState compact;
  compact.compact = true;
  env.Payload = "[]";
  const size_t rest = MarshalEnvelope(env, MaxFrameSize, compact)->size() - env.Payload.size();
  env.Payload = "\"" + std::string(MaxFrameSize - rest - 2, 'a') + "\"";  // a frame of exactly the limit
  FailingWriter at_limit(0);
  ASSERT_TRUE(WriteFrame(at_limit, env, compact).ok());
  EXPECT_EQ(at_limit.sizes, (std::vector<size_t>{4, MaxFrameSize}));
  EXPECT_TRUE(at_limit.bytes.substr(4) == *MarshalEnvelope(env, MaxFrameSize, compact));

  env.Error = "e";  // an answer never has both, but the limit must count the payload after it too
  FailingWriter over(0);
  EXPECT_TRUE(WriteFrame(over, env, compact).Is(ErrFrameTooLarge()));
  EXPECT_TRUE(over.sizes.empty()) << "nothing is written for a frame past the limit";
}

// Bytes of 0x80 and above in every place: a char read as signed would spill
// into the higher bytes.
TEST(FrameHeader, IsTheLengthMostSignificantByteFirst) {
  struct Case {
    uint32_t n;
    std::string bytes;
  } cases[] = {
      {0, std::string("\x00\x00\x00\x00", 4)},
      {5, std::string("\x00\x00\x00\x05", 4)},
      {MaxFrameSize, std::string("\x00\x10\x00\x00", 4)},
      {0x01020304, "\x01\x02\x03\x04"},
      {0x80ff7f81, "\x80\xff\x7f\x81"},
      {0xffffffff, "\xff\xff\xff\xff"},
  };
  for (const auto& c : cases) {
    const auto header = EncodeFrameHeader(c.n);
    EXPECT_EQ(std::string(header.data(), header.size()), c.bytes) << c.n;
    EXPECT_EQ(DecodeFrameHeader(c.bytes.data()), c.n) << c.n;
  }
}

}  // namespace
}  // namespace wayfern::ipc
