/*
 * frame-echo: the floor of the socket targets. It serves a Unix socket with
 * the app's framing (a 4-byte big-endian body length of 1 to 1 MiB, then the
 * body) and the app's I/O pattern (a thread per connection with a 256 KiB
 * stack, exact-length reads, each answer written as two writes: header, then
 * body), and does no JSON work at all: every frame it reads is answered with
 * the same body, read once from a file at start. Given the app's own answer
 * bytes, what it costs is what any server of this protocol must pay.
 *
 *   frame-echo SOCKET_PATH ANSWER_BODY_FILE
 *
 * A frame of length 0 or over 1 MiB ends its connection. SIGINT or SIGTERM
 * removes the socket file and ends the process.
 */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "floor_server.h"

#define MAX_FRAME (1u << 20)

static unsigned char *answer;
static uint32_t answer_len;
static const char *sock_path;

static void *ServeConn(void *arg) {
  int fd = (int)(intptr_t)arg;
  const unsigned char header[4] = {answer_len >> 24, answer_len >> 16, answer_len >> 8, answer_len};
  unsigned char h[4];
  while (FloorReadFull(fd, h, 4) == 0) {
    uint32_t n = (uint32_t)h[0] << 24 | (uint32_t)h[1] << 16 | (uint32_t)h[2] << 8 | h[3];
    if (n == 0 || n > MAX_FRAME) break;
    unsigned char *body = malloc(n);
    if (body == NULL) break;
    int failed = FloorReadFull(fd, body, n);
    free(body);
    if (failed || FloorWriteFull(fd, header, 4) != 0 || FloorWriteFull(fd, answer, answer_len) != 0) break;
  }
  close(fd);
  return NULL;
}

static void OnSignal(int sig) {
  (void)sig;
  unlink(sock_path);
  _exit(0);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SOCKET_PATH ANSWER_BODY_FILE\n", argv[0]);
    return 2;
  }
  sock_path = argv[1];
  FILE *f = fopen(argv[2], "rb");
  if (f == NULL) {
    perror(argv[2]);
    return 1;
  }
  answer = malloc(MAX_FRAME);
  answer_len = (uint32_t)fread(answer, 1, MAX_FRAME, f);
  fclose(f);
  if (answer_len == 0) {
    fprintf(stderr, "%s: empty answer body\n", argv[2]);
    return 1;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  return FloorServe(sock_path, ServeConn);
}
