#include "ipc/stream.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace wayfern::ipc {

const Error& ErrIdle() {
  static const Error* const kErr = new Error(Error::New("idle"));
  return *kErr;
}

Error ReadFull(Stream& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> res = r.Read(buf + got, n - got);
    if (!res.ok()) {
      if (got > 0 && res.error().Is(ErrIdle())) continue;
      return res.error();
    }
    if (*res == 0) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
    got += *res;
  }
  return Error();
}

namespace {

// Gives the socket `fd` a receive time-out of `t` (0: none); false if the
// system refuses it.
bool SetIdleTime(int fd, std::chrono::milliseconds t) {
  const timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

FdStream FdStream::WithIdleTime(int fd, std::chrono::milliseconds idle) {
  FdStream s(fd);
  if (SetIdleTime(fd, idle)) s.idle_ = idle;
  return s;
}

Result<size_t> FdStream::Read(char* buf, size_t n) {
  if (reported_) {
    // Read again after an idle report: whoever reads waits on (for the rest
    // of a frame, or on a thread that keeps the connection).
    reported_ = false;
    if (SetIdleTime(fd_, std::chrono::milliseconds(0))) paused_ = true;
  }
  for (;;) {
    ssize_t r = read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (idle_.count() > 0 && !paused_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      reported_ = true;
      return ErrIdle();
    }
    if (errno != EINTR) return SystemError("read", errno);
  }
}

void FdStream::FrameRead() {
  if (paused_ && SetIdleTime(fd_, idle_)) paused_ = false;
}

namespace {

// Writes iov[0, count) in full: sendmsg() with MSG_NOSIGNAL on sockets,
// writev() where the descriptor is no socket, repeated for whatever a partial
// write left.
Error WriteAll(int fd, iovec* iov, size_t count) {
  size_t first = 0;  // iov[first...] is what is left to write
  while (first < count && iov[first].iov_len == 0) ++first;
  bool socket = true;
  while (first < count) {
    // The kernel refuses more than IOV_MAX parts per call, so a longer array goes out over several
    // rounds.
    const int n = static_cast<int>(std::min<size_t>(count - first, IOV_MAX));
    ssize_t w;
    if (socket) {
      msghdr msg{};
      msg.msg_iov = &iov[first];
      msg.msg_iovlen = static_cast<size_t>(n);
      w = sendmsg(fd, &msg, MSG_NOSIGNAL);
      // The failed call wrote nothing, so the same parts are retried with writev, and later rounds
      // skip sendmsg.
      if (w < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      w = writev(fd, &iov[first], n);
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", errno);
    }
    // Step past what went out, and past parts with nothing left.
    for (size_t done = static_cast<size_t>(w); first < count && (done > 0 || iov[first].iov_len == 0);) {
      // With parts of 3, 0 and 5 bytes and 4 written, this takes 3, 0, then 1, leaving 4 bytes of
      // the last part.
      size_t take = std::min(done, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      done -= take;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return Error();
}

}  // namespace

Error FdStream::Write(const char* buf, size_t n) {
  iovec iov{const_cast<char*>(buf), n};
  return WriteAll(fd_, &iov, 1);
}

Error Stream::WriteParts(std::span<const std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) joined += part;
  return Write(joined.data(), joined.size());
}

Error FdStream::WriteParts(std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  // The cast only satisfies iovec's type: WriteAll moves the pointers but never changes the bytes.
  for (std::string_view part : parts) iov.push_back({const_cast<char*>(part.data()), part.size()});
  return WriteAll(fd_, iov.data(), iov.size());
}

}  // namespace wayfern::ipc
