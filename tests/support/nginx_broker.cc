#include "support/nginx_broker.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/tls_front.h"
#include "support/wait.h"

namespace wayfern::test {

using namespace std::chrono_literals;

std::string NginxBroker::Program() {
  std::string p = FindProgram("nginx");
  if (p.empty() && access("/usr/sbin/nginx", X_OK) == 0) p = "/usr/sbin/nginx";
  return p;
}

NginxBroker::NginxBroker(const TempDir& dir, Options o)
    : dir_(dir.path()), access_log_(dir / "access.log"), tls_(o.tls) {
  if (tls_) cert_ = MakeLoopbackCertificate(dir);
  std::ofstream(dir / "answer.json") << kAnswer;
  // A master started by root hands the work to workers of the user named
  // here (nobody by default), who could not read the test's folder.
  std::string user;
  if (getuid() == 0) user = "user root root;";
  const std::string conf = dir / "nginx.conf";
  master_ = StartServer(
      [&](int port) {
        std::string listen = "127.0.0.1:" + std::to_string(port) + (tls_ ? (o.http2 ? " ssl http2" : " ssl") : "");
        std::string tls =
            tls_ ? "ssl_certificate " + cert_ + "; ssl_certificate_key " + (dir / "key.pem") + ";" : "";
        std::ofstream(conf) << "daemon off;\nmaster_process on;\n"
                            << user << "\nworker_processes " << o.workers << ";\npid " << (dir / "nginx.pid")
                            << ";\nerror_log " << (dir / "error.log")
                            << " notice;\nevents { worker_connections 1024; }\nhttp {\n"
                            << "  log_format conn '$connection $request_uri $status';\n"
                            << "  access_log " << access_log_ << " conn;\n"
                            << "  client_body_temp_path " << (dir / "body") << ";\n"
                            << "  proxy_temp_path " << (dir / "proxy") << ";\n"
                            << "  fastcgi_temp_path " << (dir / "fastcgi") << ";\n"
                            << "  uwsgi_temp_path " << (dir / "uwsgi") << ";\n"
                            << "  scgi_temp_path " << (dir / "scgi") << ";\n"
                            << "  keepalive_requests " << o.keepalive_requests << ";\n"
                            << "  keepalive_timeout " << o.keepalive_timeout << ";\n"
                            << "  client_body_buffer_size 1m;\n  client_max_body_size 2m;\n"
                            << "  types {}\n  default_type application/json;\n"
                            << "  server {\n    listen " << listen << ";\n    " << tls
                            << "\n"
                            // nginx serves no file to a POST (405); error_page turns that into
                            // the file itself, with status 200. mirror_request_body makes nginx
                            // read the whole body before it answers, as a broker that checks a
                            // body must.
                            << "    location ~ ^/io\\.orvel\\.wayfern/ {\n"
                            << "      mirror /read-body;\n      mirror_request_body on;\n"
                            << "      alias " << (dir / "answer.json") << ";\n"
                            << "      error_page 405 =200 /answer;\n    }\n"
                            << "    location = /answer { internal; alias " << (dir / "answer.json") << "; }\n"
                            << "    location = /read-body { internal; return 204; }\n"
                            << "    location ^~ " << kEarly << "/ { return 200 '" << kEarlyAnswer << "'; }\n"
                            << "    location ^~ " << kRefuse << "/ { return 413 '" << kRefusal << "'; }\n"
                            << "  }\n}\n";
        port_ = port;
        return std::vector<std::string>{Program(), "-c", conf, "-e", dir / "error.log"};
      },
      dir / "nginx.out", &port_);
  if (master_ == nullptr) throw std::runtime_error("nginx: " + ReadFileOrEmpty(dir / "error.log"));
}

NginxBroker::~NginxBroker() {
  // A master that is killed leaves its workers behind; told to stop, it
  // takes them with it.
  master_->Signal(SIGTERM);
  if (!master_->Wait(10s)) master_->Signal(SIGKILL);
}

std::string NginxBroker::url(const std::string& prefix) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + prefix;
}

std::set<std::string> NginxBroker::Workers() const {
  const std::string pid = std::to_string(master_->pid());
  std::ifstream in("/proc/" + pid + "/task/" + pid + "/children");
  std::set<std::string> out;
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

bool NginxBroker::Reload() {
  const std::set<std::string> before = Workers();
  master_->Signal(SIGHUP);
  return WaitUntil(
      [&] {
        for (const std::string& w : Workers()) {
          if (!before.contains(w)) return true;
        }
        return false;
      },
      10s);
}

size_t NginxBroker::Connections() const {
  std::ifstream in(access_log_);
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) seen.insert(line.substr(0, line.find(' ')));
  return seen.size();
}

}  // namespace wayfern::test
