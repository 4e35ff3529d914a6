/*
 * Drives the channels of "/dev/ai" from user space: it maps the device's frame pool, takes
 * captured frames, runs them in place through an enhancement and resampling chain, and gives them
 * to the caller. In thread mode a thread per channel takes and processes frames and puts them back
 * with kAiPutFrame, and qv_mpi_ai_get_frame collects them with kAiGetUserFrame; in the other mode
 * the calling thread does that work itself. Channel state lives in g_chn under the channel's
 * mutex, pool mappings in g_pool_map, and g_ast_vqe_state repeats the chain pointer and flags
 * under its own mutexes. mpi_ai_init comes first, then the device is enabled, then its channels;
 * channels are disabled before their device.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "audio_vqe.h"
#include "mpi/audio/ai_records.h"
#include "mpi/audio/ai_vqe.h"
#include "mpi/audio/audio_modules.h"
#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/node.h"
#include "platform/safe_mem.h"
#include "qv_ai.h"
#include "qv_mmz.h"
#include "qv_vb.h"

extern "C" {
extern FILE* g_ai_in_fd[mpi::kAiChnTotal];
extern FILE* g_ai_out_fd[mpi::kAiChnTotal];
extern FILE* g_ai_ref_fd[mpi::kAiChnTotal];

// Indexed by chn_index. The mutex in each entry exists only between mpi_ai_init and mpi_ai_exit,
// so nothing may lock a slot outside that span.
ai_vqe_state g_ast_vqe_state[mpi::kAiChnTotal];
// One stream per channel and dump kind, null while that file is not open. dump_close closes them
// and puts the null back.
FILE* g_ai_in_fd[mpi::kAiChnTotal];
FILE* g_ai_out_fd[mpi::kAiChnTotal];
FILE* g_ai_ref_fd[mpi::kAiChnTotal];
}

namespace mpi {
namespace {

// The open helpers return these codes in place of a descriptor and their callers only test for a
// value below zero, so a code used there has to be negative as an int.
constexpr qv_err_code kAiInvalidDev = err(QV_MOD_ID_AI, QV_ERR_INVALID_DEVID);
constexpr qv_err_code kAiInvalidChn = err(QV_MOD_ID_AI, QV_ERR_INVALID_CHNID);
constexpr qv_err_code kAiIllegalParam = err(QV_MOD_ID_AI, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kAiNullPtr = err(QV_MOD_ID_AI, QV_ERR_NULL_PTR);
constexpr qv_err_code kAiNotConfig = err(QV_MOD_ID_AI, QV_ERR_NOT_CONFIG);
constexpr qv_err_code kAiNotSupport = err(QV_MOD_ID_AI, QV_ERR_NOT_SUPPORT);
constexpr qv_err_code kAiNotPerm = err(QV_MOD_ID_AI, QV_ERR_NOT_PERM);
constexpr qv_err_code kAiNotEnable = err(QV_MOD_ID_AI, QV_ERR_NOT_ENABLE);
constexpr qv_err_code kAiNoMem = err(QV_MOD_ID_AI, QV_ERR_NOMEM);
constexpr qv_err_code kAiBufEmpty = err(QV_MOD_ID_AI, QV_ERR_BUF_EMPTY);
constexpr qv_err_code kAiNotReady = not_ready(QV_MOD_ID_AI);
constexpr qv_err_code kAiBusy = err(QV_MOD_ID_AI, QV_ERR_BUSY);
constexpr qv_err_code kAiVqeFailed = err(QV_MOD_ID_AI, QV_ERR_AUDIO_PROCESS);
constexpr qv_err_code kAoInvalidDev = err(QV_MOD_ID_AO, QV_ERR_INVALID_DEVID);
constexpr qv_err_code kAoInvalidChn = err(QV_MOD_ID_AO, QV_ERR_INVALID_CHNID);

constexpr uint32_t kAoMaxDev = 1;
constexpr uint32_t kAoMaxChn = 8;
// Buffers 0 and 1 each take one input block, 4096 bytes or 2048 samples of 16 bits. Buffer 2 takes
// two such blocks interleaved, which is why it is twice as large.
constexpr size_t kCacheBytes[3] = {4096, 4096, 8192};
// Bytes one dump file may collect before dump_write forces them to storage.
constexpr uint32_t kFlushBytes = 51200;
// Characters without the terminator; the path arrays are declared one byte longer.
constexpr int kDumpPathLen = 256;
// Rates accepted as resampler output. 64000 is missing here although the device may run at it: it
// is handled as an input rate in mpi_ai_check_resmp.
constexpr int32_t kResampleRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

// The values index kDumpNames and the arrays of DumpState: the chain's input, the chain's output
// and the reference signal.
enum DumpKind { kSin, kSou, kRin, kDumpKinds };
constexpr const char* kDumpNames[kDumpKinds] = {"sin", "sou", "rin"};

// Where a check line is printed from.
struct Caller {
  const char* func;
  int line;
};
// A macro, because __func__ and __LINE__ must expand where the check is requested; inside a
// function they would name that function.
#define AI_CALLER \
  Caller { __func__, __LINE__ }
#define AI_DIAG(at, ...) ::mpi::diag((at).func, (at).line, __VA_ARGS__)

// point_num counts the samples of one input frame at in_rate. An in_rate of 0 means nothing was
// set, and ai_process_frame then refuses to resample.
struct ResmpAttr {
  uint32_t point_num = 0;
  int32_t in_rate = 0;
  int32_t out_rate = 0;
};

// A channel's PCM dump: its files, what went into them, and the paths this process resolved
// when the dump was requested (the only paths it ever opens).
struct DumpState {
  // True from the moment all needed files are open until dump_close.
  bool open = false;
  // Bytes per kind since the files were opened, compared with the requested size limit.
  uint32_t total[kDumpKinds] = {};
  // Bytes per kind since the last flush to storage.
  uint32_t unflushed[kDumpKinds] = {};
  // Set once the driver has accepted a dump request, cleared when the channel is disabled. Without
  // it dump_open_files refuses to open anything.
  bool have_paths = false;
  std::string paths[kDumpKinds];
};

// A channel: its enhancement state (shared with the enhancement configuration) and the rest.
struct ai_chn_ctx : AiVqeState {
  // Guards the chain, the flags, the work buffers and the dump. It is not held while a thread
  // waits in the driver for a frame. Where both are needed, it is taken before the slot mutex.
  std::mutex mutex;
  int32_t index = 0;
  // 1 keeps the frame thread going. Atomic because the thread polls it without holding the mutex.
  std::atomic<int32_t> run{0};
  std::thread thread;
  // Its mode decides whether qv_mpi_ai_enable_chn starts a thread and which way
  // qv_mpi_ai_get_frame takes.
  qv_ai_chn_attr chn_attr{};
  ResmpAttr resmp_attr;
  // 0 and 1 hold copies of the chain's input, 2 holds interleaved dump samples. They are allocated
  // when the channel is enabled and freed when it is disabled.
  std::unique_ptr<uint8_t[]> cache[3];
  DumpState dump;

  // Tells only that the AEC switch is set; whether it has an effect also depends on vqe_enabled,
  // so callers test both.
  bool aec_open() const { return open[kOpenAec] == 1; }
};

// Where a device's frame pool is mapped in this process. A physical address inside the pool
// becomes user_base plus its distance from phys_base.
struct ai_dev_pool_map {
  std::mutex mutex;
  // -1 while nothing is mapped; map_dev_pool and qv_mpi_ai_disable decide by this value.
  qv_vb_pool pool_id = -1;
  uint8_t* user_base = nullptr;
  uint32_t phys_base = 0;
  uint32_t size = 0;
  uint32_t stride = 0;  // distance between two blocks of the pool
};

ai_chn_ctx g_chn[kAiChnTotal];
ai_dev_pool_map g_pool_map[QV_AI_DEV_MAX_NUM];
// Makes mpi_ai_init and mpi_ai_exit harmless when repeated: each returns 0 at once if its work is
// already done.
std::atomic<int32_t> g_ai_initialised{0};

// A static inside the function is built on first use, so it is ready even if another static
// initialiser asks for it.
std::mutex& ai_mutex() {
  static std::mutex m;
  return m;
}

const NodeDesc kAiDesc{"/dev/ai",
                       O_RDWR,
                       QV_MOD_ID_AI,
                       kAiNotReady,
                       [](int, int) { QV_DIAG("open /dev/ai failed!\n"); },
                       kAiBind,
                       [](int slot) { return static_cast<uint32_t>(slot); }};

// One descriptor slot per channel, numbered by chn_index.
NodeSlots& ai_node() {
  static NodeSlots slots(kAiDesc, kAiChnTotal, &ai_mutex());
  return slots;
}

// Channels of one device lie side by side, so index / kAiChnPerDev gives back the device and index
// % kAiChnPerDev the channel. Neither argument is checked here; callers validate them first.
int chn_index(uint32_t dev, uint32_t chn) { return static_cast<int>(dev * kAiChnPerDev + chn); }

// The lazy open of a channel's (or a device's channel-0) descriptor: the descriptor or a code.
int ai_check_open(int index) { return ai_node().open(index); }

// dev is unsigned, so a negative number from a caller fails as well: -1 becomes 4294967295, which
// is above the limit, and the cast prints it as -1 again.
qv_err_code check_dev(Caller at, uint32_t dev) {
  if (dev < QV_AI_DEV_MAX_NUM) return 0;
  AI_DIAG(at, "ai dev %d is invalid\n", static_cast<int>(dev));
  return kAiInvalidDev;
}

qv_err_code check_chn(Caller at, uint32_t chn) {
  if (chn < QV_AI_MAX_CHN_NUM) return 0;
  AI_DIAG(at, "ai chnid %d is invalid\n", static_cast<int>(chn));
  return kAiInvalidChn;
}

// Device and channel checks, then the channel's descriptor (or the failing check's code).
int open_chn(Caller at, uint32_t dev, uint32_t chn) {
  if (qv_err_code ret = check_dev(at, dev)) return ret;
  if (qv_err_code ret = check_chn(at, chn)) return ret;
  return ai_check_open(chn_index(dev, chn));
}

// Commands that concern the whole device go through the descriptor of its channel 0.
int open_dev(Caller at, uint32_t dev) {
  if (qv_err_code ret = check_dev(at, dev)) return ret;
  return ai_check_open(chn_index(dev, 0));
}

// The common checks with a record: device, channel, null record, open.
int open_chn_record(Caller at, uint32_t dev, uint32_t chn, const void* record) {
  // The order of the checks decides which code a caller sees: a bad device together with a null
  // record reports the device.
  if (qv_err_code ret = check_dev(at, dev)) return ret;
  if (qv_err_code ret = check_chn(at, chn)) return ret;
  // Tested before the open, so a call with a null record opens no descriptor.
  if (record == nullptr) return kAiNullPtr;
  return ai_check_open(chn_index(dev, chn));
}

int open_dev_record(Caller at, uint32_t dev, const void* record) {
  if (qv_err_code ret = check_dev(at, dev)) return ret;
  if (record == nullptr) return kAiNullPtr;
  return ai_check_open(chn_index(dev, 0));
}

// Drops the const of a caller's record, because command takes a plain pointer. It is meant for the
// set commands, which pass the record to the driver.
template <class Record>
void* arg(const Record* record) {
  return const_cast<Record*>(record);
}

// Reads the attributes without printing anything, so each caller can word its own message. It uses
// the descriptor that is already there and opens one only when there is none.
qv_err_code get_dev_attr(uint32_t dev, qv_aio_attr* attr) {
  int fd = ai_node().fd(chn_index(dev, 0));
  if (fd < 0) fd = ai_check_open(chn_index(dev, 0));
  return fd < 0 ? fd : command(fd, kAiGetPubAttr, attr);
}

// The device's attributes are set and have the channel; unset_end ends the unset line.
qv_err_code check_chn_of_dev(Caller at, uint32_t dev, uint32_t chn, const char* unset_end) {
  qv_aio_attr attr{};
  // Any failure, a failed open included, is reported as "not configured".
  if (get_dev_attr(dev, &attr) != 0) {
    AI_DIAG(at, "ai_dev: %d haven't set attr%s\n", static_cast<int>(dev), unset_end);
    return kAiNotConfig;
  }
  // chn_cnt is a count: with chn_cnt 2, channels 0 and 1 pass and 2 is refused.
  if (chn >= attr.chn_cnt) {
    AI_DIAG(at, "set chn attr fail, aidev%d don't have chn%d\n", static_cast<int>(dev),
            static_cast<int>(chn));
    return kAiInvalidChn;
  }
  return 0;
}

// Holds a slot's pthread mutex for the life of the object. Copying is deleted because a copy would
// unlock the same mutex a second time.
class SlotLock {
 public:
  explicit SlotLock(int index) : m_(&g_ast_vqe_state[index].mutex) { pthread_mutex_lock(m_); }
  ~SlotLock() { pthread_mutex_unlock(m_); }
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

 private:
  pthread_mutex_t* m_;
};

// ---- Address conversion -------------------------------------------------------------------

// Bytes that may be written at block `i` of the frame: up to the end of its pool block, and not
// into the frame's other block when that one follows inside the same pool block.
uint32_t block_capacity(const ai_dev_pool_map& map, const qv_audio_frame& f, int i, int blocks) {
  // A stride of 0 means no pool is mapped. Returning 0 makes callers reject the frame and keeps
  // the remainder below from dividing by zero.
  if (map.stride == 0) return 0;
  const uint32_t at = f.phys_addr[i];
  // The address must not lie below phys_base, or the subtraction wraps. Example: with stride 4096
  // and a block 5120 bytes into the pool, 5120 % 4096 = 1024, which leaves 3072 bytes.
  uint32_t cap = map.stride - (at - map.phys_base) % map.stride;
  if (blocks == 2) {
    const uint32_t other = f.phys_addr[1 - i];
    // Only a block that follows shortens the room. In the example above, a second block 1024 bytes
    // further on cuts 3072 down to 1024.
    if (other > at && other - at < cap) cap = other - at;
  }
  return cap;
}

// Checks each block's address and length as the driver reported them, before anything turns them
// into pointers.
bool blocks_in_pool(const ai_dev_pool_map& map, const qv_audio_frame& f, int blocks) {
  for (int i = 0; i < blocks; ++i) {
    // 64 bits, so that address plus length cannot wrap: 0xFFFFFF00 + 0x200 would come out as 0x100
    // in 32 bits and look as if it ended inside the pool.
    const uint64_t at = f.phys_addr[i];
    // The lower bound comes first because block_capacity relies on it.
    if (at < map.phys_base || at + f.len > uint64_t{map.phys_base} + map.size ||
        f.len > block_capacity(map, f, i, blocks)) {
      return false;
    }
  }
  return true;
}

// Stereo frames carry left and right in two separate blocks, not interleaved; other modes use one.
int frame_blocks(const qv_audio_frame& f) {
  return f.snd_mode == QV_AUDIO_SOUND_MODE_STEREO ? 2 : 1;
}

// Overwrites whatever virt_addr held with addresses of this process. Call it only after
// blocks_in_pool has accepted the same frame.
void set_user_addrs(const ai_dev_pool_map& map, qv_audio_frame& f, int blocks) {
  for (int i = 0; i < blocks; ++i)
    f.virt_addr[i] = map.user_base + (f.phys_addr[i] - map.phys_base);
}

// Validates a driver record, rewrites its addresses in place and then copies it to the caller's
// structures. A failure clears *retry, since the next frame would fare no better, and leaves it to
// the caller to release the frame.
qv_err_code ai_get_vb_frame(qv_audio_frame* frame, qv_aec_frame* aec_frame, ai_drv_frame_head& rec,
                            bool* retry, int index) {
  const ai_dev_pool_map& map = g_pool_map[index / kAiChnPerDev];
  const int blocks = frame_blocks(rec.frame);
  // Nothing is mapped while the device is disabled, so no address can be converted.
  if (map.user_base == nullptr) {
    *retry = false;
    return kAiIllegalParam;
  }
  // Without a valid reference the addresses in that part of the record mean nothing and are
  // neither checked nor converted.
  const bool ref_valid = rec.aec_frame.valid == 1;
  if (!blocks_in_pool(map, rec.frame, blocks) ||
      (ref_valid && !blocks_in_pool(map, rec.aec_frame.ref_frame, blocks))) {
    QV_DIAG("ai chn %d frame lies outside the device's pool!\n", index);
    *retry = false;
    return kAiIllegalParam;
  }
  set_user_addrs(map, rec.frame, blocks);
  if (ref_valid) set_user_addrs(map, rec.aec_frame.ref_frame, blocks);
  if (errno_t e = memcpy_s(frame, sizeof *frame, &rec.frame, sizeof rec.frame)) {
    QV_DIAG("frm memcpy_s fail, ret:0x%x\n", e);
    *retry = false;
    return kAiIllegalParam;
  }
  if (aec_frame != nullptr) {
    // Cleared first because callers may reuse the structure, as the frame thread does: otherwise a
    // reference from an earlier frame would still look valid.
    aec_frame->valid = 0;
    if (ref_valid) {
      if (errno_t e =
              memcpy_s(aec_frame, sizeof *aec_frame, &rec.aec_frame, sizeof rec.aec_frame)) {
        QV_DIAG("aec_frm memcpy_s fail, ret:0x%x\n", e);
        *retry = false;
        return kAiIllegalParam;
      }
    }
  }
  return 0;
}

// ---- PCM dumps ----------------------------------------------------------------------------

void dump_close(int index) {
  ai_chn_ctx& c = g_chn[index];
  // Null entries are skipped, so this serves both to end a dump and to clean up after only some of
  // the files could be opened.
  for (FILE** table : {g_ai_in_fd, g_ai_out_fd, g_ai_ref_fd}) {
    if (table[index] != nullptr) std::fclose(table[index]);
    table[index] = nullptr;
  }
  // The resolved paths are kept, so a dump switched on again starts the same files from zero.
  for (int k = 0; k < kDumpKinds; ++k) c.dump.total[k] = c.dump.unflushed[k] = 0;
  c.dump.open = false;
}

// Opens an existing dump file for writing from its start, never through a symbolic link; a file
// that disappeared since the request is created anew, but only where nothing is in the way.
FILE* dump_open(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link; O_TRUNC drops
  // what an earlier dump wrote.
  int fd = ::open(path.c_str(), O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing file leads to the second attempt; a link or a permission error ends with null.
  // O_EXCL makes that attempt fail if something has appeared under the name in between.
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb+");
  // On success the stream owns the descriptor and fclose closes it. On failure it still belongs to
  // this function.
  if (f == nullptr) ::close(fd);
  return f;
}

// realpath needs an existing file, so all three files have to be there when the dump is requested,
// even if the reference will not be written. The result has its symbolic links resolved, which is
// what lets dump_open insist on O_NOFOLLOW.
qv_err_code ai_check_save_file_real_path(int chn, const char (*paths)[kDumpPathLen + 1],
                                         std::string* resolved) {
  for (int k = 0; k < kDumpKinds; ++k) {
    char real[PATH_MAX];
    if (realpath(paths[k], real) == nullptr) {
      QV_DIAG("ai chn%d %s file can't be realpath, may be not exist!\n", chn, kDumpNames[k]);
      return kAiIllegalParam;
    }
    resolved[k] = real;
  }
  return 0;
}

// Builds the three file names and resolves them. Example for device 0, channel 1 at 48000
// resampled to 8000: the input file is sin_ai_dev0_chn1_48k_ plus the given name and .pcm, and the
// output file is sou_ai_dev0_chn1_8k_ plus the same ending.
qv_err_code ai_get_save_file_real_path(uint32_t dev, uint32_t chn,
                                       const qv_audio_save_file_info& info, std::string* resolved) {
  qv_aio_attr attr{};
  if (qv_err_code ret = qv_mpi_ai_get_pub_attr(dev, &attr)) return ret;
  if (chn >= QV_AI_MAX_CHN_NUM) {
    diag("mpi_ai_get_resmp_dbg_info", __LINE__, "ai chnid %d is invalid\n", static_cast<int>(chn));
    return kAiInvalidChn;
  }
  int fd = ai_check_open(chn_index(dev, chn));
  if (fd < 0) return fd;
  ai_resmp_dbg_info resmp{};
  if (int ret = command(fd, kAiGetResmpDbg, &resmp)) return ret;
  // Whole thousands only: 11025 gives 11 in the name.
  const int rate_k = attr.sample_rate / 1000;
  // Only the output runs at the resampler's rate; input and reference stay at the device's.
  const int out_k = resmp.enabled != 0 ? resmp.out_rate / 1000 : rate_k;
  const int rates[kDumpKinds] = {rate_k, out_k, rate_k};
  char paths[kDumpKinds][kDumpPathLen + 1];
  for (int k = 0; k < kDumpKinds; ++k) {
    int n = snprintf_s(paths[k], sizeof paths[k], kDumpPathLen, "%s/%s_ai_dev%d_chn%d_%dk_%s.pcm",
                       info.file_path, kDumpNames[k], static_cast<int>(dev), static_cast<int>(chn),
                       rates[k], info.file_name);
    if (n < 0) {
      QV_DIAG("%s file path snprintf_s fail, ret:0x%x\n", kDumpNames[k], static_cast<unsigned>(n));
      return kAiIllegalParam;
    }
  }
  return ai_check_save_file_real_path(static_cast<int>(chn), paths, resolved);
}

// A request with both text fields cut to their last byte, so no field is read past its end.
qv_audio_save_file_info terminated(const qv_audio_save_file_info& info) {
  qv_audio_save_file_info t = info;
  t.file_path[sizeof t.file_path - 1] = '\0';
  t.file_name[sizeof t.file_name - 1] = '\0';
  return t;
}

// samples counts one channel, so out needs room for twice as many. Example: a = {1, 2} and b = {3,
// 4} give {1, 3, 2, 4}.
void interleave(const int16_t* a, const int16_t* b, uint32_t samples, int16_t* out) {
  for (uint32_t i = 0; i < samples; ++i) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
}

// The samples of one dump kind for this frame: one block, or two interleaved into work buffer 2.
struct DumpSource {
  // A null first block means there is nothing of this kind to write for the frame.
  const void* blocks[2];
  uint32_t bytes;  // per block
};

void dump_write(ai_chn_ctx& c, int index, DumpKind kind, FILE* file, const DumpSource& src,
                bool two, uint32_t limit) {
  // The limit is tested before the write, so a file may pass it by part of a frame. With a limit
  // of 1024 and 640 bytes per frame, the second frame ends at 1280 and the third is not written.
  if (file == nullptr || c.dump.total[kind] >= limit || src.blocks[0] == nullptr) return;
  const void* data = src.blocks[0];
  uint32_t bytes = src.bytes;
  if (two) {
    // Buffer 2 must hold both blocks: two blocks of 4096 bytes just fit into its 8192.
    if (src.blocks[1] == nullptr || 2 * bytes > kCacheBytes[2]) return;
    interleave(static_cast<const int16_t*>(src.blocks[0]),
               static_cast<const int16_t*>(src.blocks[1]), bytes / 2,
               reinterpret_cast<int16_t*>(c.cache[2].get()));
    data = c.cache[2].get();
    bytes *= 2;
  }
  // A short write is reported but counted in full, so a file on a full disk still reaches its
  // limit and the dump ends.
  if (std::fwrite(data, 1, bytes, file) != bytes)
    QV_DIAG("%s file write error\n", kDumpNames[kind]);
  c.dump.unflushed[kind] += bytes;
  c.dump.total[kind] += bytes;
  // With 640 bytes per frame, 80 frames make exactly 51200 and do not flush; the 81st does. fflush
  // has to come before fsync, which covers only what has left the stream's buffer.
  if (c.dump.unflushed[kind] > kFlushBytes) {
    c.dump.unflushed[kind] = 0;
    std::fflush(file);
    fsync(fileno(file));
  }
  (void)index;
}

// On failure the files that did open stay in the tables, so the caller has to run dump_close. The
// reference file is opened, and required, only when AEC is switched on.
bool dump_open_files(ai_chn_ctx& c, int index) {
  if (!c.dump.have_paths) return false;
  g_ai_in_fd[index] = dump_open(c.dump.paths[kSin]);
  g_ai_out_fd[index] = dump_open(c.dump.paths[kSou]);
  if (c.aec_open()) g_ai_ref_fd[index] = dump_open(c.dump.paths[kRin]);
  return g_ai_in_fd[index] != nullptr && g_ai_out_fd[index] != nullptr &&
         (!c.aec_open() || g_ai_ref_fd[index] != nullptr);
}

// Runs with the channel mutex held, for every frame that went through the chain.
void ai_dump_frame(ai_chn_ctx& c, int fd, int index, const DumpSource (&src)[kDumpKinds],
                   bool two) {
  // The driver keeps the dump request, so it is read again for each frame; a change made by
  // qv_mpi_ai_save_file takes effect with the next one.
  qv_audio_save_file_info state{};
  if (command(fd, kAiGetSaveFile, &state) != 0) {
    QV_DIAG("get ai dumpfile cfg error!\n");
    return;
  }
  if (state.cfg != 1) {
    // The request was switched off while files were still open.
    if (c.dump.open) dump_close(index);
    return;
  }
  if (!c.dump.open) {
    if (!dump_open_files(c, index)) {
      dump_close(index);
      QV_DIAG("ai(%d, %d) open file failed when save vqe data! please check your filepath!\n",
              index / kAiChnPerDev, index % kAiChnPerDev);
      // Switches the request off in the driver as well, otherwise each following frame would try
      // to open the files again.
      state.cfg = 0;
      if (command(fd, kAiSetSaveFile, &state) != 0) QV_DIAG("set ai dump file cfg error!\n");
      return;
    }
    c.dump.open = true;
    for (uint32_t& n : c.dump.unflushed) n = 0;
  }
  // file_size is in units of 1024 bytes: 10 allows 10240 bytes per file.
  const uint32_t limit = static_cast<uint32_t>(state.file_size) * 1024u;
  dump_write(c, index, kSin, g_ai_in_fd[index], src[kSin], two, limit);
  dump_write(c, index, kSou, g_ai_out_fd[index], src[kSou], two, limit);
  dump_write(c, index, kRin, g_ai_ref_fd[index], src[kRin], two, limit);
  bool full = false;
  // The first kind to reach the limit ends the dump for all three, so the files cover the same
  // frames.
  for (uint32_t total : c.dump.total) full = full || total >= limit;
  if (!full) return;
  state.cfg = 0;
  state.file_size = 1;
  // If the driver refuses, the files stay open, a full one gets no more data, and the next frame
  // tries to end the dump again.
  if (command(fd, kAiSetSaveFile, &state) != 0) {
    QV_DIAG("set ai dumpfile cfg error!\n");
    return;
  }
  dump_close(index);
}

// ---- Frame routine ------------------------------------------------------------------------

// 8-bit samples become the high bytes of 16-bit ones, in place.
void ai_process_8_to_16(ai_chn_ctx& c, qv_audio_frame& f, int blocks) {
  // Expects room for 2 * len bytes in each block; callers check that with block_capacity first.
  for (int i = 0; i < blocks; ++i) {
    auto* block = static_cast<uint8_t*>(f.virt_addr[i]);
    // The copy is needed because output runs ahead of input: sample s is read from byte s but
    // written to bytes 2s and 2s + 1, over input not yet read.
    if (errno_t e = memcpy_s(c.cache[0].get(), kCacheBytes[0], block, f.len)) {
      QV_DIAG("frm data memcpy_s fail, ret:0x%x\n", e);
      continue;
    }
    auto* out = reinterpret_cast<int16_t*>(block);
    for (uint32_t s = 0; s < f.len; ++s) {
      // The shift is done unsigned and then reinterpreted: 0x7F becomes 0x7F00 = 32512, and 0x80
      // becomes 0x8000 = -32768.
      out[s] = static_cast<int16_t>(static_cast<uint16_t>(c.cache[0][s]) << 8);
    }
  }
  // len is per block and shared by both blocks, so it is doubled once, after the loop.
  f.len *= 2;
  f.bit_width = QV_AUDIO_BIT_WIDTH_16;
}

// Output samples per frame, rounded up. Example: 320 samples from 48000 to 8000 are 53.3, so 54;
// 160 samples from 16000 to 8000 are exactly 80. The product is formed in 64 bits, and in_rate
// must be above 0.
uint32_t resampled_points(const ResmpAttr& r) {
  return static_cast<uint32_t>(
      (static_cast<uint64_t>(r.point_num) * static_cast<uint32_t>(r.out_rate) +
       static_cast<uint32_t>(r.in_rate) - 1) /
      static_cast<uint32_t>(r.in_rate));
}

// Steps that decide, under the channel mutex, what becomes of a taken frame: 0 when it is
// finished (processed or not), else the code with which it goes back to the driver.
qv_err_code ai_process_frame(ai_chn_ctx& c, int fd, int index, ai_drv_frame_head& rec,
                             qv_audio_frame* frame, qv_aec_frame* aec_frame, bool* retry) {
  // Fills the caller's frame before any processing is decided on, so each later return of 0 leaves
  // it usable.
  if (qv_err_code ret = ai_get_vb_frame(frame, aec_frame, rec, retry, index)) return ret;
  // With no chain, or with both functions off, the frame as captured is the result.
  if (c.chain == nullptr || (c.vqe_enabled != 1 && c.resample_enabled != 1)) return 0;

  // Stays 0 without resampling; further down 0 means "as many samples as came in".
  uint32_t wanted = 0;
  if (c.resample_enabled == 1) {
    wanted = c.resmp_attr.in_rate > 0 ? resampled_points(c.resmp_attr) : 0;
    if (wanted == 0 || wanted > MAX_AI_POINT_NUM) {
      QV_DIAG("point_num after ai resample is:%d, exceed [0, MAX_AI_POINT_NUM:%d]\n",
              static_cast<int>(wanted), MAX_AI_POINT_NUM);
      *retry = false;
      return kAiNotPerm;
    }
  }

  qv_aec_frame& ref = rec.aec_frame;
  const bool aec_running = c.vqe_enabled == 1 && c.aec_open();
  if (aec_running) {
    // Tested again although mpi_ai_get_user_frame did so: the mutex was free during the wait for
    // the frame, and AEC may have been switched on meanwhile.
    if (aec_frame == nullptr) {
      *retry = false;
      return kAiNullPtr;
    }
    if (ref.valid != 1) {
      // AEC cannot run without its reference. A few such frames pass unprocessed, then one is
      // refused and the count restarts. With usr_frm_depth 2, counts 1 and 2 pass and the third
      // frame returns kAiNotPerm.
      ++c.no_ref_count;
      qv_ai_chn_param param{};
      command(fd, kAiGetChnParam, &param);
      if (c.no_ref_count <= param.usr_frm_depth) return 0;
      c.no_ref_count = 0;
      *retry = false;
      return kAiNotPerm;
    }
  }

  upvqe_config cfg{};
  if (audio_upvqe_get_config(c.chain, &cfg) != 0) {
    diag("ai_process_vqe_frame", __LINE__, "audio_upvqe_get_config failed.\n");
    *retry = false;
    return kAiVqeFailed;
  }
  const bool two = cfg.in_chn != 1;
  // Length and bit width change only in these copies. rec keeps the driver's values, because after
  // a failure it is the record that goes back with kAiReleaseFrame.
  qv_audio_frame f = rec.frame;
  qv_audio_frame ref_f = ref.ref_frame;
  const int blocks = frame_blocks(f);
  const int chain_blocks = two ? 2 : 1;
  // A two-channel chain reads and writes both blocks, so a mono frame cannot feed it.
  if (two && blocks < 2) {
    *retry = false;
    return kAiIllegalParam;
  }
  const ai_dev_pool_map& map = g_pool_map[index / kAiChnPerDev];

  // Widening doubles a block, the chain may write up to MAX_AI_POINT_NUM samples into it: both
  // must stay inside the frame's own block.
  const uint32_t out_bytes = 2 * (wanted != 0 ? wanted : (f.bit_width == 0 ? f.len : f.len / 2));
  // Example: 320 bytes of 8-bit samples need 640 once widened. 160 samples of 16 bits resampled
  // from 8000 to 48000 come out as 960, so block 0 needs 1920 bytes although its input was only
  // 320.
  for (int i = 0; i < blocks; ++i) {
    const uint32_t need =
        std::max(f.bit_width == 0 ? 2 * f.len : f.len, i < chain_blocks ? out_bytes : 0u);
    if (need > block_capacity(map, f, i, blocks)) {
      QV_DIAG("ai chn %d frame block %d holds fewer than %u bytes!\n", index, i, need);
      *retry = false;
      return kAiNotPerm;
    }
  }
  if (f.bit_width == QV_AUDIO_BIT_WIDTH_8) ai_process_8_to_16(c, f, blocks);
  // Only the first block of the reference goes into the chain, so only that one is widened.
  if (ref.valid == 1 && ref_f.bit_width == QV_AUDIO_BIT_WIDTH_8) {
    if (2 * ref_f.len <= block_capacity(map, ref_f, 0, blocks)) {
      ai_process_8_to_16(c, ref_f, 1);
    } else {
      QV_DIAG("ref_frm data memcpy_s fail, ret:0x%x\n", QV_ERANGE);
    }
  }

  // Bytes of one block in 16-bit samples, taken after any widening.
  const uint32_t in_len = f.len;
  // The chain reads from these copies because its output goes into the frame's own blocks. The
  // copies also remain as the input samples for the dump.
  for (int i = 0; i < chain_blocks; ++i) {
    if (errno_t e = memcpy_s(c.cache[i].get(), kCacheBytes[i], f.virt_addr[i], in_len)) {
      QV_DIAG("frame data memcpy_s fail, ret:0x%x\n", e);
      // From here on failures leave *retry set: they concern this frame only, so a caller that
      // waits without limit gets the next one.
      return kAiVqeFailed;
    }
  }
  int16_t* ref_block = ref.valid == 1 ? static_cast<int16_t*>(ref_f.virt_addr[0]) : nullptr;
  // The last member has two uses: the second channel for a two-channel chain, otherwise the
  // reference, or null if the frame has none.
  upvqe_io_frame io{static_cast<int32_t>(in_len / 2), reinterpret_cast<int16_t*>(c.cache[0].get()),
                    two ? reinterpret_cast<int16_t*>(c.cache[1].get()) : ref_block};
  if (int32_t ret = audio_upvqe_write_frame(c.chain, &io)) {
    QV_DIAG("qv_upvqe_write_frame failed, ret:0x%x.\n", static_cast<unsigned>(ret));
    return kAiVqeFailed;
  }
  const uint32_t want = wanted != 0 ? wanted : in_len / 2;
  upvqe_io_frame out{static_cast<int32_t>(want), static_cast<int16_t*>(f.virt_addr[0]),
                     two ? static_cast<int16_t*>(f.virt_addr[1]) : nullptr};
  const int32_t n = audio_upvqe_read_frame(c.chain, &out, 1);
  // Only a positive count is samples; anything else means no output for this frame.
  if (n <= 0 || static_cast<uint32_t>(n) > want) return kAiVqeFailed;
  // Samples back to bytes. The caller's frame, so far as captured, then takes the new length and
  // bit width.
  f.len = 2 * static_cast<uint32_t>(n);
  *frame = f;

  // A channel that only resamples writes no dump.
  if (c.vqe_enabled == 1) {
    if (c.aec_open() && aec_frame != nullptr) aec_frame->flag = 0;
    const bool have_ref = aec_running && ref.valid == 1;
    // Limited to the shorter of the two, so that the dump does not read past the end of the
    // reference.
    const uint32_t ref_bytes = have_ref ? std::min(in_len, ref_f.len) : 0;
    // The input has to come from the work buffers, because the frame's blocks now hold the output.
    const DumpSource src[kDumpKinds] = {
        {{c.cache[0].get(), c.cache[1].get()}, in_len},
        {{f.virt_addr[0], f.virt_addr[1]}, f.len},
        {{have_ref ? ref_f.virt_addr[0] : nullptr, ref_f.virt_addr[1]}, ref_bytes}};
    ai_dump_frame(c, fd, index, src, two);
  }
  return 0;
}

// Takes frames from the driver until one is finished or a failure that ends the call; called
// with the channel mutex held, returns with it released.
qv_err_code send_frame_to_vqe(ai_chn_ctx& c, std::unique_lock<std::mutex>& lock, int index,
                              qv_audio_frame* frame, qv_aec_frame* aec_frame, int32_t milli_sec) {
  bool retry = true;
  // The wait in the driver may be long. With the mutex free, the channel can be configured or
  // stopped in the meantime.
  lock.unlock();
  const int fd = ai_node().fd(index);
  for (;;) {
    ai_drv_frame rec{};
    rec.milli_sec = milli_sec;
    int ret = command(fd, kAiGetFrame, &rec);
    // Waiting without limit ends with a frame or a real failure, never with nothing.
    if (ret == kAiBufEmpty && milli_sec == -1) continue;
    if (ret != 0) return ret;
    // From here the channel's flags and chain are looked at afresh, as they may have changed
    // during the wait.
    lock.lock();
    ret = ai_process_frame(c, fd, index, rec.head, frame, aec_frame, &retry);
    lock.unlock();
    if (ret == 0) return 0;
    // The frame is not delivered, so its block has to go back to the driver, or the pool would
    // lose it.
    command(fd, kAiReleaseFrame, &rec.head);
    // Only a caller waiting without limit moves on to another frame, and only if the failure was
    // particular to this one.
    if (milli_sec != -1 || !retry) return ret;
  }
}

// While this holds, a frame call without an aec_frame is refused, because the reference would have
// nowhere to go.
bool ref_required(const ai_chn_ctx& c) {
  return c.ref_frame_enabled == 1 || (c.vqe_enabled == 1 && c.aec_open());
}

// Entered by the frame thread with a timeout of 0 and by qv_mpi_ai_get_frame with the caller's
// timeout. The lock goes to send_frame_to_vqe held and comes back released.
qv_err_code mpi_ai_get_user_frame(int index, qv_audio_frame* frame, qv_aec_frame* aec_frame,
                                  int32_t milli_sec) {
  ai_chn_ctx& c = g_chn[index];
  std::unique_lock lock(c.mutex);
  if (ref_required(c) && aec_frame == nullptr) {
    QV_DIAG("aec_frm can not be NULL when AEC or AEC reference frame enable!\n");
    return kAiNullPtr;
  }
  if (c.enabled != 1) {
    QV_DIAG("AI chn %d is not enable\n", index);
    return kAiNotEnable;
  }
  return send_frame_to_vqe(c, lock, index, frame, aec_frame, milli_sec);
}

// Joins the two structures into the one record the driver expects. Without aec_frame that part
// stays zero and so reads as no valid reference.
ai_drv_frame_head drv_record(const qv_audio_frame& frame, const qv_aec_frame* aec_frame) {
  ai_drv_frame_head rec{};
  rec.frame = frame;
  if (aec_frame != nullptr) rec.aec_frame = *aec_frame;
  return rec;
}

// Body of the frame thread. It never waits in the driver but asks with a timeout of 0 and sleeps
// 10 ms after any failure, so it notices soon that run was cleared.
void mpi_ai_chn_get_frm_proc(ai_chn_ctx* ctx) {
  if (ctx == nullptr) {
    QV_DIAG("ai_chn_ctx is null!\n");
    return;
  }
  prctl(PR_SET_NAME, "qv_ai_get");
  // Lives across iterations; ai_get_vb_frame resets its valid flag for each frame.
  qv_aec_frame aec_frame{};
  while (ctx->run.load() == 1) {
    qv_audio_frame frame{};
    if (mpi_ai_get_user_frame(ctx->index, &frame, &aec_frame, 0) != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(10000));
      continue;
    }
    ai_drv_frame_head rec = drv_record(frame, &aec_frame);
    const int fd = ai_node().fd(ctx->index);
    // Hands the processed frame to the driver, from where qv_mpi_ai_get_frame fetches it.
    int ret = command(fd, kAiPutFrame, &rec);
    if (ret != 0) {
      QV_DIAG("AI chn %d put frame to aie failed, ret=0x%x!\n", ctx->index,
              static_cast<unsigned>(ret));
      // The driver did not take the frame back: give it back so its block is not lost.
      command(fd, kAiReleaseFrame, &rec);
    }
  }
  ctx->run.store(0);
}

// ---- Chain replacement --------------------------------------------------------------------

// Replaces the channel's chain by one built from cfg; called with the channel mutex held.
qv_err_code replace_chain(ai_chn_ctx& c, int index, const upvqe_config& cfg) {
  // Held over the whole exchange, so that code reading the slot under its mutex cannot pick up a
  // chain that is being destroyed.
  SlotLock slot(index);
  audio_upvqe_destroy(c.chain);
  c.chain = nullptr;
  g_ast_vqe_state[index].chain = nullptr;
  if (audio_upvqe_create(&c.chain, &cfg) != 0) {
    // The old chain is already gone, so a failed creation leaves the channel with none, and
    // ai_process_frame then passes frames through unprocessed.
    c.chain = nullptr;
    return kAiVqeFailed;
  }
  g_ast_vqe_state[index].chain = c.chain;
  return 0;
}

// Clears the configuration and switches along with the chain, in both copies of the state;
// replace_chain leaves the switches to its callers. Expects the channel mutex to be held.
void drop_chain(ai_chn_ctx& c, int index) {
  SlotLock slot(index);
  audio_upvqe_destroy(c.chain);
  c.chain = nullptr;
  c.vqe_configured = c.vqe_kind = c.vqe_enabled = c.resample_enabled = 0;
  g_ast_vqe_state[index].chain = nullptr;
  g_ast_vqe_state[index].vqe_enabled = 0;
  g_ast_vqe_state[index].resample_enabled = 0;
}

// What the enhancement configuration reaches of this unit.
class AiUnitVqeHost final : public AiVqeHost {
 public:
  // Reports success as 0 and not as the descriptor, so a caller can treat any non-zero result as
  // an error.
  int32_t check_open(int index) override {
    const int fd = ai_check_open(index);
    return fd < 0 ? fd : 0;
  }
  std::mutex& channel_mutex(int index) override { return g_chn[index].mutex; }
  AiVqeState& state(int index) override { return g_chn[index]; }
  void lock_slot(int index) override { pthread_mutex_lock(&g_ast_vqe_state[index].mutex); }
  void unlock_slot(int index) override { pthread_mutex_unlock(&g_ast_vqe_state[index].mutex); }
  // Takes no lock of its own, unlike replace_chain; lock_slot and unlock_slot are there to bracket
  // it.
  void publish(int index, void* chain, int32_t vqe_enabled) override {
    g_ast_vqe_state[index].chain = chain;
    g_ast_vqe_state[index].vqe_enabled = vqe_enabled;
  }
  bool device_attr(int dev, qv_aio_attr* attr) override {
    return get_dev_attr(static_cast<uint32_t>(dev), attr) == 0;
  }
  int32_t command(int index, uint32_t cmd, void* arg) override {
    return command_on_open(ai_check_open(index), cmd, arg);
  }
};

AiUnitVqeHost g_vqe_host;

}  // namespace

// The chain step of enhancement enable: the channel's chain is rebuilt from cfg and runs every
// frame from then on.
qv_err_code ai_enable_vqe_inner(uint32_t dev, uint32_t chn, const upvqe_config& cfg) {
  if (qv_err_code ret = mpi_ai_check_dev_and_chn(dev, chn)) return ret;
  const int index = chn_index(dev, chn);
  ai_chn_ctx& c = g_chn[index];
  std::lock_guard lock(c.mutex);
  // Checked under the mutex, since the channel may have been disabled after the checks above.
  if (c.enabled != 1) return kAiNotEnable;
  if (replace_chain(c, index, cfg) != 0) {
    c.vqe_configured = 0;
    QV_DIAG("ai dev: %d, ai chn:%d, create vqe fail.\n", static_cast<int>(dev),
            static_cast<int>(chn));
    return kAiVqeFailed;
  }
  // The switches go on only once the new chain exists, and still under the mutex, so the frame
  // routine sees either the old state or the complete new one.
  g_ast_vqe_state[index].vqe_enabled = 1;
  c.vqe_configured = 1;
  c.vqe_enabled = 1;
  return 0;
}

namespace {

qv_err_code mpi_ai_set_resmp_dbg_info(uint32_t dev, uint32_t chn, ai_resmp_dbg_info* info) {
  int fd = open_chn(AI_CALLER, dev, chn);
  return fd < 0 ? fd : command(fd, kAiSetResmpDbg, info);
}

// Enhancement and resampling share one chain. If enhancement is configured, its settings are kept
// and only the two rates change; otherwise a chain is built just for resampling.
qv_err_code mpi_ai_enable_resmp(uint32_t dev, uint32_t chn, const ResmpAttr& attr) {
  const int index = chn_index(dev, chn);
  ai_chn_ctx& c = g_chn[index];
  int32_t configured;
  {
    std::lock_guard lock(c.mutex);
    configured = c.vqe_configured;
  }
  upvqe_config cfg{};
  if (configured == 1) {
    if (mpi_ai_get_vqe_attr(static_cast<int32_t>(dev), static_cast<int32_t>(chn), &cfg) != 0) {
      diag("get_resample_cfg_from_ai", __LINE__, "ai_dev: %d get vqe attr failed!\n",
           static_cast<int>(dev));
      return kAiNotConfig;
    }
  } else {
    // One channel in and out, working at the input rate, which is why mpi_ai_check_resmp refuses
    // stereo.
    cfg.frame_sample = 80;
    cfg.work_sample_rate = attr.in_rate;
    cfg.in_chn = 1;
    cfg.out_chn = 1;
    cfg.vqe_type = UPVQE_TYPE_TALK;
  }
  cfg.in_sample_rate = attr.in_rate;
  cfg.out_sample_rate = attr.out_rate;
  std::lock_guard lock(c.mutex);
  // The mutex was released since the caller's checks: a channel disabled meanwhile gets no chain.
  if (c.enabled != 1) {
    QV_DIAG("AI chn %d is not enable\n", index);
    return kAiNotEnable;
  }
  if (replace_chain(c, index, cfg) != 0) {
    QV_DIAG("ai dev: %d, ai chn:%d, create resampler fail.\n", static_cast<int>(dev),
            static_cast<int>(chn));
    return kAiVqeFailed;
  }
  g_ast_vqe_state[index].resample_enabled = 1;
  c.resample_enabled = 1;
  // ai_process_frame computes the output size from this, so it changes under the same lock as the
  // chain.
  c.resmp_attr = attr;
  return 0;
}

// Rebuilds the chain with equal input and output rates: on a 48000 device both become 48000, and
// enhancement goes on without resampling.
qv_err_code mpi_ai_disable_resmp(uint32_t dev, uint32_t chn) {
  const int index = chn_index(dev, chn);
  ai_chn_ctx& c = g_chn[index];
  {
    std::lock_guard lock(c.mutex);
    // Nothing to undo, which lets qv_mpi_ai_disable_chn call this unconditionally.
    if (c.resample_enabled != 1) return 0;
  }
  upvqe_config cfg{};
  if (mpi_ai_get_vqe_attr(static_cast<int32_t>(dev), static_cast<int32_t>(chn), &cfg) != 0) {
    QV_DIAG("ai_dev: %d get vqe attr failed!\n", static_cast<int>(dev));
    return kAiNotConfig;
  }
  std::lock_guard lock(c.mutex);
  qv_aio_attr attr{};
  if (get_dev_attr(dev, &attr) != 0) {
    QV_DIAG("ai_dev: %d haven't set attr!\n", static_cast<int>(dev));
    return kAiNotConfig;
  }
  cfg.in_sample_rate = attr.sample_rate;
  cfg.out_sample_rate = attr.sample_rate;
  if (replace_chain(c, index, cfg) != 0) {
    QV_DIAG("ai dev: %d, ai chn:%d, create resampler fail.\n", static_cast<int>(dev),
            static_cast<int>(chn));
    return kAiVqeFailed;
  }
  c.resample_enabled = 0;
  g_ast_vqe_state[index].resample_enabled = 0;
  return 0;
}

// What the driver is told about a channel whose enhancement is off.
ai_vqe_dbg_info disabled_vqe_dbg_info() {
  ai_vqe_dbg_info info{};
  info.cfg.work_sample_rate = 96001;
  info.cfg.aec_cfg.cozy_noisy_mode = 2;
  return info;
}

// All three buffers or none: if one allocation fails, those already made are freed. The trailing
// parentheses zero the memory.
qv_err_code alloc_caches(ai_chn_ctx& c) {
  for (int i = 0; i < 3; ++i) {
    c.cache[i].reset(new (std::nothrow) uint8_t[kCacheBytes[i]]());
    if (c.cache[i] == nullptr) {
      diag("mpi_ai_chn_create_cache_buf", __LINE__, "ai chn malloc cach_buff[%d] err.\n", i);
      for (auto& cache : c.cache) cache.reset();
      return kAiNoMem;
    }
  }
  return 0;
}

// Stops the channel's frame thread; only the caller that takes the thread out joins it.
void stop_thread(ai_chn_ctx& c, std::unique_lock<std::mutex>& lock) {
  // Expects the lock held and returns with it held, but gives it up for the join, because the
  // thread takes the same mutex for each frame. Callers must look at the channel's state again
  // afterwards.
  std::thread t;
  if (c.run.load() == 1) {
    c.run.store(0);
    // Moved out under the mutex, so a second caller finds run at 0 and an empty thread object, and
    // does not join twice.
    t = std::move(c.thread);
  }
  lock.unlock();
  if (t.joinable()) t.join();
  lock.lock();
}

bool valid_resample_rate(int32_t rate) {
  for (int32_t r : kResampleRates) {
    if (r == rate) return true;
  }
  return false;
}

// Decides from the device's attributes whether the channel can be resampled to out_rate. It does
// not take the channel mutex, so it may be called with that held.
qv_err_code mpi_ai_check_resmp(uint32_t dev, uint32_t chn, int32_t out_rate) {
  if (!valid_resample_rate(out_rate)) {
    QV_DIAG("out_sample_rate:%d is invalid\n", out_rate);
    return kAiIllegalParam;
  }
  qv_aio_attr attr{};
  if (get_dev_attr(dev, &attr) != 0) return kAiNotConfig;
  if (out_rate == attr.sample_rate) {
    QV_DIAG("in_sample_rate is same as out_sample_rate, it's not allowed.\n");
    return kAiNotPerm;
  }
  // At 64000, other rates from the table are refused too, 48000 for example.
  if (attr.sample_rate == 64000 && out_rate != 8000 && out_rate != 16000) {
    QV_DIAG("resample only support 64k->8k/16k!\n");
    return kAiIllegalParam;
  }
  if (attr.snd_mode == QV_AUDIO_SOUND_MODE_STEREO) {
    QV_DIAG("resample don't support stereo!\n");
    return kAiIllegalParam;
  }
  if (attr.bit_width != QV_AUDIO_BIT_WIDTH_16) {
    QV_DIAG("resample only support 16 bit width, not support bit_width = %d!\n", attr.bit_width);
    return kAiIllegalParam;
  }
  if (chn >= attr.chn_cnt) {
    QV_DIAG("enable resample fail,aidev%d don't have chn%d\n", static_cast<int>(dev),
            static_cast<int>(chn));
    return kAiInvalidChn;
  }
  return 0;
}

// Stores nothing; it only checks. The values are kept by mpi_ai_enable_resmp once the chain
// exists.
qv_err_code mpi_ai_set_resmp_attr(uint32_t dev, uint32_t chn, int32_t out_rate) {
  qv_err_code ret = mpi_ai_check_resmp(dev, chn, out_rate);
  if (ret != 0) QV_DIAG("resmp attr check failed!\n");
  return ret;
}

}  // namespace

int mpi_ai_init() {
  if (g_ai_initialised.load() == 1) return 0;
  for (ai_dev_pool_map& map : g_pool_map) {
    std::lock_guard lock(map.mutex);
    map.pool_id = -1;
    map.user_base = nullptr;
    map.phys_base = map.size = map.stride = 0;
  }
  for (int i = 0; i < kAiChnTotal; ++i) {
    ai_chn_ctx& c = g_chn[i];
    std::lock_guard lock(c.mutex);
    // -1 stands for no output channel.
    c.ao_dev = c.ao_chn = -1;
  }
  for (int i = 0; i < kAiChnTotal; ++i) {
    // On failure the mutexes made so far are destroyed again, for i = 3 those of slots 2, 1 and 0,
    // and the unit stays uninitialised.
    if (pthread_mutex_init(&g_ast_vqe_state[i].mutex, nullptr) != 0) {
      while (i-- > 0) pthread_mutex_destroy(&g_ast_vqe_state[i].mutex);
      return -1;
    }
  }
  // Only after the slot mutexes exist, since the configuration locks them through this host.
  ai_vqe_set_host(&g_vqe_host);
  g_ai_initialised.store(1);
  return 0;
}

int mpi_ai_exit() {
  if (g_ai_initialised.load() == 0) return 0;
  // The slot mutexes go below: the configuration answers "not ready" from here on.
  ai_vqe_set_host(nullptr);
  // A channel left enabled still runs its frame thread: stop it before its state goes.
  for (int i = 0; i < kAiChnTotal; ++i) {
    ai_chn_ctx& c = g_chn[i];
    std::unique_lock lock(c.mutex);
    // The thread has to be gone before the chain and the buffers it uses are released.
    stop_thread(c, lock);
    drop_chain(c, i);
    dump_close(i);
    for (auto& cache : c.cache) cache.reset();
    for (int32_t& f : c.open) f = 0;
    for (int32_t& f : c.further_open) f = 0;
    c.chn_attr = {};
    c.resmp_attr = {};
    c.enabled = c.ref_frame_enabled = 0;
    c.ao_dev = c.ao_chn = -1;
    c.no_ref_count = 0;
    c.dump = {};
  }
  // Comes after the loop above, because drop_chain still locks these mutexes.
  for (ai_vqe_state& slot : g_ast_vqe_state) {
    pthread_mutex_destroy(&slot.mutex);
    slot.chain = nullptr;
    slot.vqe_enabled = slot.resample_enabled = 0;
  }
  for (ai_dev_pool_map& map : g_pool_map) {
    std::lock_guard lock(map.mutex);
    map.pool_id = -1;
    map.user_base = nullptr;
    map.phys_base = map.size = map.stride = 0;
  }
  g_ai_initialised.store(0);
  return 0;
}

qv_err_code mpi_ai_get_pool_addr(qv_vb_pool pool_id, void** user_base, uint32_t* phys_base) {
  uint32_t size = 0;
  return mpi_ai_get_pool_range(pool_id, user_base, phys_base, &size);
}

// Finds the mapping of a pool among the devices by its id. The address stays valid only until the
// device is disabled, as qv_mpi_ai_disable unmaps the pool.
qv_err_code mpi_ai_get_pool_range(qv_vb_pool pool_id, void** user_base, uint32_t* phys_base,
                                  uint32_t* size) {
  if (user_base == nullptr || phys_base == nullptr || size == nullptr) return kAiNullPtr;
  // -1 marks an entry without a mapping and so cannot be a pool to look for.
  if (pool_id == -1) {
    diag("mpi_ai_get_pool_addr", __LINE__, "vb pool is invalid.\n");
    return -1;
  }
  for (ai_dev_pool_map& map : g_pool_map) {
    std::lock_guard lock(map.mutex);
    if (map.pool_id == pool_id && map.user_base != nullptr) {
      *user_base = map.user_base;
      *phys_base = map.phys_base;
      *size = map.size;
      return 0;
    }
  }
  diag("mpi_ai_get_pool_addr", __LINE__, "pool_id(%d) get virt addr fail!\n", pool_id);
  return -1;
}

// Besides checking, this opens the channel's descriptor if needed; only the outcome is returned,
// as 0 or a code.
qv_err_code mpi_ai_check_dev_and_chn(uint32_t dev, uint32_t chn) {
  int fd = open_chn(AI_CALLER, dev, chn);
  return fd < 0 ? fd : 0;
}

}  // namespace mpi

using namespace mpi;

extern "C" {

// The plain setters and getters share one pattern: the helper yields a descriptor or a negative
// code, the code goes straight back, and otherwise the driver's answer is returned unchanged.
qv_err_code qv_mpi_ai_set_pub_attr(uint32_t dev, const qv_aio_attr* attr) {
  int fd = open_dev_record(AI_CALLER, dev, attr);
  return fd < 0 ? fd : command(fd, kAiSetPubAttr, arg(attr));
}

qv_err_code qv_mpi_ai_get_pub_attr(uint32_t dev, qv_aio_attr* attr) {
  int fd = open_dev_record(AI_CALLER, dev, attr);
  return fd < 0 ? fd : command(fd, kAiGetPubAttr, attr);
}

qv_err_code qv_mpi_ai_clr_pub_attr(uint32_t dev) {
  int fd = open_dev(AI_CALLER, dev);
  return fd < 0 ? fd : command(fd, kAiClrPubAttr);
}

namespace {

// Mapping takes the system mutex, which system initialisation holds while it resets these maps,
// so the pool is mapped outside the map's mutex and published under it.
qv_err_code map_dev_pool(uint32_t dev, int32_t pool_id) {
  ai_dev_pool_map& map = g_pool_map[dev];
  {
    std::lock_guard map_lock(map.mutex);
    // Already mapped: enabling a device again keeps the mapping.
    if (map.pool_id != -1) return 0;
  }
  qv_vb_pool_info info{};
  // A pool without blocks is refused because the stride below divides by blk_cnt.
  if (qv_mpi_vb_get_pool_info(pool_id, &info) != 0 || info.blk_cnt == 0) {
    QV_DIAG("aidev(%d) get vb pool info fail!\n", static_cast<int>(dev));
    return kAiNoMem;
  }
  void* base = qv_mpi_sys_mmap(info.pool_phys_addr, info.pool_size);
  if (base == nullptr) {
    QV_DIAG("aidev(%d) mmap vb pool fail!\n", static_cast<int>(dev));
    return kAiNoMem;
  }
  std::lock_guard map_lock(map.mutex);
  // Looked at again because the mutex was free during the mapping. If another thread was faster,
  // its mapping stays and this one is undone.
  if (map.pool_id != -1) {
    qv_mpi_sys_munmap(base, info.pool_size);
    return 0;
  }
  map.user_base = static_cast<uint8_t*>(base);
  map.pool_id = pool_id;
  map.phys_base = info.pool_phys_addr;
  map.size = info.pool_size;
  // Example: a pool of 40960 bytes with 10 blocks has a stride of 4096.
  map.stride = info.pool_size / info.blk_cnt;
  return 0;
}

}  // namespace

qv_err_code qv_mpi_ai_enable(uint32_t dev) {
  int fd = open_dev(AI_CALLER, dev);
  if (fd < 0) return fd;
  // The driver goes first, as the pool id is asked of the enabled device.
  if (int ret = command(fd, kAiEnable)) return ret;
  int32_t pool_id = -1;
  if (int ret = command(fd, kAiGetPoolId, &pool_id)) return ret;
  if (qv_err_code ret = map_dev_pool(dev, pool_id)) return ret;
  for (uint32_t chn = 0; chn < QV_AI_MAX_CHN_NUM; ++chn) {
    ai_chn_ctx& c = g_chn[chn_index(dev, chn)];
    std::lock_guard lock(c.mutex);
    // Each enable puts the channels back to thread mode, so qv_mpi_ai_set_chn_attr has to come
    // afterwards to choose the other one.
    c.chn_attr.mode = QV_AI_CHN_MODE_THREAD;
  }
  return 0;
}

qv_err_code qv_mpi_ai_disable(uint32_t dev) {
  int fd = open_dev(AI_CALLER, dev);
  if (fd < 0) return fd;
  ai_dev_pool_map& map = g_pool_map[dev];
  // Held to the end, so no other thread maps the pool while it is being taken down. The order is
  // map mutex first, then a channel's mutex.
  std::lock_guard map_lock(map.mutex);
  for (uint32_t chn = 0; chn < QV_AI_MAX_CHN_NUM; ++chn) {
    ai_chn_ctx& c = g_chn[chn_index(dev, chn)];
    std::lock_guard lock(c.mutex);
    // One enabled channel is enough to refuse, because its frames lie in the mapping that is about
    // to go.
    if (c.enabled == 1) {
      QV_DIAG("disable aidev(%d) fail, chn(%d) busy now!\n", static_cast<int>(dev),
              static_cast<int>(chn));
      return kAiBusy;
    }
  }
  // Nothing was mapped, so only the driver needs to be told.
  if (map.pool_id == -1) return command(fd, kAiDisable);
  qv_vb_pool_info info{};
  if (qv_mpi_vb_get_pool_info(map.pool_id, &info) != 0) {
    QV_DIAG("aidev(%d) get vb pool info fail!\n", static_cast<int>(dev));
    return kAiBusy;
  }
  uint32_t held = 0;
  if (int ret = command(fd, kAiGetUserBlkCnt, &held)) return ret;
  // Blocks still lent to users would vanish under them; they have to be released before the device
  // can be disabled.
  if (held != 0) {
    QV_DIAG("someone use ai dev(%d) vb, user_vb_blk_cnt = %d!\n", static_cast<int>(dev),
            static_cast<int>(held));
    return kAiBusy;
  }
  if (qv_mpi_sys_munmap(map.user_base, info.pool_size) != 0) {
    QV_DIAG("aidev(%d) munmap vb pool fail!\n", static_cast<int>(dev));
    return kAiBusy;
  }
  // The record is cleared only after the unmapping succeeded; after a refusal above, it still
  // describes a mapping in use.
  map.user_base = nullptr;
  map.phys_base = map.size = map.stride = 0;
  map.pool_id = -1;
  return command(fd, kAiDisable);
}

qv_err_code qv_mpi_ai_enable_chn(uint32_t dev, uint32_t chn) {
  int fd = open_chn(AI_CALLER, dev, chn);
  if (fd < 0) return fd;
  const int index = chn_index(dev, chn);
  ai_chn_ctx& c = g_chn[index];
  std::lock_guard lock(c.mutex);
  // A second enable keeps the running thread and the buffers.
  if (c.enabled == 1) return 0;
  if (int ret = command(fd, kAiEnableChn)) return ret;
  if (qv_err_code ret = alloc_caches(c)) return ret;
  if (c.chn_attr.mode == QV_AI_CHN_MODE_THREAD && c.run.load() != 1) {
    // Set before the thread starts, otherwise its loop might find 0 and end at once.
    c.run.store(1);
    c.index = index;
    try {
      // The new thread may start at once but blocks on the channel mutex held here, so by the time
      // it tests enabled, that is already 1.
      c.thread = std::thread(mpi_ai_chn_get_frm_proc, &c);
    } catch (const std::system_error&) {
      c.run.store(0);
      for (auto& cache : c.cache) cache.reset();
      QV_DIAG("ai chn create frame process err.\n");
      return kAiNoMem;
    }
  }
  c.enabled = 1;
  return 0;
}

qv_err_code qv_mpi_ai_disable_chn(uint32_t dev, uint32_t chn) {
  if (qv_err_code ret = mpi_ai_check_dev_and_chn(dev, chn)) return ret;
  const int index = chn_index(dev, chn);
  const int fd = ai_node().fd(index);
  ai_chn_ctx& c = g_chn[index];
  {
    std::unique_lock lock(c.mutex);
    if (c.enabled != 1) return 0;
    // The thread uses the chain and the buffers, so it stops before either is released.
    stop_thread(c, lock);
  }
  // Called without the mutex because it locks the same one itself. kAiNotConfig is tolerated: the
  // chain is dropped below in any case.
  qv_err_code ret = mpi_ai_disable_resmp(dev, chn);
  if (ret != 0 && ret != kAiNotConfig) return ret;
  std::lock_guard lock(c.mutex);
  // A concurrent disable may have finished meanwhile.
  if (c.enabled != 1) return 0;
  ai_resmp_dbg_info resmp{};
  // The results of the two debug records are ignored, whereas a failure to disable AEC or the
  // channel ends the call.
  command(fd, kAiSetResmpDbg, &resmp);
  if (int r = command(fd, kAiDisableAec)) return r;
  drop_chain(c, index);
  ai_vqe_dbg_info vqe = disabled_vqe_dbg_info();
  command(fd, kAiSetVqeDbg, &vqe);
  for (auto& cache : c.cache) cache.reset();
  if (int r = command(fd, kAiDisableChn)) return r;
  dump_close(index);
  // A dump after the next enable needs a new request with freshly resolved paths.
  c.dump.have_paths = false;
  // Cleared last, so that after a failed step the channel still counts as enabled and the disable
  // can be repeated.
  c.enabled = 0;
  return 0;
}

qv_err_code qv_mpi_ai_set_chn_attr(uint32_t dev, uint32_t chn, const qv_ai_chn_attr* attr) {
  int fd = open_chn_record(AI_CALLER, dev, chn, attr);
  if (fd < 0) return fd;
  if (qv_err_code ret = check_chn_of_dev(AI_CALLER, dev, chn, "!")) return ret;
  // The cast turns a negative mode into a large number, so one comparison covers both ends of the
  // range.
  if (static_cast<uint32_t>(attr->mode) > QV_AI_CHN_MODE_CALLER) {
    diag("mpi_ai_check_chn_attr", __LINE__, "mode: %d error!\n", attr->mode);
    QV_DIAG("chn attr check failed!\n");
    return kAiIllegalParam;
  }
  ai_chn_ctx& c = g_chn[chn_index(dev, chn)];
  std::lock_guard lock(c.mutex);
  // The mode decides whether a frame thread runs, so it must not change while the channel is
  // enabled.
  if (c.enabled == 1) {
    QV_DIAG("ai chn(%d,%d) is enable\n", static_cast<int>(dev), static_cast<int>(chn));
    return kAiNotPerm;
  }
  // The driver decides first; the library's copy changes only if it accepted.
  if (int ret = command(fd, kAiSetChnAttr, arg(attr))) {
    QV_DIAG("ai chn(%d,%d) set attr failed!\n", static_cast<int>(dev), static_cast<int>(chn));
    return ret;
  }
  if (errno_t e = memcpy_s(&c.chn_attr, sizeof c.chn_attr, attr, sizeof *attr)) {
    QV_DIAG("chn_attr memcpy_s fail, ret:0x%x\n", e);
    return kAiIllegalParam;
  }
  return 0;
}

qv_err_code qv_mpi_ai_get_chn_attr(uint32_t dev, uint32_t chn, qv_ai_chn_attr* attr) {
  int fd = open_chn_record(AI_CALLER, dev, chn, attr);
  if (fd < 0) return fd;
  if (qv_err_code ret = check_chn_of_dev(AI_CALLER, dev, chn, ".")) return ret;
  int ret = command(fd, kAiGetChnAttr, attr);
  if (ret != 0) {
    QV_DIAG("ai chn(%d,%d) get attr failed!\n", static_cast<int>(dev), static_cast<int>(chn));
  }
  return ret;
}

qv_err_code qv_mpi_ai_set_chn_param(uint32_t dev, uint32_t chn, const qv_ai_chn_param* param) {
  int fd = open_chn_record(AI_CALLER, dev, chn, param);
  return fd < 0 ? fd : command(fd, kAiSetChnParam, arg(param));
}

qv_err_code qv_mpi_ai_get_chn_param(uint32_t dev, uint32_t chn, qv_ai_chn_param* param) {
  int fd = open_chn_record(AI_CALLER, dev, chn, param);
  return fd < 0 ? fd : command(fd, kAiGetChnParam, param);
}

qv_err_code qv_mpi_ai_set_track_mode(uint32_t dev, qv_audio_track_mode mode) {
  int fd = open_dev(AI_CALLER, dev);
  if (fd < 0) return fd;
  if (static_cast<uint32_t>(mode) > QV_AUDIO_TRACK_BOTH_MUTE) {
    QV_DIAG("illegal param: track_mode(%d)!\n", static_cast<int>(mode));
    return kAiIllegalParam;
  }
  // Passed as a 32-bit word, so the record's size does not depend on how the enum is stored.
  int32_t word = mode;
  return command(fd, kAiSetTrackMode, &word);
}

qv_err_code qv_mpi_ai_get_track_mode(uint32_t dev, qv_audio_track_mode* mode) {
  int fd = open_dev_record(AI_CALLER, dev, mode);
  if (fd < 0) return fd;
  int32_t word = 0;
  int ret = command(fd, kAiGetTrackMode, &word);
  // The caller's variable is left alone when the command fails.
  if (ret == 0) *mode = static_cast<qv_audio_track_mode>(word);
  return ret;
}

// Hands out the descriptor that the other calls on this channel use, or a negative code.
int32_t qv_mpi_ai_get_fd(uint32_t dev, uint32_t chn) { return open_chn(AI_CALLER, dev, chn); }

qv_err_code qv_mpi_ai_get_frame(uint32_t dev, uint32_t chn, qv_audio_frame* frame,
                                qv_aec_frame* aec_frame, int32_t milli_sec) {
  if (qv_err_code ret = check_dev(AI_CALLER, dev)) return ret;
  if (qv_err_code ret = check_chn(AI_CALLER, chn)) return ret;
  if (frame == nullptr) return kAiNullPtr;
  // -1 waits without limit; anything lower is refused.
  if (milli_sec < -1) {
    QV_DIAG("milli_sec(%d) can not be lower than -1.\n", milli_sec);
    return kAiIllegalParam;
  }
  const int index = chn_index(dev, chn);
  const int fd = ai_check_open(index);
  if (fd < 0) return fd;
  ai_chn_ctx& c = g_chn[index];
  int32_t mode;
  {
    // Held only to read the mode and check the state. The wait below runs without it, so the frame
    // thread can go on working.
    std::lock_guard lock(c.mutex);
    mode = c.chn_attr.mode;
    if (mode == QV_AI_CHN_MODE_THREAD && ref_required(c) && aec_frame == nullptr) {
      diag("mpi_ai_get_aie_frame", __LINE__,
           "aec_frm can not be NULL when AEC or AEC reference frame enable\n");
      return kAiNullPtr;
    }
    if (mode == QV_AI_CHN_MODE_THREAD && c.enabled != 1) {
      QV_DIAG("AI chn %d is not enable\n", index);
      return kAiNotEnable;
    }
  }
  // The caller's thread does the frame thread's work.
  if (mode != QV_AI_CHN_MODE_THREAD)
    return mpi_ai_get_user_frame(index, frame, aec_frame, milli_sec);
  ai_drv_frame rec{};
  // These frames have already been through the chain on the frame thread, so only their addresses
  // remain to be converted.
  for (;;) {
    // Reset for each attempt, so nothing from a failed one is carried over and the timeout is set
    // again.
    rec = {};
    rec.milli_sec = milli_sec;
    int ret = command(fd, kAiGetUserFrame, &rec);
    if (ret == kAiBufEmpty && milli_sec == -1) continue;
    if (ret != 0) return ret;
    break;
  }
  bool retry = true;
  std::unique_lock lock(c.mutex);
  qv_err_code ret = ai_get_vb_frame(frame, aec_frame, rec.head, &retry, index);
  lock.unlock();
  // The caller gets no frame it could release, so the block is given back here.
  if (ret != 0) command(fd, kAiReleaseFrame, &rec.head);
  return ret;
}

// Puts the driver's record together again from the caller's two structures. Without aec_frame the
// reference part is zero and so not valid, so a caller that received a reference has to pass it
// back here.
qv_err_code qv_mpi_ai_release_frame(uint32_t dev, uint32_t chn, const qv_audio_frame* frame,
                                    const qv_aec_frame* aec_frame) {
  int fd = open_chn_record(AI_CALLER, dev, chn, frame);
  if (fd < 0) return fd;
  ai_drv_frame_head rec{};
  if (errno_t e = memcpy_s(&rec.frame, sizeof rec.frame, frame, sizeof *frame)) {
    QV_DIAG("frm memcpy_s fail, ret:0x%x\n", e);
    return kAiIllegalParam;
  }
  if (aec_frame != nullptr) {
    if (errno_t e = memcpy_s(&rec.aec_frame, sizeof rec.aec_frame, aec_frame, sizeof *aec_frame)) {
      QV_DIAG("ref_frm memcpy_s fail, ret:0x%x\n", e);
      return kAiIllegalParam;
    }
  }
  return command(fd, kAiReleaseFrame, &rec);
}

qv_err_code qv_mpi_ai_enable_resample(uint32_t dev, uint32_t chn, int32_t out_rate) {
  if (qv_err_code ret = mpi_ai_check_dev_and_chn(dev, chn)) return ret;
  const int index = chn_index(dev, chn);
  ai_chn_ctx& c = g_chn[index];
  ResmpAttr attr;
  {
    std::lock_guard lock(c.mutex);
    if (c.enabled != 1) {
      QV_DIAG("AI chn %d is not enable\n", index);
      return kAiNotEnable;
    }
    if (c.resample_enabled == 1) {
      // The same rate again counts as success; another rate needs qv_mpi_ai_disable_resample
      // first.
      if (c.resmp_attr.out_rate == out_rate) return 0;
      QV_DIAG("resmp has been enabled but the resample_rate:%d not the same as before:%d.\n",
              out_rate, c.resmp_attr.out_rate);
      return kAiNotPerm;
    }
    if (qv_err_code ret = mpi_ai_set_resmp_attr(dev, chn, out_rate)) return ret;
    qv_aio_attr dev_attr{};
    if (get_dev_attr(dev, &dev_attr) != 0) return kAiNotConfig;
    if (dev_attr.sample_rate == 96000) {
      QV_DIAG("resmp is not permit when ai sample_rate is %d!\n", dev_attr.sample_rate);
      return kAiNotPerm;
    }
    // In member order: samples per frame, input rate, output rate.
    attr = {dev_attr.point_num_per_frame, dev_attr.sample_rate, out_rate};
  }
  // Runs with the mutex released, because mpi_ai_enable_resmp takes it itself.
  if (qv_err_code ret = mpi_ai_enable_resmp(dev, chn, attr)) {
    QV_DIAG("ai resmp enable failed!\n");
    return ret;
  }
  std::lock_guard lock(c.mutex);
  ai_resmp_dbg_info info{1, static_cast<int32_t>(attr.point_num), attr.in_rate, attr.out_rate};
  // The chain is already resampling, so a failure here is only reported. The record matters to the
  // dump too, which reads the output rate for its file name from it.
  if (mpi_ai_set_resmp_dbg_info(dev, chn, &info) != 0) {
    QV_DIAG("ai resmp enable update proc failed!\n");
  }
  return 0;
}

qv_err_code qv_mpi_ai_disable_resample(uint32_t dev, uint32_t chn) {
  int fd = open_chn(AI_CALLER, dev, chn);
  if (fd < 0) return fd;
  ai_chn_ctx& c = g_chn[chn_index(dev, chn)];
  {
    std::lock_guard lock(c.mutex);
    if (c.enabled != 1) return kAiNotEnable;
  }
  if (qv_err_code ret = mpi_ai_disable_resmp(dev, chn)) return ret;
  std::lock_guard lock(c.mutex);
  // All zero means not enabled, so dump names go back to the device's rate.
  ai_resmp_dbg_info info{};
  command(fd, kAiSetResmpDbg, &info);
  return 0;
}

qv_err_code qv_mpi_ai_enable_aec_ref_frame(uint32_t dev, uint32_t chn, uint32_t ao_dev,
                                           uint32_t ao_chn) {
  if (qv_err_code ret = check_dev(AI_CALLER, dev)) return ret;
  if (qv_err_code ret = check_chn(AI_CALLER, chn)) return ret;
  if (ao_dev > kAoMaxDev) {
    QV_DIAG("ao dev %d is invalid\n", static_cast<int>(ao_dev));
    return kAoInvalidDev;
  }
  if (ao_chn > kAoMaxChn) {
    QV_DIAG("ao chnid %d is invalid\n", static_cast<int>(ao_chn));
    return kAoInvalidChn;
  }
  const int index = chn_index(dev, chn);
  int fd = ai_check_open(index);
  if (fd < 0) return fd;
  ai_chn_ctx& c = g_chn[index];
  std::lock_guard lock(c.mutex);
  // A separate reference frame is refused while AEC is running on the channel.
  if (c.vqe_enabled == 1 && c.aec_open()) {
    QV_DIAG("ai(%d, %d) do not support ref frame when aec open.\n", static_cast<int>(dev),
            static_cast<int>(chn));
    return kAiNotSupport;
  }
  ai_aec_ref_chn ref{static_cast<int32_t>(ao_dev), static_cast<int32_t>(ao_chn)};
  if (int ret = command(fd, kAiEnableRefFrame, &ref)) {
    QV_DIAG("ai(%d, %d) enable ref frame fail.\n", static_cast<int>(dev), static_cast<int>(chn));
    return ret;
  }
  // Set only once the driver has agreed; from then on ref_required makes aec_frame mandatory in
  // the frame calls.
  c.ref_frame_enabled = 1;
  return 0;
}

qv_err_code qv_mpi_ai_disable_aec_ref_frame(uint32_t dev, uint32_t chn) {
  int fd = open_chn(AI_CALLER, dev, chn);
  if (fd < 0) return fd;
  ai_chn_ctx& c = g_chn[chn_index(dev, chn)];
  std::lock_guard lock(c.mutex);
  if (c.ref_frame_enabled == 1) {
    command(fd, kAiDisableRefFrame);
    c.ref_frame_enabled = 0;
  }
  return 0;
}

qv_err_code qv_mpi_ai_save_file(uint32_t dev, uint32_t chn, const qv_audio_save_file_info* info) {
  int fd = open_chn_record(AI_CALLER, dev, chn, info);
  if (fd < 0) return fd;
  qv_audio_save_file_info request = terminated(*info);
  std::string resolved[kDumpKinds];
  // Resolved before the driver hears of the request, so an unusable path changes nothing.
  if (qv_err_code ret = ai_get_save_file_real_path(dev, chn, request, resolved)) return ret;
  ai_chn_ctx& c = g_chn[chn_index(dev, chn)];
  std::lock_guard lock(c.mutex);
  // The mutex covers this command and the storing of the paths. ai_dump_frame runs under the same
  // mutex, so it cannot see the request switched on before the paths are there.
  int ret = command(fd, kAiSetSaveFile, &request);
  // The paths of a dump in progress are not replaced. The files themselves are opened later, by
  // the first processed frame.
  if (ret == 0 && request.cfg == 1 && !c.dump.open) {
    for (int k = 0; k < kDumpKinds; ++k) c.dump.paths[k] = resolved[k];
    c.dump.have_paths = true;
  }
  return ret;
}

qv_err_code qv_mpi_ai_query_file_status(uint32_t dev, uint32_t chn, qv_audio_file_status* status) {
  int fd = open_chn_record(AI_CALLER, dev, chn, status);
  if (fd < 0) return fd;
  ai_chn_ctx& c = g_chn[chn_index(dev, chn)];
  std::lock_guard lock(c.mutex);
  qv_audio_save_file_info state{};
  int ret = command(fd, kAiGetSaveFile, &state);
  // ai_dump_frame sets cfg back to 0 when the dump is full or its files cannot be opened, so this
  // also tells when a dump has ended by itself.
  if (ret == 0) status->saving = state.cfg;
  return ret;
}

}  // extern "C"

// Each qv_mpi_ai_ function defined above has one line here, named without its qv_mpi_ prefix.
QV_MPI_ALIAS(ai_set_pub_attr);
QV_MPI_ALIAS(ai_get_pub_attr);
QV_MPI_ALIAS(ai_clr_pub_attr);
QV_MPI_ALIAS(ai_enable);
QV_MPI_ALIAS(ai_disable);
QV_MPI_ALIAS(ai_enable_chn);
QV_MPI_ALIAS(ai_disable_chn);
QV_MPI_ALIAS(ai_set_chn_attr);
QV_MPI_ALIAS(ai_get_chn_attr);
QV_MPI_ALIAS(ai_set_chn_param);
QV_MPI_ALIAS(ai_get_chn_param);
QV_MPI_ALIAS(ai_set_track_mode);
QV_MPI_ALIAS(ai_get_track_mode);
QV_MPI_ALIAS(ai_get_fd);
QV_MPI_ALIAS(ai_get_frame);
QV_MPI_ALIAS(ai_release_frame);
QV_MPI_ALIAS(ai_enable_resample);
QV_MPI_ALIAS(ai_disable_resample);
QV_MPI_ALIAS(ai_enable_aec_ref_frame);
QV_MPI_ALIAS(ai_disable_aec_ref_frame);
QV_MPI_ALIAS(ai_save_file);
QV_MPI_ALIAS(ai_query_file_status);
