#include "backend/transfer_loop.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "backend/curl_env.h"
#include "base/strings.h"

namespace wayfern::backend {
namespace {

constexpr long kMaxStreamsPerConnection = 1000;
// The longest sleep in curl_multi_poll: libcurl's timers and the hand-over
// wake-ups end it sooner whenever there is something to do.
constexpr int kMaxPollMs = 1000;

// The most room a body gets ahead of its bytes, on the strength of the
// length its answer announced: a frame (1 MiB) is the most the daemon takes.
constexpr size_t kAnnouncedRoomMax = size_t{1} << 20;

// How long a driving caller may sleep: up to its context's deadline, which
// nobody announces.
int PollTimeout(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return kMaxPollMs;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, kMaxPollMs));
}

}  // namespace

Transfer::Transfer(size_t max_body, CURL* easy)
    : easy_(easy != nullptr ? easy : curl_easy_init()), max_body_(max_body) {
  if (easy_ == nullptr) return;
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buf_);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::OnAttempt);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
}

Transfer::~Transfer() {
  // The handle goes first: it may still point at the header list and URL.
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(headers);
  curl_url_cleanup(url);
}

CURL* Transfer::ReleaseEasy() {
  if (easy_ != nullptr) {
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy_, CURLOPT_CURLU, nullptr);
  }
  return std::exchange(easy_, nullptr);
}

bool Transfer::RefusedUnprocessed() const {
  // libcurl 7.88 ends such a stream with CURLE_HTTP2 and no text of its own:
  // the stream was above the last one a GOAWAY let through (closed as
  // refused by nghttp2, not reset by the broker, which would be
  // CURLE_PARTIAL_FILE), or it was started on a connection that had already
  // been told to go away, and never sent. Every other HTTP/2 failure comes
  // with its own text or code.
  if (result != CURLE_HTTP2 || error_buf_[0] != '\0' || headers_done || !body.empty()) return false;
  long header_bytes = 0;
  curl_easy_getinfo(easy_, CURLINFO_HEADER_SIZE, &header_bytes);
  return header_bytes == 0;
}

void Transfer::ClearAnswer() {
  body.clear();
  content_type.clear();
  headers_done = body_capped = out_of_memory = answer_complete = false;
  result = CURLE_OK;
  content_type_seen_ = early_ = false;
  early_length_ = -1;
  error_buf_[0] = '\0';
  std::lock_guard<std::mutex> lock(mu_);
  done_ = aborted_ = false;
}

std::string Transfer::ErrorText() const {
  if (error_buf_[0] != '\0') return error_buf_;
  return curl_easy_strerror(result);
}

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  size_t room = t->max_body_ - t->body.size();
  // Past the cap: keep what fits and refuse the rest, which ends the transfer
  // instead of reading on to the end of an answer nobody will look at.
  size_t keep = std::min(len, room);
  try {
    // Growth doubles, as usual, but never past the cap: the buffer follows
    // the bytes that arrived, and a capped answer costs the cap, not twice
    // it. (reserve on a full string may double past what it is asked for; on
    // an empty one it takes the size asked.)
    if (t->body.size() + keep > t->body.capacity()) {
      // An answer that announced its length gets that room at once, so that a
      // large one is not copied again at each doubling; but only up to
      // kAnnouncedRoomMax, so that a length announced and never sent costs
      // little, and nothing larger could reach the daemon in one frame anyway.
      size_t want = std::max(t->body.capacity() * 2, t->body.size() + keep);
      curl_off_t announced = -1;
      if (t->body.empty() &&
          curl_easy_getinfo(t->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
          announced > 0) {
        want = std::max(want, std::min(static_cast<size_t>(announced), kAnnouncedRoomMax));
      }
      std::string grown;
      grown.reserve(std::min(want, t->max_body_));
      grown.append(t->body);
      t->body.swap(grown);
    }
    t->body.append(data, keep);
  } catch (const std::bad_alloc&) {
    // No exception may cross libcurl; refusing the bytes ends the transfer.
    t->out_of_memory = true;
    return 0;
  }
  if (keep < len) t->body_capped = true;
  if (t->early_ && t->early_length_ >= 0 && static_cast<curl_off_t>(t->body.size()) >= t->early_length_) {
    // The whole early answer is in: the rest of the request is not sent.
    t->answer_complete = true;
    return 0;
  }
  return keep;
}

bool Transfer::CheckEarlyAnswer() {
  if (upload_size <= 0) return true;
  curl_off_t sent = 0;
  curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent);
  if (sent >= upload_size) return true;
  early_ = true;
  curl_off_t announced = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced == 0) {
    answer_complete = true;
    return false;
  }
  // An answer of unknown length is read to its end, as libcurl does anyway
  // for one of 300 or more (it stops sending then).
  if (announced > 0) early_length_ = announced;
  return true;
}

int Transfer::OnAttempt(void* self, char*, char*, int, int) {
  ++static_cast<Transfer*>(self)->attempts;
  return CURL_PREREQFUNC_OK;
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  if (t->headers_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of a header block; an interim (1xx) answer has another after it.
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;
    if (t->offers_http2) {
      long version = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_HTTP_VERSION, &version);
      // libcurl reads the option as the transfer ends (7.88, as Debian 12
      // ships it; its documents allow no setopt in a callback in general):
      // the connection closes then instead of staying idle on the loop.
      if (version != CURL_HTTP_VERSION_2_0) curl_easy_setopt(t->easy_, CURLOPT_FORBID_REUSE, 1L);
    }
    t->headers_done = true;
    return t->CheckEarlyAnswer() ? len : 0;
  }
  if (line.starts_with("HTTP/")) {  // a new answer begins
    t->content_type.clear();
    t->content_type_seen_ = false;
    return len;
  }
  constexpr std::string_view kName = "content-type:";
  if (!t->content_type_seen_ && line.size() >= kName.size() &&
      strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
    try {
      t->content_type.assign(TrimHeaderSpace(line.substr(kName.size())));
    } catch (const std::bad_alloc&) {
      t->out_of_memory = true;
      return 0;
    }
    t->content_type_seen_ = true;
  }
  return len;
}

namespace {

CURLM* NewMulti(long max_idle_connections) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, max_idle_connections);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // libcurl stops at 100 streams per HTTP/2 connection on its own and opens
  // another connection past that. Lifted, the server's SETTINGS limit is the
  // one that counts, so concurrent calls share as few connections as it allows.
  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  return multi;
}

}  // namespace

Result<std::unique_ptr<TransferLoop>> TransferLoop::Start(long max_idle_connections) {
  CURLM* multi = NewMulti(max_idle_connections);
  if (multi == nullptr) return Error::New("backend: cannot create the transfer loop");
  std::unique_ptr<TransferLoop> loop(new TransferLoop(multi, max_idle_connections));

  // The new thread inherits the creating thread's signal mask.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  try {
    loop->thread_ = std::thread(&TransferLoop::Main, loop.get());
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return Error::New(std::string("backend: cannot start the I/O thread: ") + e.what());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return loop;
}

Result<std::unique_ptr<TransferLoop>> TransferLoop::StartLane() {
  CURLM* multi = NewMulti(1);
  if (multi == nullptr) return Error::New("backend: cannot create a transfer lane");
  return std::unique_ptr<TransferLoop>(new TransferLoop(multi, 1));
}

TransferLoop::~TransferLoop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      thread_cv_.notify_all();
    }
    curl_multi_wakeup(multi_);
    thread_.join();
  }
  curl_multi_cleanup(multi_);
}

void TransferLoop::Finish(Transfer& t, CURLcode result, bool aborted) {
  {
    std::lock_guard<std::mutex> lock(t.mu_);
    assert(!t.done_ && "a Run ends once");
    t.result = result;
    t.aborted_ = aborted;
    t.done_ = true;
  }
  // Notified once the lock is let go, the caller wakes once and finds the
  // lock free, instead of waking only to wait for it. The driver holds a
  // reference to `t` until Finish returns, so the Transfer outlives this.
  t.cv_.notify_all();
}

void TransferLoop::SetDriver(Driver to) {
#ifndef NDEBUG
  const std::thread::id self = std::this_thread::get_id();
  const bool io_thread = self == thread_.get_id();
  switch (driver_) {
    case Driver::kNone: assert(to == Driver::kCaller && !io_thread); break;
    case Driver::kCaller: assert(to != Driver::kCaller && driving_thread_ == self); break;
    case Driver::kThread: assert(to != Driver::kCaller && io_thread && driving_thread_ == self); break;
  }
  driving_thread_ = to == Driver::kCaller   ? self
                    : to == Driver::kThread ? thread_.get_id()
                                            : std::thread::id();
#endif
  driver_ = to;
}

void TransferLoop::AssertDriving() const { assert(driving_thread_ == std::this_thread::get_id()); }

TransferLoop::Outcome TransferLoop::Run(const std::shared_ptr<Transfer>& t, const ContextPtr& ctx) {
  if (ctx->Done()) return Outcome::kCancelled;
  bool drive = false, wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return Outcome::kClosed;
    assert((thread_.joinable() || driver_ == Driver::kNone) && "one Run at a time on a lane");
    if (driver_ == Driver::kNone) {
      SetDriver(Driver::kCaller);
      drive = true;
    } else {
      adds_.push_back(t);
      wake = std::exchange(polling_, false);
    }
  }
  if (drive) return DriveOwn(t, ctx);
  if (wake) curl_multi_wakeup(multi_);
  return Await(t, ctx);
}

TransferLoop::Outcome TransferLoop::DriveOwn(const std::shared_ptr<Transfer>& own, const ContextPtr& ctx) {
  {
    std::lock_guard<std::mutex> lock(own->mu_);
    own->driving_ = true;
  }
  // While the caller drives, a cancel must end its wait in curl_multi_poll.
  // The flag is cleared under the transfer's lock before the loop is handed
  // on, so a late waker never touches the multi handle of a loop that another
  // thread drives, or that is gone.
  uint64_t waker = ctx->AddWaker([this, own] {
    std::lock_guard<std::mutex> lock(own->mu_);
    if (own->driving_) curl_multi_wakeup(multi_);
  });
  const bool fresh = IdleConnectionHasInput();
  if (fresh) curl_easy_setopt(own->easy(), CURLOPT_FRESH_CONNECT, 1L);
  Add(own, false);
  // A context found done before libcurl moves on ends the transfer at once,
  // even if its answer is waiting in a socket.
  bool cancelled = false;
  while (own->added_) {
    if (ctx->Done()) {
      cancelled = true;
      Remove(own, CURLE_ABORTED_BY_CALLBACK, true);
      break;
    }
    if (!Pass() || !own->added_) break;
    Poll(PollTimeout(*ctx));
  }
  {
    std::lock_guard<std::mutex> lock(own->mu_);
    assert(own->done_);
    own->driving_ = false;
  }
  if (fresh) curl_easy_setopt(own->easy(), CURLOPT_FRESH_CONNECT, 0L);
  HandOn();
  ctx->RemoveWaker(waker);
  if (!own->aborted_) return Outcome::kCompleted;
  return cancelled ? Outcome::kCancelled : Outcome::kClosed;
}

void TransferLoop::ServeOthers() {
  // The thread lets go as soon as nothing is left, so that the next lone
  // caller drives the loop itself.
  while (Pass() && !running_.empty()) Poll(kMaxPollMs);
  HandOn();
}

TransferLoop::Outcome TransferLoop::Await(const std::shared_ptr<Transfer>& t, const ContextPtr& ctx) {
  // The context's error is set before its wakers run, and the waker takes the
  // transfer's lock, so the wait below cannot miss a cancel. The waker holds
  // its own reference: it may still be running on the cancelling thread after
  // RemoveWaker has returned.
  uint64_t waker = ctx->AddWaker([t] {
    std::lock_guard<std::mutex> lock(t->mu_);
    t->cv_.notify_all();
  });
  const auto deadline = ctx->Deadline();
  bool cancelled = false;
  {
    std::unique_lock<std::mutex> lock(t->mu_);
    while (!t->done_ && !ctx->Done()) {
      if (deadline) {
        t->cv_.wait_until(lock, *deadline);
      } else {
        t->cv_.wait(lock);
      }
    }
    if (!t->done_) {
      // Whoever drives the loop removes it: a transfer waiting here is handed
      // over or running, so the loop has a driver.
      cancelled = true;
      lock.unlock();
      bool wake;
      {
        std::lock_guard<std::mutex> q(mu_);
        removes_.push_back(t);
        wake = std::exchange(polling_, false);
      }
      if (wake) curl_multi_wakeup(multi_);
      lock.lock();
      t->cv_.wait(lock, [&] { return t->done_; });
    }
  }
  ctx->RemoveWaker(waker);
  if (!t->aborted_) return Outcome::kCompleted;  // it may have ended just before the removal
  return cancelled ? Outcome::kCancelled : Outcome::kClosed;
}

bool TransferLoop::Pass() {
  AssertDriving();
  bool stop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken_adds_.swap(adds_);
    taken_removes_.swap(removes_);
    stop = stop_;
    polling_ = false;
  }
  for (auto& t : taken_adds_) Add(t, stop);
  taken_adds_.clear();
  // A removal may name a transfer that has completed meanwhile: its caller
  // then finds it done and takes the answer.
  for (auto& t : taken_removes_) {
    if (t->added_) Remove(t, CURLE_ABORTED_BY_CALLBACK, true);
  }
  taken_removes_.clear();
  if (stop) {
    while (!running_.empty()) Remove(running_.begin()->second, CURLE_ABORTED_BY_CALLBACK, true);
    return false;
  }

  int still_running = 0;
  curl_multi_perform(multi_, &still_running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = running_.find(msg->easy_handle);
    if (it == running_.end()) continue;
    CURLcode result = msg->data.result;  // msg is invalid once the handle is removed
    Remove(it->second, result, false);
  }
  return true;
}

void TransferLoop::Poll(int timeout_ms) {
  AssertDriving();
  {
    // Callers wake the handle only while the driver sleeps: one that hands
    // over work before this point is seen here instead.
    std::lock_guard<std::mutex> lock(mu_);
    if (!adds_.empty() || !removes_.empty() || stop_) return;
    polling_ = true;
  }
  curl_multi_poll(multi_, nullptr, 0, timeout_ms, nullptr);
}

void TransferLoop::HandOn() {
  AssertDriving();
  // The I/O thread is woken only for its turn, or when it is stopping and
  // waits for the loop to have no driver. A stale removal (of a transfer that
  // has ended) counts as work, so that it is dropped at once. The notify stays
  // under the lock: once it is let go, the I/O thread may finish and the loop
  // be destroyed while this caller is still here.
  std::lock_guard<std::mutex> lock(mu_);
  polling_ = false;
  const bool work_remains = !running_.empty() || !adds_.empty() || !removes_.empty();
  // A lane's one caller hands nothing over, and its own transfer has ended.
  assert(thread_.joinable() || !work_remains);
  SetDriver(work_remains ? Driver::kThread : Driver::kNone);
  if (driver_ == Driver::kThread || stop_) thread_cv_.notify_all();
}

void TransferLoop::Add(const std::shared_ptr<Transfer>& t, bool stop) {
  AssertDriving();
  assert(!t->added_ && !running_.contains(t->easy()));
  // A connection takes its close function from the handle that opened it,
  // and stays in this loop's cache: it closes as this loop says.
  curl_easy_setopt(t->easy(), CURLOPT_CLOSESOCKETFUNCTION, &TransferLoop::CloseSocket);
  curl_easy_setopt(t->easy(), CURLOPT_CLOSESOCKETDATA, this);
  if (stop) {
    Finish(*t, CURLE_ABORTED_BY_CALLBACK, true);
  } else if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy()); rc != CURLM_OK) {
    std::string_view text = curl_multi_strerror(rc);
    text = text.substr(0, CURL_ERROR_SIZE - 1);
    std::copy(text.begin(), text.end(), t->error_buf_);
    t->error_buf_[text.size()] = '\0';
    Finish(*t, CURLE_FAILED_INIT, false);
  } else {
    t->added_ = true;
    running_.emplace(t->easy(), t);
    CapConnections();
  }
}

bool TransferLoop::IdleConnectionHasInput() {
  AssertDriving();
  return !thread_.joinable() && HasInputWaiting(idle_socket_);
}

int TransferLoop::CloseSocket(void* self, curl_socket_t s) {
  auto* loop = static_cast<TransferLoop*>(self);
  // Only a lane's driver closes its connections, and only its driver reads
  // idle_socket_; a shared loop never sets it.
  if (!loop->thread_.joinable() && s == loop->idle_socket_) loop->idle_socket_ = CURL_SOCKET_BAD;
  if (loop->reset_on_close_.load(std::memory_order_relaxed)) {
    const linger reset{.l_onoff = 1, .l_linger = 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  return close(s);
}

void TransferLoop::CapConnections() {
  // libcurl checks the cap as a transfer ends, when it still counts among
  // those running: one fewer, so that the last to end does not stay open
  // beyond max_idle_.
  long busy = std::max<long>(0, static_cast<long>(running_.size()) - 1);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, busy + max_idle_);
}

void TransferLoop::Remove(std::shared_ptr<Transfer> t, CURLcode result, bool aborted) {
  AssertDriving();
  assert(t->added_ && running_.contains(t->easy()) && running_.at(t->easy()) == t);
  // Everything that reads the handle comes before Finish, after which the
  // caller may already be giving the handle to another transfer.
  running_.erase(t->easy());
  if (!thread_.joinable()) {
    // A lane's transfer that completed leaves its connection idle in the
    // cache, if libcurl kept it: this is its socket, until libcurl closes it.
    idle_socket_ = CURL_SOCKET_BAD;
    if (!aborted) curl_easy_getinfo(t->easy(), CURLINFO_ACTIVESOCKET, &idle_socket_);
  }
  curl_multi_remove_handle(multi_, t->easy());
  CapConnections();
  t->added_ = false;
  Finish(*t, result, aborted);
}

void TransferLoop::Main() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      thread_cv_.wait(lock,
                      [&] { return driver_ == Driver::kThread || (stop_ && driver_ == Driver::kNone); });
      if (driver_ != Driver::kThread) return;
    }
    ServeOthers();
  }
}

}  // namespace wayfern::backend
