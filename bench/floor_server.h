/*
 * What the socket floors (frame-echo, serial-floor) share: the app's I/O
 * pattern on a Unix socket, a detached thread per connection with a 256 KiB
 * stack, exact-length reads and whole writes that never raise SIGPIPE; and
 * the listening socket, which loop-floor takes too. C, so that frame-echo
 * stays a C program.
 */
#ifndef WAYFERN_BENCH_FLOOR_SERVER_H_
#define WAYFERN_BENCH_FLOOR_SERVER_H_

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

/* Reads exactly n bytes; -1 at the end of the stream or on an error. */
static inline int FloorReadFull(int fd, void *buf, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = read(fd, (char *)buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  return 0;
}

/* Writes all n bytes; -1 on an error. */
static inline int FloorWriteFull(int fd, const void *buf, size_t n) {
  for (size_t put = 0; put < n;) {
    ssize_t w = send(fd, (const char *)buf + put, n - put, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    put += (size_t)w;
  }
  return 0;
}

/* Listens on path, replacing a stale socket file: the listening descriptor,
 * or -1 having said why. */
static inline int FloorListen(const char *path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    fprintf(stderr, "%s: socket path too long\n", path);
    return -1;
  }
  strcpy(addr.sun_path, path);
  unlink(path);
  int ln = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ln < 0 || bind(ln, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(ln, SOMAXCONN) != 0) {
    perror("listen");
    return -1;
  }
  return ln;
}

/* Listens on path (replacing a stale socket file) and runs serve(fd) on a
 * thread of its own for each connection, which closes fd; returns 1 only
 * when listening or accepting fails, having said why. */
static inline int FloorServe(const char *path, void *(*serve)(void *)) {
  int ln = FloorListen(path);
  if (ln < 0) return 1;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  for (;;) {
    int c = accept(ln, NULL, NULL);
    if (c < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    if (c < 0) {
      perror("accept");
      return 1;
    }
    pthread_t t;
    if (pthread_create(&t, &attr, serve, (void *)(intptr_t)c) != 0) close(c);
  }
}

#endif /* WAYFERN_BENCH_FLOOR_SERVER_H_ */
