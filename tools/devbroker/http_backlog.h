// The HTTP library (cpp-httplib) listens with a backlog of 5. Of more
// connections than that arriving at once (concurrent callers opening theirs
// together), the kernel drops the rest, and each retries only a second
// later. WideBacklog notes the server's listening socket as it is made;
// Widen, once the server is bound, has it listen again with the system's
// largest backlog.
#ifndef WAYFERN_TOOLS_DEVBROKER_HTTP_BACKLOG_H_
#define WAYFERN_TOOLS_DEVBROKER_HTTP_BACKLOG_H_

#include <httplib.h>
#include <sys/socket.h>

namespace wayfern::devbroker {

class WideBacklog {
 public:
  // Before the server binds: it keeps the library's own socket options.
  explicit WideBacklog(httplib::Server& server) {
    server.set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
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
