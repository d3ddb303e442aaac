#include "app/listener.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "app/events.h"
#include "base/file.h"
#include "ipc/stream.h"

namespace wayfern::app {
namespace {

// Connection threads do blocking exact-length reads and writes and keep
// little on the stack; a small stack keeps many busy connections cheap.
constexpr size_t kConnectionStack = 256 * 1024;

// A connection with no frame under way waits for its next one without a
// thread: once its thread has waited this long for a byte, it parks the
// connection on the poller and is free for another. An idle connection then
// costs its descriptor and its task, not a thread and its stack.
constexpr std::chrono::milliseconds kIdleTime{1000};

// The system's configured maximum backlog; listen() caps larger values anyway.
int MaxBacklog() {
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

  void ShutdownOnce() {
    std::lock_guard<std::mutex> lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Starts `run(arg)` on a detached thread with a connection's stack; the
// error number when it cannot.
int StartThread(void* (*run)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

class Poller;

// One connection, from its accept to its close. Whoever holds it (the thread
// serving it, or the poller while it is parked) is the only one to touch it.
struct ConnTask {
  ContextPtr ctx;
  const ipc::Dispatcher* d;
  int fd;
  // Where the connection parks when idle; null when it keeps its thread
  // from its first frame to its close (there is no poller).
  Poller* poller;
};

void ServeTask(ConnTask* task);

// The parked connections: an epoll set of their descriptors, waited on by
// one thread at a time, the leader. When a parked connection has something
// to read (a frame, or its end), the leader takes it out of the set, hands the
// waiting on to the spare thread (or to a new one when there is no spare), and
// serves the connection itself: the call runs on a thread that has served
// before, after one wake-up, as it would on a thread of its own. A thread
// whose connection has parked or ended leads or becomes the spare if that
// role is free, and ends otherwise, so that at most two threads wait,
// whatever the number of connections. Made once by serve and never
// destroyed: threads park connections until the process ends.
class Poller {
 public:
  // The poller with its first leader running, or null if either cannot be
  // made.
  static Poller* Start() {
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return nullptr;
    auto* poller = new (std::nothrow) Poller(epfd);
    if (poller == nullptr || StartThread(Lead, poller) != 0) {
      delete poller;
      ::close(epfd);
      return nullptr;
    }
    return poller;
  }

  // Hands `task` over: on true it is the poller's, and the caller must not
  // touch it again; on false (the set refused it) it is still the caller's.
  bool Park(ConnTask* task) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = task;
    return epoll_ctl(epfd_, EPOLL_CTL_ADD, task->fd, &ev) == 0;
  }

  // Run by a thread that has no connection to serve: leads, or waits as
  // the spare until the leader hands the waiting on, and serves each
  // connection it takes; returns once both roles are taken.
  void Work() {
    for (ConnTask* task; (task = Next()) != nullptr;) ServeTask(task);
  }

 private:
  explicit Poller(int epfd) : epfd_(epfd) {}

  static void* Lead(void* arg) {
    static_cast<Poller*>(arg)->Work();
    return nullptr;
  }

  // The next parked connection with something to read, taken out of the
  // set, once this thread has led; null if a leader and a spare are there.
  ConnTask* Next() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (leading_) {
        if (spare_) return nullptr;
        spare_ = true;
        cv_.wait(lock, [this] { return !leading_; });
        spare_ = false;
      }
      leading_ = true;
    }
    // epoll_wait fails only when interrupted (as by a stop and a continue)
    // or given a bad descriptor or buffer: it waits again.
    epoll_event ev;
    while (epoll_wait(epfd_, &ev, 1, -1) != 1) {
    }
    auto* task = static_cast<ConnTask*>(ev.data.ptr);
    epoll_ctl(epfd_, EPOLL_CTL_DEL, task->fd, nullptr);
    HandOver();
    return task;
  }

  // Hands the waiting on to the spare, starting a thread first when there
  // is none (it becomes the spare, or the leader if this one is done by
  // then). When no thread can be started, the connection is still served, by
  // this thread, and nobody leads until a thread is done with its
  // connection: parked connections wait, none is dropped.
  void HandOver() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!spare_) {
      lock.unlock();
      StartThread(Lead, this);
      lock.lock();
    }
    leading_ = false;
    cv_.notify_one();
  }

  const int epfd_;
  std::mutex mu_;  // guards leading_ and spare_
  std::condition_variable cv_;
  bool leading_ = false;  // a thread waits on the set
  bool spare_ = false;    // a thread waits in Next to lead
};

// Serves the connection until it ends or, given a poller, until it goes idle
// and is parked.
void ServeTask(ConnTask* task) {
  ipc::FdStream stream =
      task->poller != nullptr ? ipc::FdStream::WithIdleTime(task->fd, kIdleTime) : ipc::FdStream(task->fd);
  Error err;
  for (;;) {
    // Serve turns a shortage of memory into its error.
    err = ipc::Serve(task->ctx, stream, *task->d);
    if (!err.Is(ipc::ErrIdle())) break;
    if (task->poller->Park(task)) return;
    // Refused a place in the set: this thread keeps the connection and
    // waits for its next frame (the stream without its idle time until the
    // frame is read), then tries again.
  }
  // Only the log line is left that could throw, and this connection is the
  // one to pay for it.
  try {
    if (err) kConnClosed.Log(err.message());
  } catch (const std::bad_alloc&) {
  }
  ::close(task->fd);
  delete task;
}

// A thread of one connection's own, started when it could not be parked;
// once it is done with it, the thread works for the poller if there is one.
void* ServeConnection(void* arg) {
  auto* task = static_cast<ConnTask*>(arg);
  Poller* const poller = task->poller;
  ServeTask(task);
  if (poller != nullptr) poller->Work();
  return nullptr;
}

// Takes on an accepted connection: it waits for its first frame parked, as
// an idle one does, or on a thread of its own without a poller.
void StartConnection(const ContextPtr& ctx, const ipc::Dispatcher& d, int fd, Poller* poller) {
  // The connection's calls derive their contexts from one of its own, so that
  // they register with the process's context once per connection, not every
  // connection thread for every call. Made here, as the task is: a connection
  // thread allocates nothing until its first frame comes, so an idle one
  // costs no allocator cache of its own.
  ConnTask* task = nullptr;
  try {
    task = new ConnTask{Context::WithCancel(ctx), &d, fd, poller};
  } catch (const std::bad_alloc&) {
  }
  int rc = ENOMEM;
  if (task != nullptr) {
    if (poller != nullptr && poller->Park(task)) return;
    rc = StartThread(ServeConnection, task);
    if (rc == 0) return;
  }
  ::close(fd);
  delete task;
  kConnClosed.Log("start connection thread: " + std::string(strerror(rc)));
}

// Clears the way for the bind: a socket left at `path` (by a run that was
// killed, or by an instance this one takes over from) is removed, and so is an
// empty directory. Anything else stays as it is (a regular file, a FIFO, a
// device, a non-empty directory, a symbolic link wherever it points), and the
// bind then fails on it. lstat looks at the entry itself, never through a
// link; unlink removes the entry, never what a link names; rmdir removes only
// an empty directory, whatever has come to stand at the path since the look.
// The outcome is ignored: the bind decides.
void RemoveLeftover(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    unlink(path.c_str());
  } else if (S_ISDIR(st.st_mode)) {
    rmdir(path.c_str());
  }
}

// What identifies the socket file this process bound, so that the clean-up
// removes that one only, never a socket another instance has bound since.
struct SocketFile {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;

  bool IsAt(const std::string& path) const {
    struct stat st;
    return known && lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev &&
           st.st_ino == ino;
  }
};

// Whoever can connect has requests signed as this installation, so the socket
// is the owner's alone: it is bound under a mask that leaves no group or other
// bits, whatever mask the process was started with. Nothing else creates files
// while serve starts, so the process-wide mask is safe to change here.
Error ListenUnix(const std::string& path, int* out, SocketFile* file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return SystemError("bind", ENAMETOOLONG);
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket", errno);
  const mode_t mask = umask(0177);
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  umask(mask);
  if (bound != 0) {
    ::close(fd);
    return SystemError("bind", bind_errno);
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) *file = SocketFile{st.st_dev, st.st_ino, true};
  if (listen(fd, MaxBacklog()) != 0) {
    Error err = SystemError("listen", errno);
    ::close(fd);
    return err;
  }
  *out = fd;
  return Error();
}

// Accept failures that say the process or the machine is short of something
// (descriptors, buffers, memory) pass once connections close; serving pauses
// and tries again instead of ending every other connection.
bool OutOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Failures that concern only the connection being accepted: an interrupted
// wait, a queued connection its peer abandoned, a protocol error on it.
bool ConnectionOnly(int err) { return err == EINTR || err == ECONNABORTED || err == EPROTO; }

// The pause after a shortage: from 5 ms, doubling up to 1 s, back to the
// start after a connection is accepted. At most one line a second is logged.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  void Reset() { delay_ = kFirst; }

  // Logs (unless a line went out less than a second ago), then waits; false
  // if `ctx` was cancelled meanwhile.
  bool Pause(const ContextPtr& ctx, int err) {
    const Clock::time_point now = Clock::now();
    if (!logged_ || now - last_log_ >= std::chrono::seconds(1)) {
      kAcceptRetry.Log(strerror(err));
      last_log_ = now;
      logged_ = true;
    }
    const bool done = ctx->WaitFor(delay_);
    delay_ = std::min(delay_ * 2, kMax);
    return !done;
  }

 private:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};
  std::chrono::milliseconds delay_ = kFirst;
  Clock::time_point last_log_;
  bool logged_ = false;
};

}  // namespace

Error serve(const ContextPtr& ctx, const std::string& socketPath, const ipc::Dispatcher& d) {
  RemoveLeftover(socketPath);
  auto ln = std::make_shared<Listener>();
  SocketFile file;
  if (Error err = ListenUnix(socketPath, &ln->fd, &file))
    return Error::Wrap("listen " + socketPath + ": ", err);

  // The watcher: cancellation shuts the listener down, ending a pending accept.
  uint64_t watcher = ctx->AddWaker([ln] { ln->ShutdownOnce(); });
  if (ctx->Done()) ln->ShutdownOnce();

  // Without a poller (the system refused an epoll set or a thread), every
  // connection keeps a thread of its own from its accept to its close.
  Poller* const poller = Poller::Start();
  kListening.Log(socketPath);
  Error failure;
  AcceptBackoff backoff;
  for (;;) {
    int fd = accept4(ln->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff.Reset();
      StartConnection(ctx, d, fd, poller);
      continue;
    }
    const int err = errno;
    if (ConnectionOnly(err)) continue;
    if (OutOfResources(err) && !ctx->Done() && backoff.Pause(ctx, err)) continue;
    failure = Error::New(strerror(err));
    break;
  }

  ctx->RemoveWaker(watcher);
  // Another instance may have taken the path over since: its socket stays.
  if (file.IsAt(socketPath)) unlink(socketPath.c_str());
  ln->Close();
  if (ctx->Done()) return Error();
  return Error::Wrap("accept: ", failure);
}

}  // namespace wayfern::app
