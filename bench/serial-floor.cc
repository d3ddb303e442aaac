// serial-floor: the ask floor's parts done one after another on one thread,
// as a forwarding app must do them, by the same code that measures each part
// alone. It serves a Unix socket as frame-echo does (a thread per connection,
// exact-length reads, the answer as two writes), and for every frame it
// hashes and signs the body (the string to sign by the Signer's own
// backend::canonical, with its SHA-256; libsodium's Ed25519, as the Signer
// signs) and POSTs it to URL with the connection thread's own libcurl handle
// (as curl-post does), then answers with the canned frame body. It
// does no JSON work and builds no request from the frame: the body it posts
// is read once from a file.
//
//   serial-floor SOCKET_PATH ANSWER_BODY_FILE URL POST_BODY_FILE
//
// Run beside the sum of the parts, it shows what doing them in turn costs on
// this machine: each part measured alone runs with its caches to itself.
#include <curl/curl.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend/signer.h"
#include "floor_server.h"

namespace {

constexpr uint32_t kMaxFrame = 1u << 20;

std::string answer, url, post_body;
const char* sock_path;
unsigned char secret[crypto_sign_SECRETKEYBYTES];

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The string to sign, made by the Signer's own code, then its signature.
void Sign(const std::string& body) {
  const std::string message =
      wayfern::backend::canonical({.method = "POST", .path = "/io.orvel.wayfern/v1/ask", .body = body}, "1797495667");
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret);
}

void* ServeConn(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post_body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  const uint32_t len = static_cast<uint32_t>(answer.size());
  const unsigned char header[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                                   static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
  std::vector<unsigned char> frame;
  for (unsigned char h[4]; FloorReadFull(fd, h, 4) == 0;) {
    const uint32_t n = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
    if (n == 0 || n > kMaxFrame) break;
    frame.resize(n);
    if (FloorReadFull(fd, frame.data(), n) != 0) break;
    Sign(post_body);
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status / 100 != 2) {
      break;  // the load tool counts the closed connection as an error
    }
    if (FloorWriteFull(fd, header, 4) != 0 || FloorWriteFull(fd, answer.data(), answer.size()) != 0) break;
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  close(fd);
  return nullptr;
}

void OnSignal(int) {
  unlink(sock_path);
  _exit(0);
}

bool ReadFile(const char* path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH ANSWER_BODY_FILE URL POST_BODY_FILE\n", argv[0]);
    return 2;
  }
  sock_path = argv[1];
  url = argv[3];
  if (!ReadFile(argv[2], answer) || answer.empty() || answer.size() > kMaxFrame || !ReadFile(argv[4], post_body)) {
    std::fprintf(stderr, "%s: cannot read %s or %s, or the answer is empty or too long\n", argv[0], argv[2],
                 argv[4]);
    return 1;
  }
  if (sodium_init() < 0) return 1;
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(public_key, secret);  // a key of this run's own
  curl_global_init(CURL_GLOBAL_DEFAULT);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  return FloorServe(sock_path, ServeConn);
}
