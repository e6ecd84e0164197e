// A stand-in for mosh-server, driven by environment variables, for the
// launch tests. Installed as "mosh-server" in a folder that tests put first
// on PATH.
//
//   FAKE_ARGS_FILE     write the arguments, one per line, then "fds:" and
//                      the open descriptors, "sighup: ignored|default" and
//                      "environment: marked|clean" (the detach marker)
//   FAKE_STDERR        text for stderr first
//   FAKE_STDERR_BYTES  then this many bytes of chatter to stderr
//   FAKE_DELAY_MS      sleep this long before writing stdout
//   FAKE_STDOUT        text for stdout
//   FAKE_LATE_STDERR_BYTES  this many bytes for stderr after stdout, where
//                      mosh-server writes its detach notice
//   FAKE_DAEMON        "echo": fork a daemon that binds the -p port on
//                      127.0.0.1 and sends every datagram back, for at most
//                      FAKE_DAEMON_SECONDS (default 30), until it gets "quit"
//   FAKE_SLEEP_MS      sleep this long before exiting
//   FAKE_EXIT          exit status (default 0)
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const char* env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string chatter(long bytes) {
  std::string out;
  for (long i = 0; i < bytes; i += 64) out += std::string(63, 'c') + "\n";
  return out;
}

void recordArgs(int argc, char** argv) {
  std::string fds = "fds:";  // listed before the file is opened
  DIR* d = opendir("/proc/self/fd");
  int self = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == self) continue;
    fds += " ";
    fds += e->d_name;
  }
  closedir(d);
  struct sigaction hup;
  sigaction(SIGHUP, nullptr, &hup);
  std::ofstream f(env("FAKE_ARGS_FILE"));
  for (int i = 0; i < argc; ++i) f << argv[i] << "\n";
  f << fds << "\n";
  f << "sighup: " << (hup.sa_handler == SIG_IGN ? "ignored" : "default") << "\n";
  f << "environment: " << (getenv("FERRYLINK_DETACHED_CHILD") ? "marked" : "clean") << "\n";
}

void echoDaemon(int port) {
  // Bound before the connect line is printed, as mosh-server does.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
  if (fork() != 0) {
    close(fd);
    return;
  }
  setsid();
  int seconds = atoi(env("FAKE_DAEMON_SECONDS"));
  if (seconds <= 0) seconds = 30;
  time_t end = time(nullptr) + seconds;
  char buf[65536];
  while (time(nullptr) < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    if (n == 4 && memcmp(buf, "quit", 4) == 0) break;
    if (n == 0) continue;  // the helper's keepalive
    sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_DFL);
  if (*env("FAKE_ARGS_FILE") != '\0') recordArgs(argc, argv);
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-p") == 0) port = atoi(argv[i + 1]);
  }
  writeAll(2, env("FAKE_STDERR"));
  writeAll(2, chatter(atol(env("FAKE_STDERR_BYTES"))));
  const bool echo = strcmp(env("FAKE_DAEMON"), "echo") == 0;
  const bool late = strcmp(env("FAKE_BIND_LATE"), "1") == 0;
  if (echo && !late) echoDaemon(port);
  if (int ms = atoi(env("FAKE_DELAY_MS")); ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
  if (echo && late) echoDaemon(port);
  writeAll(1, env("FAKE_STDOUT"));
  writeAll(2, chatter(atol(env("FAKE_LATE_STDERR_BYTES"))));
  if (int ms = atoi(env("FAKE_SLEEP_MS")); ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
  return atoi(env("FAKE_EXIT"));
}
