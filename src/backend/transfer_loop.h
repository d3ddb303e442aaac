// A libcurl multi handle that transfers run on, with its connection pool.
//
// A shared loop is one that many callers' transfers run on at once, so that
// the HTTP/2 streams of concurrent calls share its connection. One thread at
// a time drives the handle. A caller that finds it idle drives it on its own
// thread until its own transfer ends, which spares a lone call two thread
// hand-offs. A caller that finds it driven hands its transfer over and waits.
// When a driving caller is done and others' transfers are still running, the
// loop's own I/O thread takes over until none are left.
//
// A lane is a loop without the I/O thread, which one caller at a time takes
// for its own transfer: that caller always drives it, so no thread ever waits
// for another, and the connection the lane keeps serves its next caller.
#ifndef WAYFERN_BACKEND_TRANSFER_LOOP_H_
#define WAYFERN_BACKEND_TRANSFER_LOOP_H_

#include <curl/curl.h>

#include <atomic>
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
// answer fields once Run has returned: until then only the thread driving
// the loop touches them.
class Transfer {
 public:
  // `max_body` caps the answer body kept; reaching it ends the transfer.
  // `easy` is a handle to use, new or given up by an earlier Transfer;
  // without one a new handle is made.
  explicit Transfer(size_t max_body, CURL* easy = nullptr);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  // Gives up the handle for another Transfer, null if there is none: its
  // options stay as they are, but for those that point at this Transfer or
  // at what it owns (the header list and URL), which are cleared. Only once
  // Run has returned, or if it was never called.
  CURL* ReleaseEasy();
  // Owned here so that they outlive the transfer; set by the caller.
  curl_slist* headers = nullptr;
  CURLU* url = nullptr;

  // The answer.
  std::string body;
  std::string content_type;    // the final answer's first Content-Type value
  bool headers_done = false;   // the final (non-1xx) answer's header block was read
  bool body_capped = false;    // the body reached max_body and the rest was refused
  bool out_of_memory = false;  // the answer could not be stored and was refused
  // The request body's length, which the caller sets when it sends one: an
  // answer whose header block ends before that much was sent is an early
  // answer (see answer_complete).
  curl_off_t upload_size = 0;
  // HTTP/2 was offered: an answer over HTTP/1.1 then closes its connection
  // once done, instead of leaving it idle on a loop made to share one.
  bool offers_http2 = false;

  // An answer that came before the request was sent whole (an edge refusing
  // a large body on its headers, say) ends the transfer once the length it
  // announced is in, instead of sending the rest to a broker that no longer
  // reads: the transfer then ends in CURLE_WRITE_ERROR, with the answer
  // complete in the fields above and this set.
  bool answer_complete = false;

  // How many times libcurl started to send the request: more than once when
  // it sent it again on a new connection, because an HTTP/2 stream was
  // refused or a reused connection closed before any of the answer came
  // (over HTTP/1.1, what a broker that closes idle connections, on a reload
  // say, does to a request that arrives as it closes). libcurl counts those
  // retries on the handle, across transfers, and gives up for good after
  // five, so a handle that has retried is not given to another call.
  int attempts = 0;
  // The exchange failed in a way that shows the broker never saw the request:
  // its HTTP/2 connection ended (a GOAWAY, a reload) with the stream refused
  // or never started, and nothing of an answer came. Sending it again on
  // another connection is safe.
  bool RefusedUnprocessed() const;
  // Makes the transfer ready to run again on the same handle: the answer
  // fields are cleared, the request stays.
  void ClearAnswer();
  CURLcode result = CURLE_OK;
  // libcurl's detailed text for `result`, or empty.
  std::string ErrorText() const;

 private:
  friend class TransferLoop;
  static size_t OnBody(char* data, size_t size, size_t n, void* self);
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static int OnAttempt(void* self, char* remote_ip, char* local_ip, int remote_port, int local_port);
  // At the end of the final answer's header block: notes an early answer,
  // and tells whether the transfer goes on.
  bool CheckEarlyAnswer();

  CURL* easy_;
  size_t max_body_;
  bool content_type_seen_ = false;
  bool early_ = false;            // the answer's header block ended before the body was sent whole
  curl_off_t early_length_ = -1;  // the early answer's announced length, or -1
  char error_buf_[CURL_ERROR_SIZE] = {};

  // Driver only: the handle is in the multi handle, and the Transfer is in
  // TransferLoop::running_.
  bool added_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;     // the loop is finished with the handle
  bool aborted_ = false;  // removed before it completed
  bool driving_ = false;  // the caller is driving the loop: a cancel wakes the multi handle
};

// Who drives the multi handle is `driver_`. Each move of it is made by the
// one thread the table names, holding `mu_`:
//
//   state    meaning                             moved by              to
//   kNone    nobody; the next Run drives         Run                   kCaller
//   kCaller  a Run drives for its own transfer   that Run's HandOn     kThread if work remains, else kNone
//   kThread  the I/O thread serves the others    the I/O thread's      kThread if work remains, else kNone
//                                                HandOn
//
// Work remains while transfers run, or additions or removals are handed
// over. Only the driver touches the multi handle, `running_` and
// Transfer::added_. Debug builds check both rules.
//
// Polling hand-shake: the driver sets `polling_`, under `mu_`, only when it
// finds nothing handed over, and clears it when it next takes the hand-over
// queues or hands the loop on. A caller that hands over work and finds
// `polling_` set clears it and wakes the handle (curl_multi_wakeup): one
// wake-up per sleep, however many callers hand work over meanwhile, since the
// driver's next Pass takes all of it.
class TransferLoop {
 public:
  // Creates the multi handle and starts the I/O thread with SIGINT, SIGTERM
  // and SIGPIPE blocked, so that a signal meant for the process never takes
  // its default effect there.
  static Result<std::unique_ptr<TransferLoop>> Start(long max_idle_connections);
  // A lane, which keeps one idle connection: only one Run at a time.
  static Result<std::unique_ptr<TransferLoop>> StartLane();

  // Ends every transfer still running as kClosed and stops the I/O thread;
  // no Run may start once destruction has begun.
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  enum class Outcome {
    kCompleted,  // ended on its own: see Transfer::result
    kCancelled,  // `ctx` was done first; the transfer was removed at once
    kClosed,     // the loop is shutting down
  };
  // Runs `t` to its end, or until `ctx` is done (cancelled, or its deadline
  // passed). Safe to call from many threads at once on a shared loop.
  Outcome Run(const std::shared_ptr<Transfer>& t, const ContextPtr& ctx);

  // From now on the loop's connections close with a reset (SO_LINGER 0)
  // instead of the closing handshake, which would leave each in TIME_WAIT
  // on this side for a minute: for a lane given up with its idle connection
  // because enough others are kept, just before it is destroyed. Once
  // callers past the idle limit give up thousands of lanes a second, the
  // handshake's TIME_WAITs use up the local ports towards a broker on
  // another host within seconds (Linux, by default, reuses them towards
  // loopback only), and calls fail to connect.
  void ResetConnectionsOnClose() { reset_on_close_.store(true, std::memory_order_relaxed); }

 private:
  enum class Driver { kNone, kCaller, kThread };

  TransferLoop(CURLM* multi, long max_idle) : multi_(multi), max_idle_(max_idle) {}
  // The I/O thread: waits for its turn to drive, or for the loop to stop.
  void Main();

  // The two roles of a driver, and the wait of a caller that is not one.
  // A caller that has just become the driver runs `own` on its own thread,
  // serving what others hand over meanwhile, until `own` ends or `ctx` is
  // done; then hands the loop on.
  Outcome DriveOwn(const std::shared_ptr<Transfer>& own, const ContextPtr& ctx);
  // The I/O thread, given the loop, serves others' transfers until none is
  // left; then hands the loop on.
  void ServeOthers();
  // A caller that has handed `t` over waits for it to end, or hands over its
  // removal once `ctx` is done.
  Outcome Await(const std::shared_ptr<Transfer>& t, const ContextPtr& ctx);

  // The driver's steps.
  // One pass: takes what callers handed over and adds or removes it, then
  // lets libcurl move every transfer and ends those that finished. Returns
  // false, having ended every transfer instead, once the loop is stopping.
  bool Pass();
  // Sleeps in curl_multi_poll until a socket is ready, a libcurl timer is
  // due, work is handed over, or `timeout_ms` passes; at once if work was
  // handed over since the last Pass.
  void Poll(int timeout_ms);
  // Gives up the loop: to the I/O thread while work remains, else to nobody.
  void HandOn();
  // Puts `t` in the multi handle, or ends it at once when stopping or when
  // libcurl refuses it.
  void Add(const std::shared_ptr<Transfer>& t, bool stop);
  // Takes `t` out of the multi handle and ends it.
  void Remove(std::shared_ptr<Transfer> t, CURLcode result, bool aborted);
  // libcurl's cap on its connection cache counts the connections in use
  // too: kept at the transfers running plus max_idle_, it caps only the idle
  // ones, so that calls beyond the idle limit do not each close their
  // connection as they end and open a new one. (Transfers that end in the
  // same pass may leave one more idle each, until the loop's next call.)
  void CapConnections();
  // Ends `t`'s Run: once, by the driver.
  static void Finish(Transfer& t, CURLcode result, bool aborted);
  // libcurl's close of a connection's socket (CURLOPT_CLOSESOCKETFUNCTION;
  // `self` is the loop whose connection cache holds it).
  static int CloseSocket(void* self, curl_socket_t s);
  // A lane only: its idle connection has bytes waiting, or its end, before
  // the next request is sent (HasInputWaiting, backend/curl_env.h). The next
  // transfer then opens a new connection, and the cap on idle connections
  // closes the old one as it ends.
  bool IdleConnectionHasInput();

  // Under mu_: moves driver_ as the table above allows.
  void SetDriver(Driver to);
  // Debug builds: asserts that the calling thread drives the loop.
  void AssertDriving() const;

  CURLM* const multi_;
  const long max_idle_;
  std::thread thread_;

  std::mutex mu_;                      // guards the hand-over queues, driver_, polling_ and stop_
  std::condition_variable thread_cv_;  // the I/O thread waits here for its turn
  std::deque<std::shared_ptr<Transfer>> adds_;
  std::deque<std::shared_ptr<Transfer>> removes_;
  Driver driver_ = Driver::kNone;
  bool polling_ = false;  // the driver sleeps in curl_multi_poll, or is about to, and nobody woke it
  bool stop_ = false;
  std::atomic<bool> reset_on_close_{false};
  // A lane only, its driver only: the socket of the connection its last
  // transfer left idle, or CURL_SOCKET_BAD.
  curl_socket_t idle_socket_ = CURL_SOCKET_BAD;

  // Driver only: the transfers added to the multi handle, and the queues
  // taken from adds_ and removes_ for one pass (kept to reuse their storage).
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  std::deque<std::shared_ptr<Transfer>> taken_adds_;
  std::deque<std::shared_ptr<Transfer>> taken_removes_;
  // Set in debug builds only: the thread driver_ names.
  std::thread::id driving_thread_;
};

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_TRANSFER_LOOP_H_
