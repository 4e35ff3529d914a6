// The audio output: 2 devices x 9 channels on "/dev/ao". A channel stages the frames it is sent
// in a circle buffer of shared memory (one entry per sample block) and hands it to the driver
// one device frame at a time through three heap caches. Resampling and playback enhancement run
// in the channel's playback chain, which every change replaces by a new one.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "audio_vqe.h"
#include "mpi/audio/ao_records.h"
#include "mpi/audio/audio_mem.h"
#include "mpi/audio/audio_modules.h"
#include "mpi/bind_registry.h"
#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/node.h"
#include "platform/safe_mem.h"
#include "qv_ao.h"

extern "C" {
// The open dump files of each channel index: chain input ("sin") and output ("sou").
FILE* g_ao_in_fd[QV_AO_DEV_NUM * QV_AO_CHN_NUM];
FILE* g_ao_out_fd[QV_AO_DEV_NUM * QV_AO_CHN_NUM];
}

namespace mpi {
namespace {

constexpr qv_err_code kInvalidDev = err(QV_MOD_ID_AO, QV_ERR_INVALID_DEVID);
constexpr qv_err_code kInvalidChn = err(QV_MOD_ID_AO, QV_ERR_INVALID_CHNID);
constexpr qv_err_code kIllegal = err(QV_MOD_ID_AO, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kNullPtr = err(QV_MOD_ID_AO, QV_ERR_NULL_PTR);
constexpr qv_err_code kNotConfig = err(QV_MOD_ID_AO, QV_ERR_NOT_CONFIG);
constexpr qv_err_code kNotSupport = err(QV_MOD_ID_AO, QV_ERR_NOT_SUPPORT);
constexpr qv_err_code kNotPerm = err(QV_MOD_ID_AO, QV_ERR_NOT_PERM);
constexpr qv_err_code kNotEnable = err(QV_MOD_ID_AO, QV_ERR_NOT_ENABLE);
constexpr qv_err_code kNoMem = err(QV_MOD_ID_AO, QV_ERR_NOMEM);
constexpr qv_err_code kBufFull = err(QV_MOD_ID_AO, QV_ERR_BUF_FULL);
constexpr qv_err_code kNotReady = not_ready(QV_MOD_ID_AO);
constexpr qv_err_code kChainFailed = err(QV_MOD_ID_AO, QV_ERR_AUDIO_PROCESS);

constexpr int kDevNum = QV_AO_DEV_NUM;
constexpr int kChnNum = QV_AO_CHN_NUM;
constexpr int kSlots = kDevNum * kChnNum;
// Caps a circle buffer entry at 16384 points. With the widest sample of 4 bytes that is 65536
// bytes, which keeps the offsets well inside the 20 bits pack_offsets gives them.
constexpr uint32_t kMaxCirPoints = 0x4000;
// One cache holds 8192 samples of 16 bits or 4096 samples in 32-bit words.
constexpr uint32_t kCacheBytes = 16384;
// Caches 0 and 1 carry the two sample blocks to the driver; cache 2 receives the mono mix and the
// output of the playback chain.
constexpr int kCaches = 3;
constexpr int32_t kClearedWorkRate = 96001;
constexpr uint32_t kFlushBytes = 51200;
constexpr size_t kPathLen = QV_AUDIO_SAVE_PATH_LEN;

// A byte ring whose size and offsets are all in bytes. write_jump is 1 while the writer has
// wrapped and the reader has not. It settles the case of equal offsets, which means empty with 0
// and full with 1. Otherwise write above read goes with 0 and write below read with 1, and any
// other combination is reported as an error.
struct cir_buf {
  uint64_t phys_addr;
  uint8_t* virt_addr;
  uint32_t size;
  uint32_t read;
  uint32_t write;
  int32_t write_jump;
};

struct ao_resmp_attr {
  uint32_t point_num;
  uint32_t in_rate;
  uint32_t out_rate;
};

// Where a requested dump goes, kept from the request so that the files opened later are the
// ones the caller named and checked.
struct ao_dump_state {
  // Set while both dump files are open. The two byte counts below run from the opening and are
  // compared with the size limit for each frame.
  int32_t active;
  uint32_t sin_bytes;
  uint32_t sou_bytes;
  // Set once a save request was accepted together with its path and name. ao_save_open_file
  // refuses to open anything without it.
  int32_t requested;
  char file_path[kPathLen];
  char file_name[kPathLen];
};

// The mutex guards all fields but published, which is read without it. The open flags record what
// the last configuration asked for; they reach a chain only when qv_mpi_ao_enable_vqe copies them
// into its configuration.
struct ao_chn_ctx {
  std::mutex mutex;
  int32_t resample_enabled;
  int32_t anr_open;
  int32_t mbc_open;
  int32_t agc_open;
  int32_t hpf_open;
  int32_t eq_open;
  int32_t vqe_configured;
  int32_t vqe_enabled;
  // Owned by the channel and null until resampling or enhancement is first set up. It outlives the
  // disabling of either and goes with the channel.
  void* chain;
  // Meaningful only while resample_enabled is set; process_vqe_frame derives the output sample
  // count from these rates.
  ao_resmp_attr resmp_attr;
  // Entry 1 is set up only for a stereo device and lies in the second half of entry 0's
  // allocation, so only entry 0 is ever freed.
  cir_buf cir[QV_AUDIO_FRAME_BLOCKS];
  uint8_t* cache[kCaches];
  int32_t enabled;
  ao_dump_state dump;
  // Entry 0's offsets as last left by a sender, for the delay query, which must not wait behind
  // a send blocked in the driver: read | write << 20 | write_jump << 40 | size << 41.
  std::atomic<uint64_t> published{0};
};

// Puts all four values into one word, so that a reader can't combine the read offset of one moment
// with the write offset of another. Both offsets must stay below 2^20. For example read 320, write
// 640, no jump and size 6400 become 320 | 640 << 20 | 6400 << 41.
uint64_t pack_offsets(const cir_buf& b) {
  return uint64_t{b.read} | uint64_t{b.write} << 20 | uint64_t{b.write_jump != 0} << 40 |
         uint64_t{b.size} << 41;
}

// Both addresses stay null in the result, so it serves for arithmetic on the offsets and not for
// access to the data.
cir_buf unpack_offsets(uint64_t v) {
  constexpr uint64_t kMask = (1u << 20) - 1;
  cir_buf b{};
  b.read = static_cast<uint32_t>(v & kMask);
  b.write = static_cast<uint32_t>((v >> 20) & kMask);
  b.write_jump = static_cast<int32_t>((v >> 40) & 1);
  b.size = static_cast<uint32_t>(v >> 41);
  return b;
}

void publish(ao_chn_ctx& c) {
  c.published.store(pack_offsets(c.cir[0]), std::memory_order_release);
}

// Only forgets the pointers and releases nothing. mpi_ao_exit therefore frees the chain, the
// caches and the circle buffer and closes the dump files before it calls this.
void clear_record(ao_chn_ctx& c) {
  c.resample_enabled = c.anr_open = c.mbc_open = c.agc_open = c.hpf_open = c.eq_open = 0;
  c.vqe_configured = c.vqe_enabled = 0;
  c.chain = nullptr;
  c.resmp_attr = {};
  c.cir[0] = c.cir[1] = {};
  for (auto& cache : c.cache) cache = nullptr;
  c.enabled = 0;
  c.dump = {};
  publish(c);
}

std::array<ao_chn_ctx, kSlots> g_ao_chn;
int32_t g_ao_initialised = 0;
// Serialises init and exit. Both take it before any channel mutex, an order that must be kept to
// avoid a deadlock.
std::mutex g_ao_init_mutex;
// Bytes written since the last flush, over all channels' "sin" and "sou" files.
std::atomic<uint32_t> g_ao_sin_unflushed{0};
std::atomic<uint32_t> g_ao_sou_unflushed{0};

std::mutex g_ao_fd_mutex;

const NodeDesc kAoDesc{"/dev/ao",
                       O_RDWR,
                       QV_MOD_ID_AO,
                       kNotReady,
                       [](int, int) {},
                       ao_cmd::bind,
                       [](int slot) { return static_cast<uint32_t>(slot); }};

NodeSlots& ao_node() {
  static NodeSlots slots(kAoDesc, kSlots, &g_ao_fd_mutex);
  return slots;
}

int ao_check_open(int slot) { return ao_node().open(slot); }

// The same index selects the channel's context, its descriptor and its two dump files. Device 1,
// channel 2 gives 1 * 9 + 2 = 11.
int index_of(int32_t dev, int32_t chn) { return dev * kChnNum + chn; }
ao_chn_ctx& ctx_of(int32_t dev, int32_t chn) {
  return g_ao_chn[static_cast<size_t>(index_of(dev, chn))];
}

qv_err_code check_dev(const char* func, int32_t dev) {
  // The cast turns a negative number into a very large one, so a single comparison rejects both
  // ends: -1 becomes 4294967295.
  if (static_cast<uint32_t>(dev) >= static_cast<uint32_t>(kDevNum)) {
    diag(func, __LINE__, "ao dev %d is invalid\n", dev);
    return kInvalidDev;
  }
  return QV_SUCCESS;
}

// The device is checked first, so a call with both numbers wrong reports the device.
qv_err_code check_dev_chn(const char* func, int32_t dev, int32_t chn) {
  if (qv_err_code ret = check_dev(func, dev); ret != QV_SUCCESS) return ret;
  if (static_cast<uint32_t>(chn) >= static_cast<uint32_t>(kChnNum)) {
    diag(func, __LINE__, "ao chnid %d is invalid\n", chn);
    return kInvalidChn;
  }
  return QV_SUCCESS;
}

// Device and channel checks, then the channel's descriptor.
int open_chn(const char* func, int32_t dev, int32_t chn) {
  if (qv_err_code ret = check_dev_chn(func, dev, chn); ret != QV_SUCCESS) return ret;
  return ao_check_open(index_of(dev, chn));
}

// Device-wide commands go on the descriptor of the device's channel 0.
int open_dev(const char* func, int32_t dev) {
  if (qv_err_code ret = check_dev(func, dev); ret != QV_SUCCESS) return ret;
  return ao_check_open(index_of(dev, 0));
}

// Finds the descriptor through the slot, for callers that hold only a device number. get_dev_attr
// uses it and takes no channel mutex, so it can be called with or without one held.
int dev_command(int32_t dev, uint32_t cmd, void* record = nullptr) {
  return command(ao_node(), index_of(dev, 0), cmd, record);
}

int chn_command(int32_t dev, int32_t chn, uint32_t cmd, void* record = nullptr) {
  return command(ao_node(), index_of(dev, chn), cmd, record);
}

qv_err_code get_dev_attr(int32_t dev, qv_aio_attr* attr) {
  *attr = {};
  return dev_command(dev, ao_cmd::get_attr, attr);
}

// A 24-bit sample occupies a 32-bit word, hence 4 bytes. An unknown width also counts as 4.
uint32_t bytes_per_sample(int32_t bit_width) {
  if (bit_width == QV_AUDIO_BIT_WIDTH_8) return 1;
  if (bit_width == QV_AUDIO_BIT_WIDTH_16) return 2;
  return 4;
}

uint32_t buffer_points(const qv_aio_attr& attr) {
  // The product is formed in 64 bits and then clamped, because 70000 frames of 70000 points are
  // 4900000000, which would wrap in 32 bits and look like a small buffer.
  uint64_t points = static_cast<uint64_t>(attr.frame_num) * attr.point_num_per_frame;
  return static_cast<uint32_t>(std::min<uint64_t>(points, UINT32_MAX));
}

constexpr uint32_t kResampleRates[] = {8000,  11025, 12000, 16000, 22050,
                                       24000, 32000, 44100, 48000, 64000};

bool rate_supported(uint32_t rate) { return std::ranges::count(kResampleRates, rate) != 0; }

// ---- debug records ----

qv_err_code mpi_ao_set_resmp_dbg_info(int32_t dev, int32_t chn, ao_resmp_dbg_info* info) {
  int fd = open_chn(__func__, dev, chn);
  if (fd < 0) return fd;
  return command(fd, ao_cmd::set_resmp_dbg, info);
}

qv_err_code mpi_ao_set_vqe_dbg_info(int32_t dev, int32_t chn, ao_vqe_dbg_info* info) {
  int fd = open_chn(__func__, dev, chn);
  if (fd < 0) return fd;
  return command(fd, ao_cmd::set_vqe_dbg, info);
}

// The driver's answer is ignored, since the record only informs and must not make a disable fail.
void send_cleared_resmp_dbg(int32_t dev, int32_t chn) {
  ao_resmp_dbg_info info{};
  mpi_ao_set_resmp_dbg_info(dev, chn, &info);
}

void send_cleared_vqe_dbg(int32_t dev, int32_t chn) {
  ao_vqe_dbg_info info{};
  info.config.work_sample_rate = kClearedWorkRate;
  mpi_ao_set_vqe_dbg_info(dev, chn, &info);
}

// ---- the playback chain ----

void destroy_chain(ao_chn_ctx& c) {
  audio_dnvqe_destroy(c.chain);
  c.chain = nullptr;
}

// Replaces the channel's chain by one built from config; called with the channel mutex held.
int32_t rebuild_chain(ao_chn_ctx& c, const dnvqe_config& config) {
  // The old chain goes before the new one is created, so the two never exist together. When
  // creation fails the channel is left with a null chain, which process_vqe_frame tests for, and
  // the configuration can no longer be fetched from it.
  destroy_chain(c);
  void* chain = nullptr;
  int32_t ret = audio_dnvqe_create(&chain, &config);
  if (ret == 0) c.chain = chain;
  return ret;
}

}  // namespace

// The current chain configuration of a channel that has one.
qv_err_code mpi_ao_get_vqe_attr(int32_t dev, int32_t chn, dnvqe_config* config) {
  int fd = open_chn(__func__, dev, chn);
  if (fd < 0) return fd;
  ao_chn_ctx& c = ctx_of(dev, chn);
  // Takes the channel mutex itself, and std::mutex is not recursive. Callers must release it
  // before they come here, which is why the configuration changes below lock, unlock, fetch the
  // configuration and lock again.
  std::lock_guard lock(c.mutex);
  // A chain alone is not enough. After resampling was switched off on a channel without
  // enhancement the chain still exists, but there is no configuration to report.
  if ((c.vqe_configured || c.resample_enabled || c.mbc_open) && c.chain != nullptr) {
    int32_t ret = audio_dnvqe_get_config(c.chain, config);
    if (ret != 0) {
      QV_DIAG("AO dev: %d, ao chn:%d, get vqe attr fail, ret: 0x%x.\n", dev, chn,
              static_cast<unsigned>(ret));
      return kChainFailed;
    }
    return QV_SUCCESS;
  }
  QV_DIAG("AO chn %d is not config vqe and resmp!\n", chn);
  return kNotPerm;
}

// Bytes of one device frame per channel of the channel index's device.
qv_err_code mpi_ao_get_attr_frame_len(int32_t index, uint32_t* len) {
  // This is the unit in which hand_over takes data from each circle buffer entry. A device frame
  // of 1024 points at 16 bits gives 2048 bytes, whether the device is mono or stereo.
  qv_aio_attr attr{};
  if (get_dev_attr(index / kChnNum, &attr) != QV_SUCCESS) {
    QV_DIAG("get AO(%d) pub attr failed.\n", index / kChnNum);
    return kNotConfig;
  }
  *len = attr.point_num_per_frame * bytes_per_sample(attr.bit_width);
  return QV_SUCCESS;
}

namespace {

// Replaces whatever failed, be it the descriptor, a missing chain or the chain's own answer, by
// the not configured code. It must be called without the channel mutex.
qv_err_code fetch_chain_config(int32_t dev, int32_t chn, dnvqe_config* config) {
  if (mpi_ao_get_vqe_attr(dev, chn, config) != QV_SUCCESS) {
    QV_DIAG("ao_dev: %d get vqe attr failed!\n", dev);
    return kNotConfig;
  }
  return QV_SUCCESS;
}

// ---- circle buffer ----

// Bytes waiting in an entry, judged by its offsets.
uint32_t cir_used(const cir_buf& b) {
  if (b.write > b.read) return b.write - b.read;
  // The data runs to the end and continues at the start: with size 1000, read 900 and write 100
  // there are 100 + 100 = 200 bytes waiting.
  if (b.write < b.read) return b.size - b.read + b.write;
  return b.write_jump ? b.size : 0;
}

// Only prints the broken condition and returns. The caller decides whether to carry on.
void report_jump(const char* func, int line, const char* cond) {
  std::fprintf(stderr, "\033rror at:\n  >Function : %s\n  >Line No. : %d\n  >Condition: %s\n", func,
               line, cond);
}

bool cir_has_room(const cir_buf& b, uint32_t len) {
  // Needed for the empty case below, which accepts any length once this test has passed.
  if (len > b.size) return false;
  if (b.write > b.read) {
    if (b.write_jump) {
      QV_DIAG("cir_buf write jump error.\n");
      return false;
    }
    // The frame fits either before the end or, wrapped, up to the reader. With size 1000, read 300
    // and write 800, 200 bytes reach the end exactly, 400 wrap to offset 200 and fit, and 600
    // would wrap to 400 and pass the reader.
    return b.write + len <= b.size || b.write + len - b.size <= b.read;
  }
  if (b.write == b.read) return b.write_jump == 0;
  if (!b.write_jump) {
    QV_DIAG("cir_buf write jump error.\n");
    return false;
  }
  return b.write + len <= b.read;
}

qv_err_code mpi_ao_put_data_to_circle_buffer_and_update_write_ptr_without_jump(cir_buf& b,
                                                                               const void* data,
                                                                               uint32_t len) {
  // The room left up to the end is given as the destination size, so memcpy_s refuses a copy that
  // would run past the entry. The offset moves only after a successful copy. It may come to rest
  // on size, which the caller then wraps.
  errno_t ret = memcpy_s(b.virt_addr + b.write, b.size - b.write, data, len);
  if (ret != QV_EOK) {
    QV_DIAG("cir_buf memcpy_s fail, ret:0x%x\n", static_cast<unsigned>(ret));
    return kBufFull;
  }
  b.write += len;
  return QV_SUCCESS;
}

qv_err_code mpi_ao_put_data_to_circle_buffer_and_update_write_ptr_with_jump(cir_buf& b,
                                                                            const void* data,
                                                                            uint32_t len) {
  // Needs len to be at least first, or the second length would underflow. The caller ensures it by
  // coming here only when write + len exceeds size. With size 1000, write 800 and len 400, 200
  // bytes go to offset 800, 200 to offset 0, and write becomes 200.
  uint32_t first = b.size - b.write;
  auto* src = static_cast<const uint8_t*>(data);
  errno_t ret = memcpy_s(b.virt_addr + b.write, first, src, first);
  if (ret == QV_EOK) ret = memcpy_s(b.virt_addr, b.size, src + first, len - first);
  if (ret != QV_EOK) {
    QV_DIAG("cir_buf memcpy_s fail, ret:0x%x\n", static_cast<unsigned>(ret));
    return kBufFull;
  }
  b.write = len - first;
  return QV_SUCCESS;
}

qv_err_code send_frame_put_frame(cir_buf& b, const void* data, uint32_t len) {
  // Taken when the writer is ahead of the reader or the buffer is empty. A full buffer also has
  // equal offsets but its jump flag is set, so it goes to the lower branch, where any length above
  // 0 passes the reader and is refused.
  if (b.write >= b.read && (b.write != b.read || b.write_jump == 0)) {
    if (b.write_jump)
      report_jump(__func__, __LINE__, "ao_chn_ctx->cir_buf[chn].write_jump == TD_FALSE");
    if (b.write + len <= b.size) {
      qv_err_code ret =
          mpi_ao_put_data_to_circle_buffer_and_update_write_ptr_without_jump(b, data, len);
      if (ret != QV_SUCCESS) return ret;
      // A frame that ends exactly on the end wraps at once, so write stays below size. When the
      // reader still stands at 0 the offsets are then equal, and only the jump flag shows that the
      // buffer is full and not empty.
      if (b.write == b.size) {
        b.write = 0;
        b.write_jump = 1;
      }
      return QV_SUCCESS;
    }
    if (b.write + len - b.size > b.read) {
      QV_DIAG("it's no free buffer to save data! frame len:%u, write:%u, read:%u\n", len, b.write,
              b.read);
      return kBufFull;
    }
    qv_err_code ret = mpi_ao_put_data_to_circle_buffer_and_update_write_ptr_with_jump(b, data, len);
    // The flag is set only after the copy succeeded, because a failed copy has left the write
    // offset where it was.
    if (ret == QV_SUCCESS) b.write_jump = 1;
    return ret;
  }
  if (!b.write_jump)
    report_jump(__func__, __LINE__, "ao_chn_ctx->cir_buf[chn].write_jump == TD_TRUE");
  // The writer is behind the reader here, so the free space is one piece between them and no
  // second wrap can occur.
  if (b.write + len > b.read) {
    QV_DIAG("it's no free buffer to save data! frame len:%u, write:%u, read:%u\n", len, b.write,
            b.read);
    return kBufFull;
  }
  return mpi_ao_put_data_to_circle_buffer_and_update_write_ptr_without_jump(b, data, len);
}

// An inconsistent flag is reported, but the answer still comes from the offsets.
bool mpi_ao_query_circle_buffer_read_data(const cir_buf& b, uint32_t frame_len) {
  if ((b.write > b.read && b.write_jump) || (b.write < b.read && !b.write_jump)) {
    report_jump(__func__, __LINE__,
                b.write_jump ? "ao_chn_ctx->cir_buf[chn].write_jump == TD_FALSE"
                             : "ao_chn_ctx->cir_buf[chn].write_jump == TD_TRUE");
  }
  return cir_used(b) >= frame_len;
}

// Does not move the read offset. That happens in hand_over after the driver took the frame, so a
// refused frame stays in the buffer for the next attempt.
void copy_data_to_cache(const cir_buf& b, uint8_t* cache, uint32_t len) {
  // With size 1000, read 900 and len 300, the first copy takes 100 bytes and the second the
  // remaining 200 from the start of the entry.
  uint32_t first = std::min(len, b.size - b.read);
  errno_t ret = memcpy_s(cache, kCacheBytes, b.virt_addr + b.read, first);
  if (ret == QV_EOK && first < len)
    ret = memcpy_s(cache + first, kCacheBytes - first, b.virt_addr, len - first);
  if (ret != QV_EOK) QV_DIAG("memcpy_s fail, ret:0x%x\n", static_cast<unsigned>(ret));
}

void mpi_ao_update_circle_buffer_read_ptr(cir_buf& b, uint32_t len) {
  // Reaching the end exactly counts as a wrap: read 800 plus 200 in an entry of 1000 gives 0. The
  // reader has then caught up with the writer's round and the jump flag is cleared.
  if (b.read + len >= b.size) {
    // A reader can wrap only after the writer did. Otherwise it would overtake the writer, so the
    // offsets are left alone.
    if (!b.write_jump) {
      report_jump(__func__, __LINE__, "0");
      return;
    }
    b.read = b.read + len - b.size;
    b.write_jump = 0;
    return;
  }
  b.read += len;
}

// Hands every complete device frame the circle buffer holds to the driver.
thread_local const std::atomic<uint32_t>* t_sender_run = nullptr;
// Bounds how long a sender's thread stays in one driver call, and with it how late the thread
// notices that its run flag was cleared.
constexpr int32_t kSenderWaitStepMs = 500;

// 'X' 5. A wait without limit on a sender's thread waits in steps while the sender still runs.
int send_to_driver(int fd, ao_drv_frame& drv) {
  // A finite timeout, or a thread that registered no run flag, goes to the driver in a single call
  // with the timeout as given.
  if (drv.milli_sec != -1 || t_sender_run == nullptr) return command(fd, ao_cmd::send_frame, &drv);
  drv.milli_sec = kSenderWaitStepMs;
  int ret;
  do {
    ret = command(fd, ao_cmd::send_frame, &drv);
  } while (ret == kBufFull && t_sender_run->load() == 1);
  // The record is reused for the next device frame, so the unlimited wait has to be restored or
  // that frame would wait only one step.
  drv.milli_sec = -1;
  return ret;
}

// Moves device frames until an entry holds less than one or the driver refuses. The order matters:
// all blocks are checked, copied to the caches and sent, and only then do the read offsets
// advance. The two blocks of a stereo frame so advance together, and data the driver did not take
// is not lost.
void hand_over(int fd, ao_chn_ctx& c, ao_drv_frame& drv, int blocks, uint32_t frame_len) {
  for (;;) {
    for (int i = 0; i < blocks; ++i) {
      if (!mpi_ao_query_circle_buffer_read_data(c.cir[i], frame_len)) return;
    }
    for (int i = 0; i < blocks; ++i) {
      // The copy makes the frame contiguous, since it may wrap in the circle buffer while the
      // driver is given one pointer per block.
      copy_data_to_cache(c.cir[i], c.cache[i], frame_len);
      drv.frame.virt_addr[i] = c.cache[i];
    }
    drv.frame.len = frame_len;
    // The failure is not passed on. The sender still succeeds as long as its frame fits the circle
    // buffer, and it meets a full buffer only when the backlog has used up the space.
    if (send_to_driver(fd, drv) != 0) return;
    for (int i = 0; i < blocks; ++i) mpi_ao_update_circle_buffer_read_ptr(c.cir[i], frame_len);
    // Published after each device frame, so a delay query sees the backlog shrink even while the
    // next send is blocked.
    publish(c);
  }
}

// ---- channel buffers ----

void free_caches(ao_chn_ctx& c) {
  // Also clears up after a partial allocation, as free accepts null. Resetting the pointers makes
  // a second call harmless.
  for (auto& cache : c.cache) {
    std::free(cache);
    cache = nullptr;
  }
}

void free_cir_buf(ao_chn_ctx& c) {
  // This one release also covers entry 1, whose addresses point into the same allocation.
  if (c.cir[0].virt_addr != nullptr) audio_free(c.cir[0].phys_addr, c.cir[0].virt_addr);
  c.cir[0] = c.cir[1] = {};
  publish(c);
}

qv_err_code mpi_ao_cir_buf_init(int32_t dev, int32_t chn, ao_chn_ctx& c, const qv_aio_attr& attr) {
  // The entry size is the device's frame count times its points, up to the cap. For example 30
  // frames of 480 points are 14400 points, or 28800 bytes at 16 bits, and a stereo device
  // allocates 57600.
  uint32_t points = std::min(buffer_points(attr), kMaxCirPoints);
  uint32_t entry = points * bytes_per_sample(attr.bit_width);
  bool stereo = attr.snd_mode == QV_AUDIO_SOUND_MODE_STEREO;
  uint32_t total = stereo ? 2 * entry : entry;
  char name[16];
  std::snprintf(name, sizeof name, "ao(%d,%d)_cir", dev, chn);
  uint64_t phys = 0;
  void* virt = nullptr;
  if (audio_alloc(name, &phys, &virt, total) != 0) {
    QV_DIAG("alloc mmb fail, len:%u\n", total);
    return kNoMem;
  }
  c.cir[0] = {phys, static_cast<uint8_t*>(virt), entry, 0, 0, 0};
  // The second block uses the upper half of the allocation with offsets of its own, all starting
  // from an empty ring.
  if (stereo) c.cir[1] = {phys + entry, static_cast<uint8_t*>(virt) + entry, entry, 0, 0, 0};
  publish(c);
  return QV_SUCCESS;
}

qv_err_code mpi_ao_cache_buf_init(ao_chn_ctx& c) {
  for (auto& cache : c.cache) {
    cache = static_cast<uint8_t*>(std::calloc(1, kCacheBytes));
    if (cache == nullptr) {
      // Gives back the caches allocated before the failing one, so the channel has either all of
      // them or none.
      free_caches(c);
      QV_DIAG("malloc err when enable ao chn!\n");
      return kNoMem;
    }
  }
  return QV_SUCCESS;
}

// A device frame must fit the caches it is handed over through and the circle buffer it is
// staged in, or the hand-over would overrun the one and never drain the other.
bool frame_fits(const qv_aio_attr& attr) {
  // Computed in 64 bits so that a huge point count can't wrap into a size that seems to fit. At 4
  // bytes a sample 4096 points fill a cache exactly and 4097 are refused. A frame count of 0 makes
  // the entry 0 and is refused too.
  uint64_t frame =
      static_cast<uint64_t>(attr.point_num_per_frame) * bytes_per_sample(attr.bit_width);
  uint64_t entry = static_cast<uint64_t>(std::min(buffer_points(attr), kMaxCirPoints)) *
                   bytes_per_sample(attr.bit_width);
  return frame > 0 && frame <= kCacheBytes && frame <= entry;
}

// ---- dumps ----

void close_dump_files(int index) {
  // Skips null entries, so it also serves when only one file of the pair could be opened.
  for (FILE** table : {g_ao_in_fd, g_ao_out_fd}) {
    if (table[index] != nullptr) {
      std::fclose(table[index]);
      table[index] = nullptr;
    }
  }
}

// Keeps the requested flag and the names, so a later opening finds the same files. Only the
// disabling or clearing of the channel wipes them.
void stop_dump(int index, ao_chn_ctx& c) {
  close_dump_files(index);
  c.dump.active = 0;
  c.dump.sin_bytes = c.dump.sou_bytes = 0;
  g_ao_sin_unflushed = 0;
  g_ao_sou_unflushed = 0;
}

// The two dump file names of a channel; false when one does not fit or comes out empty.
bool dump_names(const char* path, const char* name, int32_t dev, int32_t chn, uint32_t sin_rate,
                uint32_t sou_rate, char (&sin)[kPathLen], char (&sou)[kPathLen], bool* sin_failed) {
  // Path /tmp, name x, device 0, channel 1 and rate 16000 give /tmp/sin_ao_dev0_chn1_16k_x.pcm.
  // The division drops the remainder, so 44100 shows as 44k. snprintf returns the length it wanted
  // to write, so a result of kPathLen or more means the name was cut.
  int n = std::snprintf(sin, kPathLen, "%s/sin_ao_dev%d_chn%d_%uk_%s.pcm", path, dev, chn,
                        sin_rate / 1000, name);
  *sin_failed = n <= 0 || static_cast<size_t>(n) >= kPathLen;
  if (*sin_failed) return false;
  n = std::snprintf(sou, kPathLen, "%s/sou_ao_dev%d_chn%d_%uk_%s.pcm", path, dev, chn,
                    sou_rate / 1000, name);
  return n > 0 && static_cast<size_t>(n) < kPathLen;
}

// The source array comes from the caller and may be filled without a terminator, so the last byte
// is forced to zero before the text is used as a string.
void bounded_copy(char (&to)[kPathLen], const char (&from)[kPathLen]) {
  std::memcpy(to, from, kPathLen);
  to[kPathLen - 1] = '\0';
}

// Tells the driver that no dump is wanted any more by clearing cfg in its record. ao_save_file
// reads that record for every frame, so without this the dump would start again on the next one.
qv_err_code send_dump_stop(int32_t dev, int32_t chn, qv_audio_save_file_info& info,
                           uint32_t file_size, const char* func) {
  info.cfg = 0;
  info.file_size = file_size;
  int ret = chn_command(dev, chn, ao_cmd::set_save_file, &info);
  if (ret != 0) diag(func, __LINE__, "set ao dumpfile cfg error!\n");
  return ret;
}

qv_err_code ao_save_open_file(int32_t dev, int32_t chn, ao_chn_ctx& c,
                              qv_audio_save_file_info& info) {
  qv_aio_attr attr{};
  if (qv_err_code ret = get_dev_attr(dev, &attr); ret != QV_SUCCESS) return ret;
  auto rate = static_cast<uint32_t>(attr.sample_rate);
  // The sin file holds the chain's input, so its name carries the resampler's input rate while
  // resampling is on. The names have to match those qv_mpi_ao_save_file checked.
  uint32_t sin_rate = c.resample_enabled ? c.resmp_attr.in_rate : rate;
  char sin[kPathLen], sou[kPathLen];
  bool sin_failed = false;
  // The files named by the caller's request, never paths the driver's copy might carry.
  if (!c.dump.requested) {
    diag(__func__, __LINE__, "ao(%d,%d) no dump was requested here!\n", dev, chn);
    return kNotPerm;
  }
  if (!dump_names(c.dump.file_path, c.dump.file_name, dev, chn, sin_rate, rate, sin, sou,
                  &sin_failed)) {
    diag("ao_get_save_file_path", __LINE__, "snprintf_s fail, ret:0x%x\n", 0u);
    return kIllegal;
  }
  char sin_real[PATH_MAX], sou_real[PATH_MAX];
  // realpath fails for a file that does not exist, so both files must have been created
  // beforehand. They are then emptied by the wb+ mode.
  if (realpath(sin, sin_real) == nullptr) {
    diag(__func__, __LINE__, "ao(%d,%d) sin file can't be realpath, may be not exist!\n", dev, chn);
    return kIllegal;
  }
  if (realpath(sou, sou_real) == nullptr) {
    diag(__func__, __LINE__, "ao(%d,%d) sou file can't be realpath, may be not exist!\n", dev, chn);
    return kIllegal;
  }
  int index = index_of(dev, chn);
  g_ao_in_fd[index] = std::fopen(sin_real, "wb+");
  g_ao_out_fd[index] = std::fopen(sou_real, "wb+");
  if (g_ao_in_fd[index] == nullptr || g_ao_out_fd[index] == nullptr) {
    close_dump_files(index);
    diag(__func__, __LINE__,
         "ao(%d,%d) open file failed when save vqe data!please check your filepath!\n", dev, chn);
    // Withdraws the request in the driver's record, or every further frame would try to open the
    // files again.
    int ret = send_dump_stop(dev, chn, info, info.file_size, __func__);
    return ret != 0 ? ret : kNotPerm;
  }
  c.dump.active = 1;
  g_ao_sin_unflushed = 0;
  g_ao_sou_unflushed = 0;
  return QV_SUCCESS;
}

void append_dump(FILE* file, const void* data, uint32_t len, uint32_t* count,
                 std::atomic<uint32_t>& unflushed) {
  // A short write is only reported. The full length is counted regardless, so the dump still
  // reaches its limit and ends on a full disk.
  if (std::fwrite(data, 1, len, file) != len) diag("ao_save_write_file", __LINE__, "write error\n");
  *count += len;
  // fetch_add returns the old total, hence the second len. With 51000 bytes pending a write of 640
  // gives 51640, which is above 51200 and triggers the flush. fflush moves the data from the
  // stream to the kernel and fsync from there to the storage.
  if (unflushed.fetch_add(len) + len > kFlushBytes) {
    unflushed = 0;
    std::fflush(file);
    fsync(fileno(file));
  }
}

struct ao_dump_frame {
  const void* in;
  uint32_t in_len;
  const void* out;
  uint32_t out_len;
};

// Called under the channel mutex for every frame that went through an enabled enhancement.
qv_err_code ao_save_file(int32_t dev, int32_t chn, ao_chn_ctx& c, const ao_dump_frame& frame) {
  // The driver's record is the switch for the dump, so it is read again for each frame. A cfg of 0
  // closes a running dump here, on the sender's thread.
  qv_audio_save_file_info info{};
  int ret = chn_command(dev, chn, ao_cmd::get_save_file, &info);
  if (ret != 0) {
    QV_DIAG("get ao dumpfile cfg error!\n");
    return ret;
  }
  int index = index_of(dev, chn);
  if (info.cfg == 0 || !c.vqe_enabled) {
    if (c.dump.active) stop_dump(index, c);
    return QV_SUCCESS;
  }
  if (!c.dump.active) {
    if (qv_err_code open_ret = ao_save_open_file(dev, chn, c, info); open_ret != QV_SUCCESS) {
      return open_ret;
    }
  }
  // The limit is given in units of 1024 bytes, so a file_size of 100 allows 102400. It is tested
  // before the write, so a file may exceed it by part of one frame.
  uint64_t limit = static_cast<uint64_t>(info.file_size) * 1024;
  if (c.dump.sin_bytes < limit) {
    append_dump(g_ao_in_fd[index], frame.in, frame.in_len, &c.dump.sin_bytes, g_ao_sin_unflushed);
  }
  if (c.dump.sou_bytes < limit) {
    append_dump(g_ao_out_fd[index], frame.out, frame.out_len, &c.dump.sou_bytes,
                g_ao_sou_unflushed);
  }
  // The dump ends as soon as either file is full, even when the other has room, as it may after
  // resampling. If the driver can't be told, the files stay open and the next frame tries to stop
  // again.
  if (c.dump.sin_bytes < limit && c.dump.sou_bytes < limit) return QV_SUCCESS;
  ret = send_dump_stop(dev, chn, info, 1, "ao_save_check_file_full");
  if (ret != 0) return ret;
  stop_dump(index, c);
  return QV_SUCCESS;
}

// ---- frame path ----

int16_t saturate16(int32_t v) {
  return static_cast<int16_t>(std::clamp(v, int32_t{INT16_MIN}, int32_t{INT16_MAX}));
}

// Mixes a stereo 16-bit frame into a mono one in cache 2: the caller's blocks stay as sent.
void mix_down(ao_chn_ctx& c, qv_audio_frame& frm) {
  // Set before the checks, so a frame that can't be mixed goes on as mono with block 0 alone. A
  // null block 0 is then refused by check_frame_fields.
  frm.snd_mode = QV_AUDIO_SOUND_MODE_MONO;
  if (frm.len > kCacheBytes || frm.virt_addr[0] == nullptr || frm.virt_addr[1] == nullptr) return;
  auto* l = static_cast<const int16_t*>(frm.virt_addr[0]);
  auto* r = static_cast<const int16_t*>(frm.virt_addr[1]);
  auto* out = reinterpret_cast<int16_t*>(c.cache[2]);
  // The sum is formed in 32 bits and clamped, so loud passages clip instead of wrapping: 30000 +
  // 10000 = 40000 becomes 32767.
  for (uint32_t i = 0; i < frm.len / 2; ++i) out[i] = saturate16(int32_t{l[i]} + r[i]);
  frm.virt_addr[0] = out;
}

void report_mode_mismatch(int32_t frame_mode, int32_t dev_mode) {
  diag("ao_parse_sound_mode", __LINE__, "snd_mode(%d), aio_attr.snd_mode(%d)!\n", frame_mode,
       dev_mode);
}

// Adapts the frame to the device before it is checked. It works on the sender's copy of the
// record, so the pointers and the mode the caller passed do not change.
void ao_parse_sound_mode(ao_chn_ctx& c, int32_t chn, const qv_aio_attr& attr, qv_audio_frame& frm) {
  const bool s16_stereo =
      frm.snd_mode == QV_AUDIO_SOUND_MODE_STEREO && frm.bit_width == QV_AUDIO_BIT_WIDTH_16;
  // The system channel takes mono whatever the device's mode is, so its stereo frames are mixed
  // down even on a stereo device.
  if (chn == QV_AO_SYS_CHN || attr.snd_mode == QV_AUDIO_SOUND_MODE_MONO) {
    if (frm.snd_mode == QV_AUDIO_SOUND_MODE_MONO) return;
    if (s16_stereo) return mix_down(c, frm);
    report_mode_mismatch(frm.snd_mode, 0);
    if (frm.snd_mode == QV_AUDIO_SOUND_MODE_STEREO) frm.snd_mode = QV_AUDIO_SOUND_MODE_MONO;
    return;
  }
  if (frm.snd_mode == attr.snd_mode) return;
  if (attr.snd_mode == QV_AUDIO_SOUND_MODE_STEREO && frm.snd_mode == QV_AUDIO_SOUND_MODE_MONO) {
    // Both blocks point to the same samples, which is enough as they are only read from there.
    // Each block is copied into a circle buffer entry of its own later.
    frm.virt_addr[1] = frm.virt_addr[0];
    frm.snd_mode = QV_AUDIO_SOUND_MODE_STEREO;
    return;
  }
  report_mode_mismatch(frm.snd_mode, attr.snd_mode);
}

qv_err_code check_frame_fields(const qv_aio_attr& attr, const qv_audio_frame& frm) {
  const char* f = "ao_check_frame_info";
  if (static_cast<uint32_t>(frm.snd_mode) > QV_AUDIO_SOUND_MODE_STEREO) {
    diag(f, __LINE__, "invalid snd_mode(%d)!\n", frm.snd_mode);
    return kIllegal;
  }
  if (static_cast<uint32_t>(frm.bit_width) > QV_AUDIO_BIT_WIDTH_24) {
    diag(f, __LINE__, "invalid bit_width(%d)!\n", frm.bit_width);
    return kIllegal;
  }
  // A 16-bit frame may go to a 24-bit device only when its expand_flag is 2; expand_to_24bit then
  // widens it just before it is staged. Any other difference in width is refused.
  const bool expands = frm.bit_width == QV_AUDIO_BIT_WIDTH_16 &&
                       attr.bit_width == QV_AUDIO_BIT_WIDTH_24 && attr.expand_flag == 2;
  if (frm.bit_width != attr.bit_width && !expands) {
    diag(f, __LINE__, "bit_width(%d), aio_attr.bit_width(%d)!\n", frm.bit_width, attr.bit_width);
    return kNotSupport;
  }
  if (frm.virt_addr[0] == nullptr) {
    diag(f, __LINE__, "NULL pointer virt_addr[0]!\n");
    return kNullPtr;
  }
  if (frm.snd_mode == QV_AUDIO_SOUND_MODE_STEREO && frm.virt_addr[1] == nullptr) {
    diag(f, __LINE__, "NULL pointer virt_addr[1]!\n");
    return kNullPtr;
  }
  // The length is counted in samples of one block: 1280 bytes at 16 bits are 640 points. Anything
  // shorter than one sample gives 0 and is refused, as is a frame larger than the circle buffer
  // could ever hold.
  uint32_t n = frm.len / bytes_per_sample(frm.bit_width);
  if (n == 0 || n > QV_MAX_AO_POINT_NUM || n > buffer_points(attr)) {
    diag(f, __LINE__,
         "input frame point_num is:%u, exceed [0, MAX_AO_POINT_NUM:%d or channel buffer size:%u]\n",
         n, QV_MAX_AO_POINT_NUM, buffer_points(attr));
    return kIllegal;
  }
  return QV_SUCCESS;
}

qv_err_code ao_check_frame_info(int32_t dev, int32_t chn, const qv_aio_attr& attr,
                                const qv_audio_frame& frm) {
  qv_err_code ret = check_frame_fields(attr, frm);
  if (ret != QV_SUCCESS) {
    diag("ao_send_frame_inner", __LINE__, "ao dev: %d, ao chn:%d, frame info error.\n", dev, chn);
  }
  return ret;
}

// Runs block 0 through the chain. False when the frame is dropped (the send still succeeds).
bool process_vqe_frame(int32_t dev, int32_t chn, ao_chn_ctx& c, const qv_aio_attr& attr,
                       qv_audio_frame& frm) {
  const uint32_t n = frm.len / 2;
  // Without resampling at least one device frame's worth of samples is asked for, even when the
  // caller's frame is shorter.
  uint32_t m = std::max(n, attr.point_num_per_frame);
  if (c.resample_enabled) {
    // A zero input rate is replaced by 1, so the division below can't fail.
    uint64_t in = c.resmp_attr.in_rate == 0 ? 1 : c.resmp_attr.in_rate;
    // Rounds up, so that a fraction of a sample isn't left behind. 160 samples from 11025 to 16000
    // are 232.2 and ask for 233; from 8000 to 48000 they are exactly 960.
    m = static_cast<uint32_t>((static_cast<uint64_t>(n) * c.resmp_attr.out_rate + in - 1) / in);
    if (m == 0 || m > QV_MAX_AO_POINT_NUM || m > buffer_points(attr)) {
      QV_DIAG(
          "point_num after ao resample is:%u, it's bigger than QV_MAX_AO_POINT_NUM:%d, or "
          "bigger than channel buffer size:%u, or small than 0\n",
          m, QV_MAX_AO_POINT_NUM, buffer_points(attr));
      return false;
    }
  }
  m = std::min<uint32_t>(m, QV_MAX_AO_POINT_NUM);
  // The input goes to cache 0 because cache 2 may hold the mono mix and is about to receive the
  // chain's output. It also stays there as the sin data of a dump.
  if (frm.virt_addr[0] != c.cache[0]) {
    errno_t copied = memcpy_s(c.cache[0], kCacheBytes, frm.virt_addr[0], frm.len);
    if (copied != QV_EOK) {
      QV_DIAG("memcpy_s fail, ret:0x%x\n", static_cast<unsigned>(copied));
      return false;
    }
  }
  // The chain is null after a failed rebuild. That is treated like a failed write, without calling
  // into the library.
  int32_t ret = c.chain == nullptr
                    ? static_cast<int32_t>(AUDIO_DNVQE_ERR(AUDIO_VQE_ERR_ARG))
                    : audio_dnvqe_write_frame(c.chain, reinterpret_cast<int16_t*>(c.cache[0]),
                                              static_cast<int32_t>(n));
  if (ret != 0) {
    QV_DIAG("audio_dnvqe_write_frame failed, ret:0x%x.\n", static_cast<unsigned>(ret));
    // Without resampling the untouched input still has the device's rate, so it is played
    // unprocessed. With resampling it would play at the wrong speed, so the frame is dropped.
    return !c.resample_enabled;
  }
  auto* out = reinterpret_cast<int16_t*>(c.cache[2]);
  // A negative result is an error. Otherwise it is the number of samples delivered, which may be
  // below m, and sets the new frame length at 2 bytes each.
  ret = audio_dnvqe_read_frame(c.chain, out, static_cast<int32_t>(m), 1);
  if (ret < 0) {
    QV_DIAG("audio_dnvqe_read_frame failed, ret:0x%x.\n", 0u);
    return false;
  }
  frm.virt_addr[0] = out;
  frm.len = static_cast<uint32_t>(ret) * 2;
  if (c.vqe_enabled) {
    // The result is ignored on purpose of the flow here: a dump that fails to open or write does
    // not stop the playback of the frame.
    ao_save_file(dev, chn, c, {c.cache[0], n * 2, out, frm.len});
  }
  return true;
}

// Widens 16-bit samples into the upper half of 32-bit words, block by block in the caches.
qv_err_code expand_to_24bit(ao_chn_ctx& c, qv_audio_frame& frm, int blocks) {
  // Each block is moved into its own cache first, since the wide samples need twice the space and
  // the caller's data must not change. A cache takes at most 4096 widened samples.
  for (int i = 0; i < blocks; ++i) {
    if (frm.virt_addr[i] != c.cache[i]) {
      errno_t ret = memcpy_s(c.cache[i], kCacheBytes, frm.virt_addr[i], frm.len);
      if (ret != QV_EOK) {
        diag("send_frame_put_frame", __LINE__, "aio_frm memcpy_s fail, ret:0x%x\n",
             static_cast<unsigned>(ret));
        return kIllegal;
      }
    }
    auto* s16 = reinterpret_cast<int16_t*>(c.cache[i]);
    auto* s32 = reinterpret_cast<int32_t*>(c.cache[i]);
    // From the end backwards: each wide sample lands on or after the narrow ones still unread.
    for (uint32_t k = frm.len / 2; k-- > 0;) {
      // The detour through unsigned types keeps the shift well defined for negative samples: -2 is
      // 0xFFFE and becomes 0xFFFE0000, which is -131072 or -2 * 65536.
      s32[k] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(s16[k])) << 16);
    }
    frm.virt_addr[i] = c.cache[i];
  }
  // Doubled once after the loop, because every block still needs the narrow length for its copy
  // and its sample count.
  frm.len *= 2;
  return QV_SUCCESS;
}

int blocks_of(const qv_audio_frame& frm) {
  return frm.snd_mode == QV_AUDIO_SOUND_MODE_STEREO ? 2 : 1;
}

// The send with the channel mutex held and the frame record copied.
qv_err_code ao_send_frame_inner(int fd, int32_t dev, int32_t chn, ao_chn_ctx& c, qv_audio_frame frm,
                                int32_t milli_sec) {
  qv_aio_attr attr{};
  if (get_dev_attr(dev, &attr) != QV_SUCCESS) {
    diag(__func__, __LINE__, "can't get aodev%d's attribute!\n", dev);
    return kNotConfig;
  }
  // The sound mode is settled before the check, because the check asks for a second block only
  // when the adapted frame is still stereo.
  ao_parse_sound_mode(c, chn, attr, frm);
  if (qv_err_code ret = ao_check_frame_info(dev, chn, attr, frm); ret != QV_SUCCESS) return ret;
  if (c.vqe_enabled || c.mbc_open || c.resample_enabled) {
    // A dropped frame still counts as sent, so the caller does not send it again.
    if (!process_vqe_frame(dev, chn, c, attr, frm)) return QV_SUCCESS;
  }
  ao_drv_frame drv{};
  drv.frame = frm;
  // What reaches the driver has already been widened if necessary, so the record carries the
  // device's bit width and not the width of the caller's frame.
  drv.frame.bit_width = attr.bit_width;
  drv.milli_sec = milli_sec;
  const int blocks = blocks_of(frm);
  uint32_t frame_len = 0;
  if (qv_err_code ret = mpi_ao_get_attr_frame_len(index_of(dev, chn), &frame_len);
      ret != QV_SUCCESS) {
    return ret;
  }
  // Sends the backlog first to make room for the new frame. It uses only caches 0 and 1, so a mix
  // or chain output waiting in cache 2 survives; this is also why the widening, which writes to
  // caches 0 and 1, has to come after it.
  hand_over(fd, c, drv, blocks, frame_len);
  if (frm.bit_width == QV_AUDIO_BIT_WIDTH_16 && attr.bit_width == QV_AUDIO_BIT_WIDTH_24 &&
      attr.expand_flag == 2) {
    if (qv_err_code ret = expand_to_24bit(c, frm, blocks); ret != QV_SUCCESS) return ret;
  }
  // All blocks are checked before one is written. Otherwise a stereo frame could be staged on one
  // side only and the two sides would drift apart.
  for (int i = 0; i < blocks; ++i) {
    if (c.cir[i].virt_addr == nullptr || !cir_has_room(c.cir[i], frm.len)) return kBufFull;
  }
  for (int i = 0; i < blocks; ++i) {
    if (qv_err_code ret = send_frame_put_frame(c.cir[i], frm.virt_addr[i], frm.len);
        ret != QV_SUCCESS) {
      return ret;
    }
  }
  publish(c);
  // Passes on whatever whole device frames the new data completed. A remainder stays staged until
  // a later send fills it up.
  hand_over(fd, c, drv, blocks, frame_len);
  return QV_SUCCESS;
}

int32_t mpi_ao_receive_frm(int32_t dev, int32_t chn, int32_t, uint32_t data_type, void* data) {
  if (data_type != MPI_BIND_DATA_AUDIO_FRAME) {
    QV_DIAG("data_type is not audio frame.\n");
    return kIllegal;
  }
  if (data == nullptr) return kNullPtr;
  // Frames from a bound source wait without limit. On a thread that called mpi_ao_set_sender_run
  // the wait is split into steps, so the thread can still be stopped.
  return qv_mpi_ao_send_frame(dev, chn, static_cast<const qv_audio_frame*>(data), -1);
}

// ---- resampling ----

qv_err_code mpi_ao_check_resmp(int32_t dev, int32_t chn, uint32_t in_rate, qv_aio_attr* attr) {
  const char* f = __func__;
  if (!rate_supported(in_rate)) {
    diag(f, __LINE__, "ao_chn %d resample in rate:%u is illegal!\n", chn, in_rate);
    return kIllegal;
  }
  if (get_dev_attr(dev, attr) != QV_SUCCESS) {
    diag(f, __LINE__, "can't get aodev%d's attribute!\n", dev);
    return kNotConfig;
  }
  if (in_rate == static_cast<uint32_t>(attr->sample_rate)) {
    diag(f, __LINE__, "resample out rate is the same as resample in rate, it's not allowed!\n");
    return kNotPerm;
  }
  // The system channel is exempt on a stereo device, since ao_parse_sound_mode always reduces its
  // frames to mono.
  if (chn != QV_AO_SYS_CHN && attr->snd_mode == QV_AUDIO_SOUND_MODE_STEREO) {
    diag(f, __LINE__, "resample don't support stereo!\n");
    return kIllegal;
  }
  if (static_cast<uint32_t>(chn) >= attr->chn_cnt) {
    diag(f, __LINE__, "enable resample fail,aodev%d don't have chn%d\n", dev, chn);
    return kInvalidChn;
  }
  if (attr->bit_width != QV_AUDIO_BIT_WIDTH_16) {
    diag(f, __LINE__, "resample only support 16 bit width, not support bit_width = %d!\n",
         attr->bit_width);
    return kIllegal;
  }
  // An input of 64000 is accepted only for a device at 8000 or 16000; for 48000, for example, it
  // is refused.
  if (in_rate == 64000 && attr->sample_rate != 8000 && attr->sample_rate != 16000) {
    diag(f, __LINE__, "resample only support 64k->8k/16k!\n");
    return kIllegal;
  }
  if (attr->sample_rate == 96000 || attr->sample_rate == 64000) {
    diag("mpi_ao_set_resmp_attr", __LINE__, "resmp is not permit when ao sample_rate is %d!\n",
         attr->sample_rate);
    return kNotPerm;
  }
  return QV_SUCCESS;
}

qv_err_code mpi_ao_enable_resmp(int32_t dev, int32_t chn, ao_chn_ctx& c, const ao_resmp_attr& r) {
  dnvqe_config config{};
  // The mutex is held only to read the flags, as fetch_chain_config takes it again. The function
  // must therefore be entered without it.
  bool configured;
  {
    std::lock_guard lock(c.mutex);
    configured = c.vqe_configured || c.mbc_open;
  }
  if (configured) {
    // Starting from the current configuration keeps the enhancement settings; only the outer rates
    // change.
    if (qv_err_code ret = fetch_chain_config(dev, chn, &config); ret != QV_SUCCESS) return ret;
  } else {
    // Without enhancement the chain serves for resampling alone. The zeroed configuration leaves
    // all modules closed.
    config.work_sample_rate = static_cast<int32_t>(r.out_rate);
    config.frame_sample = 80;
  }
  config.in_sample_rate = static_cast<int32_t>(r.in_rate);
  config.out_sample_rate = static_cast<int32_t>(r.out_rate);
  std::lock_guard lock(c.mutex);
  if (rebuild_chain(c, config) != 0) {
    QV_DIAG("ao dev: %d, ao chn:%d, create resampler fail\n", dev, chn);
    return kChainFailed;
  }
  // Set only after the chain exists, together with the rates, because the sender relies on both to
  // size the output.
  c.resample_enabled = 1;
  c.resmp_attr = r;
  return QV_SUCCESS;
}

qv_err_code mpi_ao_disable_resmp(int32_t dev, int32_t chn, ao_chn_ctx& c) {
  {
    std::lock_guard lock(c.mutex);
    // Nothing to undo, which also lets qv_mpi_ao_disable_chn call this for every channel.
    if (!c.resample_enabled) return QV_SUCCESS;
  }
  dnvqe_config config{};
  if (qv_err_code ret = fetch_chain_config(dev, chn, &config); ret != QV_SUCCESS) return ret;
  qv_aio_attr attr{};
  if (get_dev_attr(dev, &attr) != QV_SUCCESS) {
    QV_DIAG("ao_dev: %d haven't set attr!\n", dev);
    return kNotConfig;
  }
  // Equal input and output rates take the conversion out of the chain, while the enhancement
  // settings in it remain.
  config.in_sample_rate = config.out_sample_rate = attr.sample_rate;
  std::lock_guard lock(c.mutex);
  if (rebuild_chain(c, config) != 0) {
    QV_DIAG("ao dev: %d, ao chn:%d, create resampler fail.\n", dev, chn);
    return kChainFailed;
  }
  c.resample_enabled = 0;
  return QV_SUCCESS;
}

// ---- enhancement ----

void report_check_failed(int32_t chn) {
  diag("check_vqe_status", __LINE__, "AO chn %d check vqe parameter failed!\n", chn);
}

qv_err_code ao_check_vqe_base(int32_t chn, const qv_ao_vqe_attr& a) {
  const char* f = __func__;
  if (a.frame_sample < 80 || a.frame_sample > 4096) {
    diag(f, __LINE__, "frame length: %u is invalid, ao chn:%d.\n", a.frame_sample, chn);
    return kIllegal;
  }
  if (a.work_mode > 2) {
    diag(f, __LINE__, "work mode: %u is invalid, ao chn:%d.\n", a.work_mode, chn);
    return kIllegal;
  }
  if (a.work_sample_rate != 8000 && a.work_sample_rate != 16000 && a.work_sample_rate != 48000) {
    diag(f, __LINE__, "work sample rate: %u is invalid, ao chn:%d.\n", a.work_sample_rate, chn);
    return kIllegal;
  }
  // At 48000 only the high-pass filter may be open, so any of these bits is refused at that rate.
  constexpr uint32_t kNot48k = QV_AO_VQE_MASK_ANR | QV_AO_VQE_MASK_AGC | QV_AO_VQE_MASK_EQ;
  if (a.work_sample_rate == 48000 && (a.open_mask & kNot48k) != 0) {
    diag(f, __LINE__, "work sample rate: %u is valid only for hpf, ao chn:%d.\n",
         a.work_sample_rate, chn);
    return kIllegal;
  }
  if (a.open_mask > 15) {
    diag(f, __LINE__, "open_mask(0x%x) is exclude agc&anr&hpf&eq, ao chn:%d\n", a.open_mask, chn);
    return kIllegal;
  }
  if (a.open_mask == 0) {
    diag(f, __LINE__, "open_mask(0x%x) ,agc&anr&hpf&eq all not open, ao chn:%d\n", a.open_mask,
         chn);
    return kNotPerm;
  }
  // The equaliser is accepted only together with the gain control: a mask with EQ but without AGC
  // is refused.
  if ((a.open_mask & QV_AO_VQE_MASK_EQ) && !(a.open_mask & QV_AO_VQE_MASK_AGC)) {
    diag(f, __LINE__, " eq cannot be open when agc close, ao chn:%d\n", chn);
    return kNotPerm;
  }
  return QV_SUCCESS;
}

// Only 0 and 1 are valid. The module checks below accept the record without looking at its other
// fields when the mode is 0.
bool usr_mode_ok(const char* func, int32_t usr_mode) {
  if (static_cast<uint32_t>(usr_mode) > 1) {
    diag(func, __LINE__, "usr_mode: %d error!\n", usr_mode);
    return false;
  }
  return true;
}

// Both limits belong to the range.
template <class T>
bool in_range(T v, int lo, int hi) {
  return v >= lo && v <= hi;
}

bool ao_check_agc(int32_t dev, int32_t chn, const qv_agc_cfg& a) {
  const char* f = __func__;
  if (!usr_mode_ok(f, a.usr_mode)) return false;
  if (a.usr_mode == 0) return true;
  // One combined test decides. On failure every value is printed with its range, so the caller can
  // find the wrong one.
  if (in_range(a.noise_suppress_switch, 0, 1) && in_range(a.improve_snr, 0, 2) &&
      in_range(a.adjust_speed, 0, 10) && in_range(a.max_gain, 0, 30) &&
      in_range(a.noise_floor, -65, -20) && in_range(a.output_mode, 0, 1) &&
      in_range(a.target_level, -40, -1) && in_range(a.use_hpf, 0, 5)) {
    return true;
  }
  diag(f, __LINE__, "ao dev: %d, ao chn:%d, enable agc failed because of wrong param!\n", dev, chn);
  diag(f, __LINE__, "noise_suppress_switch: %d [0,1]\n", a.noise_suppress_switch);
  diag(f, __LINE__, "improve_snr: %d [0,2]\n", a.improve_snr);
  diag(f, __LINE__, "adjust_speed: %d [0,10]\n", a.adjust_speed);
  diag(f, __LINE__, "max_gain: %d[0,30]\n", a.max_gain);
  diag(f, __LINE__, "noise_floor: %d[-65,-20]\n", a.noise_floor);
  diag(f, __LINE__, "output_mode: %d [0,1]\n", a.output_mode);
  diag(f, __LINE__, "target_level: %d [-40,-1]\n", a.target_level);
  diag(f, __LINE__, "use_hpf: %d [0,5]\n", a.use_hpf);
  return false;
}

bool ao_check_hpf(int32_t chn, const qv_hpf_cfg& h) {
  const char* f = __func__;
  if (!usr_mode_ok(f, h.usr_mode)) return false;
  if (h.usr_mode == 0) return true;
  if (h.hpf_freq != 80 && h.hpf_freq != 120 && h.hpf_freq != 150) {
    diag(f, __LINE__, "hpf freq: %d is invalid, ai chn:%d.\n", h.hpf_freq, chn);
    return false;
  }
  return true;
}

bool ao_check_anr(int32_t chn, const qv_anr_cfg& a) {
  const char* f = __func__;
  if (!usr_mode_ok(f, a.usr_mode)) return false;
  if (a.usr_mode == 0) return true;
  if (!in_range(a.nr_intensity, 0, 25)) {
    diag(f, __LINE__, "anr nr_intensity: %d is invalid, ao chn:%d.\n", a.nr_intensity, chn);
    return false;
  }
  if (!in_range(a.noise_db_threshold, 30, 60)) {
    diag(f, __LINE__, "anr noise_db_threshold: %d is invalid, ao chn:%d.\n", a.noise_db_threshold,
         chn);
    return false;
  }
  if (!in_range(a.music_probe_switch, 0, 1)) {
    diag(f, __LINE__, "anr music_probe_switch: %d is invalid, ao chn:%d.\n", a.music_probe_switch,
         chn);
    return false;
  }
  return true;
}

// There is no user mode here, so all bands are checked whenever the equaliser's bit is set.
bool ao_check_eq(int32_t chn, const qv_eq_cfg& e) {
  for (int i = 0; i < QV_VQE_EQ_BAND_NUM; ++i) {
    if (!in_range(e.gain_db[i], -100, 20)) {
      diag(__func__, __LINE__, "eq gain_db[%d]: %d[-100,20] is invalid, ao chn:%d.\n", i,
           e.gain_db[i], chn);
      return false;
    }
  }
  return true;
}

// Only modules whose bit is set are checked, so the records of the others may hold anything.
qv_err_code check_vqe_module_attr(int32_t dev, int32_t chn, const qv_ao_vqe_attr& a) {
  const char* f = __func__;
  if ((a.open_mask & QV_AO_VQE_MASK_AGC) && !ao_check_agc(dev, chn, a.agc_cfg)) {
    diag(f, __LINE__, "AO chn %d check vqe agc parameter failed!\n", chn);
    return kIllegal;
  }
  if ((a.open_mask & QV_AO_VQE_MASK_HPF) && !ao_check_hpf(chn, a.hpf_cfg)) {
    diag(f, __LINE__, "AO chn %d check vqe hpf parameter failed!\n", chn);
    return kIllegal;
  }
  if ((a.open_mask & QV_AO_VQE_MASK_ANR) && !ao_check_anr(chn, a.anr_cfg)) {
    diag(f, __LINE__, "AO chn %d check vqe anr parameter failed!\n", chn);
    return kIllegal;
  }
  if ((a.open_mask & QV_AO_VQE_MASK_EQ) && !ao_check_eq(chn, a.eq_cfg)) {
    diag(f, __LINE__, "AO chn %d check vqe eq parameter failed!\n", chn);
    return kIllegal;
  }
  return QV_SUCCESS;
}

// Called with the channel mutex held. A running enhancement must be disabled before it can be
// configured again, because a new configuration starts with all modules closed.
qv_err_code check_vqe_status(int32_t dev, int32_t chn, const ao_chn_ctx& c,
                             const qv_ao_vqe_attr& a) {
  if (!c.enabled) {
    QV_DIAG("AO chn %d is not enable\n", chn);
    return kNotEnable;
  }
  if (c.vqe_enabled) {
    QV_DIAG("AO chn %d has enable vqe! please disable vqe then config it!\n", chn);
    return kNotPerm;
  }
  if (qv_err_code ret = ao_check_vqe_base(chn, a); ret != QV_SUCCESS) {
    report_check_failed(chn);
    return ret;
  }
  return check_vqe_module_attr(dev, chn, a);
}

void set_open_flags(dnvqe_config& config, const ao_chn_ctx& c) {
  config.hpf_open = c.hpf_open;
  config.anr_open = c.anr_open;
  config.agc_open = c.agc_open;
  config.eq_open = c.eq_open;
}

void clear_open_flags(dnvqe_config& config) {
  config.hpf_open = config.anr_open = config.agc_open = config.eq_open = 0;
}

// The outer rates and the mbc flag are blanked, so the driver's debug record shows only the
// enhancement's own settings. Resampling has a record of its own.
void send_vqe_dbg(int32_t dev, int32_t chn, const dnvqe_config& config) {
  ao_vqe_dbg_info info{};
  info.enabled = 1;
  info.config = config;
  info.config.in_sample_rate = 0;
  info.config.out_sample_rate = 0;
  info.config.mbc_open = 0;
  mpi_ao_set_vqe_dbg_info(dev, chn, &info);
}

// The input and output rates the chain of a first configuration converts between.
qv_err_code set_vqe_attr_frist(int32_t dev, ao_chn_ctx& c, int32_t* in_rate, int32_t* out_rate) {
  qv_aio_attr attr{};
  std::lock_guard lock(c.mutex);
  if (get_dev_attr(dev, &attr) != QV_SUCCESS) {
    QV_DIAG("ai_dev: %d haven't set attr!\n", dev);
    return kNotConfig;
  }
  // Device rates of 96000 and 64000 are refused here, as they are for resampling.
  if (attr.sample_rate == 96000 || attr.sample_rate == 64000) {
    QV_DIAG("vqe is not permit when ao sample_rate is %d!\n", attr.sample_rate);
    return kNotPerm;
  }
  *in_rate = *out_rate = attr.sample_rate;
  return QV_SUCCESS;
}

qv_err_code ao_enable_vqe_inner(int32_t dev, int32_t chn, const dnvqe_config& config) {
  const char* f = __func__;
  qv_aio_attr attr{};
  if (get_dev_attr(dev, &attr) != QV_SUCCESS) {
    diag(f, __LINE__, "ao_dev: %d haven't set attr!\n", dev);
    return kNotConfig;
  }
  if (attr.snd_mode == QV_AUDIO_SOUND_MODE_STEREO) {
    diag(f, __LINE__, "vqe don't support stereo!\n");
    return kIllegal;
  }
  if (static_cast<uint32_t>(chn) >= attr.chn_cnt) {
    diag(f, __LINE__, "enable vqe fail, aodev%d don't have chn%d\n", dev, chn);
    return kInvalidChn;
  }
  if (attr.bit_width != QV_AUDIO_BIT_WIDTH_16) {
    diag(f, __LINE__, "vqe only support 16 bit width, not support bit_width = %d!\n",
         attr.bit_width);
    return kIllegal;
  }
  // The configuration may be older than the device's attributes. If the sample rate was changed
  // since, the chain would deliver samples at a rate the device no longer plays.
  if (config.out_sample_rate != attr.sample_rate) {
    diag(f, __LINE__, "vqe's sample rate out:%d and device's sample rate:%d must be same!\n",
         config.out_sample_rate, attr.sample_rate);
    return kIllegal;
  }
  return QV_SUCCESS;
}

}  // namespace

int mpi_ao_init() {
  std::lock_guard init(g_ao_init_mutex);
  // A repeated call must not clear the records, as they may hold the buffers of channels in use.
  if (g_ao_initialised == 1) return 0;
  mpi_bind_receiver receiver{QV_MOD_ID_AO, kDevNum, kChnNum, mpi_ao_receive_frm, nullptr};
  if (mpi_sys_bind_register_receiver(&receiver) != QV_SUCCESS) return kNotReady;
  for (auto& c : g_ao_chn) {
    std::lock_guard lock(c.mutex);
    clear_record(c);
  }
  g_ao_initialised = 1;
  return 0;
}

int mpi_ao_exit() {
  std::lock_guard init(g_ao_init_mutex);
  if (g_ao_initialised == 0) return 0;
  // The receiver is withdrawn before any channel is torn down, so buffers are not released while
  // frames can still be directed here through the binding.
  mpi_sys_bind_unregister_receiver(QV_MOD_ID_AO);
  for (size_t i = 0; i < g_ao_chn.size(); ++i) {
    ao_chn_ctx& c = g_ao_chn[i];
    std::lock_guard lock(c.mutex);
    // The chain and the caches go with the circle buffer, or every run would leak them.
    destroy_chain(c);
    free_caches(c);
    free_cir_buf(c);
    close_dump_files(static_cast<int>(i));
    clear_record(c);
  }
  g_ao_initialised = 0;
  return 0;
}

// The pointer is kept per thread, so it affects only sends made on the thread that calls this. The
// flag must stay alive as long as it is set; null restores the plain unlimited wait.
void mpi_ao_set_sender_run(const std::atomic<uint32_t>* run) { t_sender_run = run; }

}  // namespace mpi

using namespace mpi;

extern "C" {

qv_err_code qv_mpi_ao_set_pub_attr(int32_t dev, const qv_aio_attr* attr) {
  if (qv_err_code ret = check_dev(__func__, dev); ret != QV_SUCCESS) return ret;
  if (attr == nullptr) {
    QV_DIAG("the qv_aio_attr pointer for ao_dev%d is NULL!\n", dev);
    return kNullPtr;
  }
  // The node is opened only after the pointer was checked, so a bad call has no effect on it.
  int fd = ao_check_open(index_of(dev, 0));
  if (fd < 0) return fd;
  return command(fd, ao_cmd::set_attr, const_cast<qv_aio_attr*>(attr));
}

qv_err_code qv_mpi_ao_get_pub_attr(int32_t dev, qv_aio_attr* attr) {
  if (qv_err_code ret = check_dev(__func__, dev); ret != QV_SUCCESS) return ret;
  if (attr == nullptr) {
    QV_DIAG("the qv_aio_attr pointer for ao_dev%d is NULL!\n", dev);
    return kNullPtr;
  }
  int fd = ao_check_open(index_of(dev, 0));
  if (fd < 0) return fd;
  return command(fd, ao_cmd::get_attr, attr);
}

qv_err_code qv_mpi_ao_clr_pub_attr(int32_t dev) {
  int fd = open_dev(__func__, dev);
  return fd < 0 ? fd : command(fd, ao_cmd::clr_attr);
}

qv_err_code qv_mpi_ao_enable(int32_t dev) {
  int fd = open_dev(__func__, dev);
  return fd < 0 ? fd : command(fd, ao_cmd::enable);
}

qv_err_code qv_mpi_ao_disable(int32_t dev) {
  int fd = open_dev(__func__, dev);
  return fd < 0 ? fd : command(fd, ao_cmd::disable);
}

qv_err_code qv_mpi_ao_enable_chn(int32_t dev, int32_t chn) {
  int fd = open_chn(__func__, dev, chn);
  if (fd < 0) return fd;
  qv_aio_attr attr{};
  if (qv_err_code ret = get_dev_attr(dev, &attr); ret != QV_SUCCESS) return ret;
  ao_chn_ctx& c = ctx_of(dev, chn);
  std::lock_guard lock(c.mutex);
  // Enabling again succeeds without new buffers; allocating them twice would lose the first set.
  if (c.enabled) return QV_SUCCESS;
  // Checked before the driver is asked, so an unusable device frame size leaves the driver's
  // channel untouched.
  if (!frame_fits(attr)) {
    QV_DIAG("ao dev %d frame of %u points is larger than the channel buffers!\n", dev,
            attr.point_num_per_frame);
    return kIllegal;
  }
  if (int ret = command(fd, ao_cmd::enable_chn); ret != 0) return ret;
  if (qv_err_code ret = mpi_ao_cir_buf_init(dev, chn, c, attr); ret != QV_SUCCESS) return ret;
  if (qv_err_code ret = mpi_ao_cache_buf_init(c); ret != QV_SUCCESS) {
    free_cir_buf(c);
    return ret;
  }
  c.enabled = 1;
  return QV_SUCCESS;
}

qv_err_code qv_mpi_ao_disable_chn(int32_t dev, int32_t chn) {
  int fd = open_chn(__func__, dev, chn);
  if (fd < 0) return fd;
  ao_chn_ctx& c = ctx_of(dev, chn);
  {
    std::lock_guard lock(c.mutex);
    if (!c.enabled) return QV_SUCCESS;
  }
  // Runs without the mutex because it takes it itself. When resampling can't be undone the channel
  // stays enabled with its buffers.
  if (qv_err_code ret = mpi_ao_disable_resmp(dev, chn, c); ret != QV_SUCCESS) return ret;
  std::lock_guard lock(c.mutex);
  destroy_chain(c);
  c.vqe_configured = c.vqe_enabled = c.resample_enabled = 0;
  send_cleared_resmp_dbg(dev, chn);
  send_cleared_vqe_dbg(dev, chn);
  free_caches(c);
  free_cir_buf(c);
  // Disabled before the driver is asked: whatever it answers, no later send may reach the
  // buffers just released.
  c.enabled = 0;
  const int ret = command(fd, ao_cmd::disable_chn);
  // The channel is gone for the library either way: its dump ends with it.
  stop_dump(index_of(dev, chn), c);
  c.dump = {};
  return ret;
}

qv_err_code qv_mpi_ao_pause_chn(int32_t dev, int32_t chn) {
  int fd = open_chn(__func__, dev, chn);
  if (fd < 0) return fd;
  // A send holds this mutex for its whole duration, so a pause waits until the current one is
  // finished.
  std::lock_guard lock(ctx_of(dev, chn).mutex);
  return command(fd, ao_cmd::pause_chn);
}

// Takes no mutex, so a channel can be resumed even while a send is blocked in the driver with the
// mutex held.
qv_err_code qv_mpi_ao_resume_chn(int32_t dev, int32_t chn) {
  int fd = open_chn(__func__, dev, chn);
  return fd < 0 ? fd : command(fd, ao_cmd::resume_chn);
}

qv_err_code qv_mpi_ao_enable_resample(int32_t dev, int32_t chn, uint32_t in_sample_rate) {
  int fd = open_chn("mpi_ao_check_dev_and_chn", dev, chn);
  if (fd < 0) return fd;
  ao_chn_ctx& c = ctx_of(dev, chn);
  ao_resmp_attr r{};
  {
    std::lock_guard lock(c.mutex);
    if (!c.enabled) {
      QV_DIAG("AO chn %d is not enable\n", chn);
      return kNotEnable;
    }
    if (c.resample_enabled) {
      // The same input rate again is a success without any work. A different one needs a disable
      // first.
      if (c.resmp_attr.in_rate == in_sample_rate) return QV_SUCCESS;
      QV_DIAG("resmp has been enable but the resamplerate:%u not the same as before:%u.\n",
              in_sample_rate, c.resmp_attr.in_rate);
      return kNotPerm;
    }
    qv_aio_attr attr{};
    if (qv_err_code ret = mpi_ao_check_resmp(dev, chn, in_sample_rate, &attr); ret != QV_SUCCESS) {
      return ret;
    }
    // The output rate is always the device's rate at this moment. The record is filled under the
    // lock but used after its release, as mpi_ao_enable_resmp locks on its own.
    r = {attr.point_num_per_frame, in_sample_rate, static_cast<uint32_t>(attr.sample_rate)};
  }
  if (qv_err_code ret = mpi_ao_enable_resmp(dev, chn, c, r); ret != QV_SUCCESS) return ret;
  std::lock_guard lock(c.mutex);
  ao_resmp_dbg_info info{1, r.point_num, r.in_rate, r.out_rate};
  mpi_ao_set_resmp_dbg_info(dev, chn, &info);
  return QV_SUCCESS;
}

qv_err_code qv_mpi_ao_disable_resample(int32_t dev, int32_t chn) {
  int fd = open_chn(__func__, dev, chn);
  if (fd < 0) return fd;
  if (qv_err_code ret = mpi_ao_disable_resmp(dev, chn, ctx_of(dev, chn)); ret != QV_SUCCESS) {
    return ret;
  }
  send_cleared_resmp_dbg(dev, chn);
  return QV_SUCCESS;
}

qv_err_code qv_mpi_ao_clr_chn_buf(int32_t dev, int32_t chn) {
  int fd = open_chn(__func__, dev, chn);
  if (fd < 0) return fd;
  ao_chn_ctx& c = ctx_of(dev, chn);
  bool rebuild;
  {
    std::lock_guard lock(c.mutex);
    // Drops the staged data by resetting the offsets only; the addresses and sizes stay, so the
    // channel can go on at once.
    for (cir_buf& b : c.cir) b.read = b.write = b.write_jump = 0;
    publish(c);
    rebuild = c.vqe_enabled || c.resample_enabled;
  }
  // The chain is replaced by one with the same configuration, so that samples it still holds from
  // before are not played after the clearing.
  if (rebuild) {
    dnvqe_config config{};
    if (qv_err_code ret = fetch_chain_config(dev, chn, &config); ret != QV_SUCCESS) return ret;
    std::lock_guard lock(c.mutex);
    if (rebuild_chain(c, config) != 0) {
      QV_DIAG("ao dev: %d, ao chn:%d, create vqe fail.\n", dev, chn);
      return kChainFailed;
    }
  }
  return command(fd, ao_cmd::clr_chn_buf);
}

qv_err_code qv_mpi_ao_query_chn_status(int32_t dev, int32_t chn, qv_ao_chn_state* state) {
  if (qv_err_code ret = check_dev_chn(__func__, dev, chn); ret != QV_SUCCESS) return ret;
  if (state == nullptr) {
    QV_DIAG("the qv_ao_chn_state pointer for ao_dev%d is NULL!\n", dev);
    return kNullPtr;
  }
  int fd = ao_check_open(index_of(dev, chn));
  return fd < 0 ? fd : command(fd, ao_cmd::query_chn_status, state);
}

qv_err_code qv_mpi_ao_get_chn_delay(int32_t dev, int32_t chn, uint32_t* milli_sec) {
  if (qv_err_code ret = check_dev_chn(__func__, dev, chn); ret != QV_SUCCESS) return ret;
  if (milli_sec == nullptr) {
    QV_DIAG("the milli_sec pointer for ao_dev%d ao_chn%d is NULL!\n", dev, chn);
    return kNullPtr;
  }
  int fd = ao_check_open(index_of(dev, chn));
  if (fd < 0) return fd;
  uint32_t kernel_ms = 0;
  // The delay is the driver's own backlog in milliseconds plus the time of the bytes still staged
  // in the circle buffer.
  if (int ret = command(fd, ao_cmd::get_delay, &kernel_ms); ret != 0) return ret;
  qv_aio_attr attr{};
  if (get_dev_attr(dev, &attr) != QV_SUCCESS) {
    QV_DIAG("get AO(%d) pub attr failed.\n", dev);
    return kIllegal;
  }
  // Reads the published word instead of the live entry, so no mutex is needed. The value may be as
  // old as the last update of the offsets, but it is consistent in itself.
  const cir_buf b = unpack_offsets(ctx_of(dev, chn).published.load(std::memory_order_acquire));
  if ((b.write > b.read && b.write_jump) || (b.write < b.read && !b.write_jump)) {
    QV_DIAG("AO(%d) chn cir_buf write jump error.\n", dev);
    return kNotSupport;
  }
  uint32_t bps;
  switch (attr.bit_width) {
    case QV_AUDIO_BIT_WIDTH_8:
      bps = 1;
      break;
    case QV_AUDIO_BIT_WIDTH_16:
      bps = 2;
      break;
    case QV_AUDIO_BIT_WIDTH_24:
      bps = 4;
      break;
    default:
      QV_DIAG("invalid bit_width = %d.\n", attr.bit_width);
      return kIllegal;
  }
  uint64_t divisor = static_cast<uint64_t>(bps) * static_cast<uint32_t>(attr.sample_rate);
  // Entry 0 holds one sample block, so the channel count plays no part. 3200 bytes at 16 bits and
  // 16000 samples a second are 3200 * 1000 / 32000 = 100 ms. An unset rate adds nothing.
  uint64_t waiting = divisor == 0 ? 0 : static_cast<uint64_t>(cir_used(b)) * 1000 / divisor;
  *milli_sec = kernel_ms + static_cast<uint32_t>(waiting);
  return QV_SUCCESS;
}

// Gives out the library's own descriptor of the channel, or a negative error code. The caller must
// not close it, since later commands use the same one.
int32_t qv_mpi_ao_get_fd(int32_t dev, int32_t chn) { return open_chn(__func__, dev, chn); }

qv_err_code qv_mpi_ao_send_frame(int32_t dev, int32_t chn, const qv_audio_frame* frame,
                                 int32_t milli_sec) {
  int fd = open_chn(__func__, dev, chn);
  if (fd < 0) return fd;
  // -1 stands for a wait without limit; lower values have no meaning.
  if (milli_sec < -1) {
    QV_DIAG("milli_sec(%d) can not be lower than -1.\n", milli_sec);
    return kIllegal;
  }
  if (frame == nullptr) {
    QV_DIAG("the qv_audio_frame pointer for is ao(%d, %d) NULL!\n", dev, chn);
    return kNullPtr;
  }
  ao_chn_ctx& c = ctx_of(dev, chn);
  // Held through the whole send, including any wait in the driver. This keeps the order of frames
  // and protects the caches, which all sends on the channel share.
  std::lock_guard lock(c.mutex);
  if (!c.enabled) {
    QV_DIAG("AO chn %d is not enable\n", chn);
    return kNotEnable;
  }
  int32_t ready = 0;
  if (command(fd, ao_cmd::ready, &ready) != 0 || ready != 1) return kNotPerm;
  // The record is passed by value, so the changes to its mode, pointers and length do not reach
  // the caller.
  return ao_send_frame_inner(fd, dev, chn, c, *frame, milli_sec);
}

qv_err_code qv_mpi_ao_set_vqe_attr(int32_t dev, int32_t chn, const qv_ao_vqe_attr* attr) {
  if (qv_err_code ret = check_dev_chn(__func__, dev, chn); ret != QV_SUCCESS) return ret;
  if (attr == nullptr) return kNullPtr;
  int fd = ao_check_open(index_of(dev, chn));
  if (fd < 0) return fd;
  ao_chn_ctx& c = ctx_of(dev, chn);
  bool has_chain;
  {
    std::lock_guard lock(c.mutex);
    if (qv_err_code ret = check_vqe_status(dev, chn, c, *attr); ret != QV_SUCCESS) return ret;
    has_chain = c.vqe_configured || c.resample_enabled;
  }
  int32_t in_rate = 0, out_rate = 0;
  // An existing chain keeps its outer rates, so configuring the enhancement does not switch off
  // resampling. Without one both rates are the device's.
  if (has_chain) {
    dnvqe_config current{};
    if (qv_err_code ret = fetch_chain_config(dev, chn, &current); ret != QV_SUCCESS) return ret;
    in_rate = current.in_sample_rate;
    out_rate = current.out_sample_rate;
  } else if (qv_err_code ret = set_vqe_attr_frist(dev, c, &in_rate, &out_rate); ret != QV_SUCCESS) {
    return ret;
  }
  std::lock_guard lock(c.mutex);
  // The module flags are left at 0: the chain gets the settings here but runs with its modules
  // closed until qv_mpi_ao_enable_vqe opens them.
  dnvqe_config config{};
  config.mbc_open = c.mbc_open;
  config.in_sample_rate = in_rate;
  config.work_sample_rate = static_cast<int32_t>(attr->work_sample_rate);
  config.out_sample_rate = out_rate;
  config.frame_sample = static_cast<int32_t>(attr->frame_sample);
  config.work_mode = static_cast<int32_t>(attr->work_mode);
  config.hpf_cfg = attr->hpf_cfg;
  config.anr_cfg = attr->anr_cfg;
  config.agc_cfg = attr->agc_cfg;
  config.eq_cfg = attr->eq_cfg;
  if (rebuild_chain(c, config) != 0) {
    diag("ao_set_vqe", __LINE__, "ao dev: %d, ao chn:%d, create vqe fail.\n", dev, chn);
    return kChainFailed;
  }
  c.vqe_configured = 1;
  // Kept in the channel, because the chain's own flags are 0 before enabling and again after
  // disabling.
  c.hpf_open = (attr->open_mask & QV_AO_VQE_MASK_HPF) ? 1 : 0;
  c.anr_open = (attr->open_mask & QV_AO_VQE_MASK_ANR) ? 1 : 0;
  c.agc_open = (attr->open_mask & QV_AO_VQE_MASK_AGC) ? 1 : 0;
  c.eq_open = (attr->open_mask & QV_AO_VQE_MASK_EQ) ? 1 : 0;
  return QV_SUCCESS;
}

qv_err_code qv_mpi_ao_get_vqe_attr(int32_t dev, int32_t chn, qv_ao_vqe_attr* attr) {
  if (qv_err_code ret = check_dev_chn(__func__, dev, chn); ret != QV_SUCCESS) return ret;
  if (attr == nullptr) return kNullPtr;
  dnvqe_config config{};
  if (qv_err_code ret = mpi_ao_get_vqe_attr(dev, chn, &config); ret != QV_SUCCESS) return ret;
  ao_chn_ctx& c = ctx_of(dev, chn);
  std::lock_guard lock(c.mutex);
  // Built from the channel's flags and not from the chain, so the configured modules show up even
  // while the enhancement is disabled.
  attr->open_mask = (c.hpf_open ? QV_AO_VQE_MASK_HPF : 0) | (c.anr_open ? QV_AO_VQE_MASK_ANR : 0) |
                    (c.agc_open ? QV_AO_VQE_MASK_AGC : 0) | (c.eq_open ? QV_AO_VQE_MASK_EQ : 0);
  attr->work_sample_rate = static_cast<uint32_t>(config.work_sample_rate);
  attr->frame_sample = static_cast<uint32_t>(config.frame_sample);
  attr->work_mode = static_cast<uint32_t>(config.work_mode);
  attr->hpf_cfg = config.hpf_cfg;
  attr->anr_cfg = config.anr_cfg;
  attr->agc_cfg = config.agc_cfg;
  attr->eq_cfg = config.eq_cfg;
  return QV_SUCCESS;
}

qv_err_code qv_mpi_ao_enable_vqe(int32_t dev, int32_t chn) {
  int fd = open_chn(__func__, dev, chn);
  if (fd < 0) return fd;
  ao_chn_ctx& c = ctx_of(dev, chn);
  {
    std::lock_guard lock(c.mutex);
    if (!c.enabled) {
      QV_DIAG("AO chn %d is not enable\n", chn);
      return kNotEnable;
    }
    if (c.vqe_enabled) return QV_SUCCESS;
    if (!c.vqe_configured) {
      QV_DIAG("AO chn %d is not config vqe attr!\n", chn);
      return kNotConfig;
    }
    qv_aio_attr attr{};
    if (get_dev_attr(dev, &attr) != QV_SUCCESS) {
      QV_DIAG("ao_dev: %d haven't set attr!\n", dev);
      return kNotConfig;
    }
  }
  // The configuration is fetched between two locked sections, since the fetch takes the mutex
  // itself.
  dnvqe_config config{};
  if (qv_err_code ret = fetch_chain_config(dev, chn, &config); ret != QV_SUCCESS) return ret;
  if (qv_err_code ret = ao_enable_vqe_inner(dev, chn, config); ret != QV_SUCCESS) return ret;
  std::lock_guard lock(c.mutex);
  // The flags are copied into the configuration before the rebuild; a chain takes its open modules
  // from the configuration it is created with.
  set_open_flags(config, c);
  if (rebuild_chain(c, config) != 0) {
    QV_DIAG("ao dev: %d, ao chn:%d, create vqe fail.\n", dev, chn);
    return kChainFailed;
  }
  c.vqe_enabled = 1;
  send_vqe_dbg(dev, chn, config);
  return QV_SUCCESS;
}

qv_err_code qv_mpi_ao_disable_vqe(int32_t dev, int32_t chn) {
  int fd = open_chn(__func__, dev, chn);
  if (fd < 0) return fd;
  ao_chn_ctx& c = ctx_of(dev, chn);
  {
    std::lock_guard lock(c.mutex);
    if (!c.vqe_enabled) return QV_SUCCESS;
  }
  dnvqe_config config{};
  if (qv_err_code ret = fetch_chain_config(dev, chn, &config); ret != QV_SUCCESS) return ret;
  std::lock_guard lock(c.mutex);
  // Only the flags are cleared. The settings live on in the new chain and vqe_configured stays
  // set, so the enhancement can be enabled again without a new configuration.
  clear_open_flags(config);
  if (rebuild_chain(c, config) != 0) {
    diag("ao_disable_vqe", __LINE__, "ao dev: %d, ao chn:%d, create vqe fail.\n", dev, chn);
    return kChainFailed;
  }
  c.vqe_enabled = 0;
  send_cleared_vqe_dbg(dev, chn);
  return QV_SUCCESS;
}

qv_err_code qv_mpi_ao_save_file(int32_t dev, int32_t chn, const qv_audio_save_file_info* info) {
  if (qv_err_code ret = check_dev_chn(__func__, dev, chn); ret != QV_SUCCESS) return ret;
  if (info == nullptr) return kNullPtr;
  int fd = ao_check_open(index_of(dev, chn));
  if (fd < 0) return fd;
  qv_aio_attr attr{};
  if (qv_err_code ret = get_dev_attr(dev, &attr); ret != QV_SUCCESS) return ret;
  ao_resmp_dbg_info resmp{};
  if (int ret = command(fd, ao_cmd::get_resmp_dbg, &resmp); ret != 0) return ret;
  auto rate = static_cast<uint32_t>(attr.sample_rate);
  // Uses the driver's debug record for the input rate, which was sent when resampling was enabled,
  // so the channel mutex isn't needed for the name.
  uint32_t sin_rate = resmp.enabled ? resmp.in_rate : rate;
  ao_dump_state kept{};
  bounded_copy(kept.file_path, info->file_path);
  bounded_copy(kept.file_name, info->file_name);
  char sin[kPathLen], sou[kPathLen];
  bool sin_failed = false;
  if (!dump_names(kept.file_path, kept.file_name, dev, chn, sin_rate, rate, sin, sou,
                  &sin_failed)) {
    diag("ao_get_save_file_real_path", __LINE__,
         sin_failed ? "sin file path snprintf_s fail, ret:0x%x\n"
                    : "sou file path snprintf_s fail, ret:0x%x\n",
         0u);
    return kIllegal;
  }
  char real[PATH_MAX];
  // Only checks that the file exists, so the caller learns of a wrong path now and not on the
  // first frame. The opening resolves the path again.
  if (realpath(sin, real) == nullptr) {
    diag("ao_check_save_file_real_path", __LINE__,
         "ao dev%d chn%d sin file can't be realpath, may be not exist!\n", dev, chn);
    return kIllegal;
  }
  if (realpath(sou, real) == nullptr) {
    diag("ao_check_save_file_real_path", __LINE__,
         "ao dev%d chn%d sou file can't be realpath, may be not exist!\n", dev, chn);
    return kIllegal;
  }
  ao_chn_ctx& c = ctx_of(dev, chn);
  std::lock_guard lock(c.mutex);
  int ret = command(fd, ao_cmd::set_save_file, const_cast<qv_audio_save_file_info*>(info));
  // While a dump is running its names stay as they are. Otherwise they are stored only after the
  // driver accepted the request, and the next enhanced frame opens the files.
  if (ret == 0 && !c.dump.active) {
    bounded_copy(c.dump.file_path, kept.file_path);
    bounded_copy(c.dump.file_name, kept.file_name);
    c.dump.requested = 1;
  }
  return ret;
}

qv_err_code qv_mpi_ao_query_file_status(int32_t dev, int32_t chn, qv_audio_file_status* status) {
  if (qv_err_code ret = check_dev_chn(__func__, dev, chn); ret != QV_SUCCESS) return ret;
  if (status == nullptr) return kNullPtr;
  int fd = ao_check_open(index_of(dev, chn));
  if (fd < 0) return fd;
  std::lock_guard lock(ctx_of(dev, chn).mutex);
  qv_audio_save_file_info info{};
  int ret = command(fd, ao_cmd::get_save_file, &info);
  // Reports the driver's switch, which is set from the request on, even before the first frame has
  // opened a file. On failure the status is not touched.
  if (ret == 0) status->saving = info.cfg;
  return ret;
}

qv_err_code qv_mpi_ao_set_volume(int32_t dev, int32_t volume_db) {
  int fd = open_dev(__func__, dev);
  return fd < 0 ? fd : command(fd, ao_cmd::set_volume, &volume_db);
}

qv_err_code qv_mpi_ao_get_volume(int32_t dev, int32_t* volume_db) {
  if (qv_err_code ret = check_dev(__func__, dev); ret != QV_SUCCESS) return ret;
  if (volume_db == nullptr) {
    QV_DIAG("the volume_db pointer for ao%d is NULL!\n", dev);
    return kNullPtr;
  }
  int fd = ao_check_open(index_of(dev, 0));
  return fd < 0 ? fd : command(fd, ao_cmd::get_volume, volume_db);
}

qv_err_code qv_mpi_ao_set_mute(int32_t dev, int32_t enable, const qv_audio_fade* fade) {
  int fd = open_dev(__func__, dev);
  if (fd < 0) return fd;
  if (static_cast<uint32_t>(enable) > 1) {
    QV_DIAG("enable = %d should be 0 or 1.\n", enable);
    return kIllegal;
  }
  ao_mute_info info{enable, {}};
  // Without a fade record the driver receives a zeroed one.
  if (fade != nullptr) info.fade = *fade;
  return command(fd, ao_cmd::set_mute, &info);
}

qv_err_code qv_mpi_ao_get_mute(int32_t dev, int32_t* enable, qv_audio_fade* fade) {
  int fd = open_dev(__func__, dev);
  if (fd < 0) return fd;
  // Either pointer may be null when the caller wants only the other value; with both null there is
  // nothing to return.
  if (enable == nullptr && fade == nullptr) {
    QV_DIAG("both enable and fade pointer for  ao_dev%d are NULL!\n", dev);
    return kNullPtr;
  }
  ao_mute_info info{};
  if (int ret = command(fd, ao_cmd::get_mute, &info); ret != 0) {
    QV_DIAG("ao%d get mute error\n", dev);
    return ret;
  }
  if (enable != nullptr) *enable = info.enable;
  if (fade != nullptr) *fade = info.fade;
  return QV_SUCCESS;
}

qv_err_code qv_mpi_ao_set_track_mode(int32_t dev, qv_audio_track_mode track_mode) {
  int fd = open_dev(__func__, dev);
  if (fd < 0) return fd;
  // Passed through a 32-bit word, so the size the driver sees does not depend on the
  // representation of the enumeration.
  int32_t word = track_mode;
  return command(fd, ao_cmd::set_track_mode, &word);
}

qv_err_code qv_mpi_ao_get_track_mode(int32_t dev, qv_audio_track_mode* track_mode) {
  if (qv_err_code ret = check_dev(__func__, dev); ret != QV_SUCCESS) return ret;
  if (track_mode == nullptr) {
    QV_DIAG("the track_mode pointer for ao_dev%d is NULL!\n", dev);
    return kNullPtr;
  }
  int fd = ao_check_open(index_of(dev, 0));
  if (fd < 0) return fd;
  int32_t word = 0;
  int ret = command(fd, ao_cmd::get_track_mode, &word);
  // The caller's variable is written only on success and keeps its old value otherwise.
  if (ret == 0) *track_mode = static_cast<qv_audio_track_mode>(word);
  return ret;
}

}  // extern "C"

QV_MPI_ALIAS(ao_set_pub_attr);
QV_MPI_ALIAS(ao_get_pub_attr);
QV_MPI_ALIAS(ao_clr_pub_attr);
QV_MPI_ALIAS(ao_enable);
QV_MPI_ALIAS(ao_disable);
QV_MPI_ALIAS(ao_enable_chn);
QV_MPI_ALIAS(ao_disable_chn);
QV_MPI_ALIAS(ao_pause_chn);
QV_MPI_ALIAS(ao_resume_chn);
QV_MPI_ALIAS(ao_enable_resample);
QV_MPI_ALIAS(ao_disable_resample);
QV_MPI_ALIAS(ao_clr_chn_buf);
QV_MPI_ALIAS(ao_query_chn_status);
QV_MPI_ALIAS(ao_get_chn_delay);
QV_MPI_ALIAS(ao_get_fd);
QV_MPI_ALIAS(ao_send_frame);
QV_MPI_ALIAS(ao_set_vqe_attr);
QV_MPI_ALIAS(ao_get_vqe_attr);
QV_MPI_ALIAS(ao_enable_vqe);
QV_MPI_ALIAS(ao_disable_vqe);
QV_MPI_ALIAS(ao_save_file);
QV_MPI_ALIAS(ao_query_file_status);
QV_MPI_ALIAS(ao_set_volume);
QV_MPI_ALIAS(ao_get_volume);
QV_MPI_ALIAS(ao_set_mute);
QV_MPI_ALIAS(ao_get_mute);
QV_MPI_ALIAS(ao_set_track_mode);
QV_MPI_ALIAS(ao_get_track_mode);
