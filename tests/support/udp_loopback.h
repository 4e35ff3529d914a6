// A UDP receiver bound to an ephemeral loopback port, with the sample layer's video socket and
// receiver address aimed at it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "sample/common/sample_comm_net.h"

namespace qvtest {

class LoopbackReceiver {
 public:
  // On an ephemeral port, with the sample layer aimed at it.
  LoopbackReceiver() : LoopbackReceiver(0) {
    socket_descriptor = socket(AF_INET, SOCK_DGRAM, 0);
    address = addr_;
    owns_sender_ = true;
  }
  // On the given port, for the streams of further channels (port + 2 x channel index).
  explicit LoopbackReceiver(uint16_t port) {
    sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 32 << 20;
    setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr_.sin_port = htons(port);
    bind(sock_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    socklen_t len = sizeof addr_;
    getsockname(sock_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  ~LoopbackReceiver() {
    close(sock_);
    if (!owns_sender_) return;
    close(socket_descriptor);
    socket_descriptor = -1;
  }
  uint16_t port() const { return ntohs(addr_.sin_port); }
  LoopbackReceiver(const LoopbackReceiver&) = delete;

  // The datagrams that arrive until none came for quiet_ms.
  std::vector<std::vector<uint8_t>> take(int quiet_ms = 200) {
    std::vector<std::vector<uint8_t>> out;
    pollfd p{sock_, POLLIN, 0};
    std::vector<uint8_t> buf(65536);
    while (poll(&p, 1, quiet_ms) == 1) {
      const ssize_t n = recv(sock_, buf.data(), buf.size(), 0);
      if (n < 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }
  int fd() const { return sock_; }

 private:
  int sock_ = -1;
  sockaddr_in addr_{};
  bool owns_sender_ = false;
};

}  // namespace qvtest
