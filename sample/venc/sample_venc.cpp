// The program: sample_venc INDEX RECEIVER_IPV4 RECEIVER_PORT runs one encoder demonstration and
// sends what it encodes to the receiver over UDP.
#include "sample/venc/sample_venc.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "sample/common/sample_comm_audio.h"
#include "sample/common/sample_comm_net.h"
#include "sample/venc/sample_venc_demo.h"

#ifndef QV_TXQ_IFNAME
// Checks the arguments, prepares the network, the signals and the audio module, then calls one
// entry of kDemos and ends the process with its result. The sockets and addresses are shared
// globals filled by udp_init, which must run before the queue requests because they use the video
// socket as their handle. A signal only sets venc_demo_exit_flag.
#define QV_TXQ_IFNAME "eth0"
#endif

namespace {

constexpr int kSocketBufferSize = 0x100000;
constexpr int kTxQueueLength = 2000;

using Demo = int32_t (*)();
constexpr Demo kDemos[] = {sample_venc_normal,          sample_venc_qpmap,
                           sample_venc_intra_refresh,   sample_venc_roi_bg,
                           sample_venc_debreath_effect, sample_venc_mjpeg_roi_set,
                           sample_venc_mjpeg_roimap};

void fill_address(sockaddr_in* addr, const char* ip, uint16_t port) {
  std::memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  // inet_addr already returns network byte order, so only the port needs converting.
  addr->sin_addr.s_addr = inet_addr(ip);
  addr->sin_port = htons(port);
}

void set_and_print_buffer(int option, const char* line) {
  int size = kSocketBufferSize;
  setsockopt(socket_descriptor, SOL_SOCKET, option, &size, sizeof size);
  socklen_t len = sizeof size;
  // Read back because the kernel may grant a different size; Linux caps the request and doubles it
  // for its own bookkeeping. The value replaces size and fills the one %d in line.
  getsockopt(socket_descriptor, SOL_SOCKET, option, &size, &len);
  std::printf(line, size);
}

void request_tx_queue(unsigned long request, int length, bool set) {
  ifreq req;
  std::memset(&req, 0, sizeof req);
  // Copying at most IFNAMSIZ - 1 bytes into a zeroed record keeps the name terminated, even if the
  // build defines a longer one.
  std::strncpy(req.ifr_name, QV_TXQ_IFNAME, IFNAMSIZ - 1);
  if (set) req.ifr_qlen = length;
  ioctl(socket_descriptor, request, &req);
  std::printf("len is %d\n", req.ifr_qlen);
}

}  // namespace

extern "C" {

int32_t udp_init(const char* ip, int port) {
  auto video_port = static_cast<uint16_t>(port);
  fill_address(&address, ip, video_port);
  socket_descriptor = socket(AF_INET, SOCK_DGRAM, 0);
  // Audio goes to the port after the video port, for example 5001 next to 5000.
  fill_address(&address_audio, ip, static_cast<uint16_t>(video_port + 1));
  socket_descriptor_audio = socket(AF_INET, SOCK_DGRAM, 0);
  set_and_print_buffer(SO_SNDBUF, "the sender buffer size after settting is %d\n");
  set_and_print_buffer(SO_RCVBUF, "the receive buffer size after settting is %d\n");
  return 0;
}

// Does no more than store a flag, since little else is allowed inside a signal handler.
void sample_venc_signal_handler(int signo) {
  if (venc_demo_exit_flag != 1 && (signo == SIGINT || signo == SIGTERM)) venc_demo_exit_flag = 1;
}

int32_t sample_sys_signal(void (*handler)(int)) {
  struct sigaction action;
  // Zeroed flags leave out SA_RESTART, so a blocking call can return early with EINTR when a
  // signal arrives.
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  return sigaction(SIGTERM, &action, nullptr);
}

}  // extern "C"

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::printf("usage: %s INDEX(0-6) RECEIVER_IPV4 RECEIVER_PORT\n", argv[0]);
    return 255;
  }
  long index = std::strtol(argv[1], nullptr, 10);
  int port = 0;
  if (!sample_venc_parse_receiver(index, argv[2], argv[3], &port)) return 255;

  udp_init(argv[2], port);
  // Read, set, read again, so the output shows the queue length before and after the change.
  request_tx_queue(SIOCGIFTXQLEN, 0, false);
  request_tx_queue(SIOCSIFTXQLEN, kTxQueueLength, true);
  request_tx_queue(SIOCGIFTXQLEN, 0, false);
  sample_sys_signal(sample_venc_signal_handler);
  if (sample_audio_register_vqe_module() != 0) return -1;
  venc_demo_resolution_sel = VENC_DEMO_1080P;

  int32_t result = -1;
  // The cast turns a negative index into a huge number, so one comparison covers both ends of the
  // range 0 to 6.
  if (static_cast<unsigned long>(index) < std::size(kDemos)) {
    result = kDemos[index]();
  } else {
    std::puts("the index is invalid!");
  }
  std::puts(result == 0 ? "program exit normally!" : "program exit abnormally!");
  // The shell sees only the low eight bits, so -1 appears there as 255.
  std::exit(result);
}
