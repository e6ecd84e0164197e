// The benchmarks' stand-in for mosh-server, installed as "mosh-server" in a
// folder the relay benchmark puts first on PATH: binds the -p port on
// 127.0.0.1, prints a connect line, and leaves a daemon that sends every
// datagram back to its source, in batches, until it gets "quit" or
// FERRYLINK_BENCH_ECHO_SECONDS (default 900) have passed. Port 0 binds a
// free port and names it in the line. It uses the C library only, so it
// costs every path under test the same.
#define _GNU_SOURCE 1
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kBatch = 64;
constexpr size_t kMaxDatagram = 65536;
constexpr char kKey[] = "BenchEchoKey0123456789";  // 22 characters

void echo(int fd, time_t end) {
  static char bufs[kBatch][kMaxDatagram];
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_in from[kBatch];
  while (time(nullptr) < end) {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {bufs[i], kMaxDatagram};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Blocks for the first datagram (up to the socket's 1 s timeout), then
    // takes whatever else is already queued.
    int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    int out = 0;
    for (int i = 0; i < n; ++i) {
      unsigned len = msgs[i].msg_len;
      if (len == 4 && memcmp(bufs[i], "quit", 4) == 0) _exit(0);
      if (len == 0) continue;  // a relay's keepalive
      iovs[i].iov_len = len;
      if (out != i) msgs[out] = msgs[i];
      ++out;
    }
    for (int sent = 0; sent < out;) {
      int m = sendmmsg(fd, msgs + sent, static_cast<unsigned>(out - sent), 0);
      if (m <= 0) break;  // a peer gone: drop the rest of the batch
      sent += m;
    }
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-p") == 0) port = atoi(argv[i + 1]);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    perror("echo server: bind");
    return 1;
  }
  timeval tick{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  // Bound before the line is printed, as mosh-server does; the daemon
  // carries on after the launching process has exited.
  char line[64];
  int n = snprintf(line, sizeof line, "MOSH CONNECT %u %s\n", ntohs(a.sin_port), kKey);
  if (write(1, line, static_cast<size_t>(n)) != n) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid > 0) return 0;
  setsid();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int std = 0; std < 3; ++std) dup2(null, std);
  const char* s = getenv("FERRYLINK_BENCH_ECHO_SECONDS");
  long seconds = s != nullptr ? atol(s) : 0;
  echo(fd, time(nullptr) + (seconds > 0 ? seconds : 900));
}
