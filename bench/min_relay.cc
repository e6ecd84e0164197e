// The relay benchmark's practical limit: the helper's protocol and handoff in
// one thread, with the C library only. It takes "-server=IP:PORT" (numeric
// IPv4) and "-detach=false"; asks the proxy for a session, launches
// mosh-server from PATH on a free port, prints the two lines, detaches by a
// fork after the handoff (unless -detach=false), and relays with poll(2),
// draining each ready socket and sending keepalives after 10 quiet seconds.
// Not a product: no name resolution, no IPv6, little error text.
#define _GNU_SOURCE 1
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr size_t kBuf = 2048;
constexpr int kKeepaliveMillis = 10000;
constexpr int kDrain = 64;
const uint8_t kNewSession[] = {0x08, 0x92, 0x21, 0x10, 0x00};
const uint8_t kKeepalive[] = {0x08, 0x92, 0x21, 0x10, 0x01};

[[noreturn]] void die(const char* what) {
  dprintf(2, "min_relay: %s\n", what);
  _exit(1);
}

// One protobuf field: number, varint value or length-delimited bytes.
struct Field {
  uint32_t number;
  uint64_t value;
  const uint8_t* data;
  size_t len;
};

bool varint(const uint8_t*& p, const uint8_t* end, uint64_t* v) {
  *v = 0;
  for (int shift = 0; p < end && shift < 70; shift += 7) {
    uint8_t b = *p++;
    *v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Reads the next field of [p, end) into f; false at the end or on input
// this relay does not accept.
bool nextField(const uint8_t*& p, const uint8_t* end, Field* f) {
  uint64_t tag;
  if (p >= end || !varint(p, end, &tag)) return false;
  f->number = static_cast<uint32_t>(tag >> 3);
  if ((tag & 7) == 0) return varint(p, end, &f->value);
  if ((tag & 7) != 2 || !varint(p, end, &f->value) ||
      f->value > static_cast<uint64_t>(end - p)) {
    return false;
  }
  f->data = p;
  f->len = f->value;
  p += f->len;
  return true;
}

// A Response's magic, type and message; false when it does not decode.
bool parseResponse(const uint8_t* p, size_t n, int32_t* magic, int32_t* type,
                   const uint8_t** msg, size_t* msg_len) {
  const uint8_t* end = p + n;
  *magic = *type = 0;
  *msg = p;
  *msg_len = 0;
  Field f;
  while (p < end) {
    if (!nextField(p, end, &f)) return false;
    if (f.number == 1) *magic = static_cast<int32_t>(f.value);
    if (f.number == 2) *type = static_cast<int32_t>(f.value);
    if (f.number == 3) *msg = f.data, *msg_len = f.len;
  }
  return true;
}

// The NEW_SESSION reply's client_addr, as "MOSH IP" and "MOSH CONNECT" parts.
void clientAddr(const uint8_t* p, size_t n, char* host, size_t host_size,
                uint32_t* port) {
  const uint8_t* end = p + n;
  Field f, g;
  while (nextField(p, end, &f)) {
    if (f.number != 1) continue;
    const uint8_t* q = f.data;
    while (nextField(q, f.data + f.len, &g)) {
      if (g.number == 1) snprintf(host, host_size, "%.*s", static_cast<int>(g.len), g.data);
      if (g.number == 2) *port = static_cast<uint32_t>(g.value);
    }
  }
}

int connectedSocket(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    die("connect");
  }
  return fd;
}

void askForSession(int conn, char* host, size_t host_size, uint32_t* port) {
  if (send(conn, kNewSession, sizeof kNewSession, 0) < 0) die("send NEW_SESSION");
  pollfd p{conn, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) die("no reply from the proxy");
  uint8_t buf[kBuf];
  ssize_t n = recv(conn, buf, sizeof buf, 0);
  int32_t magic, type;
  const uint8_t* msg;
  size_t len;
  if (n < 0 || !parseResponse(buf, static_cast<size_t>(n), &magic, &type, &msg, &len) ||
      magic != 4242 || type != 1) {
    die("bad NEW_SESSION reply");
  }
  clientAddr(msg, len, host, host_size, port);
}

uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

// Whether `line` is "MOSH CONNECT <digits> <22 key characters>"; copies the key.
bool connectLine(const char* line, char* key) {
  unsigned port;
  char k[23], rest;
  if (sscanf(line, "MOSH CONNECT %u %22[A-Za-z0-9/+]%c", &port, k, &rest) < 2) return false;
  if (strlen(k) != 22) return false;
  memcpy(key, k, 23);
  return true;
}

// Starts mosh-server on `port`, reads its output up to the connect line and
// waits for the launching process to exit.
void launch(uint16_t port, char* key) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char port_text[8];
  snprintf(port_text, sizeof port_text, "%u", port);
  char* argv[] = {const_cast<char*>("mosh-server"), const_cast<char*>("new"),
                  const_cast<char*>("-c"), const_cast<char*>("256"),
                  const_cast<char*>("-p"), port_text, const_cast<char*>("-l"),
                  const_cast<char*>("LANG=en_US.UTF-8"), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "mosh-server", &fa, nullptr, argv, environ) != 0) die("spawn mosh-server");
  close(out[1]);
  char buf[4096];
  size_t used = 0;
  bool found = false;
  while (!found && used < sizeof buf - 1) {
    ssize_t n = read(out[0], buf + used, sizeof buf - 1 - used);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    buf[used] = '\0';
    for (char* line = buf; !found;) {
      char* nl = strchr(line, '\n');
      if (nl == nullptr) break;
      *nl = '\0';
      found = connectLine(line, key);
      line = nl + 1;
    }
  }
  close(out[0]);
  int status;
  if (!found) die("could not parse stdout of mosh-server");
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("mosh-server failed");
  }
}

long long nowMillis() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

[[noreturn]] void relay(int conn, int local) {
  uint8_t buf[kBuf];
  long long heard[2] = {nowMillis(), nowMillis()};  // conn, local
  pollfd p[2] = {{conn, POLLIN, 0}, {local, POLLIN, 0}};
  for (;;) {
    long long now = nowMillis();
    for (int i = 0; i < 2; ++i) {
      if (now - heard[i] < kKeepaliveMillis) continue;
      // conn quiet: an empty datagram to mosh-server; local quiet: a keepalive request.
      ssize_t r = i == 0 ? send(local, buf, 0, 0) : send(conn, kKeepalive, sizeof kKeepalive, 0);
      if (r < 0) die("keepalive");
      heard[i] = now;
    }
    long long next = (heard[0] < heard[1] ? heard[0] : heard[1]) + kKeepaliveMillis;
    if (poll(p, 2, static_cast<int>(next - now)) < 0) die("poll");
    if (p[0].revents != 0) {
      heard[0] = nowMillis();
      for (int i = 0; i < kDrain; ++i) {
        ssize_t n = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) die("read from proxy");
        if (n < 0) break;
        int32_t magic, type;
        const uint8_t* msg;
        size_t len;
        if (!parseResponse(buf, static_cast<size_t>(n), &magic, &type, &msg, &len) ||
            magic != 4242 || type != 2) {
          continue;
        }
        if (send(local, msg, len, 0) < 0) die("send to mosh-server");
      }
    }
    if (p[1].revents != 0) {
      heard[1] = nowMillis();
      for (int i = 0; i < kDrain; ++i) {
        ssize_t n = recv(local, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) die("read from mosh-server");  // it is gone
        if (n < 0) break;
        // 08 92 21 10 01 1A, then the length as a varint: at most two bytes.
        uint8_t head[8] = {0x08, 0x92, 0x21, 0x10, 0x01, 0x1a};
        size_t head_len = 6;
        size_t len = static_cast<size_t>(n);
        if (len < 0x80) {
          head[head_len++] = static_cast<uint8_t>(len);
        } else {
          head[head_len++] = static_cast<uint8_t>(len | 0x80);
          head[head_len++] = static_cast<uint8_t>(len >> 7);
        }
        iovec iov[2] = {{head, head_len}, {buf, len}};
        if (writev(conn, iov, 2) < 0) die("send to proxy");
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* server = nullptr;
  bool detach = true;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-server=", 8) == 0) server = argv[i] + 8;
    if (strcmp(argv[i], "-detach=false") == 0) detach = false;
  }
  const char* colon = server != nullptr ? strrchr(server, ':') : nullptr;
  if (colon == nullptr) die("usage: min_relay -server=IP:PORT [-detach=false]");
  char ip[64];
  snprintf(ip, sizeof ip, "%.*s", static_cast<int>(colon - server), server);
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(static_cast<uint16_t>(atoi(colon + 1)));
  if (inet_pton(AF_INET, ip, &proxy.sin_addr) != 1) die("not a numeric IPv4 address");

  int conn = connectedSocket(proxy);
  char host[256] = "";
  uint32_t client_port = 0;
  askForSession(conn, host, sizeof host, &client_port);
  sockaddr_in local_addr{};
  local_addr.sin_family = AF_INET;
  local_addr.sin_port = htons(freePort());
  local_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int local = connectedSocket(local_addr);
  char key[23];
  launch(ntohs(local_addr.sin_port), key);
  char lines[512];
  int n = snprintf(lines, sizeof lines, "MOSH IP %s\nMOSH CONNECT %u %s\n", host, client_port, key);
  if (write(1, lines, static_cast<size_t>(n)) != n) die("write");
  if (detach) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid > 0) _exit(0);
    setsid();
  }
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  dup2(null, 1);
  dup2(null, 2);
  relay(conn, local);
}
