#include "ipc/stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include "gtest/gtest.h"

namespace wayfern::ipc {
namespace {

// Everything the other end of `fd` receives until it is closed.
std::string ReadToEnd(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// The parts arrive whole and in order over a socket and over a pipe (which
// takes writev instead of sendmsg), however often a small buffer cuts the
// gathered write short, and empty parts are skipped.
TEST(FdStreamTest, WritesPartsWholeAndInOrderThroughPartialWrites) {
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
  const std::string_view parts[] = {"{\"payload\":", "", big, "}", ""};
  const std::string want = "{\"payload\":" + big + "}";
  for (bool socket : {true, false}) {
    int fds[2];
    if (socket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      int small = 4096;
      setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    } else {
      ASSERT_EQ(pipe(fds), 0);
      fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    std::string got;
    std::thread reader([&] { got = ReadToEnd(fds[0]); });
    FdStream w(fds[1]);
    Error err = w.WriteParts(parts);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(got == want) << (socket ? "socket" : "pipe") << ": " << got.size() << " bytes";
  }
}

// Once a read has reported the stream idle, a read again waits for its
// bytes however long they take (a frame begun, whose peer pauses, costs no
// wake-up each idle time), and the idle time holds again once the frame has
// been read.
TEST(FdStreamTest, AfterAnIdleReportReadsWaitUntilTheFrameIsRead) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::chrono::milliseconds idle(20);
  FdStream s = FdStream::WithIdleTime(fds[1], idle);
  char c;
  EXPECT_TRUE(s.Read(&c, 1).error().Is(ErrIdle()));
  std::thread late([&] {
    std::this_thread::sleep_for(5 * idle);
    ASSERT_EQ(write(fds[0], "x", 1), 1);
  });
  const Result<size_t> got = s.Read(&c, 1);
  late.join();
  EXPECT_TRUE(got.ok() && *got == 1) << (got.ok() ? "" : got.error().message());
  s.FrameRead();
  EXPECT_TRUE(s.Read(&c, 1).error().Is(ErrIdle())) << "no idle time after the frame";
  close(fds[0]);
  close(fds[1]);
}

TEST(FdStreamTest, AVanishedPeerIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[0]);
  FdStream w(fds[1]);
  const std::string_view parts[] = {"a", "b"};
  Error err = w.WriteParts(parts);
  close(fds[1]);
  EXPECT_EQ(err.message(), "write: Broken pipe");
}

}  // namespace
}  // namespace wayfern::ipc
