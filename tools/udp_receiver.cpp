// Loopback receiver of the demonstration: binds one UDP port per stream, appends every datagram
// of a port to its own file, and on SIGINT or SIGTERM prints what arrived per port.
//
//   udp_receiver OUT_DIR PORT:FILE [PORT:FILE ...]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The signal handler writes this flag and the main loop reads it; volatile sig_atomic_t is the
// type the language allows for that.
volatile std::sig_atomic_t g_stop = 0;

struct Stream {
  int port;
  std::string path;
  int sock = -1;
  int file = -1;
  unsigned long long bytes = 0;
  unsigned long long datagrams = 0;
};

// The large receive buffer (8 << 20 bytes, 8 MiB) holds bursts between two drains. The system may
// grant less, and the result is not checked, so it is a request and not a condition. The file is
// emptied at the start of each run, and O_NOFOLLOW makes the open fail if the path ends in a
// symbolic link.
bool open_stream(Stream& s) {
  s.sock = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 8 << 20;
  setsockopt(s.sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.sock < 0 || bind(s.sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "udp_receiver: cannot bind port %d: %s\n", s.port, std::strerror(errno));
    return false;
  }
  s.file = open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (s.file < 0) {
    std::fprintf(stderr, "udp_receiver: cannot create %s: %s\n", s.path.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

// Reads until recv reports an error, which is also how an empty queue shows under MSG_DONTWAIT.
// The buffer is larger than any UDP payload over IPv4, so no datagram is cut. A zero-length
// datagram is counted but not written; it does not mean the end of a stream.
void drain(Stream& s) {
  static char buf[65536];
  for (;;) {
    ssize_t n = recv(s.sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return;
    s.bytes += static_cast<unsigned long long>(n);
    ++s.datagrams;
    if (n > 0 && write(s.file, buf, static_cast<size_t>(n)) != n) {
      std::fprintf(stderr, "udp_receiver: write to %s failed\n", s.path.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR PORT:FILE [PORT:FILE ...]\n", argv[0]);
    return 2;
  }
  std::vector<Stream> streams;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto colon = arg.find(':');
    // Splits at the first colon, so 5004:a:b gives port 5004 and file a:b. Without a colon the
    // whole argument is converted, and the check below then rejects it.
    int port = std::atoi(arg.substr(0, colon).c_str());
    if (colon == std::string::npos || port <= 0 || port > 65535) {
      std::fprintf(stderr, "udp_receiver: bad stream %s\n", argv[i]);
      return 2;
    }
    streams.push_back({port, std::string(argv[1]) + "/" + arg.substr(colon + 1)});
  }
  for (auto& s : streams) {
    if (!open_stream(s)) return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::printf("udp_receiver: listening\n");
  // Output to a pipe is buffered, so without the flush a waiting script would not see that the
  // ports are ready.
  std::fflush(stdout);

  std::vector<pollfd> fds;
  for (auto& s : streams) fds.push_back({s.sock, POLLIN, 0});
  while (!g_stop) {
    // A signal makes poll return -1, which leads back to the test of g_stop. The 200 ms limit
    // covers a signal that arrives between that test and the call.
    if (poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) drain(streams[i]);
    }
  }
  for (auto& s : streams) {
    // Picks up datagrams that were queued after the last poll, so the totals include them.
    drain(s);
    close(s.file);
    std::printf("port %d: %llu bytes in %llu datagrams -> %s\n", s.port, s.bytes, s.datagrams,
                s.path.c_str());
  }
  return 0;
}
