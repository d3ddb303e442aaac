#include "ipc/stream.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace wayfern::ipc {

Result<size_t> FdStream::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return SystemError("read", errno);
  }
}

Error FdStream::Write(const char* buf, size_t n) {
  size_t done = 0;
  bool socket = true;
  while (done < n) {
    // send() with MSG_NOSIGNAL on sockets; write() where that is not a socket.
    ssize_t w = socket ? send(fd_, buf + done, n - done, MSG_NOSIGNAL) : write(fd_, buf + done, n - done);
    if (w < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", errno);
    }
    done += static_cast<size_t>(w);
  }
  return Error();
}

Error Stream::WriteParts(std::span<const std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) joined += part;
  return Write(joined.data(), joined.size());
}

Error FdStream::WriteParts(std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view part : parts) {
    if (!part.empty()) iov.push_back({const_cast<char*>(part.data()), part.size()});
  }
  size_t first = 0;  // iov[first...] is what is left to write
  bool socket = true;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    ssize_t w;
    if (socket) {
      msghdr msg{};
      msg.msg_iov = &iov[first];
      msg.msg_iovlen = static_cast<size_t>(count);
      w = sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (w < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      w = writev(fd_, &iov[first], count);
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", errno);
    }
    // Step past what went out, whole parts first.
    for (size_t done = static_cast<size_t>(w); done > 0 && first < iov.size();) {
      size_t take = std::min(done, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      done -= take;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return Error();
}

}  // namespace wayfern::ipc
