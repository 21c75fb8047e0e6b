/* Connection-level load for the benchmark; prints one JSON line.
 *
 *   conn_client newconn TARGET URLPATH THREADS SECONDS
 *       THREADS blocking clients; each one, for SECONDS, connects, sends one
 *       GET, reads the whole answer (by its Content-Length) and closes:
 *       a new connection for every request.
 *   conn_client idle TARGET URLPATH COUNT HOLD_SECONDS
 *       Opens COUNT connections one after another; each does one GET and
 *       reads the whole answer, then stays open and silent. Prints
 *       "ready N" on stderr once all are open, holds them HOLD_SECONDS,
 *       then reports how many the server had closed in the meantime.
 *
 * TARGET is unix:/path or 127.0.0.1:PORT. Every socket operation has a
 * 10 s time-out, so nothing here can hang.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static const char *g_target;
static char g_request[512];
static size_t g_request_len;
static double g_end;
static atomic_long g_ok, g_failed;
static atomic_llong g_latency_ns;

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int dial(void) {
  int fd;
  struct timeval tv = {10, 0};
  if (strncmp(g_target, "unix:", 5) == 0) {
    struct sockaddr_un sa = {.sun_family = AF_UNIX};
    if (strlen(g_target + 5) >= sizeof sa.sun_path) return -1;
    strcpy(sa.sun_path, g_target + 5);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) < 0) {
      close(fd);
      return -1;
    }
  } else {
    const char *colon = strrchr(g_target, ':');
    struct sockaddr_in sa = {.sin_family = AF_INET};
    char host[64];
    int one = 1;
    if (!colon || colon - g_target >= (long)sizeof host) return -1;
    memcpy(host, g_target, colon - g_target);
    host[colon - g_target] = 0;
    sa.sin_port = htons((unsigned short)atoi(colon + 1));
    if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) return -1;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) < 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

/* One request on fd; 0 when a complete 200 answer arrived. */
static int exchange(int fd, char *buf, size_t cap) {
  size_t off = 0, sent = 0;
  char *end = NULL;
  long status, length = -1;
  while (sent < g_request_len) {
    ssize_t n = write(fd, g_request + sent, g_request_len - sent);
    if (n <= 0) return -1;
    sent += (size_t)n;
  }
  while (!end) {
    ssize_t n;
    if (off + 1 >= cap) return -1;
    n = read(fd, buf + off, cap - 1 - off);
    if (n <= 0) return -1;
    off += (size_t)n;
    buf[off] = 0;
    end = strstr(buf, "\r\n\r\n");
  }
  if (strncmp(buf, "HTTP/1.", 7) != 0) return -1;
  status = strtol(buf + 9, NULL, 10);
  for (char *line = strstr(buf, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n")) {
    if (strncasecmp(line + 2, "content-length:", 15) == 0) length = strtol(line + 17, NULL, 10);
  }
  if (length < 0) return -1; /* the benchmark paths all have a declared length */
  {
    long have = (long)(off - (size_t)(end + 4 - buf));
    while (have < length) {
      ssize_t n = read(fd, buf, cap);
      if (n <= 0) return -1;
      have += n;
    }
  }
  return status == 200 ? 0 : -1;
}

static void *newconn_worker(void *arg) {
  char buf[65536];
  (void)arg;
  while (now_s() < g_end) {
    double t0 = now_s();
    int fd = dial();
    int rc = fd < 0 ? -1 : exchange(fd, buf, sizeof buf);
    if (fd >= 0) close(fd);
    if (rc == 0) {
      atomic_fetch_add(&g_ok, 1);
      atomic_fetch_add(&g_latency_ns, (long long)((now_s() - t0) * 1e9));
    } else {
      atomic_fetch_add(&g_failed, 1);
      if (fd < 0) usleep(1000); /* a refused connect must not spin */
    }
  }
  return NULL;
}

static int run_newconn(int threads, double seconds) {
  pthread_t tid[1024];
  double t0;
  if (threads < 1 || threads > 1024) return 2;
  t0 = now_s();
  g_end = t0 + seconds;
  for (int i = 0; i < threads; i++) pthread_create(&tid[i], NULL, newconn_worker, NULL);
  for (int i = 0; i < threads; i++) pthread_join(tid[i], NULL);
  {
    double took = now_s() - t0;
    long ok = atomic_load(&g_ok), failed = atomic_load(&g_failed);
    printf("{\"req_per_s\": %.1f, \"ok\": %ld, \"failed\": %ld, \"mean_ms\": %.3f}\n", ok / took, ok,
           failed, ok ? atomic_load(&g_latency_ns) / 1e6 / ok : 0.0);
  }
  return 0;
}

static int run_idle(int count, double hold) {
  int *fds = calloc((size_t)count, sizeof *fds);
  char buf[65536];
  int open_ok = 0, failed = 0, closed = 0;
  double end;
  if (!fds) return 2;
  for (int i = 0; i < count; i++) {
    int fd = dial();
    if (fd < 0 || exchange(fd, buf, sizeof buf) != 0) {
      if (fd >= 0) close(fd);
      failed++;
      if (failed > 100) break; /* the proxy is refusing: stop early */
      continue;
    }
    fds[open_ok++] = fd;
  }
  fprintf(stderr, "ready %d\n", open_ok);
  end = now_s() + hold;
  while (now_s() < end) usleep(50000);
  for (int i = 0; i < open_ok; i++) {
    struct pollfd p = {.fd = fds[i], .events = POLLIN};
    if (poll(&p, 1, 0) > 0) closed++; /* readable while silent: EOF from the server */
    close(fds[i]);
  }
  printf("{\"opened\": %d, \"failed\": %d, \"closed_by_server\": %d}\n", open_ok, failed, closed);
  free(fds);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s newconn|idle TARGET URLPATH N SECONDS\n", argv[0]);
    return 2;
  }
  g_target = argv[2];
  g_request_len = (size_t)snprintf(g_request, sizeof g_request,
                                   "GET %s HTTP/1.1\r\nHost: localhost\r\nUser-Agent: conn_client\r\n\r\n",
                                   argv[3]);
  if (g_request_len >= sizeof g_request) return 2;
  if (strcmp(argv[1], "newconn") == 0) return run_newconn(atoi(argv[4]), atof(argv[5]));
  if (strcmp(argv[1], "idle") == 0) return run_idle(atoi(argv[4]), atof(argv[5]));
  fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
