#include "app/serve.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/file.h"
#include "base/log.h"
#include "ipc/stream.h"

namespace wayfern::app {
namespace {

// Connection threads do blocking exact-length reads and writes and keep
// little on the stack; a small stack keeps thousands of idle connections cheap.
constexpr size_t kConnectionStack = 256 * 1024;

// The system's configured maximum backlog; listen() caps larger values anyway.
int maxBacklog() {
  Result<std::string> text = ReadFile("/proc/sys/net/core/somaxconn");
  if (text.ok()) {
    int n = atoi(text->c_str());
    if (n > 0) return n;
  }
  return SOMAXCONN;
}

// The listening descriptor, shared by the accept loop and the cancellation
// waker. The waker only shuts the socket down (which fails a pending accept);
// the owner closes it once. The lock keeps a late waker from touching a
// descriptor number that may already belong to someone else.
struct Listener {
  std::mutex mu;
  int fd = -1;

  void shutdownOnce() {
    std::lock_guard<std::mutex> lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct ConnTask {
  ContextPtr ctx;
  const ipc::Dispatcher* d;
  int fd;
};

void* serveConnection(void* arg) {
  std::unique_ptr<ConnTask> task(static_cast<ConnTask*>(arg));
  ipc::FdStream stream(task->fd);
  if (Error err = ipc::Serve(task->ctx, stream, *task->d)) {
    Log("wayfern-app: conn closed with error: " + err.message());
  }
  ::close(task->fd);
  return nullptr;
}

// Starts a detached thread for one connection; on failure the connection is
// closed and one line logged, and serving goes on.
void startConnection(const ContextPtr& ctx, const ipc::Dispatcher& d, int fd) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  auto* task = new ConnTask{ctx, &d, fd};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, serveConnection, task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete task;
    ::close(fd);
    Log("wayfern-app: conn closed with error: start connection thread: " + std::string(strerror(rc)));
  }
}

// Removes a file, or failing that an empty directory; the outcome is ignored.
void removePath(const std::string& path) {
  if (unlink(path.c_str()) != 0) rmdir(path.c_str());
}

Error listenUnix(const std::string& path, int* out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return SystemError("bind", ENAMETOOLONG);
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket", errno);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error err = SystemError("bind", errno);
    ::close(fd);
    return err;
  }
  if (listen(fd, maxBacklog()) != 0) {
    Error err = SystemError("listen", errno);
    ::close(fd);
    return err;
  }
  *out = fd;
  return Error();
}

}  // namespace

Error serve(const ContextPtr& ctx, const std::string& socketPath, const ipc::Dispatcher& d) {
  removePath(socketPath);
  auto ln = std::make_shared<Listener>();
  if (Error err = listenUnix(socketPath, &ln->fd)) return Error::Wrap("listen " + socketPath + ": ", err);

  // The watcher: cancellation shuts the listener down, ending a pending accept.
  uint64_t watcher = ctx->AddWaker([ln] { ln->shutdownOnce(); });
  if (ctx->Done()) ln->shutdownOnce();

  Log("wayfern-app: listening on " + socketPath);
  Error failure;
  for (;;) {
    int fd = accept4(ln->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      startConnection(ctx, d, fd);
      continue;
    }
    // An interrupted wait, or a queued connection its peer abandoned, is no failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    failure = Error::New(strerror(errno));
    break;
  }

  ctx->RemoveWaker(watcher);
  removePath(socketPath);
  ln->close();
  if (ctx->Done()) return Error();
  return Error::Wrap("accept: ", failure);
}

}  // namespace wayfern::app
