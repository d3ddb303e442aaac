#include "backend/transfer_loop.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

namespace wayfern::backend {

Transfer::Transfer(size_t max_body) : easy_(curl_easy_init()), max_body_(max_body) {
  if (easy_ == nullptr) return;
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buf_);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
}

Transfer::~Transfer() {
  // The handle goes first: it may still point at the header list and URL.
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(headers);
  curl_url_cleanup(url);
}

std::string Transfer::ErrorText() const {
  if (error_buf_[0] != '\0') return error_buf_;
  return curl_easy_strerror(result);
}

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  size_t room = t->max_body_ - t->body.size();
  if (len <= room) {
    t->body.append(data, len);
    return len;
  }
  // Past the cap: keep what fits and refuse the rest, which ends the transfer
  // instead of reading on to the end of an answer nobody will look at.
  t->body.append(data, room);
  t->body_capped = true;
  return room;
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
    if (code >= 200) t->headers_done = true;
    return len;
  }
  if (line.starts_with("HTTP/")) {  // a new answer begins
    t->content_type.clear();
    t->content_type_seen_ = false;
    return len;
  }
  constexpr std::string_view kName = "content-type:";
  if (!t->content_type_seen_ && line.size() >= kName.size() &&
      strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->content_type.assign(value);
    t->content_type_seen_ = true;
  }
  return len;
}

Result<std::unique_ptr<TransferLoop>> TransferLoop::Start(long max_idle_connections) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return Error::New("backend: cannot create the transfer loop");
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, max_idle_connections);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::unique_ptr<TransferLoop> loop(new TransferLoop(multi));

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

TransferLoop::~TransferLoop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
  }
  curl_multi_cleanup(multi_);
}

void TransferLoop::Finish(Transfer& t, CURLcode result, bool aborted) {
  std::lock_guard<std::mutex> lock(t.mu_);
  t.result = result;
  t.aborted_ = aborted;
  t.done_ = true;
  t.cv_.notify_all();
}

TransferLoop::Outcome TransferLoop::Run(const std::shared_ptr<Transfer>& t, const ContextPtr& ctx) {
  if (ctx->Done()) return Outcome::kCancelled;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return Outcome::kClosed;
    adds_.push_back(t);
  }
  curl_multi_wakeup(multi_);

  // The waker holds its own reference: it may still be running on the
  // cancelling thread after RemoveWaker has returned.
  uint64_t waker = ctx->AddWaker([t] {
    std::lock_guard<std::mutex> lock(t->mu_);
    t->woken_ = true;
    t->cv_.notify_all();
  });
  const auto deadline = ctx->Deadline();
  bool cancelled = false;
  {
    std::unique_lock<std::mutex> lock(t->mu_);
    while (!t->done_ && !t->woken_ && !ctx->Done()) {
      if (deadline) {
        t->cv_.wait_until(lock, *deadline);
      } else {
        t->cv_.wait(lock);
      }
    }
    if (!t->done_) {
      cancelled = true;
      lock.unlock();
      {
        std::lock_guard<std::mutex> q(mu_);
        removes_.push_back(t);
      }
      curl_multi_wakeup(multi_);
      lock.lock();
      t->cv_.wait(lock, [&] { return t->done_; });
    }
  }
  ctx->RemoveWaker(waker);
  if (!t->aborted_) return Outcome::kCompleted;  // it may have ended just before the removal
  return cancelled ? Outcome::kCancelled : Outcome::kClosed;
}

void TransferLoop::Main() {
  std::deque<std::shared_ptr<Transfer>> adds, removes;
  for (;;) {
    bool stop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      adds.swap(adds_);
      removes.swap(removes_);
      stop = stop_;
    }
    for (auto& t : adds) {
      if (stop) {
        Finish(*t, CURLE_ABORTED_BY_CALLBACK, true);
      } else if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy()); rc != CURLM_OK) {
        std::string_view text = curl_multi_strerror(rc);
        text = text.substr(0, CURL_ERROR_SIZE - 1);
        std::copy(text.begin(), text.end(), t->error_buf_);
        t->error_buf_[text.size()] = '\0';
        Finish(*t, CURLE_FAILED_INIT, false);
      } else {
        running_.emplace(t->easy(), t);
      }
    }
    adds.clear();
    // A removal may name a transfer that has completed meanwhile: its caller
    // then finds it done and takes the answer.
    for (auto& t : removes) {
      if (running_.erase(t->easy()) == 0) continue;
      curl_multi_remove_handle(multi_, t->easy());
      Finish(*t, CURLE_ABORTED_BY_CALLBACK, true);
    }
    removes.clear();
    if (stop) break;

    int still_running = 0;
    curl_multi_perform(multi_, &still_running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = running_.find(msg->easy_handle);
      if (it == running_.end()) continue;
      std::shared_ptr<Transfer> t = std::move(it->second);
      running_.erase(it);
      CURLcode result = msg->data.result;  // msg is invalid once the handle is removed
      curl_multi_remove_handle(multi_, t->easy());
      Finish(*t, result, false);
    }
    // Sleeps until a socket is ready, a libcurl timer is due or Run wakes it.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  for (auto& [easy, t] : running_) {
    curl_multi_remove_handle(multi_, easy);
    Finish(*t, CURLE_ABORTED_BY_CALLBACK, true);
  }
  running_.clear();
}

}  // namespace wayfern::backend
