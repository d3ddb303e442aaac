// curl-post: the floor for one forwarded call's HTTP part. C callers each
// POST the same JSON body to URL over and over with their own libcurl easy
// handle, reused so that its connection stays open, for a fixed time, and
// with the app's libcurl buffer sizes: HTTP/1.1 for an http URL, HTTP/2 over TLS
// for an https one, trusting the certificates in SSL_CERT_FILE when it is set.
//
//   curl-post --url URL (--body JSON | --body-file FILE) [--callers C] [--seconds S]
//
// Prints one line in wayfern-load's format; a transfer that fails or gets a
// status outside 2xx is an error:
//
//   conns=32 seconds=5.00 requests=50000 errors=0 rps=10000.0 p50_us=3100.2 p99_us=5200.9
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Shared {
  std::string url, body;
  const char* ca_file = nullptr;  // SSL_CERT_FILE
  Clock::time_point end;
  std::mutex mu;
  std::vector<double> latencies;
  long ok = 0, errors = 0;
};

void Caller(Shared* s) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, s->url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, s->body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10'000L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   static_cast<long>(s->url.starts_with("https:") ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  if (s->ca_file != nullptr) curl_easy_setopt(easy, CURLOPT_CAINFO, s->ca_file);
  // The app's buffer sizes (client.cc), so that a large body or answer costs
  // the floor as few reads, writes and polls as it costs the app.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  std::vector<double> mine;
  long ok = 0, errors = 0;
  for (;;) {
    Clock::time_point begin = Clock::now();
    if (begin >= s->end) break;
    CURLcode rc = curl_easy_perform(easy);
    Clock::time_point now = Clock::now();
    if (now > s->end) break;  // finished after the window: not counted
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK && status >= 200 && status <= 299) {
      ++ok;
    } else {
      ++errors;
    }
    mine.push_back(std::chrono::duration<double, std::micro>(now - begin).count());
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  std::lock_guard<std::mutex> lock(s->mu);
  s->latencies.insert(s->latencies.end(), mine.begin(), mine.end());
  s->ok += ok;
  s->errors += errors;
}

}  // namespace

int main(int argc, char** argv) {
  Shared s;
  int callers = 1;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--url") {
      s.url = argv[i + 1];
    } else if (a == "--body") {
      s.body = argv[i + 1];
    } else if (a == "--body-file") {
      std::ifstream in(argv[i + 1], std::ios::binary);
      if (!in) {
        fprintf(stderr, "cannot read %s\n", argv[i + 1]);
        return 2;
      }
      s.body.assign(std::istreambuf_iterator<char>(in), {});
    } else if (a == "--callers") {
      callers = atoi(argv[i + 1]);
    } else if (a == "--seconds") {
      seconds = atof(argv[i + 1]);
    }
  }
  if (s.url.empty() || callers < 1 || !(seconds > 0)) {
    fprintf(stderr, "usage: %s --url URL (--body JSON | --body-file FILE) [--callers C] [--seconds S]\n", argv[0]);
    return 2;
  }
  s.ca_file = getenv("SSL_CERT_FILE");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Clock::time_point begin = Clock::now();
  s.end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) threads.emplace_back(Caller, &s);
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::sort(s.latencies.begin(), s.latencies.end());
  auto pct = [&](double p) {
    if (s.latencies.empty()) return 0.0;
    return s.latencies[static_cast<size_t>(p * static_cast<double>(s.latencies.size() - 1) + 0.5)];
  };
  printf("conns=%d seconds=%.2f requests=%zu errors=%ld rps=%.1f p50_us=%.1f p99_us=%.1f\n", callers, elapsed,
         s.latencies.size(), s.errors, static_cast<double>(s.ok) / elapsed, pct(0.50), pct(0.99));
  curl_global_cleanup();
  return 0;
}
