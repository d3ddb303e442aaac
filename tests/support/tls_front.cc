/*
 * Puts an nghttpx process that speaks TLS before a plain HTTP server. The constructor first has
 * openssl write a key and a certificate into the caller's folder, then starts nghttpx with both.
 * The folder also takes the logs that the exceptions quote.
 */
#include "support/tls_front.h"

#include <fstream>
#include <stdexcept>

namespace wayfern::test {

using namespace std::chrono_literals;

std::string TlsFront::Missing() {
  if (FindProgram("nghttpx").empty()) return "nghttpx (Debian package nghttp2-proxy) is not installed";
  if (FindProgram("openssl").empty()) return "the openssl program is not installed";
  return "";
}

std::string MakeLoopbackCertificate(const TempDir& dir) {
  const std::string cert = dir / "cert.pem";
  Process req({.args = {FindProgram("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir / "key.pem", "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
               .output_file = dir / "openssl.log"});
  if (req.Wait(30s) != 0) throw std::runtime_error("openssl: " + ReadFileOrEmpty(dir / "openssl.log"));
  return cert;
}

TlsFront::TlsFront(const TempDir& dir, int backend_port, const std::vector<std::string>& extra_args)
    : cert_(MakeLoopbackCertificate(dir)) {
  // Named with --conf below, so that nghttpx does not read a configuration installed on the
  // machine.
  std::ofstream(dir / "empty.conf").close();
  proc_ = StartServer(
      [&](int port) {
        std::vector<std::string> args = {FindProgram("nghttpx"),
                                         "--conf=" + dir / "empty.conf",
                                         "--single-process",
                                         "--workers=1",
                                         "--no-ocsp",
                                         "--frontend=127.0.0.1," + std::to_string(port),
                                         "--backend=127.0.0.1," + std::to_string(backend_port)};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        // The key and the certificate are positional, in this order, and come after every option.
        args.insert(args.end(), {dir / "key.pem", cert_});
        return args;
      },
      dir / "nghttpx.log", &port_);
  if (proc_ == nullptr) throw std::runtime_error("nghttpx: " + ReadFileOrEmpty(dir / "nghttpx.log"));
}

}  // namespace wayfern::test
