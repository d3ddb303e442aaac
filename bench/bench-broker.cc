// bench-broker: the smallest broker the forwarding benchmarks can use. It
// answers every POST with {"status":"ok"} and checks nothing, so that what
// it costs is the same for the app and for a direct client.
//
//   bench-broker [--port-file FILE]
//
// Listens on 127.0.0.1 at a free port, writes the port (to FILE, or to
// standard output) once it listens, and serves until SIGINT or SIGTERM.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

httplib::Server* g_server = nullptr;

}  // namespace

int main(int argc, char** argv) {
  std::string port_file;
  if (argc == 3 && std::string_view(argv[1]) == "--port-file") {
    port_file = argv[2];
  } else if (argc != 1) {
    fprintf(stderr, "usage: %s [--port-file FILE]\n", argv[0]);
    return 2;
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
  server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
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
    std::ofstream(port_file + ".tmp") << port << "\n";
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  }
  server.listen_after_bind();
  return 0;
}
