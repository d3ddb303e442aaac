// The HTTP library (cpp-httplib) listens with a backlog of 5. Of more
// connections than that arriving at once (concurrent callers opening theirs
// together), the kernel drops the rest, and each retries only a second
// later. WideBacklog notes the server's listening socket as it is made;
// Widen, once the server is bound, has it listen again with the system's
// largest backlog. The port is its own: a second broker on it fails to bind.
#ifndef WAYFERN_TOOLS_DEVBROKER_HTTP_BACKLOG_H_
#define WAYFERN_TOOLS_DEVBROKER_HTTP_BACKLOG_H_

#include <httplib.h>
#include <sys/socket.h>

namespace wayfern::devbroker {

class WideBacklog {
 public:
  // Before the server binds.
  explicit WideBacklog(httplib::Server& server) {
    server.set_socket_options([this](socket_t sock) {
      // SO_REUSEADDR alone: the library's own options add SO_REUSEPORT,
      // which lets a second broker bind a port one already listens on.
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      fd_ = sock;
    });
  }
  // Once the server is bound, before it accepts.
  void Widen() const {
    if (fd_ >= 0) ::listen(fd_, SOMAXCONN);
  }

 private:
  int fd_ = -1;
};

}  // namespace wayfern::devbroker

#endif  // WAYFERN_TOOLS_DEVBROKER_HTTP_BACKLOG_H_
