// The "get_venc_stream" thread: waits on the encoder channels' descriptors, takes each encoded
// frame and sends every packet payload as UDP datagrams straight from the stream-buffer mapping.
#include "sample/common/sample_comm_venc_stream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "mpi/venc_records.h"
#include "platform/safe_mem.h"
#include "qv_vpss.h"
#include "sample/common/sample_comm.h"
#include "sample/common/sample_comm_net.h"
#include "sample/common/sample_comm_venc_feeder.h"

namespace {

// Encoded frames travel from the encoder channels to the network here. A start call fills one
// shared context, raises its run flag and creates a thread; that thread prepares each channel
// (attributes, file postfix, files, descriptor, buffer size), then polls the descriptors and, for
// a ready channel, queries, takes, sends and releases one frame. Payloads are read straight from
// the stream buffer, so a frame is released only after its datagrams were handed over. Stopping
// clears the flag, writes the wake descriptor and joins. A second, independent thread with its own
// context pulls VPSS frames and updates the region and parameters of its encoder channels.
constexpr int kWaitMs = 2000;
constexpr int kPostfixLen = 10;

// Shared by the plain and the scalable variant, so only one of the two can run at a time. It is
// static because the thread keeps a pointer to it long after the start call has returned.
venc_stream_thread_ctx g_stream_ctx;
pthread_t g_stream_thread;
// Wakes the waiting thread when it is told to stop, so it ends without waiting out the time-out.
int g_stream_wake = -1;

// Kept apart from the stream context, so this thread starts and stops without touching the stream
// thread.
venc_rateauto_thread_ctx g_rateauto_ctx;
pthread_t g_rateauto_thread;

// Datagrams handed to the kernel per system call.
constexpr size_t kBatch = 64;

// Sends len bytes from data as consecutive datagrams of at most SAMPLE_VENC_DATAGRAM_LEN bytes,
// straight from the mapping, in batches. A datagram the kernel refuses is lost and the rest
// still go: the receiver sees the gap, nothing here could resend it in time.
void send_payload(const sockaddr_in* to, const uint8_t* data, uint32_t len) {
  // The two arrays run in parallel: message n points at iov[n], so both must stay in place until
  // sendmmsg has returned. A full batch covers 64 * 1020 = 65280 payload bytes.
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> msgs;
  while (len != 0) {
    size_t n = 0;
    for (; n < kBatch && len != 0; ++n) {
      // Cuts the payload without padding: 2500 bytes leave as datagrams of 1020, 1020 and 460
      // bytes. A length of 0 never enters the outer loop and sends nothing.
      const uint32_t part = std::min<uint32_t>(len, SAMPLE_VENC_DATAGRAM_LEN);
      iov[n] = {const_cast<uint8_t*>(data), part};
      // The arrays start uninitialised and are reused for each batch, so the header is cleared
      // before its fields are set; otherwise the control and flag fields would hold leftovers.
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr_in*>(to);
      msgs[n].msg_hdr.msg_namelen = sizeof *to;
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      data += part;
      len -= part;
    }
    for (size_t at = 0; at < n;) {
      // sendmmsg stops at the first datagram it cannot send and reports how many went before it;
      // it returns -1 only when the very first one fails. If 10 of 64 go out, the next call starts
      // at message 10, and if that one fails, the call after it starts at 11. The index therefore
      // grows in every round and the loop ends.
      const int sent = sendmmsg(socket_descriptor, &msgs[at], static_cast<unsigned>(n - at), 0);
      at += sent > 0 ? static_cast<size_t>(sent) : 1;  // step over the refused one
    }
  }
}

// Motion JPEG does not count here: it is handled like the video codecs, with one file opened at
// set-up instead of one per frame.
bool is_jpeg(uint32_t payload) { return payload == QV_PT_JPEG; }

// All that the thread keeps for one channel. Set-up fills it once; afterwards only the frame
// counter changes, until the files are closed.
struct StreamChannel {
  int32_t chn = -1;
  int fd = -1;
  uint32_t payload = 0;
  char postfix[kPostfixLen] = {};
  // Only its size is used here: it bounds the pack count before the allocation and the length of
  // each pack before sending.
  qv_venc_stream_buf_info buf = {};
  FILE* files[3] = {nullptr, nullptr, nullptr};  // the scalable variant keeps one per layer
  // Counts frames sent and released. It also numbers the per-frame JPEG files and decides when no
  // more of them are made.
  uint32_t frames = 0;
  sockaddr_in dest = {};
};

// Each channel of the thread's list has a port of its own, two apart (the port between is the
// audio port), so that every port carries one decodable stream.
sockaddr_in channel_destination(int index) {
  // Works on a copy, so the shared address stays as it is. The port is converted to host order
  // before the addition and back afterwards: with base port 5000, indexes 0, 1 and 2 give 5000,
  // 5002 and 5004. The index is the position in the thread's list, not the channel number.
  sockaddr_in dest = address;
  dest.sin_port = htons(static_cast<uint16_t>(ntohs(address.sin_port) + 2 * index));
  return dest;
}

// Selects between the two thread bodies' behaviour: where channel numbers come from, which files
// are opened and which step names are printed.
enum class Variant { kStream, kSvc };

// The scalable-coding variant's steps print under their own names.
#define STEP_PRT(step, variant, fmt, ...) \
  SAMPLE_PRT_AS((variant) == Variant::kSvc ? step "_svc_t" : step, fmt __VA_OPT__(, ) __VA_ARGS__)

bool working_dir_resolves() {
  // With a null second argument realpath allocates the result itself, so it has to be freed here;
  // free accepts the null of a failed call.
  char* path = realpath("./", nullptr);
  std::free(path);
  return path != nullptr;
}

// Opens the files that live as long as the thread. On failure the ones already opened stay in the
// channel record, and the caller closes them through close_files.
bool sample_comm_set_file_name(StreamChannel& c, Variant variant, int index) {
  if (variant == Variant::kSvc) {
    if (!working_dir_resolves()) {
      SAMPLE_PRT("file path error\n");
      return false;
    }
    // Three layer files per channel, numbered apart per channel.
    for (int k = 0; k < 3; ++k) {
      char name[PATH_MAX];
      // Index 0 gets tid0 to tid2 and index 1 gets tid3 to tid5, so channels never share a name.
      // The scalable branch comes before the JPEG test, so it opens its three files whatever the
      // payload type.
      std::snprintf(name, sizeof name, "tid%d%s", 3 * index + k, c.postfix);
      c.files[k] = sample_comm_open_private_file(name);
      if (c.files[k] == nullptr) {
        SAMPLE_PRT("open file[%s] failed!\n", name);
        return false;
      }
    }
    return true;
  }
  if (is_jpeg(c.payload)) return true;  // one file per frame, made when it is taken
  if (!working_dir_resolves()) {
    SAMPLE_PRT("chn[%d] stream file path error\n", c.chn);
    return false;
  }
  char name[PATH_MAX];
  std::snprintf(name, sizeof name, "stream_chn%d%s", c.chn, c.postfix);
  c.files[0] = sample_comm_open_private_file(name);
  if (c.files[0] == nullptr) {
    SAMPLE_PRT("open file[%s] failed!\n", name);
    return false;
  }
  return true;
}

// Prepares one channel, and the order matters: the payload type has to be known before the
// postfix, and the postfix before the file names. Any failing step returns false, which makes the
// thread close all files and end before its loop starts.
bool sample_comm_set_name_save_stream(StreamChannel& c, Variant variant, int index) {
  c.dest = channel_destination(index);
  qv_venc_chn_attr attr{};
  qv_err_code ret = wz_mpi_venc_get_chn_attr(c.chn, &attr);
  if (ret != 0) {
    STEP_PRT("sample_comm_set_name_save_stream", variant,
             "wz_mpi_venc_get_chn_attr chn[%d] failed with %#x!\n", c.chn, ret);
    return false;
  }
  c.payload = attr.venc_attr.payload_type;
  ret = sample_comm_venc_get_file_postfix(c.payload, c.postfix, kPostfixLen);
  if (ret != 0) {
    STEP_PRT("sample_comm_set_name_save_stream", variant,
             "sample_comm_venc_get_file_postfix [%d] failed with %#x!\n", c.payload, ret);
    return false;
  }
  if (!sample_comm_set_file_name(c, variant, index)) return false;
  c.fd = wz_mpi_venc_get_fd(c.chn);
  if (c.fd < 0) {
    STEP_PRT("sample_comm_set_name_save_stream", variant, "wz_mpi_venc_get_fd failed with %#x!\n",
             c.fd);
    return false;
  }
  ret = wz_mpi_venc_get_stream_buf_info(c.chn, &c.buf);
  if (ret != 0) {
    STEP_PRT("sample_comm_set_name_save_stream", variant,
             "wz_mpi_venc_get_stream_buf_info failed with %#x!\n", ret);
    return false;
  }
  return true;
}

// What the loop does after serving one channel.
enum class Round { kNextChannel, kAbandon };

// The per-frame JPEG file, or null once the channel made its share of them.
FILE* open_jpeg_frame_file(const StreamChannel& c, bool& failed) {
  // A null result has two meanings, and this flag tells them apart: false means the file limit was
  // reached and the frame is still sent, true means an error and the frame is dropped.
  failed = false;
  // Files are numbered from 0, so with the limit of 1024 the last one carries number 1023.
  if (c.frames >= SAMPLE_VENC_MAX_JPEG_FILES) return nullptr;
  if (!working_dir_resolves()) {
    SAMPLE_PRT_AS("sample_comm_save_frame_to_file", "chn[%d] stream file path error\n", c.chn);
    failed = true;
    return nullptr;
  }
  char name[PATH_MAX];
  std::snprintf(name, sizeof name, "stream_chn%d_%u%s", c.chn, c.frames, c.postfix);
  FILE* f = sample_comm_open_private_file(name);
  if (f == nullptr) {
    SAMPLE_PRT_AS("sample_comm_save_frame_to_file", "open file err!\n");
    failed = true;
  }
  return f;
}

// Takes over a frame that was fetched successfully and gives it back to the encoder exactly once
// on every path, failures included. A new early return needs its own release, or the buffer space
// stays occupied.
Round sample_comm_save_frame_to_file(StreamChannel& c, Variant variant, qv_venc_stream& stream) {
  FILE* jpeg_file = nullptr;
  if (variant == Variant::kStream && is_jpeg(c.payload)) {
    bool failed;
    jpeg_file = open_jpeg_frame_file(c, failed);
    if (failed) {
      // The frame is dropped unsent, but the thread goes on. The counter does not move, so the
      // next frame tries the same file number again.
      wz_mpi_venc_release_stream(c.chn, &stream);
      return Round::kNextChannel;
    }
  }
  // The layer files all stay empty, so which of them a frame belongs to changes nothing: the
  // payload leaves as datagrams once per frame, and the receiver never sees a frame twice.
  if (sample_comm_venc_send_stream_to(&stream, c.buf.buf_size, &c.dest) != 0) {
    STEP_PRT("sample_comm_save_frame_to_file", variant, "save stream failed!\n");
    wz_mpi_venc_release_stream(c.chn, &stream);
    if (jpeg_file != nullptr) std::fclose(jpeg_file);
    return Round::kAbandon;
  }
  // Must come after sending, because the datagrams are built directly over the stream buffer and
  // the encoder may reuse that space once the frame is released.
  const qv_err_code ret = wz_mpi_venc_release_stream(c.chn, &stream);
  if (jpeg_file != nullptr) std::fclose(jpeg_file);
  if (ret != 0) {
    STEP_PRT("sample_comm_save_frame_to_file", variant, "wz_mpi_venc_release_stream failed!\n");
    return Round::kAbandon;
  }
  ++c.frames;
  return Round::kNextChannel;
}

// Fetches one frame in two steps: the status query tells how many packs it has, and an array of
// that size is then lent to the get call. Until the get call succeeds nothing is held, so the
// returns before that point have nothing to release.
Round sample_comm_get_stream_from_one_channl(StreamChannel& c, Variant variant) {
  qv_venc_stream stream;
  if (memset_s(&stream, sizeof stream, 0, sizeof stream) != 0)
    STEP_PRT("sample_comm_get_stream_from_one_channl", variant, "call memset_s error\n");
  qv_venc_chn_status status{};
  const qv_err_code ret = wz_mpi_venc_query_status(c.chn, &status);
  if (ret != 0) {
    if (variant == Variant::kSvc) {
      STEP_PRT("sample_comm_get_stream_from_one_channl", variant,
               "wz_mpi_venc_query chn[%d] failed with %#x!\n", c.chn, ret);
    } else {
      STEP_PRT("sample_comm_get_stream_from_one_channl", variant,
               "wz_mpi_venc_query_status chn[%d] failed with %#x!\n", c.chn, ret);
    }
    return Round::kAbandon;
  }
  // The descriptor reported an event but no pack is waiting. That is no error: the other ready
  // channels are still served in this round.
  if (status.cur_packs == 0) {
    STEP_PRT("sample_comm_get_stream_from_one_channl", variant,
             "NOTE: current  frame is TD_NULL!\n");
    return Round::kNextChannel;
  }
  // Every packet in the stream buffer starts with its header, so the buffer holds no more.
  const uint64_t max_packs =
      std::max<uint64_t>(1, c.buf.buf_size / mpi::venc_pack_header_len(c.payload));
  // Keeps an implausible count from driving the allocation below. For example, a buffer of 1048576
  // bytes and a header of 64 bytes would allow at most 16384 packs. The lower bound of 1 lets a
  // single pack through even when the division gives 0.
  if (status.cur_packs > max_packs) {
    STEP_PRT("sample_comm_get_stream_from_one_channl", variant,
             "chn[%d] pack count %u beyond the stream buffer, frame skipped\n", c.chn,
             status.cur_packs);
    return Round::kNextChannel;
  }
  // The non-throwing form yields null when memory runs out, which is tested next; an exception
  // would otherwise leave the thread function and end the process.
  std::unique_ptr<qv_venc_pack[]> packs(new (std::nothrow) qv_venc_pack[status.cur_packs]);
  if (!packs) {
    STEP_PRT("sample_comm_get_stream_from_one_channl", variant, "malloc stream pack failed!\n");
    return Round::kAbandon;
  }
  // The stream only borrows the array. It stays alive until this function returns, which is after
  // the save step has sent and released the frame.
  stream.pack = packs.get();
  stream.pack_count = status.cur_packs;
  const qv_err_code got = wz_mpi_venc_get_stream(c.chn, &stream, 1);
  if (got != 0) {
    STEP_PRT("sample_comm_get_stream_from_one_channl", variant,
             "wz_mpi_venc_get_stream failed with %#x!\n", got);
    return Round::kAbandon;
  }
  return sample_comm_save_frame_to_file(c, variant, stream);
}

// Resets each pointer after closing, so a second call does nothing. The per-frame JPEG files are
// not held here; they are closed where they are used.
void close_files(std::vector<StreamChannel>& chns) {
  for (auto& c : chns) {
    for (FILE*& f : c.files) {
      if (f != nullptr) std::fclose(f);
      f = nullptr;
    }
  }
}

// Waits on every channel (and the stop wake-up); false when the wait itself failed.
bool wait_ready(std::vector<pollfd>& fds, const std::vector<StreamChannel>& chns) {
  // Entry i belongs to channel i, and the wake descriptor takes the extra last place, so the list
  // needs one entry more than there are channels. If the wake descriptor could not be created it
  // is -1, which poll ignores; a stop is then noticed when the time-out of 2000 ms runs out.
  for (size_t i = 0; i < chns.size(); ++i) fds[i] = {chns[i].fd, POLLIN, 0};
  fds[chns.size()] = {g_stream_wake, POLLIN, 0};
  for (;;) {
    const int n = poll(fds.data(), fds.size(), kWaitMs);
    if (n >= 0) return true;
    // A signal only interrupts the wait, so it starts again with the full time-out. Any other
    // error is passed to the caller, which ends the thread.
    if (errno != EINTR) return false;
  }
}

void* run_stream_thread(venc_stream_thread_ctx* ctx, Variant variant) {
  // Checked before anything is sized or indexed by the count, which the start calls store as it
  // was given. A negative value would otherwise turn into a huge vector size.
  if (ctx->count > VENC_MAX_CHN_NUM - 1 || ctx->count < 0) {
    STEP_PRT("sample_comm_venc_get_venc_stream_proc", variant, "input count invalid\n");
    return nullptr;
  }
  std::vector<StreamChannel> chns(static_cast<size_t>(ctx->count));
  for (int i = 0; i < ctx->count; ++i) {
    // The scalable variant ignores the channel list and serves channels 0 to count - 1.
    chns[i].chn = variant == Variant::kSvc ? i : ctx->venc_chn[i];
    if (!sample_comm_set_name_save_stream(chns[i], variant, i)) {
      // Closes the files of the earlier channels as well as those the failing one had already
      // opened.
      close_files(chns);
      return nullptr;
    }
  }
  std::vector<pollfd> fds(chns.size() + 1);
  while (sample_load_flag(ctx->thread_start) == 1) {
    if (!wait_ready(fds, chns)) {
      STEP_PRT("sample_comm_venc_get_venc_stream_proc", variant, "select failed!\n");
      break;
    }
    // The flag may have been cleared during the wait, which is also what the wake-up announces.
    // Testing it again avoids querying channels that the stop call has already stopped.
    if (sample_load_flag(ctx->thread_start) != 1) break;
    bool any = false;
    bool closed = false;
    for (size_t i = 0; i < chns.size(); ++i) {
      any |= fds[i].revents != 0;
      // POLLNVAL means the descriptor is not open. Poll would report it at once every time, so the
      // loop ends instead of spinning.
      closed |= (fds[i].revents & POLLNVAL) != 0;
    }
    if (closed) {
      STEP_PRT("sample_comm_venc_get_venc_stream_proc", variant, "select failed!\n");
      break;
    }
    if (!any) {
      if (fds.back().revents == 0)
        STEP_PRT("sample_comm_venc_get_venc_stream_proc", variant,
                 "get venc stream time out, exit thread\n");
      continue;  // a slow start must not end streaming for good
    }
    for (size_t i = 0; i < chns.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // This break leaves only the pass over the channels. The thread keeps running, and ready
      // channels further down the list get their turn after the next wait.
      if (sample_comm_get_stream_from_one_channl(chns[i], variant) == Round::kAbandon) break;
    }
  }
  close_files(chns);
  return nullptr;
}

int32_t start_stream_thread(void* (*body)(void*)) {
  // Created on the first start and kept for later ones. It is non-blocking because the read below
  // would otherwise hang when no wake-up is pending.
  if (g_stream_wake < 0) g_stream_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint64_t drained;
  // The thread never reads this descriptor, so the wake-up of an earlier stop is still pending
  // here. Left in place, it would make every poll of the new thread return immediately.
  if (g_stream_wake >= 0) (void)read(g_stream_wake, &drained, sizeof drained);
  return pthread_create(&g_stream_thread, nullptr, body, &g_stream_ctx);
}

}  // namespace

extern "C" {

FILE* sample_comm_open_private_file(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // An existing file keeps its mode through O_CREAT.
  if (fchmod(fd, 0600) != 0) {
    close(fd);
    return nullptr;
  }
  // On success the FILE owns the descriptor and fclose closes both; on failure the descriptor is
  // still ours and must be closed here.
  FILE* f = fdopen(fd, "wb");
  if (f == nullptr) close(fd);
  return f;
}

int32_t sample_comm_venc_get_file_postfix(uint32_t payload_type, char* buf, uint32_t buf_size) {
  const char* postfix;
  switch (payload_type) {
    case QV_PT_JPEG:
      postfix = ".jpg";
      break;
    case QV_PT_H264:
      postfix = ".h264";
      break;
    case QV_PT_H265:
      postfix = ".h265";
      break;
    case QV_PT_MJPEG:
      postfix = ".mjp";
      break;
    default:
      SAMPLE_PRT("payload type err!\n");
      return -1;
  }
  // The copy fails when the buffer cannot hold the text and its terminator: ".h264" needs 6 bytes.
  return strcpy_s(buf, buf_size, postfix) == 0 ? 0 : -1;
}

int32_t sample_comm_venc_send_stream(const qv_venc_stream* stream, uint64_t buf_size) {
  return sample_comm_venc_send_stream_to(stream, buf_size, &address);
}

int32_t sample_comm_venc_send_stream_to(const qv_venc_stream* stream, uint64_t buf_size,
                                        const struct sockaddr_in* to) {
  for (uint32_t i = 0; i < stream->pack_count; ++i) {
    const qv_venc_pack& p = stream->pack[i];
    // The offset test protects the unsigned subtraction below, which would wrap to a huge length.
    // An offset equal to the length passes and sends nothing. A buf_size of 0 switches the upper
    // length test off.
    if (p.addr == nullptr || p.offset > p.len || (buf_size != 0 && p.len > buf_size)) {
      SAMPLE_PRT("pack %u skipped: address %p, offset %u, length %u\n", i,
                 static_cast<void*>(p.addr), p.offset, p.len);
      continue;
    }
    // Only the bytes from the offset on are sent: a length of 1500 with offset 100 leaves 1400
    // bytes, in datagrams of 1020 and 380.
    send_payload(to, p.addr + p.offset, p.len - p.offset);
  }
  // Skipped packs and refused datagrams do not change the result, so 0 does not prove delivery.
  return 0;
}

int32_t sample_comm_venc_save_stream(FILE* file, const qv_venc_stream* stream) {
  (void)file;
  return sample_comm_venc_send_stream(stream, 0);
}

void* sample_comm_venc_get_venc_stream_proc(void* ctx) {
  // The name has 15 characters, the most Linux keeps for a thread name.
  prctl(PR_SET_NAME, "get_venc_stream", 0, 0, 0);
  return run_stream_thread(static_cast<venc_stream_thread_ctx*>(ctx), Variant::kStream);
}

void* sample_comm_venc_get_venc_stream_proc_svc_t(void* ctx) {
  return run_stream_thread(static_cast<venc_stream_thread_ctx*>(ctx), Variant::kSvc);
}

int32_t sample_comm_venc_start_get_stream(const int32_t* venc_chn, int32_t count) {
  // Has to be set before the thread exists, because its loop ends as soon as it reads anything but
  // 1.
  sample_store_flag(g_stream_ctx.thread_start, 1);
  g_stream_ctx.count = count;
  // The clamp only bounds the copy. The context keeps the count as given, so the thread itself
  // refuses one that is out of range.
  const int32_t n = std::clamp(count, 0, VENC_MAX_CHN_NUM);
  for (int32_t i = 0; i < n; ++i) g_stream_ctx.venc_chn[i] = venc_chn[i];
  return start_stream_thread(sample_comm_venc_get_venc_stream_proc);
}

int32_t sample_comm_venc_start_get_stream_svc_t(int32_t count) {
  g_stream_ctx.count = count;
  sample_store_flag(g_stream_ctx.thread_start, 1);
  return start_stream_thread(sample_comm_venc_get_venc_stream_proc_svc_t);
}

int32_t sample_comm_venc_stop_get_stream(int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (wz_mpi_venc_stop_chn(i) != 0) {
      SAMPLE_PRT("chn %d wz_mpi_venc_stop_recv_pic failed!\n", i);
      return -1;
    }
  }
  if (sample_load_flag(g_stream_ctx.thread_start) == 1) {
    // Cleared before the wake-up is written, so that the woken thread already sees the new value
    // when it tests the flag.
    sample_store_flag(g_stream_ctx.thread_start, 0);
    if (g_stream_wake >= 0) {
      // An eventfd takes exactly eight bytes; adding 1 to its counter makes it readable and ends
      // the poll.
      const uint64_t one = 1;
      (void)write(g_stream_wake, &one, sizeof one);
    }
    // Once the join returns the thread has closed its files, and the shared context is free for
    // another start.
    pthread_join(g_stream_thread, nullptr);
  }
  return 0;
}

// ---- Rate-automatic variant ----

void* sample_comm_venc_rateauto_stream_proc(void* arg) {
  auto* ctx = static_cast<venc_rateauto_thread_ctx*>(arg);
  // Linux cuts thread names to 15 characters, so this one shows as "get_venc_rateau".
  prctl(PR_SET_NAME, "get_venc_rateauto_stream", 0, 0, 0);
  if (ctx->count >= VENC_MAX_CHN_NUM || ctx->count < 0) {
    SAMPLE_PRT("input count invalid\n");
    return nullptr;
  }
  for (int i = 0; i < ctx->count; ++i) {
    qv_vpss_chn_attr attr{};
    // The attributes are read, changed in one field and written back, so the others keep their
    // values. A failure here is only printed: the channel stays in the list and the loop below
    // still asks it for frames.
    qv_err_code ret = wz_mpi_vpss_get_chn_attr(ctx->vpss_grp, ctx->vpss_chn[i], &attr);
    if (ret != 0) {
      SAMPLE_PRT("wz_mpi_vpss_get_chn_attr err: 0x%x\n", ret);
      continue;
    }
    attr.depth = 3;
    ret = wz_mpi_vpss_set_chn_attr(ctx->vpss_grp, ctx->vpss_chn[i], &attr);
    if (ret != 0) SAMPLE_PRT("wz_mpi_vpss_set_chn_attr err: 0x%x\n", ret);
  }
  if (ctx->count == 0) return nullptr;  // nothing to serve: end rather than spin
  while (sample_load_flag(ctx->thread_start) == 1) {
    for (int i = 0; i < ctx->count; ++i) {
      qv_video_frame_info frame{};
      qv_err_code ret = wz_mpi_vpss_get_chn_frame(ctx->vpss_grp, ctx->vpss_chn[i], &frame, 1000);
      if (ret != 0) {
        SAMPLE_PRT("wz_mpi_vpss_get_chn_frame err:0x%x venc_chn = %d\n", ret, ctx->venc_chn[i]);
        // No frame was obtained, so there is nothing to release, and the next channel gets its
        // turn.
        continue;
      }
      // The frame goes back at once because its picture is not used; only a word of the local
      // record is read further down.
      ret = wz_mpi_vpss_release_chn_frame(ctx->vpss_grp, ctx->vpss_chn[i], &frame);
      if (ret != 0) {
        SAMPLE_PRT("wz_mpi_vpss_release_chn_frame err:0x%x\n", ret);
        return nullptr;
      }
      ret = wz_mpi_venc_enable_svc(ctx->venc_chn[i], 1);
      if (ret != 0) {
        SAMPLE_PRT("Set wz_mpi_venc_enable_svc failed for %#x!\n", ret);
        return nullptr;
      }
      // The frame's time stamp, the 64-bit word at byte 88 of its record.
      qv_venc_svc_region region{};
      // The region and parameter records are created zeroed for each channel in each round, so
      // nothing carries over from one channel to the next.
      sample_comm_venc_set_region(frame.word[11], ctx->venc_chn[i], &region);
      qv_venc_svc_param param{};
      sample_comm_venc_set_svc_param(ctx->venc_chn[i], &param);
    }
    usleep(1000);
  }
  return nullptr;
}

int32_t sample_comm_venc_rateauto_start(const int32_t* venc_chn, int32_t count, int32_t vpss_grp,
                                        const int32_t* vpss_chn) {
  sample_store_flag(g_rateauto_ctx.thread_start, 1);
  g_rateauto_ctx.count = count;
  g_rateauto_ctx.vpss_grp = vpss_grp;
  const int32_t n = std::clamp(count, 0, VENC_MAX_CHN_NUM);
  for (int32_t i = 0; i < n; ++i) {
    g_rateauto_ctx.venc_chn[i] = venc_chn[i];
    g_rateauto_ctx.vpss_chn[i] = vpss_chn[i];
  }
  return pthread_create(&g_rateauto_thread, nullptr, sample_comm_venc_rateauto_stream_proc,
                        &g_rateauto_ctx);
}

int32_t sample_comm_venc_stop_rateauto(const int32_t* venc_chn, int32_t count) {
  prctl(PR_SET_NAME, "sample_comm_venc_stop_rateauto", 0, 0, 0);
  // Without a running thread there is nothing to join, and the channels are left as they are.
  if (sample_load_flag(g_rateauto_ctx.thread_start) != 1) return 0;
  sample_store_flag(g_rateauto_ctx.thread_start, 0);
  // The join comes before the reset below, since a thread still running could enable the feature
  // and set its values again. It may take a whole pass: the flag is tested only between passes,
  // and nothing interrupts the waits inside one.
  pthread_join(g_rateauto_thread, nullptr);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t chn = venc_chn[i];
    // Each channel is reset in order: enable, send an empty region, write zeroed parameters,
    // disable. A failed step is printed and the next still runs, so one bad channel does not keep
    // the others from being reset.
    qv_err_code ret = wz_mpi_venc_enable_svc(chn, 1);
    if (ret != 0) SAMPLE_PRT("Set wz_mpi_venc_enable_svc failed for %#x chn =%d\n", ret, chn);
    qv_venc_svc_region region{};
    ret = wz_mpi_venc_send_svc_region(chn, &region);
    if (ret != 0) SAMPLE_PRT("Set wz_mpi_venc_send_svc_region failed for %#x chn =%d\n", ret, chn);
    qv_venc_svc_param param{};
    ret = wz_mpi_venc_get_svc_param(chn, &param);
    if (ret != 0) SAMPLE_PRT("Set wz_mpi_venc_set_svc_param failed for %#x chn =%d\n", ret, chn);
    // Discards the values just read, so what is written back is all zeroes.
    param = qv_venc_svc_param{};
    ret = wz_mpi_venc_set_svc_param(chn, &param);
    if (ret != 0) SAMPLE_PRT("Set wz_mpi_venc_set_svc_param failed for %#x chn =%d\n", ret, chn);
    ret = wz_mpi_venc_enable_svc(chn, 0);
    if (ret != 0) SAMPLE_PRT("Set wz_mpi_venc_enable_svc failed for %#x chn =%d\n", ret, chn);
  }
  return 0;
}

// Spins for count rounds instead of suspending the thread, so the delay depends on the processor's
// speed. Zero or a negative count runs no round and is returned unchanged.
int32_t my_sleep(int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    asm volatile("" ::: "memory");  // an empty round the compiler must keep
  }
  return count;
}

}  // extern "C"
