// bench-broker: the smallest broker the forwarding benchmarks can use. It
// answers every POST with {"status":"ok"} and checks nothing, so that what
// it costs is the same for the app and for a direct client.
//
//   bench-broker [--port-file FILE] [--save-body FILE]
//
// Listens on 127.0.0.1 at a free port, writes the port (to FILE, or to
// standard output) once it listens, and serves until SIGINT or SIGTERM.
// With --save-body, the body of each request replaces the content of that
// file before the answer goes out: the bytes a client really sent.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

httplib::Server* g_server = nullptr;

// Readers of the file see the old content or the new, never part of it.
void WriteAtomically(const std::string& path, const std::string& content) {
  std::ofstream(path + ".tmp", std::ios::binary) << content;
  std::rename((path + ".tmp").c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string port_file, body_file;
  for (int i = 1; i < argc; i += 2) {
    std::string_view a = argv[i];
    if (i + 1 < argc && a == "--port-file") {
      port_file = argv[i + 1];
    } else if (i + 1 < argc && a == "--save-body") {
      body_file = argv[i + 1];
    } else {
      fprintf(stderr, "usage: %s [--port-file FILE] [--save-body FILE]\n", argv[0]);
      return 2;
    }
  }
  httplib::Server server;
  g_server = &server;
  // Every kept-alive connection holds a worker, so there are enough of them
  // for the most callers a benchmark runs, and connections are kept for the
  // whole run instead of being closed after a few requests.
  server.new_task_queue = [] { return new httplib::ThreadPool(96); };
  server.set_keep_alive_max_count(1'000'000);
  server.set_keep_alive_timeout(60);
  // Header and body go out in separate writes: without this, Nagle holds
  // the body back until the client's delayed acknowledgement (40 ms).
  server.set_tcp_nodelay(true);
  server.Post(".*", [&body_file](const httplib::Request& req, httplib::Response& res) {
    if (!body_file.empty()) WriteAtomically(body_file, req.body);
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    fprintf(stderr, "bench-broker: cannot bind\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  // Stop from a plain thread: Server::stop is not async-signal-safe.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread stopper([&set] {
    int sig = 0;
    sigwait(&set, &sig);
    g_server->stop();
  });
  stopper.detach();
  if (port_file.empty()) {
    printf("%d\n", port);
    fflush(stdout);
  } else {
    WriteAtomically(port_file, std::to_string(port) + "\n");
  }
  server.listen_after_bind();
  return 0;
}
