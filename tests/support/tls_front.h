// A TLS and HTTP/2 front (nghttpx) before a plain HTTP server on 127.0.0.1,
// with a certificate for 127.0.0.1 made at test time: a real TLS peer for
// the programs under test, which trust it through SSL_CERT_FILE.
#ifndef WAYFERN_TESTS_SUPPORT_TLS_FRONT_H_
#define WAYFERN_TESTS_SUPPORT_TLS_FRONT_H_

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace wayfern::test {

// Makes a certificate for 127.0.0.1 and its key, `dir`/cert.pem and
// `dir`/key.pem, and returns the certificate's path. Throws
// std::runtime_error with openssl's output when it fails.
std::string MakeLoopbackCertificate(const TempDir& dir);

class TlsFront {
 public:
  // The programs a front needs that are not installed, for GTEST_SKIP; empty
  // when none is missing.
  static std::string Missing();

  // Makes the certificate and its key (`dir`/cert.pem, `dir`/key.pem) and
  // starts nghttpx on a free port before 127.0.0.1:`backend_port`, with
  // `extra_args` besides and its output in `dir`/nghttpx.log. Throws
  // std::runtime_error with the log when either fails.
  TlsFront(const TempDir& dir, int backend_port, const std::vector<std::string>& extra_args = {});

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& cert() const { return cert_; }
  Process& proc() { return *proc_; }

 private:
  std::string cert_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_TLS_FRONT_H_
