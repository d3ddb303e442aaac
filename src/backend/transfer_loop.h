// One libcurl multi handle driven by one I/O thread. Every transfer of a
// Client runs on it, so all callers share one connection pool, and HTTP/2
// streams of concurrent calls share one connection.
#ifndef WAYFERN_BACKEND_TRANSFER_LOOP_H_
#define WAYFERN_BACKEND_TRANSFER_LOOP_H_

#include <curl/curl.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"

namespace wayfern::backend {

// One HTTP exchange. The caller sets up `easy` (the answer callbacks are
// already installed), hands the Transfer to TransferLoop::Run and reads the
// answer fields once Run has returned: until then only the I/O thread
// touches them.
class Transfer {
 public:
  // `max_body` caps the answer body kept; reaching it ends the transfer.
  explicit Transfer(size_t max_body);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  // Owned here so that they outlive the transfer; set by the caller.
  curl_slist* headers = nullptr;
  CURLU* url = nullptr;

  // The answer.
  std::string body;
  std::string content_type;   // the final answer's first Content-Type value
  bool headers_done = false;  // the final (non-1xx) answer's header block was read
  bool body_capped = false;   // the body reached max_body and the rest was refused
  CURLcode result = CURLE_OK;
  // libcurl's detailed text for `result`, or empty.
  std::string ErrorText() const;

 private:
  friend class TransferLoop;
  static size_t OnBody(char* data, size_t size, size_t n, void* self);
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);

  CURL* easy_;
  size_t max_body_;
  bool content_type_seen_ = false;
  char error_buf_[CURL_ERROR_SIZE] = {};

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;     // the I/O thread is finished with the handle
  bool woken_ = false;    // the caller's context was cancelled
  bool aborted_ = false;  // removed before it completed
};

class TransferLoop {
 public:
  // Creates the multi handle and starts the I/O thread with SIGINT, SIGTERM
  // and SIGPIPE blocked, so that a signal meant for the process never takes
  // its default effect there.
  static Result<std::unique_ptr<TransferLoop>> Start(long max_idle_connections);

  // Stops the I/O thread. Transfers still running end as kClosed; no Run may
  // start once destruction has begun.
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  enum class Outcome {
    kCompleted,  // ended on its own: see Transfer::result
    kCancelled,  // `ctx` was done first; the transfer was removed at once
    kClosed,     // the loop is shutting down
  };
  // Runs `t` to its end, or until `ctx` is done (cancelled, or its deadline
  // passed). Safe to call from many threads at once.
  Outcome Run(const std::shared_ptr<Transfer>& t, const ContextPtr& ctx);

 private:
  explicit TransferLoop(CURLM* multi) : multi_(multi) {}
  void Main();
  void Finish(Transfer& t, CURLcode result, bool aborted);

  CURLM* const multi_;
  std::thread thread_;

  std::mutex mu_;  // guards the hand-over queues and stop_
  std::deque<std::shared_ptr<Transfer>> adds_;
  std::deque<std::shared_ptr<Transfer>> removes_;
  bool stop_ = false;

  // I/O thread only: the transfers added to the multi handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
};

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_TRANSFER_LOOP_H_
