/*
 * Runs Serve over a real Unix socket pair and compares its answers and its final error byte for
 * byte. The fixture opens the pair and registers a few handlers, and Serve runs on a second thread
 * while the test writes frames to daemon_ and reads answers back from it. Handlers are added to d_
 * before that thread starts, because the test code shares d_ with it without a lock. Serve's
 * result is taken once from served_, directly or through Finish, and TearDown waits only for a
 * result nobody took. The encoding limits and the method lookup are also tested without a socket,
 * through dispatchOne.
 */
#include "ipc/connection.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>

#include "ipc/frame.h"
#include "support/frame_client.h"

namespace wayfern::ipc {
namespace {

using test::Frame;

// One connected socket pair: the app's end is served by Serve on its own
// thread, the test plays the daemon on the other end.
class Conn : public ::testing::Test {
 protected:
  // One test calls this again after TearDown, so it must replace both descriptors and the context.
  // d_ is kept, and registering the same names again merely replaces their handlers.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    daemon_ = fds[0];
    app_ = fds[1];
    ctx_ = Context::WithCancel(Context::Background());
    // Returns the payload's raw bytes unmarked, so the encoder checks and compacts them on the way
    // out.
    d_.Register("echo",
                [](const ContextPtr&, const Envelope& req) -> Result<std::string> { return req.Payload; });
    d_.Register("fail", [](const ContextPtr&, const Envelope&) -> Result<std::string> {
      return Error::Wrap("outer: ", Error::New("inner"));
    });
    d_.Register("empty",
                [](const ContextPtr&, const Envelope&) -> Result<std::string> { return std::string(); });
  }
  // The order matters. Closing the daemon's end first lets a Serve blocked in a read see the end
  // of the stream, and only once it has returned may app_ be closed, since the serving thread
  // still uses that descriptor.
  void TearDown() override {
    if (daemon_ >= 0) close(daemon_);
    // Not valid when Serve was never started or its result was already taken with get(); waiting
    // on such a future is undefined.
    if (served_.valid()) served_.wait();
    close(app_);
  }

  void StartServe() {
    // The async policy forces a thread. A deferred call would run Serve only inside get(), and a
    // test that reads an answer first would block for good.
    served_ = std::async(std::launch::async, [this] {
      FdStream s(app_);
      return Serve(ctx_, s, d_);
    });
  }
  // Closes the daemon's end and returns what Serve returned.
  Error Finish() {
    // Only the sending half is shut: Serve sees the end of the stream, while answers can still be
    // read from daemon_, which stays open for TearDown.
    shutdown(daemon_, SHUT_WR);
    return served_.get();
  }
  // The bytes go out in one blocking write, so a frame larger than the socket's buffer needs Serve
  // to be reading meanwhile. A failed ASSERT here leaves only this helper, not the calling test.
  void Send(std::string_view bytes) {
    ASSERT_EQ(write(daemon_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads one answer frame's body.
  std::string Answer() { return test::ReadFrame(daemon_).value_or("<closed>"); }

  // -1 means not opened: if socketpair fails, gtest still runs TearDown, which then skips closing
  // daemon_.
  int daemon_ = -1, app_ = -1;
  ContextPtr ctx_;
  Dispatcher d_;
  std::future<Error> served_;
};

// All cases share one connection, so a failed request must leave it usable for the next one.
TEST_F(Conn, AnswersMethodsAndKeepsTheConnection) {
  StartServe();
  struct Case {
    std::string request, answer;
  } cases[] = {
      {R"({"type":"req","req_id":"1","method":"nope"})",
       R"({"type":"err","req_id":"1","error":"method not found: nope"})"},
      {R"({"type":"req","req_id":"2"})", R"({"type":"err","req_id":"2","error":"method not found: "})"},
      {R"({"type":"req","req_id":"3","method":"fail","payload":{}})",
       R"({"type":"err","req_id":"3","error":"outer: inner"})"},
      {R"({"type":"req","req_id":"4","method":"empty"})", R"({"type":"reply","req_id":"4"})"},
      {R"({"type":"req","method":"empty","app_id":"x","manifest_version":7})",
       R"({"type":"reply","req_id":""})"},
      {R"({"TYPE":"req","REQ_ID":"5","Method":"echo","PAYLOAD":[1]})",
       R"({"type":"reply","req_id":"5","payload":[1]})"},
      {"{\"type\":\"req\",\"req_id\":\"6\",\"method\":\"echo\",\"payload\": { \"h\" : \"<b>x & y</b>\" "
       ",\"n\": [ 1.50 ] } }",
       R"({"type":"reply","req_id":"6","payload":{"h":"\u003cb\u003ex \u0026 y\u003c/b\u003e","n":[1.50]}})"},
      {R"({"type":"req","req_id":"7","method":"echo","payload":null})",
       R"({"type":"reply","req_id":"7","payload":null})"},
      {"{\"type\":\"req\",\"req_id\":\"<\\u00e9\\ud800\xff>\",\"method\":\"empty\"}",
       "{\"type\":\"reply\",\"req_id\":\"\\u003c\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\\u003e\"}"},
  };
  for (const auto& c : cases) {
    Send(Frame(c.request));
    EXPECT_EQ(Answer(), c.answer) << c.request;
  }
  EXPECT_TRUE(Finish().ok());
}

// With an idle time, Serve returns ErrIdle when no byte of a next frame comes
// within it, and only then: a frame begun is read to its end through pauses
// of several idle times, wherever they fall (in a frame that gets no answer
// too), and another Serve on the same socket goes on serving it.
TEST_F(Conn, AnIdleTimeEndsServeBetweenFramesOnly) {
  // Large enough to need several steps in ReadBody, yet below the 64 KiB from which SplitEnvelope
  // is used. The 40056-byte body is read up to 16384, then 32768, then 40056 bytes.
  const std::string big(40000, 'x');
  struct Case {
    const char* pause;
    std::string request, answer;
    // Counted with the 4 header bytes: 2 cuts the header, 4 leaves the body wholly unsent, and 20
    // stops 16 bytes into it. 4 + 16 * 1024 ends just where ReadBody's first step is full, so its
    // next read starts with nothing there and must retry on ErrIdle.
    size_t cut;  // bytes of the frame sent before the pause
  } cases[] = {
      {"inside the header", R"({"type":"req","req_id":"1","method":"echo","payload":[1]})",
       R"({"type":"reply","req_id":"1","payload":[1]})", 2},
      {"after the header", R"({"type":"req","req_id":"2","method":"echo","payload":[2]})",
       R"({"type":"reply","req_id":"2","payload":[2]})", 4},
      {"inside the body", R"({"type":"req","req_id":"3","method":"echo","payload":[3]})",
       R"({"type":"reply","req_id":"3","payload":[3]})", 20},
      {"where a large body's first read ends",
       R"({"type":"req","req_id":"4","method":"echo","payload":")" + big + R"("})",
       R"({"type":"reply","req_id":"4","payload":")" + big + R"("})", 4 + 16 * 1024},
      {"inside a frame that is no request", R"({"type":"reply","req_id":"5"})", "", 2},
  };
  for (const Case& c : cases) {
    const std::string frame = Frame(c.request);
    Send(frame.substr(0, c.cut));  // before Serve starts, so that its first wait is never idle
    // Each pass puts a new stream and a new Serve on the same app_. That works only if the
    // previous Serve left the descriptor open and took no bytes beyond its frame.
    served_ = std::async(std::launch::async, [this] {
      FdStream s = FdStream::WithIdleTime(app_, std::chrono::milliseconds(20));
      return Serve(ctx_, s, d_);
    });
    // Five idle times of 20 ms, so a wait that gave up inside a frame would have done so by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Send(std::string_view(frame).substr(c.cut));
    // A "reply" envelope is skipped without an answer, so reading one here would find nothing.
    if (!c.answer.empty()) {
      EXPECT_EQ(Answer(), c.answer) << c.pause;
    }
    // Without the idle time back, Serve would wait for the next frame
    // without end: TearDown's close then ends it.
    ASSERT_EQ(served_.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.pause;
    const Error err = served_.get();
    EXPECT_TRUE(err.Is(ErrIdle())) << c.pause << ": " << err.message();
  }
}

TEST_F(Conn, CompactPayloadIsWrittenAsItIs) {
  // "mark" returns the request's payload as Payload::Compact, "echo" as a
  // plain string. For compact JSON both answers are the same bytes.
  d_.Register("mark", [](const ContextPtr&, const Envelope& req) -> Result<Payload> {
    // The mark travels as PayloadState::compact, which makes EncodeEnvelope append the bytes
    // without calling AppendCompact.
    return Payload::Compact(req.Payload);
  });
  StartServe();
  // Each entry brings its own leading comma, so the empty one leaves the payload member out
  // altogether.
  for (std::string payload :
       {"", R"(,"payload":null)", R"(,"payload":"\u003cb\u003e \"q\" \u00e9\ud83d\ude00")",
        R"(,"payload":[1.50,-0,2E3,true,{}])", R"(,"payload":{"a":{"b":[]},"a":""})"}) {
    SCOPED_TRACE(payload);
    Send(Frame(R"({"type":"req","req_id":"1","method":"echo")" + payload + "}"));
    // The echo answer serves as the expected value, which is why both requests carry the same
    // req_id.
    std::string checked = Answer();
    Send(Frame(R"({"type":"req","req_id":"1","method":"mark")" + payload + "}"));
    EXPECT_EQ(Answer(), checked);
  }
  // The marked bytes are not read again: white space that compaction drops stays.
  Send(Frame(R"({"type":"req","req_id":"2","method":"mark","payload":[1, 2]})"));
  EXPECT_EQ(Answer(), R"({"type":"reply","req_id":"2","payload":[1, 2]})");
  EXPECT_TRUE(Finish().ok());
}

// A large frame's payload reaches its Handler with the split ReadFrame made
// of it beside the envelope; a small one's without.
TEST_F(Conn, HandsALargeFramesSplitToTheHandler) {
  // Counts only the payload's own top-level members. "null" and the number are both valid JSON, as
  // a payload must be.
  d_.Register("split",
              [](const ContextPtr&, const Envelope&, const PayloadState& state) -> Result<std::string> {
                return state.split ? std::to_string(state.split->members.size()) : "null";
              });
  StartServe();
  Send(Frame(R"({"type":"req","req_id":"1","method":"split","payload":{"a":1}})"));
  EXPECT_EQ(Answer(), R"({"type":"reply","req_id":"1","payload":null})");
  // The 70000 x's take the body past 64 KiB, so ReadFrame uses SplitEnvelope. The members are "a"
  // and "b", which makes 2; the element inside b's array is not counted.
  Send(Frame(R"({"type":"req","req_id":"2","method":"split","payload":{"a":")" + std::string(70000, 'x') +
             R"(","b":[2]}})"));
  EXPECT_EQ(Answer(), R"({"type":"reply","req_id":"2","payload":2})");
  EXPECT_TRUE(Finish().ok());
}

// The value of "type" is matched exactly, so "REQ" is skipped although keys may be in any case.
// "null" and "{}" decode to an envelope with an empty type.
TEST_F(Conn, SkipsEnvelopesThatAreNotRequests) {
  StartServe();
  for (const char* skipped :
       {R"({"type":"reply","req_id":"a"})", R"({"type":"err"})", R"({"type":"REQ","method":"echo"})",
        R"({"type":"","method":"echo"})", "null", "{}"}) {
    Send(Frame(skipped));
  }
  // Acts as a marker: had any frame above been answered, that answer would be read here first and
  // the comparison would fail.
  Send(Frame(R"({"type":"req","req_id":"next","method":"empty"})"));
  EXPECT_EQ(Answer(), R"({"type":"reply","req_id":"next"})");
  EXPECT_TRUE(Finish().ok());
}

TEST_F(Conn, AnswersBackToBackRequestsInOrder) {
  // Captured by reference, so Serve must have ended before the test returns; Finish sees to that.
  std::atomic<int> running{0};
  d_.Register("slow", [&](const ContextPtr&, const Envelope& req) -> Result<std::string> {
    EXPECT_EQ(running.fetch_add(1), 0) << "a second Handler started before the first answer was written";
    // Only the first request is slow, which gives a handler run in parallel time to find the
    // counter at 1 or to answer out of turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(req.ReqID == "0" ? 20 : 0));
    running.fetch_sub(1);
    return "\"" + req.ReqID + "\"";
  });
  StartServe();
  std::string batch;
  for (int i = 0; i < 5; ++i)
    batch += Frame(R"({"type":"req","method":"slow","req_id":")" + std::to_string(i) + "\"}");
  // All five frames arrive in one write, so this also needs each read to stop at the end of its
  // own frame.
  Send(batch);
  for (int i = 0; i < 5; ++i) {
    std::string id = std::to_string(i);
    EXPECT_EQ(Answer(), R"({"type":"reply","req_id":")" + id + R"(","payload":")" + id + "\"}");
  }
  EXPECT_TRUE(Finish().ok());
}

TEST_F(Conn, ReadsAndAnswersAFrameOfExactlyTheMaximumSize) {
  std::string head = R"({"type":"req","req_id":"big","method":"echo","payload":")";
  // The head's 56 bytes and the 2 closing ones leave 1048518 x's, for a body of exactly 1048576
  // bytes.
  std::string body = head + std::string(MaxFrameSize - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), MaxFrameSize);
  // The echoed answer is shorter than the request by the "method" member.
  std::string want = R"({"type":"reply","req_id":"big","payload":")" +
                     std::string(MaxFrameSize - head.size() - 2, 'x') + "\"}";
  StartServe();
  // The writer refers to the local body, so it is joined before the test goes on to end the
  // connection.
  std::thread writer([&] { Send(Frame(body)); });
  EXPECT_EQ(Answer(), want);
  writer.join();
  EXPECT_TRUE(Finish().ok());
}

TEST_F(Conn, RejectsAnOversizedHeaderWithoutReadingTheBody) {
  StartServe();
  // The header reads 0x00100001, or 1048577, one more than MaxFrameSize. The explicit length 4 is
  // needed because the literal starts with a zero byte.
  Send(std::string("\x00\x10\x00\x01", 4) + "{\"type\":\"req\"}");
  // The daemon's end is still open here, so Serve must have ended because of the header alone.
  Error err = served_.get();
  EXPECT_TRUE(err.Is(ErrFrameTooLarge()));
  EXPECT_EQ(err.message(), "ipc serve: read: ipc: frame exceeds max size");
  int pending = 0;
  ASSERT_EQ(ioctl(app_, FIONREAD, &pending), 0);
  // 14 is the length of {"type":"req"}; only the 4 header bytes were taken from the socket.
  EXPECT_EQ(pending, 14) << "the body must stay unread";
}

TEST_F(Conn, FrameLevelFaultsEndTheConnectionWithTheirErrors) {
  // A header with no body after it counts as a clean end, because ReadBody has got nothing and
  // passes the plain end of stream on. With 4 of the 5 announced bytes received, the end is
  // unexpected instead.
  struct Case {
    std::string bytes;
    std::string error;  // empty: a clean end
  } cases[] = {
      {"", ""},
      {std::string("\x00\x00", 2), "ipc serve: read: unexpected EOF"},
      {std::string("\x00\x00\x00\x05", 4), ""},
      {std::string("\x00\x00\x00\x05{\"ty", 8), "ipc serve: read: ipc: read body: unexpected EOF"},
      {std::string("\x00\x00\x00\x00", 4), "ipc serve: read: ipc: zero-length frame"},
      {Frame(R"({"type":"req","manifest_version":1.5})"),
       "ipc serve: read: ipc: unmarshal envelope: field manifest_version: cannot decode number 1.5 as a "
       "64-bit integer"},
      {Frame(R"({"type":"req","req_id":5})"),
       "ipc serve: read: ipc: unmarshal envelope: cannot decode number into field req_id"},
      {Frame("[]"), "ipc serve: read: ipc: unmarshal envelope: cannot decode array as an object"},
      {Frame("  "), "ipc serve: read: ipc: unmarshal envelope: unexpected end of JSON input"},
      {Frame("{} {}"), "ipc serve: read: ipc: unmarshal envelope: invalid character \"{\" at offset 3"},
  };
  for (const auto& c : cases) {
    // gtest has already run SetUp, so each pass first drops the pair it finds. The last pass
    // leaves one open for gtest's own TearDown.
    TearDown();
    SetUp();
    StartServe();
    Send(c.bytes);
    Error err = Finish();
    EXPECT_EQ(err.message(), c.error) << Quote(c.bytes);
    // No answer was written for any of them.
    shutdown(app_, SHUT_WR);
    // With app_'s sending half shut, a read returns 0 at the end of the stream instead of
    // blocking; an answer written earlier would be delivered first and give 1.
    char b;
    EXPECT_EQ(read(daemon_, &b, 1), 0) << Quote(c.bytes);
  }
}

TEST_F(Conn, EndOfStreamIsTheEofSentinelThroughEveryWrapper) {
  StartServe();
  // One byte of an announced five: the body was begun, so the end of the stream is no longer the
  // plain one.
  Send(std::string("\x00\x00\x00\x05{", 5));
  Error err = Finish();
  EXPECT_TRUE(err.Is(ErrUnexpectedEOF()));
  EXPECT_FALSE(err.Is(ErrEOF()));
}

TEST_F(Conn, ContextCancelledDuringAHandlerLetsItsAnswerOutThenEnds) {
  d_.Register("cancel", [this](const ContextPtr& ctx, const Envelope&) -> Result<std::string> {
    // Cancels the fixture's context and then checks that the one passed to the handler shows it.
    ctx_->Cancel();
    EXPECT_TRUE(ctx->Done());
    return std::string("1");
  });
  StartServe();
  // Both frames are sent at once, so the second request is normally already waiting when the first
  // one cancels the context.
  Send(Frame(R"({"type":"req","req_id":"c","method":"cancel"})") +
       Frame(R"({"type":"req","req_id":"never","method":"empty"})"));
  EXPECT_EQ(Answer(), R"({"type":"reply","req_id":"c","payload":1})");
  Error err = served_.get();
  EXPECT_TRUE(err.Is(ErrCanceled()));
  // The cancellation comes back bare, without the "ipc serve: read: " prefix that read errors
  // carry.
  EXPECT_EQ(err.message(), "context canceled");
}

TEST_F(Conn, AlreadyCancelledContextReturnsBeforeReading) {
  ctx_->Cancel();
  // Sent before Serve starts, so the unread byte count at the end shows that it did not touch the
  // socket.
  Send(Frame(R"({"type":"req","method":"empty"})"));
  StartServe();
  EXPECT_EQ(served_.get().message(), "context canceled");
  int pending = 0;
  ASSERT_EQ(ioctl(app_, FIONREAD, &pending), 0);
  EXPECT_GT(pending, 0);
}

TEST_F(Conn, AnswerOfExactlyTheMaximumSizeIsWrittenOneMoreIsNot) {
  // {"type":"reply","req_id":"","payload":"xxx"} is 41 bytes around the x's.
  const size_t overhead = std::string(R"({"type":"reply","req_id":"","payload":""})").size();
  // 1048576 - 41 leaves 1048535 x's, which makes the encoded answer exactly MaxFrameSize bytes.
  size_t n = MaxFrameSize - overhead;
  // n is captured by reference so that the second request can ask for one byte more. It changes
  // only after the first answer has been read and before the next request is sent.
  d_.Register("size", [&n](const ContextPtr&, const Envelope&) -> Result<std::string> {
    return "\"" + std::string(n, 'x') + "\"";
  });
  StartServe();
  Send(Frame(R"({"type":"req","method":"size"})"));
  EXPECT_EQ(Answer().size(), MaxFrameSize);
  n += 1;
  Send(Frame(R"({"type":"req","method":"size"})"));
  Error err = served_.get();
  EXPECT_TRUE(err.Is(ErrFrameTooLarge()));
  EXPECT_EQ(err.message(), "ipc serve: write: ipc: frame exceeds max size");
  shutdown(app_, SHUT_WR);
  char b;
  EXPECT_EQ(read(daemon_, &b, 1), 0) << "nothing may be written for an oversized answer";
}

// The handler itself succeeds; its payload is refused only while the answer is being encoded. That
// is a write error that ends the connection, not an "err" answer to the request.
TEST_F(Conn, AnswerThatCannotBeEncodedEndsTheConnection) {
  d_.Register("bad",
              [](const ContextPtr&, const Envelope&) -> Result<std::string> { return std::string("{oops"); });
  StartServe();
  Send(Frame(R"({"type":"req","method":"bad"})"));
  EXPECT_EQ(served_.get().message(),
            "ipc serve: write: ipc: marshal envelope: payload: invalid character \"o\" at offset 1");
}

// Whatever makes an answer too large (escapes that grow sixfold in encoding,
// a long error text, a Handler that knows before building it), the
// connection ends as for any answer too large, with nothing written.
TEST_F(Conn, AnswersThatOutgrowAFrameInEncodingEndTheConnection) {
  const std::string escapes(MaxFrameSize / 2, '<');
  const struct {
    const char* name;
    std::function<Result<Payload>(const ContextPtr&, const Envelope&)> h;
  } cases[] = {
      {"payload of escapes",
       [&](const ContextPtr&, const Envelope&) -> Result<std::string> { return "[\"" + escapes + "\"]"; }},
      {"error of escapes",
       [&](const ContextPtr&, const Envelope&) -> Result<std::string> { return Error::New(escapes); }},
      {"known too large",
       [](const ContextPtr&, const Envelope&) -> Result<Payload> { return Payload::TooLarge(); }},
  };
  // Run without a socket, so that the encoder's own error can be checked for each cause.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatcher d;
    d.Register("big", c.h);
    Envelope req;
    req.Method = "big";
    // The type is qualified because inside the fixture plain Answer names the member function that
    // reads a frame.
    const ipc::Answer answer = dispatchOne(ctx_, d, req);
    // The state has to be passed along: a payload known to be too large is empty, and without its
    // too_large mark it would encode as a small, valid reply.
    Result<std::string> encoded = MarshalEnvelope(answer.env, MaxFrameSize, answer.state);
    EXPECT_TRUE(encoded.error().Is(ErrFrameTooLarge())) << encoded.error().message();
  }
  d_.Register("big", cases[0].h);
  StartServe();
  Send(Frame(R"({"type":"req","method":"big"})"));
  EXPECT_EQ(served_.get().message(), "ipc serve: write: ipc: frame exceeds max size");
  shutdown(app_, SHUT_WR);
  char b;
  EXPECT_EQ(read(daemon_, &b, 1), 0) << "nothing may be written for an oversized answer";
}

// The exception becomes an ordinary "err" answer, and the second request shows that the same Serve
// goes on.
TEST_F(Conn, AHandlerOutOfMemoryFailsOnlyItsRequest) {
  d_.Register("hungry",
              [](const ContextPtr&, const Envelope&) -> Result<std::string> { throw std::bad_alloc(); });
  StartServe();
  Send(Frame(R"({"type":"req","req_id":"1","method":"hungry"})"));
  EXPECT_EQ(Answer(), R"({"type":"err","req_id":"1","error":"out of memory"})");
  Send(Frame(R"({"type":"req","req_id":"2","method":"echo","payload":[2]})"));
  EXPECT_EQ(Answer(), R"({"type":"reply","req_id":"2","payload":[2]})");
  EXPECT_TRUE(Finish().ok());
}

TEST(Dispatcher, LaterRegistrationReplacesEarlier) {
  Dispatcher d = NewDispatcher();
  d.Register("m", [](const ContextPtr&, const Envelope&) -> Result<std::string> { return std::string("1"); });
  d.Register("m", [](const ContextPtr&, const Envelope&) -> Result<std::string> { return std::string("2"); });
  Envelope req;
  req.Method = "m";
  EXPECT_EQ(dispatchOne(Context::Background(), d, req).env.Payload, "2");
  // Method names are matched by exact case, unlike the envelope's keys, so "M" does not find "m".
  req.Method = "M";
  EXPECT_EQ(dispatchOne(Context::Background(), d, req).env.Error, "method not found: M");
}

}  // namespace
}  // namespace wayfern::ipc
