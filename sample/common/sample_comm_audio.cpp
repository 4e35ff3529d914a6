// The audio sample layer: start and stop of audio input, output, encoder and decoder, the bind
// wrappers and the application's audio threads. The encoder-output thread sends every encoded
// frame as one UDP datagram, with no header, to the audio receiver (port + 1).
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/safe_mem.h"
#include "sample/common/sample_comm_audio.h"
#include "sample/common/sample_comm_audio_res.h"
#include "sample/common/sample_comm_net.h"
#include "sample/common/sample_comm_vo.h"

namespace {

// Sets up and tears down the audio units and runs the threads that carry sound between them. Setup
// calls go straight to the media library and stop at the first failure, leaving earlier steps in
// effect. Each thread has a slot in a static table: a create call fills the slot and raises its
// run flag, the thread tests the flag between bounded waits, and a destroy call lowers it and
// joins. Captured frames go to an encoder, an output or a resampled file; encoded frames go to a
// decoder and the network; datagrams or file chunks feed a decoder. Only the flag is atomic, so
// one controlling thread should create and destroy a given slot.
constexpr uint32_t kAiDevs = 2;
constexpr uint32_t kAiChns = 20;
constexpr uint32_t kAoDevs = 2;
// The encoder and decoder tables take their size from the media library's limits. The range checks
// further down compare with these same constants, so a changed size moves table and check
// together.
constexpr uint32_t kAencChns = QV_AENC_MAX_CHN_NUM;
constexpr uint32_t kAdecChns = QV_ADEC_MAX_CHN_NUM;
constexpr uint32_t kAencBufFrames = 30;
constexpr uint32_t kAdecBufFrames = 20;
constexpr uint32_t kUserFrameDepth = 30;

// What every thread slot holds besides its own fields: the run flag the thread reads once per
// pass and the thread, joined whenever one is held.
struct ThreadSlot {
  // 1 asks the thread to run. The controlling thread clears it to request a stop, and the encoder,
  // decoder and input loops also clear it when they end by themselves, so the slot can be started
  // again.
  int32_t start = 0;
  // Meaningful only while has_thread is true.
  pthread_t tid{};
  // Stays true after a thread has returned by itself, because a pthread that has ended still has
  // to be joined. Only the controlling side reads or writes it.
  bool has_thread = false;
};

struct audio_aenc_thread_ctx : ThreadSlot {
  int32_t aenc_chn = 0;
  int32_t adec_chn = 0;
  // Belongs to the slot once the thread has started; the thread closes it on its way out. If the
  // start fails, the caller keeps it.
  FILE* file = nullptr;
  int32_t send_adec = 0;
};

struct audio_ai_thread_ctx : ThreadSlot {
  int32_t ai_dev = 0;
  int32_t ai_chn = 0;
  int32_t aenc_chn = 0;
  int32_t ao_dev = 0;
  int32_t ao_chn = 0;
  // The create calls set one of these two switches and clear the other, but the thread would serve
  // both, encoder first.
  int32_t send_aenc = 0;
  int32_t send_ao = 0;
};

struct audio_adec_thread_ctx : ThreadSlot {
  int32_t adec_chn = 0;
  FILE* file = nullptr;
};

// The volume sweep waits on a condition variable, so a stop ends its 2-s pause at once.
struct audio_ao_vol_thread_ctx : ThreadSlot {
  int32_t ao_dev = 0;
  // Guards the lowering of the run flag against the moment between the sweep's test of the flag
  // and its sleep.
  std::mutex mutex;
  std::condition_variable wake;
};

struct audio_ai_ext_res_thread_ctx : ThreadSlot {
  int32_t ai_dev = 0;
  int32_t ai_chn = 0;
  int32_t in_rate = 0;
  int32_t out_rate = 0;
  // Samples per input frame. It sizes the resampler's output buffer once, before the first frame
  // arrives.
  uint32_t point_num = 0;
  // The thread writes to it but leaves it open; the destroy call closes it after the join.
  FILE* file = nullptr;
};

// Static storage keeps each context at a fixed address, which the threads rely on because they
// receive a plain pointer to their slot.
audio_aenc_thread_ctx g_aenc_ctx[kAencChns];
audio_ai_thread_ctx g_ai_ctx[kAiDevs][kAiChns];
audio_adec_thread_ctx g_adec_ctx[kAdecChns];
audio_ao_vol_thread_ctx g_ao_vol_ctx[kAoDevs];
audio_ai_ext_res_thread_ctx g_ai_ext_res_ctx[kAiDevs][kAiChns];

bool running(ThreadSlot& slot) { return sample_load_flag(slot.start) != 0; }

// Starts body on slot. A running slot is refused (its thread would be lost); a thread that
// ended by itself is joined first.
template <class Ctx>
int32_t start_thread(Ctx& ctx, void* (*body)(void*)) {
  if (running(ctx)) return -1;
  if (ctx.has_thread) {
    pthread_join(ctx.tid, nullptr);
    ctx.has_thread = false;
  }
  // The flag must be up before the thread exists: raised afterwards, a thread that gets going
  // quickly could read 0 and end at once. If creation fails it is lowered again, so the slot does
  // not look busy.
  sample_store_flag(ctx.start, 1);
  if (pthread_create(&ctx.tid, nullptr, body, &ctx) != 0) {
    sample_store_flag(ctx.start, 0);
    return -1;
  }
  ctx.has_thread = true;
  return 0;
}

// Requests a stop and waits for it. A thread inside one of the one-second waits sees the flag only
// when that wait ends, so the join can take about a second. On a slot that never ran, or was
// already joined, it returns at once.
void join_thread(ThreadSlot& slot) {
  sample_store_flag(slot.start, 0);
  if (!slot.has_thread) return;
  pthread_join(slot.tid, nullptr);
  slot.has_thread = false;
}

// Nulls the caller's pointer as well, so a second call does nothing. The encoder and decoder slots
// depend on this: the thread closes its file and the destroy call then tries again.
void close_file(FILE*& file) {
  if (file == nullptr) return;
  std::fclose(file);
  file = nullptr;
}

// The casts turn a negative number into a very large one, so one comparison rejects both ends: -1
// becomes 4294967295, which is not below 20.
bool valid_ai(int32_t dev, int32_t chn) {
  return static_cast<uint32_t>(chn) < kAiChns && static_cast<uint32_t>(dev) < kAiDevs;
}

// Waits at most 1 s for fd to become readable: 1 ready, 0 time-out, -1 error. A time-out is
// reported by the caller, which then waits again: as with the video stream, a slow start or a
// stall of the host must not end streaming for good.
int wait_readable(int fd) {
  for (;;) {
    // Set and time-out are rebuilt on each pass because select overwrites the set and, on Linux,
    // the time-out too. A signal therefore restarts the full second.
    fd_set read_fds;
    FD_ZERO(&read_fds);
    FD_SET(fd, &read_fds);
    timeval timeout{1, 0};
    const int ret = select(fd + 1, &read_fds, nullptr, nullptr, &timeout);
    if (ret < 0 && errno == EINTR) continue;
    if (ret <= 0) return ret < 0 ? -1 : 0;
    if (FD_ISSET(fd, &read_fds)) return 1;
  }
}

// ---- Encoder-output thread ----

// One encoded frame to the decoder and the receiver; false ends the thread.
bool audio_aenc_get_stream_and_send(audio_aenc_thread_ctx& ctx) {
  qv_audio_stream stream{};
  qv_err_code ret = wz_mpi_aenc_get_stream(ctx.aenc_chn, &stream, 0);
  if (ret != 0) {
    SAMPLE_PRT("%s: wz_mpi_aenc_get_stream(%d), failed with %#x!\n", __func__, ctx.aenc_chn, ret);
    return false;
  }
  // From here on every path has to give the stream back. A decoder refusal releases it before
  // returning, and the normal path releases it only after sendto, which still reads the stream's
  // bytes.
  if (ctx.send_adec == 1) {
    ret = wz_mpi_adec_send_stream(ctx.adec_chn, &stream, 1);
    if (ret != 0) {
      SAMPLE_PRT("%s: wz_mpi_adec_send_stream(%d), failed with %#x!\n", __func__, ctx.adec_chn,
                 ret);
      wz_mpi_aenc_release_stream(ctx.aenc_chn, &stream);
      return false;
    }
  }
  // A datagram that cannot be sent is lost, like any UDP datagram.
  (void)sendto(socket_descriptor_audio, stream.stream, stream.len, 0,
               reinterpret_cast<const sockaddr*>(&address_audio), sizeof address_audio);
  ret = wz_mpi_aenc_release_stream(ctx.aenc_chn, &stream);
  if (ret != 0) {
    SAMPLE_PRT("%s: wz_mpi_aenc_release_stream(%d), failed with %#x!\n", __func__, ctx.aenc_chn,
               ret);
    return false;
  }
  return true;
}

// A failed descriptor skips the loop but still reaches the common clean-up at the end. In the
// loop, a time-out returns to the flag test, while a wait error or a failed stream call ends the
// thread.
void* sample_comm_audio_aenc_proc(void* arg) {
  auto& ctx = *static_cast<audio_aenc_thread_ctx*>(arg);
  const int32_t fd = wz_mpi_aenc_get_fd(ctx.aenc_chn);
  if (fd < 0) {
    SAMPLE_PRT("%s: get aenc fd failed\n", __func__);
  } else {
    while (running(ctx)) {
      const int ready = wait_readable(fd);
      if (ready < 0) break;
      if (ready == 0) {
        SAMPLE_PRT("%s: get aenc stream select time out\n", __func__);
        continue;
      }
      if (!audio_aenc_get_stream_and_send(ctx)) break;
    }
  }
  // The file is closed before the flag drops. Once the flag reads 0, a create call may store a new
  // file in this slot, and a later close here would hit that one instead.
  close_file(ctx.file);
  sample_store_flag(ctx.start, 0);
  return nullptr;
}

// ---- Input thread ----

bool audio_ai_get_frame_and_send(audio_ai_thread_ctx& ctx) {
  qv_audio_frame frame{};
  qv_aec_frame aec_frame{};
  // No frame is held after a failed fetch, so there is nothing to release; true sends the loop
  // back to waiting.
  if (wz_mpi_ai_get_frame(ctx.ai_dev, ctx.ai_chn, &frame, &aec_frame, 0) != 0) return true;
  qv_err_code ret = 0;
  // The same frame can go to both destinations. ret carries the first failure forward: an encoder
  // failure skips the output, and either failure leads to the shared release below.
  if (ctx.send_aenc == 1) {
    ret = wz_mpi_aenc_send_frame(ctx.aenc_chn, &frame, &aec_frame);
    if (ret != 0) {
      SAMPLE_PRT("%s: wz_mpi_aenc_send_frame(%d), failed with %#x!\n", __func__, ctx.aenc_chn, ret);
    }
  }
  if (ret == 0 && ctx.send_ao == 1) {
    ret = wz_mpi_ao_send_frame(ctx.ao_dev, ctx.ao_chn, &frame, 1000);
    if (ret != 0) {
      SAMPLE_PRT("%s: wz_mpi_ao_send_frame(%d, %d), failed with %#x!\n", __func__, ctx.ao_dev,
                 ctx.ao_chn, ret);
    }
  }
  // The frame must go back even when a send failed. The release's own result is dropped here,
  // because the thread is about to end anyway.
  if (ret != 0) {
    wz_mpi_ai_release_frame(ctx.ai_dev, ctx.ai_chn, &frame, &aec_frame);
    return false;
  }
  ret = wz_mpi_ai_release_frame(ctx.ai_dev, ctx.ai_chn, &frame, &aec_frame);
  if (ret != 0) {
    SAMPLE_PRT("%s: wz_mpi_ai_release_frame(%d, %d), failed with %#x!\n", __func__, ctx.ai_dev,
               ctx.ai_chn, ret);
    return false;
  }
  return true;
}

// The user frame depth that lets a caller take frames from the channel. The input thread and
// the external-resampling thread word their failures apart.
bool set_user_frame_depth(int32_t dev, int32_t chn, const char* func, bool resampling) {
  // Reads the current parameters first and changes only the depth, so the channel's other settings
  // are written back as they were.
  qv_ai_chn_param param{};
  if (wz_mpi_ai_get_chn_param(dev, chn, &param) != 0) {
    if (resampling) {
      SAMPLE_PRT_AS(func, "%s: Get ai chn param failed\n", func);
    } else {
      SAMPLE_PRT_AS(func, "%s: get ai chn param failed\n", func);
    }
    return false;
  }
  param.usr_frm_depth = kUserFrameDepth;
  const qv_err_code ret = wz_mpi_ai_set_chn_param(dev, chn, &param);
  if (ret != 0) {
    if (resampling) {
      SAMPLE_PRT_AS(func, "%s: set ai chn param failed, ret=0x%x\n", func, ret);
    } else {
      SAMPLE_PRT_AS(func, "%s: set ai chn param failed\n", func);
    }
    return false;
  }
  return true;
}

// The frame depth is set before the descriptor is fetched and the first wait begins. After that
// each pass waits at most about a second, so a stop is noticed even when no sound arrives. A
// time-out keeps the thread alive; a wait error or a failed send ends it.
void* sample_comm_audio_ai_proc(void* arg) {
  auto& ctx = *static_cast<audio_ai_thread_ctx*>(arg);
  if (!set_user_frame_depth(ctx.ai_dev, ctx.ai_chn, __func__, false)) return nullptr;
  const int32_t fd = wz_mpi_ai_get_fd(ctx.ai_dev, ctx.ai_chn);
  if (fd < 0) {
    SAMPLE_PRT("%s: get ai fd failed\n", __func__);
    return nullptr;
  }
  while (running(ctx)) {
    const int ready = wait_readable(fd);
    if (ready < 0) break;
    if (ready == 0) {
      SAMPLE_PRT("%s: get ai frame select time out\n", __func__);
      continue;
    }
    if (!audio_ai_get_frame_and_send(ctx)) break;
  }
  sample_store_flag(ctx.start, 0);
  return nullptr;
}

// ---- File decoder feed ----

constexpr size_t kAdecBufSize = 16 * 1024;
// The receive call gets this as its limit, so a longer datagram is cut and the rest of it is lost.
// This and the file chunk must stay within the 16384-byte buffer that both feeds share.
constexpr size_t kMaxDatagram = 1472;
constexpr size_t kFileChunk = 640;

// Datagrams from the configured audio peer only: anything else on the port is not ours to decode.
bool from_audio_peer(const sockaddr_in& from) {
  // Address and port are compared in network byte order on both sides, so no conversion is needed.
  // The caller zeroes the sender before each receive, and a family of 0 does not match AF_INET.
  return from.sin_family == AF_INET && from.sin_addr.s_addr == address_audio.sin_addr.s_addr &&
         from.sin_port == address_audio.sin_port;
}

// One datagram into buf: its length, 0 for none within 1 s, -1 when the socket failed. Like
// the other threads' waits on their descriptors, a try takes at least its second unless a
// datagram comes, so a missing or broken socket is not tried again at once.
ssize_t receive_datagram(uint8_t* buf, sockaddr_in& from) {
  // The deadline is fixed before the poll, so time already spent waiting counts. If poll fails
  // after 10 ms, the sleep below lasts about 990 ms; if the second has already passed, it returns
  // at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // poll ignores a negative descriptor and simply times out, so a socket that was not opened gives
  // 0 after a second.
  pollfd p{socket_descriptor_audio, POLLIN, 0};
  const int ready = poll(&p, 1, 1000);
  // Starts as a failure, so a poll error, or an event such as POLLERR without POLLIN, needs no
  // branch of its own.
  ssize_t n = -1;
  if (ready > 0 && (p.revents & POLLIN) != 0) {
    socklen_t from_len = sizeof from;
    // Without MSG_DONTWAIT this could block after a ready poll, because Linux may still drop the
    // datagram, for instance on a bad checksum. The thread would then not see a stop. With it, the
    // call returns -1 instead.
    n = recvfrom(socket_descriptor_audio, buf, kMaxDatagram, MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&from), &from_len);
  } else if (ready == 0) {
    return 0;
  }
  if (n < 0) std::this_thread::sleep_until(until);
  return n;
}

// Feeds datagrams until the decoder refuses one (true) or the thread is stopped (false).
bool feed_datagrams(audio_adec_thread_ctx& ctx, uint8_t* buf) {
  while (running(ctx)) {
    sockaddr_in from{};
    const ssize_t n = receive_datagram(buf, from);
    // An empty datagram counts like no datagram, since it holds nothing to decode. All these cases
    // return to the flag test, so unwanted traffic cannot keep a stop from being seen.
    if (n <= 0 || !from_audio_peer(from)) continue;
    qv_audio_stream stream{};
    stream.stream = buf;
    stream.len = static_cast<uint32_t>(n);
    const qv_err_code ret = wz_mpi_adec_send_stream(ctx.adec_chn, &stream, 1);
    if (ret != 0) {
      SAMPLE_PRT_AS("sample_comm_audio_adec_proc",
                    "%s: wz_mpi_adec_send_stream(%d) failed with %#x!\n",
                    "sample_comm_audio_adec_proc", ctx.adec_chn, ret);
      // true tells the caller to go over to the file; a stop returns false and the file is not
      // played.
      return true;
    }
  }
  return false;
}

// Reads from wherever the file position stands on the first pass and from the start on later ones.
// A 1500-byte file gives chunks of 640, 640 and 220 bytes, then a read of 0 that marks the end.
// Only a stop or a decoder refusal ends the loop.
void feed_file(audio_adec_thread_ctx& ctx, uint8_t* buf) {
  while (running(ctx)) {
    const size_t n = std::fread(buf, 1, kFileChunk, ctx.file);
    if (n > 0) {
      qv_audio_stream stream{};
      stream.stream = buf;
      stream.len = static_cast<uint32_t>(n);
      const qv_err_code ret = wz_mpi_adec_send_stream(ctx.adec_chn, &stream, 1);
      if (ret != 0) {
        SAMPLE_PRT_AS("sample_comm_audio_adec_proc",
                      "%s: wz_mpi_adec_send_stream(%d) failed with %#x!\n",
                      "sample_comm_audio_adec_proc", ctx.adec_chn, ret);
        return;
      }
      continue;
    }
    // A read of 0 means the end of the file or a read error. Either way the decoder is told that
    // the stream has ended, and rewind then clears both conditions so that reading can begin
    // again.
    if (wz_mpi_adec_send_end_of_stream(ctx.adec_chn, 0) != 0) {
      SAMPLE_PRT_AS("sample_comm_audio_adec_proc", "%s: wz_mpi_adec_send_end_of_stream failed!\n",
                    "sample_comm_audio_adec_proc");
    }
    std::rewind(ctx.file);
  }
}

void* sample_comm_audio_adec_proc(void* arg) {
  auto& ctx = *static_cast<audio_adec_thread_ctx*>(arg);
  auto* buf = static_cast<uint8_t*>(std::malloc(kAdecBufSize));
  if (buf == nullptr) {
    SAMPLE_PRT("%s: malloc failed!\n", __func__);
  } else if (feed_datagrams(ctx, buf)) {
    // Runs only after the decoder has refused a datagram. The same buffer serves again, as the
    // datagram loop is finished with it.
    feed_file(ctx, buf);
  }
  // free accepts null, so the failed allocation shares this clean-up with the normal end.
  std::free(buf);
  close_file(ctx.file);
  sample_store_flag(ctx.start, 0);
  return nullptr;
}

// ---- Volume sweep ----

// Sleeps 2 s unless a stop comes first; false once stopped.
bool pause_2s(audio_ao_vol_thread_ctx& ctx) {
  std::unique_lock lock(ctx.mutex);
  // The condition is tested before sleeping and after each wake-up, so an earlier stop is not
  // missed and a spurious wake-up does not shorten the pause.
  ctx.wake.wait_for(lock, std::chrono::seconds(2), [&] { return !running(ctx); });
  return running(ctx);
}

bool set_volume_and_pause(audio_ao_vol_thread_ctx& ctx, int32_t volume) {
  // A refused volume is printed but does not end the sweep; only a stop makes this function return
  // false.
  const qv_err_code ret = wz_mpi_ao_set_volume(ctx.ao_dev, volume);
  if (ret != 0) {
    SAMPLE_PRT_AS("sample_comm_audio_ao_vol_proc",
                  "%s: wz_mpi_ao_set_volume(%d), failed with %#x!\n",
                  "sample_comm_audio_ao_vol_proc", ctx.ao_dev, ret);
  }
  // The carriage return rewrites the same console line, and the trailing blanks wipe what is left
  // of a longer earlier text.
  std::printf("\rset volume %d          ", volume);
  std::fflush(stdout);
  return pause_2s(ctx);
}

// One full pass takes about 90 s: 7 steps from 0 up to 6, 21 steps down to -15 and 15 steps back
// to 0 make 43 pauses of 2 s, and the mute and unmute add two more. Each loop begins one step past
// the previous turning point, so 6 and -15 are not set twice in a row.
bool sweep_volume(audio_ao_vol_thread_ctx& ctx) {
  for (int32_t v = 0; v <= 6; ++v) {
    if (!set_volume_and_pause(ctx, v)) return false;
  }
  for (int32_t v = 5; v >= -15; --v) {
    if (!set_volume_and_pause(ctx, v)) return false;
  }
  for (int32_t v = -14; v <= 0; ++v) {
    if (!set_volume_and_pause(ctx, v)) return false;
  }
  const qv_audio_fade fade{1, 7, 7};
  wz_mpi_ao_set_mute(ctx.ao_dev, 1, &fade);
  std::printf("\rset ao mute            ");
  std::fflush(stdout);
  if (!pause_2s(ctx)) return false;
  wz_mpi_ao_set_mute(ctx.ao_dev, 0, nullptr);
  std::printf("\rset ao unmute          ");
  std::fflush(stdout);
  return pause_2s(ctx);
}

void* sample_comm_audio_ao_vol_proc(void* arg) {
  auto& ctx = *static_cast<audio_ao_vol_thread_ctx*>(arg);
  while (running(ctx) && sweep_volume(ctx)) {
  }
  return nullptr;
}

// ---- External resampling ----

bool res_fun_complete() {
  // All four entries are checked once before the first use, so the frame loop can call them
  // without testing again.
  if (g_sample_res_fun.create == nullptr || g_sample_res_fun.process == nullptr ||
      g_sample_res_fun.destroy == nullptr || g_sample_res_fun.get_max_output_num == nullptr) {
    std::printf("ptr is TD_NULL,fuc:%s,line:%d\n", "sample_audio_ai_to_res_init", __LINE__);
    std::fflush(stdout);
    return false;
  }
  return true;
}

// The handle has no destructor behind it: whoever holds a non-null one must pass it to the destroy
// function. The setup function does so itself when it fails after creating one.
struct ExtResampler {
  void* handle = nullptr;
  std::vector<int16_t> out;
};

bool sample_audio_ai_to_res_param_set(audio_ai_ext_res_thread_ctx& ctx, ExtResampler& res) {
  const char* func = "sample_comm_audio_ai_ext_res_proc";
  if (!res_fun_complete()) return false;
  if (!set_user_frame_depth(ctx.ai_dev, ctx.ai_chn, func, true)) return false;
  // The rates come from the slot and are fixed for the life of this handle, so another rate needs
  // a new thread start.
  res.handle = g_sample_res_fun.create(ctx.in_rate, ctx.out_rate, 1);
  if (res.handle == nullptr) {
    SAMPLE_PRT_AS(func, "%s: qv_resampler_create failed, ret=0x%x\n", func, 0u);
    return false;
  }
  const int32_t count =
      g_sample_res_fun.get_max_output_num(res.handle, static_cast<int32_t>(ctx.point_num));
  if (count < 1) {
    SAMPLE_PRT_AS(func, "get max output num failed\n");
    g_sample_res_fun.destroy(res.handle);
    res.handle = nullptr;
    return false;
  }
  // The buffer holds one sample more than the largest output reported for a frame of point_num
  // samples: a report of 480 gives 481. Counts below 1 were refused above, so the cast cannot
  // wrap.
  res.out.assign(static_cast<size_t>(count) + 1, 0);
  return true;
}

void* sample_comm_audio_ai_ext_res_proc(void* arg) {
  auto& ctx = *static_cast<audio_ai_ext_res_thread_ctx*>(arg);
  ExtResampler res;
  if (!sample_audio_ai_to_res_param_set(ctx, res)) {
    SAMPLE_PRT("%s: sample_audio_ai_to_res_param_set failed\n", __func__);
    return nullptr;
  }
  const int32_t fd = wz_mpi_ai_get_fd(ctx.ai_dev, ctx.ai_chn);
  if (fd < 0) {
    SAMPLE_PRT("%s: get ai fd failed\n", __func__);
  } else {
    // Declared outside the loop so that what one frame leaves behind is handed to the next;
    // created afresh for each frame, it would lose that state at every frame border.
    sample_audio_res_carry carry{};
    const sample_audio_res_ops ops{g_sample_res_fun.process, res.handle};
    while (running(ctx)) {
      const int ready = wait_readable(fd);
      if (ready < 0) break;
      if (ready == 0) {
        SAMPLE_PRT_AS("sample_comm_audio_select", "%s: get ai frame select time out\n",
                      "sample_comm_audio_select");
        continue;
      }
      qv_audio_frame frame{};
      qv_aec_frame aec_frame{};
      if (wz_mpi_ai_get_frame(ctx.ai_dev, ctx.ai_chn, &frame, &aec_frame, 0) != 0) continue;
      const auto* samples = static_cast<const int16_t*>(frame.virt_addr[0]);
      // The frame length is taken as bytes of 16-bit samples: 640 bytes are 320 samples.
      const auto count = static_cast<int32_t>(frame.len / sizeof(int16_t));
      sample_audio_res_frame(ops, carry, ctx.in_rate, ctx.out_rate, samples, count, res.out,
                             [&](const int16_t* out, int32_t n) {
                               std::fwrite(out, sizeof(int16_t), static_cast<size_t>(n), ctx.file);
                             });
      // Flushed for each frame, so the samples do not wait in the stdio buffer until the thread
      // ends.
      std::fflush(ctx.file);
      // samples points into the frame, so the frame is released only after the resampler has
      // consumed it.
      const qv_err_code ret = wz_mpi_ai_release_frame(ctx.ai_dev, ctx.ai_chn, &frame, &aec_frame);
      if (ret != 0) {
        SAMPLE_PRT("%s: wz_mpi_ai_release_frame(%d, %d), failed with %#x!\n", __func__, ctx.ai_dev,
                   ctx.ai_chn, ret);
        break;
      }
    }
  }
  // The handle is local to this run, so destroying it after the flag drops cannot disturb a later
  // start. The file stays open for the destroy call.
  sample_store_flag(ctx.start, 0);
  g_sample_res_fun.destroy(res.handle);
  return nullptr;
}

// ---- Units ----

int32_t set_ai_vqe(int32_t dev, int32_t chn, const sample_ai_start_cfg& cfg, int32_t ao_dev) {
  // vqe_attr is an untyped pointer and vqe_type alone decides how it is read, so the two must
  // agree; nothing here can detect a mismatch. An unknown type gives -1, which the caller prints
  // as 0xffffffff.
  switch (cfg.vqe_type) {
    case SAMPLE_AUDIO_VQE_NONE:
      return 0;
    case SAMPLE_AUDIO_VQE_RECORD:
      return wz_mpi_ai_set_record_vqe_attr(dev, chn,
                                           static_cast<const qv_ai_record_vqe_attr*>(cfg.vqe_attr));
    case SAMPLE_AUDIO_VQE_TALK:
      // The talk variant also needs an output channel and uses the input's own number for it:
      // input channel 3 is paired with channel 3 of ao_dev.
      return wz_mpi_ai_set_talk_vqe_attr(dev, chn, ao_dev, chn,
                                         static_cast<const qv_ai_talk_vqe_attr*>(cfg.vqe_attr));
    default:
      return -1;
  }
}

int32_t start_ai_vqe(int32_t dev, int32_t chn, const sample_ai_start_cfg& cfg, int32_t ao_dev) {
  int32_t ret = set_ai_vqe(dev, chn, cfg, ao_dev);
  if (ret != 0) {
    SAMPLE_PRT_AS("sample_comm_audio_start_ai_vqe", "%s: set_ai_vqe%d(%d,%d) failed with %#x\n",
                  "sample_comm_audio_start_ai_vqe", cfg.vqe_type, dev, chn,
                  static_cast<unsigned>(ret));
    return ret;
  }
  // Enabled only once the attributes were accepted; a failed set has already returned.
  ret = wz_mpi_ai_enable_vqe(dev, chn);
  if (ret != 0) {
    SAMPLE_PRT_AS("sample_comm_audio_start_ai_vqe",
                  "%s: wz_mpi_ai_enable_vqe(%d,%d) failed with %#x\n",
                  "sample_comm_audio_start_ai_vqe", dev, chn, static_cast<unsigned>(ret));
  }
  return ret;
}

// A null FILE, or a channel out of the table, is refused before any thread starts.
int32_t check_aenc_chn(int32_t aenc_chn, const char* func) {
  if (static_cast<uint32_t>(aenc_chn) >= kAencChns) {
    SAMPLE_PRT_AS(func, "%s: ae_chn = %d error.\n", func, aenc_chn);
    return -1;
  }
  return 0;
}

int32_t check_adec_chn(int32_t adec_chn, const char* func) {
  if (static_cast<uint32_t>(adec_chn) >= kAdecChns) {
    SAMPLE_PRT_AS(func, "%s: ad_chn = %d error.\n", func, adec_chn);
    return -1;
  }
  return 0;
}

int32_t check_ai(int32_t dev, int32_t chn, const char* func) {
  if (!valid_ai(dev, chn)) {
    SAMPLE_PRT_AS(func, "%s: ai_dev = %d, ai_chn = %d error.\n", func, dev, chn);
    return -1;
  }
  return 0;
}

int32_t check_ao_dev(int32_t dev, const char* func) {
  if (static_cast<uint32_t>(dev) >= kAoDevs) {
    SAMPLE_PRT_AS(func, "%s: ao_dev = %d error.\n", func, dev);
    return -1;
  }
  return 0;
}

// The codec records of the voice payloads, for an encoder or a decoder channel.
template <class Adpcm, class G711, class G726, class Lpcm>
struct VoiceRecords {
  Adpcm adpcm{0};
  G711 g711{0};
  G726 g726{7};
  Lpcm lpcm{0};
  // Returns a pointer into this object, so the object must outlive the channel creation that reads
  // it. Both G.711 variants share one record. AAC is left to the callers, and an unknown payload
  // gives null, which they turn into an error.
  void* of(int32_t payload) {
    switch (payload) {
      case QV_PT_ADPCMA:
        return &adpcm;
      case QV_PT_G711A:
      case QV_PT_G711U:
        return &g711;
      case QV_PT_G726:
        return &g726;
      case QV_PT_LPCM:
        return &lpcm;
      default:
        return nullptr;
    }
  }
};

// One call per channel 0 .. count - 1; the first failure is printed with its channel.
template <class Fn>
int32_t each_chn(uint32_t count, const char* func, const char* call_name, Fn call) {
  // Nothing is undone on a failure: if channel 2 fails, channels 0 and 1 keep the change and those
  // from 3 on are untouched. A count of 0 succeeds without any call.
  for (uint32_t i = 0; i < count; ++i) {
    const auto chn = static_cast<int32_t>(i);
    const qv_err_code ret = call(chn);
    if (ret != 0) {
      SAMPLE_PRT_AS(func, "%s: %s(%d) failed with %#x!\n", func, call_name, chn, ret);
      return ret;
    }
  }
  return 0;
}

// An unbind must name the same source and destination as the bind did, which is why the paired
// wrappers below build identical addresses.
int32_t bind(bool on, const qv_chn_addr& src, const qv_chn_addr& dst) {
  return on ? wz_mpi_sys_bind(&src, &dst) : wz_mpi_sys_unbind(&src, &dst);
}

// The line comes from the caller, since __LINE__ in here would name this function. The -1 lets a
// caller report and return in one statement.
int32_t hdmi_failed(int line, const char* info) {
  std::printf("[func]:%s [line]:%d [info]:%s\n", "sample_comm_audio_start_hdmi", line, info);
  std::fflush(stdout);
  return -1;
}

int32_t hdmi_audio_invalid(int line, const char* what, int32_t value) {
  std::printf("[func]:%s [line]:%d [info]:%s %d\n", "hdmi_set_audio_param", line, what, value);
  std::fflush(stdout);
  return -1;
}

// The HDMI interface's own numbers for the sample rates and sample widths the output plays.
struct HdmiCode {
  int32_t value;
  uint32_t code;
};
constexpr HdmiCode kHdmiSampleRates[] = {{48000, 9}, {44100, 8}, {32000, 7}};
constexpr HdmiCode kHdmiBitDepths[] = {
    {QV_AUDIO_BIT_WIDTH_16, 2}, {QV_AUDIO_BIT_WIDTH_8, 1}, {QV_AUDIO_BIT_WIDTH_24, 5}};

template <size_t N>
const HdmiCode* hdmi_code_of(const HdmiCode (&table)[N], int32_t value) {
  for (const HdmiCode& c : table) {
    if (c.value == value) return &c;
  }
  return nullptr;
}

int32_t hdmi_set_audio_param(const qv_aio_attr& attr, qv_hdmi_attr& hdmi_attr) {
  // Both lookups come before any write, so a refused format leaves hdmi_attr as it was. 48000 Hz
  // with 16 bits gives codes 9 and 2; 96000 Hz has no entry and returns -1.
  const HdmiCode* rate = hdmi_code_of(kHdmiSampleRates, attr.sample_rate);
  if (rate == nullptr)
    return hdmi_audio_invalid(__LINE__, "invalid sample rate = ", attr.sample_rate);
  const HdmiCode* depth = hdmi_code_of(kHdmiBitDepths, attr.bit_width);
  if (depth == nullptr) return hdmi_audio_invalid(__LINE__, "invalid bit width = ", attr.bit_width);
  hdmi_attr.audio_enable = 1;
  hdmi_attr.sample_rate = rate->code;
  hdmi_attr.bit_depth = depth->code;
  return 0;
}

}  // namespace

extern "C" {

// The order is device attributes, device, then for each channel the channel itself, its resampler
// and its voice processing. attr and cfg must not be null. A failure returns at once with the
// earlier steps still in effect, so the caller has to stop what was started.
int32_t sample_comm_audio_start_ai(int32_t ai_dev, uint32_t chn_cnt, qv_aio_attr* attr,
                                   const sample_ai_start_cfg* cfg, int32_t ao_dev) {
  qv_err_code ret = wz_mpi_ai_set_pub_attr(ai_dev, attr);
  if (ret != 0) {
    SAMPLE_PRT("%s: wz_mpi_ai_set_pub_attr(%d) failed with %#x\n", __func__, ai_dev, ret);
    return ret;
  }
  ret = wz_mpi_ai_enable(ai_dev);
  if (ret != 0) {
    SAMPLE_PRT("%s: wz_mpi_ai_enable(%d) failed with %#x\n", __func__, ai_dev, ret);
    return ret;
  }
  // snd_mode serves as a shift: with a chn_cnt of 8, mode 0 enables 8 channels and mode 1 enables
  // 4.
  const uint32_t chns = chn_cnt >> attr->snd_mode;
  for (uint32_t i = 0; i < chns; ++i) {
    const auto chn = static_cast<int32_t>(i);
    ret = wz_mpi_ai_enable_chn(ai_dev, chn);
    if (ret != 0) {
      SAMPLE_PRT("%s: wz_mpi_ai_enable_chn(%d,%d) failed with %#x\n", __func__, ai_dev, chn, ret);
      return ret;
    }
    if (cfg->resample_en == 1) {
      ret = wz_mpi_ai_enable_resample(ai_dev, chn, cfg->resample_rate);
      if (ret != 0) {
        SAMPLE_PRT("%s: wz_mpi_ai_enable_re_smp(%d,%d) failed with %#x\n", __func__, ai_dev, chn,
                   ret);
        return ret;
      }
    }
    // A null vqe_attr switches voice processing off whatever vqe_type says.
    if (cfg->vqe_attr != nullptr) {
      ret = start_ai_vqe(ai_dev, chn, *cfg, ao_dev);
      if (ret != 0) return ret;
    }
  }
  return 0;
}

// Takes each channel's resampler and voice processing off before the channel, and the device last.
// chn_cnt is used as given, without the snd_mode shift of the start call, so it counts channels,
// not sound tracks.
int32_t sample_comm_audio_stop_ai(int32_t ai_dev, uint32_t chn_cnt, int32_t resample_en,
                                  int32_t vqe_en) {
  for (uint32_t i = 0; i < chn_cnt; ++i) {
    const auto chn = static_cast<int32_t>(i);
    qv_err_code ret = 0;
    // ret chains the steps: once one fails, the later ones are skipped and the single test below
    // reports it.
    if (resample_en == 1) ret = wz_mpi_ai_disable_resample(ai_dev, chn);
    if (ret == 0 && vqe_en == 1) ret = wz_mpi_ai_disable_vqe(ai_dev, chn);
    if (ret == 0) ret = wz_mpi_ai_disable_chn(ai_dev, chn);
    if (ret != 0) {
      std::printf("[func]:%s [line]:%d [info]:%s\n", __func__, __LINE__, "failed");
      std::fflush(stdout);
      return ret;
    }
  }
  const qv_err_code ret = wz_mpi_ai_disable(ai_dev);
  if (ret != 0) {
    std::printf("[func]:%s [line]:%d [info]:%s\n", __func__, __LINE__, "failed");
    std::fflush(stdout);
  }
  return ret;
}

int32_t sample_comm_audio_start_ao(int32_t ao_dev, uint32_t chn_cnt, qv_aio_attr* attr,
                                   int32_t in_sample_rate, int32_t resample_en) {
  if (ao_dev == SAMPLE_AUDIO_HDMI_AO_DEV) {
    // Changes the caller's own attributes, and must come before they are handed to the output
    // device below.
    attr->clk_share = 0;
    // The output device plays whether or not the sink takes the audio.
    sample_comm_audio_start_hdmi(attr);
  }
  qv_err_code ret = wz_mpi_ao_set_pub_attr(ao_dev, attr);
  if (ret != 0) {
    SAMPLE_PRT("%s: wz_mpi_ao_set_pub_attr(%d) failed with %#x!\n", __func__, ao_dev, ret);
    return -1;
  }
  ret = wz_mpi_ao_enable(ao_dev);
  if (ret != 0) {
    SAMPLE_PRT("%s: wz_mpi_ao_enable(%d) failed with %#x!\n", __func__, ao_dev, ret);
    return -1;
  }
  const uint32_t chns = chn_cnt >> attr->snd_mode;
  for (uint32_t i = 0; i < chns; ++i) {
    const auto chn = static_cast<int32_t>(i);
    ret = wz_mpi_ao_enable_chn(ao_dev, chn);
    if (ret != 0) {
      SAMPLE_PRT("%s: wz_mpi_ao_enable_chn(%d) failed with %#x!\n", __func__, chn, ret);
      return -1;
    }
    if (resample_en != 1) continue;
    // Resampling is switched off first, so that the new input rate is not set on top of an earlier
    // one. A failure of this step also ends the start.
    ret = wz_mpi_ao_disable_resample(ao_dev, chn);
    if (ret != 0) {
      SAMPLE_PRT("%s: wz_mpi_ao_disable_resample (%d,%d) failed with %#x!\n", __func__, ao_dev, chn,
                 ret);
      return -1;
    }
    ret = wz_mpi_ao_enable_resample(ao_dev, chn, static_cast<uint32_t>(in_sample_rate));
    if (ret != 0) {
      SAMPLE_PRT("%s: wz_mpi_ao_enable_resample(%d,%d) failed with %#x!\n", __func__, ao_dev, chn,
                 ret);
      return -1;
    }
  }
  // The system channel lies outside the counted channels and is enabled once, after them. The stop
  // call disables it in turn before the device.
  ret = wz_mpi_ao_enable_chn(ao_dev, SAMPLE_AUDIO_AO_SYS_CHN);
  if (ret != 0) {
    SAMPLE_PRT("%s: wz_mpi_ao_enable_chn(%d) failed with %#x!\n", __func__, SAMPLE_AUDIO_AO_SYS_CHN,
               ret);
    return -1;
  }
  return 0;
}

// Undoes the start from the channels inwards: ordinary channels, system channel, device, and HDMI
// last. A failure returns at once, so the later stages stay enabled.
int32_t sample_comm_audio_stop_ao(int32_t ao_dev, uint32_t chn_cnt, int32_t resample_en) {
  for (uint32_t i = 0; i < chn_cnt; ++i) {
    const auto chn = static_cast<int32_t>(i);
    qv_err_code ret = 0;
    if (resample_en == 1) {
      ret = wz_mpi_ao_disable_resample(ao_dev, chn);
      if (ret != 0) {
        SAMPLE_PRT("%s: wz_mpi_ao_disable_re_smp failed with %#x!\n", __func__, ret);
        return ret;
      }
    }
    ret = wz_mpi_ao_disable_chn(ao_dev, chn);
    if (ret != 0) {
      SAMPLE_PRT("%s: wz_mpi_ao_disable_chn failed with %#x!\n", __func__, ret);
      return ret;
    }
  }
  qv_err_code ret = wz_mpi_ao_disable_chn(ao_dev, SAMPLE_AUDIO_AO_SYS_CHN);
  if (ret != 0) {
    SAMPLE_PRT("%s: wz_mpi_ao_disable_chn(%d) failed with %#x!\n", __func__,
               SAMPLE_AUDIO_AO_SYS_CHN, ret);
    return -1;
  }
  ret = wz_mpi_ao_disable(ao_dev);
  if (ret != 0) {
    SAMPLE_PRT("%s: wz_mpi_ao_disable failed with %#x!\n", __func__, ret);
    return ret;
  }
  if (ao_dev == SAMPLE_AUDIO_HDMI_AO_DEV) {
    ret = sample_comm_audio_stop_hdmi();
    if (ret != 0) {
      SAMPLE_PRT("%s: sample_comm_audio_stop_hdmi failed with %#x!\n", __func__, ret);
      return ret;
    }
  }
  return 0;
}

// Stops the interface, reads its attributes, changes the audio fields and starts it again. Reading
// them first keeps the other settings as they are. A failure after the first call, including a
// sample rate without a code, returns with the interface stopped.
int32_t sample_comm_audio_start_hdmi(const qv_aio_attr* attr) {
  constexpr qv_hdmi_id kHdmi = 0;
  qv_hdmi_attr hdmi_attr{};
  if (wz_mpi_hdmi_stop(kHdmi) != 0) return hdmi_failed(__LINE__, "wz_mpi_hdmi_stop failed");
  if (wz_mpi_hdmi_get_attr(kHdmi, &hdmi_attr) != 0) {
    return hdmi_failed(__LINE__, "wz_mpi_hdmi_get_attr failed");
  }
  if (hdmi_set_audio_param(*attr, hdmi_attr) != 0) return -1;
  if (wz_mpi_hdmi_set_attr(kHdmi, &hdmi_attr) != 0) {
    return hdmi_failed(__LINE__, "wz_mpi_hdmi_set_attr failed");
  }
  if (wz_mpi_hdmi_start(kHdmi) != 0) return hdmi_failed(__LINE__, "wz_mpi_hdmi_start failed");
  return 0;
}

int32_t sample_comm_audio_stop_hdmi(void) {
  qv_err_code ret = sample_comm_vo_hdmi_stop();
  if (ret != 0) {
    SAMPLE_PRT("%s: sample_comm_vo_hdmi_stop failed with %#x!\n", __func__, ret);
    return -1;
  }
  // Reaches beyond audio: video output device 0 is disabled too, so a picture still shown there
  // ends with the sound.
  ret = wz_mpi_vo_disable(0);
  if (ret != 0) {
    SAMPLE_PRT("%s: wz_mpi_vo_disable failed with %#x!\n", __func__, ret);
    return -1;
  }
  return 0;
}

int32_t sample_comm_audio_start_aenc(uint32_t aenc_chn_cnt, const qv_aio_attr* attr,
                                     int32_t payload) {
  // The channel attributes below point at these local records, so they must stay alive until
  // each_chn has created the last channel.
  VoiceRecords<qv_aenc_attr_adpcm, qv_aenc_attr_g711, qv_aenc_attr_g726, qv_aenc_attr_lpcm> voice;
  qv_aenc_attr_aac aac{QV_AACLC,
                       96000,
                       attr->sample_rate,
                       QV_AUDIO_BIT_WIDTH_16,
                       attr->snd_mode,
                       QV_AAC_TRANSPORT_TYPE_ADTS,
                       0,
                       0};
  // An unknown payload leaves the pointer null and is refused below before any channel is created.
  qv_aenc_chn_attr chn_attr{payload, attr->point_num_per_frame, kAencBufFrames,
                            payload == QV_PT_AAC ? &aac : voice.of(payload)};
  if (chn_attr.value == nullptr) {
    SAMPLE_PRT("%s: invalid aenc payload type:%d\n", __func__, payload);
    return -1;
  }
  return each_chn(aenc_chn_cnt, __func__, "wz_mpi_aenc_create_chn",
                  [&](int32_t chn) { return wz_mpi_aenc_create_chn(chn, &chn_attr); });
}

int32_t sample_comm_audio_stop_aenc(uint32_t aenc_chn_cnt) {
  return each_chn(aenc_chn_cnt, __func__, "wz_mpi_aenc_destroy_chn",
                  [](int32_t chn) { return wz_mpi_aenc_destroy_chn(chn); });
}

int32_t sample_comm_audio_start_adec(uint32_t adec_chn_cnt, int32_t payload) {
  VoiceRecords<qv_adec_attr_adpcm, qv_adec_attr_g711, qv_adec_attr_g726, qv_adec_attr_lpcm> voice;
  // Has to match the transport type the encoder start sets for AAC, because the encoder-output
  // thread can pass encoded frames straight to such a decoder.
  qv_adec_attr_aac aac{QV_AAC_TRANSPORT_TYPE_ADTS};
  // Raw PCM has no frame boundaries in a byte stream: it is sent in packs.
  const int32_t mode = payload == QV_PT_LPCM ? QV_ADEC_MODE_PACK : QV_ADEC_MODE_STREAM;
  qv_adec_chn_attr chn_attr{payload, kAdecBufFrames, mode,
                            payload == QV_PT_AAC ? &aac : voice.of(payload)};
  if (chn_attr.value == nullptr) {
    SAMPLE_PRT("%s: invalid aenc payload type:%d\n", __func__, payload);
    return -1;
  }
  return each_chn(adec_chn_cnt, __func__, "wz_mpi_adec_create_chn",
                  [&](int32_t chn) { return wz_mpi_adec_create_chn(chn, &chn_attr); });
}

int32_t sample_comm_audio_stop_adec(int32_t adec_chn) {
  const qv_err_code ret = wz_mpi_adec_destroy_chn(adec_chn);
  if (ret != 0) {
    SAMPLE_PRT("%s: wz_mpi_adec_destroy_chn(%d) failed with %#x!\n", __func__, adec_chn, ret);
  }
  return ret;
}

// The arguments name the output first, but the sound flows from the decoder to the output, so the
// decoder is the source. Its address uses device 0.
int32_t sample_comm_audio_ao_bind_adec(int32_t ao_dev, int32_t ao_chn, int32_t adec_chn) {
  return bind(true, {QV_MOD_ID_ADEC, 0, adec_chn}, {QV_MOD_ID_AO, ao_dev, ao_chn});
}

int32_t sample_comm_audio_ao_unbind_adec(int32_t ao_dev, int32_t ao_chn, int32_t adec_chn) {
  return bind(false, {QV_MOD_ID_ADEC, 0, adec_chn}, {QV_MOD_ID_AO, ao_dev, ao_chn});
}

int32_t sample_comm_audio_ao_bind_ai(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev,
                                     int32_t ao_chn) {
  return bind(true, {QV_MOD_ID_AI, ai_dev, ai_chn}, {QV_MOD_ID_AO, ao_dev, ao_chn});
}

int32_t sample_comm_audio_ao_unbind_ai(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev,
                                       int32_t ao_chn) {
  return bind(false, {QV_MOD_ID_AI, ai_dev, ai_chn}, {QV_MOD_ID_AO, ao_dev, ao_chn});
}

int32_t sample_comm_audio_aenc_bind_ai(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn) {
  return bind(true, {QV_MOD_ID_AI, ai_dev, ai_chn}, {QV_MOD_ID_AENC, 0, aenc_chn});
}

int32_t sample_comm_audio_aenc_unbind_ai(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn) {
  return bind(false, {QV_MOD_ID_AI, ai_dev, ai_chn}, {QV_MOD_ID_AENC, 0, aenc_chn});
}

int32_t sample_comm_audio_creat_trd_ai_ao(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev,
                                          int32_t ao_chn) {
  if (check_ai(ai_dev, ai_chn, __func__) != 0) return -1;
  audio_ai_thread_ctx& ctx = g_ai_ctx[ai_dev][ai_chn];
  // Tested before the fields are written, because a running thread reads them without a lock.
  // start_thread refuses a running slot too, but by then the slot would already be changed.
  if (running(ctx)) return -1;
  ctx.ai_dev = ai_dev;
  ctx.ai_chn = ai_chn;
  ctx.ao_dev = ao_dev;
  ctx.ao_chn = ao_chn;
  // Both switches are written because the slot may last have fed an encoder. Each input channel
  // has one slot, so it can feed an output or an encoder through these calls, not both at once.
  ctx.send_ao = 1;
  ctx.send_aenc = 0;
  return start_thread(ctx, sample_comm_audio_ai_proc);
}

int32_t sample_comm_audio_creat_trd_ai_aenc(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn) {
  if (check_ai(ai_dev, ai_chn, __func__) != 0) return -1;
  audio_ai_thread_ctx& ctx = g_ai_ctx[ai_dev][ai_chn];
  if (running(ctx)) return -1;
  ctx.ai_dev = ai_dev;
  ctx.ai_chn = ai_chn;
  ctx.aenc_chn = aenc_chn;
  ctx.send_aenc = 1;
  ctx.send_ao = 0;
  return start_thread(ctx, sample_comm_audio_ai_proc);
}

int32_t sample_comm_audio_creat_trd_aenc_adec(int32_t aenc_chn, int32_t adec_chn, FILE* file) {
  if (file == nullptr) return -1;
  if (check_aenc_chn(aenc_chn, __func__) != 0) return -1;
  audio_aenc_thread_ctx& ctx = g_aenc_ctx[aenc_chn];
  if (running(ctx)) return -1;
  ctx.aenc_chn = aenc_chn;
  ctx.adec_chn = adec_chn;
  ctx.file = file;
  ctx.send_adec = 1;
  if (start_thread(ctx, sample_comm_audio_aenc_proc) != 0) {
    ctx.file = nullptr;  // still the caller's
    return -1;
  }
  return 0;
}

int32_t sample_comm_audio_creat_trd_file_adec(int32_t adec_chn, FILE* file) {
  if (file == nullptr) return -1;
  if (check_adec_chn(adec_chn, __func__) != 0) return -1;
  audio_adec_thread_ctx& ctx = g_adec_ctx[adec_chn];
  if (running(ctx)) return -1;
  ctx.adec_chn = adec_chn;
  ctx.file = file;
  if (start_thread(ctx, sample_comm_audio_adec_proc) != 0) {
    // Cleared so that a later destroy call does not close a file the caller still owns.
    ctx.file = nullptr;
    return -1;
  }
  return 0;
}

int32_t sample_comm_audio_creat_trd_ao_vol_ctrl(int32_t ao_dev) {
  if (check_ao_dev(ao_dev, __func__) != 0) return -1;
  audio_ao_vol_thread_ctx& ctx = g_ao_vol_ctx[ao_dev];
  if (running(ctx)) return -1;
  ctx.ao_dev = ao_dev;
  return start_thread(ctx, sample_comm_audio_ao_vol_proc);
}

int32_t sample_comm_audio_creat_trd_ai_ext_res(const qv_aio_attr* attr, int32_t ai_dev,
                                               int32_t ai_chn, int32_t out_rate, FILE* file) {
  if (check_ai(ai_dev, ai_chn, __func__) != 0) return -1;
  audio_ai_ext_res_thread_ctx& ctx = g_ai_ext_res_ctx[ai_dev][ai_chn];
  if (running(ctx)) return -1;
  ctx.ai_dev = ai_dev;
  ctx.ai_chn = ai_chn;
  // The rate and frame size are copied now, so attr need not outlive this call.
  ctx.in_rate = attr->sample_rate;
  ctx.out_rate = out_rate;
  ctx.point_num = attr->point_num_per_frame;
  ctx.file = file;
  if (start_thread(ctx, sample_comm_audio_ai_ext_res_proc) != 0) {
    ctx.file = nullptr;
    return -1;
  }
  return 0;
}

// Also succeeds when no thread was running, which lets the clean-up loops below walk whole tables.
int32_t sample_comm_audio_destory_trd_ai(int32_t ai_dev, int32_t ai_chn) {
  if (check_ai(ai_dev, ai_chn, __func__) != 0) return -1;
  join_thread(g_ai_ctx[ai_dev][ai_chn]);
  return 0;
}

int32_t sample_comm_audio_destory_trd_aenc_adec(int32_t aenc_chn) {
  if (check_aenc_chn(aenc_chn, __func__) != 0) return -1;
  audio_aenc_thread_ctx& ctx = g_aenc_ctx[aenc_chn];
  join_thread(ctx);
  close_file(ctx.file);
  return 0;
}

int32_t sample_comm_audio_destory_trd_file_adec(int32_t adec_chn) {
  if (check_adec_chn(adec_chn, __func__) != 0) return -1;
  audio_adec_thread_ctx& ctx = g_adec_ctx[adec_chn];
  join_thread(ctx);
  close_file(ctx.file);
  return 0;
}

int32_t sample_comm_audio_destory_trd_ao_vol_ctrl(int32_t ao_dev) {
  if (check_ao_dev(ao_dev, __func__) != 0) return -1;
  audio_ao_vol_thread_ctx& ctx = g_ao_vol_ctx[ao_dev];
  {
    // Without the lock, the flag could fall just after the sweep has tested it and just before it
    // sleeps. The notification would then be lost and the stop would wait out the full 2 s.
    std::lock_guard lock(ctx.mutex);
    sample_store_flag(ctx.start, 0);
  }
  ctx.wake.notify_all();
  join_thread(ctx);
  return 0;
}

int32_t sample_comm_audio_destroy_trd_ai_ext_res(int32_t ai_dev, int32_t ai_chn) {
  if (check_ai(ai_dev, ai_chn, __func__) != 0) return -1;
  audio_ai_ext_res_thread_ctx& ctx = g_ai_ext_res_ctx[ai_dev][ai_chn];
  // The join comes first because the thread writes to the file until it ends.
  join_thread(ctx);
  close_file(ctx.file);
  return 0;
}

// Joins slot by slot, beginning with the 40 input slots; unused ones cost almost nothing, while
// running ones may each take about a second. The external-resampling threads are not included: the
// exit function ends them before calling this.
int32_t sample_comm_audio_destory_all_trd(void) {
  for (int32_t dev = 0; dev < static_cast<int32_t>(kAiDevs); ++dev) {
    for (int32_t chn = 0; chn < static_cast<int32_t>(kAiChns); ++chn) {
      if (sample_comm_audio_destory_trd_ai(dev, chn) != 0) {
        SAMPLE_PRT("%s: sample_comm_audio_destory_trd_ai(%d,%d) failed!\n", __func__, dev, chn);
        return -1;
      }
    }
  }
  for (int32_t chn = 0; chn < static_cast<int32_t>(kAencChns); ++chn) {
    if (sample_comm_audio_destory_trd_aenc_adec(chn) != 0) {
      SAMPLE_PRT("%s: sample_comm_audio_destory_trd_aenc_adec(%d) failed!\n", __func__, chn);
      return -1;
    }
  }
  for (int32_t chn = 0; chn < static_cast<int32_t>(kAdecChns); ++chn) {
    if (sample_comm_audio_destory_trd_file_adec(chn) != 0) {
      SAMPLE_PRT("%s: sample_comm_audio_destory_trd_file_adec(%d) failed!\n", __func__, chn);
      return -1;
    }
  }
  for (int32_t dev = 0; dev < static_cast<int32_t>(kAoDevs); ++dev) {
    if (sample_comm_audio_destory_trd_ao_vol_ctrl(dev) != 0) {
      SAMPLE_PRT("%s: sample_comm_audio_destory_trd_ao_vol_ctrl(%d) failed!\n", __func__, dev);
      return -1;
    }
  }
  return 0;
}

// The threads must be gone before the system is shut down, since they call into the media library
// until they end. Failures while ending them do not hold up the shutdown, and the result is that
// of the shutdown alone.
int32_t sample_audio_exit_proc(void) {
  for (int32_t dev = 0; dev < static_cast<int32_t>(kAiDevs); ++dev) {
    for (int32_t chn = 0; chn < static_cast<int32_t>(kAiChns); ++chn) {
      if (sample_comm_audio_destroy_trd_ai_ext_res(dev, chn) != 0) {
        SAMPLE_PRT("%s: sample_comm_audio_destroy_trd_ai_ext_res(%d,%d) failed!\n", __func__, dev,
                   chn);
      }
    }
  }
  sample_comm_audio_destory_all_trd();
  return sample_comm_sys_exit();
}

}  // extern "C"
