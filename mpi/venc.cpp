/*
 * Turns public encoder calls into commands on "/dev/venc" and lets the caller read encoded packets
 * straight from the driver's stream buffer. Creating a channel records and maps that buffer;
 * get-stream checks that the mapping is current, takes a frame and rewrites its packets to process
 * addresses past their headers, and release-stream reverses the rewrite. The buffer context is
 * shared per channel under the channel mutex, and one extra descriptor serves the mappings of all
 * channels. Locks are taken in the order module, channel, mapping descriptor. Since opening a
 * channel takes the module mutex, it has to happen before the channel mutex is locked.
 */
#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <type_traits>

#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/mmz_records.h"
#include "mpi/node.h"
#include "mpi/venc_internal.h"
#include "mpi/venc_records.h"
#include "platform/device.h"
#include "platform/safe_mem.h"
#include "qv_venc.h"

namespace mpi {
namespace {

constexpr qv_err_code kVencInvalidChn = err(QV_MOD_ID_VENC, QV_ERR_INVALID_CHNID);
constexpr qv_err_code kVencIllegalParam = err(QV_MOD_ID_VENC, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kVencNullPtr = err(QV_MOD_ID_VENC, QV_ERR_NULL_PTR);
constexpr qv_err_code kVencNoMem = err(QV_MOD_ID_VENC, QV_ERR_NOMEM);
constexpr qv_err_code kVencNotReady = not_ready(QV_MOD_ID_VENC);
// Stands in when there is no error to divide by, and for payload types that have no PSNR formula.
constexpr double kPsnrNoError = 99.9;

// The per-channel context; the descriptor slot and the channel mutex live in venc_chn_node().
struct mpi_venc_chn_ctx {
  // Start of the stream buffer; not necessarily page-aligned, which is why map_base and user_addr
  // can differ.
  uint32_t phys_addr;
  // The driver's own address of the buffer, used to rebuild packet addresses on release and never
  // dereferenced here.
  uint64_t kernel_addr;
  // Doubles as the state flag: null means not mapped, and the unmapping and remapping decisions go
  // by it.
  uint8_t* user_addr;
  // What munmap needs. It may hold MAP_FAILED after a failed attempt, so it counts only while
  // user_addr is set.
  void* map_base;
  uint64_t buf_size;
  // Length of one copy; the mapping itself is twice as long.
  uint64_t map_len;
  // Picks the packet header length and the constants for the quality figures.
  uint32_t payload_type;
  uint32_t needs_mapping;
  // Compared with the driver's answer at each get-stream to notice that the buffer was replaced.
  uint32_t buf_id;
};

// Guards the flag below and is held for the whole of mpi_venc_exit, so no init can slip in halfway
// through the teardown.
std::mutex venc_module_mutex;
bool venc_module_inited = false;
// Plain data only, because mpi_venc_init clears it with memset_s.
std::array<mpi_venc_chn_ctx, VENC_MAX_CHN_NUM> g_venc_chn_ctx{};

const NodeDesc kVencChnDesc{"/dev/venc",
                            O_RDWR,
                            QV_MOD_ID_VENC,
                            kVencNotReady,
                            [](int slot, int) {
                              diag("mpi_venc_open", __LINE__, "func:%s, chn %d open err!\n",
                                   "mpi_venc_open", slot);
                            },
                            venc_cmd::bind,
                            [](int slot) { return static_cast<uint32_t>(slot); }};

// No bind command, unlike the channel descriptor: this one belongs to no channel and serves only
// to map buffers.
const NodeDesc kVencMemDesc{"/dev/venc", O_RDWR | O_SYNC, QV_MOD_ID_VENC, kVencNotReady,
                            [](int, int) {
                              diag("mpi_venc_check_mem_fd", __LINE__,
                                   "func: %s line: %d, venc_open: open mem device failed.\n",
                                   "mpi_venc_check_mem_fd", __LINE__);
                            }};

// Channel mutexes are never destroyed: a call still running on another thread when the module
// exits may take its channel's mutex afterwards.
NodeSlots& venc_chn_node() {
  static NodeSlots slots(kVencChnDesc, VENC_MAX_CHN_NUM, nullptr);
  return slots;
}

// One mutex for the shared mapping descriptor, so that channels used for the first time at the
// same moment open it only once and a close never races a mapping.
std::mutex& venc_mem_mutex() {
  static std::mutex m;
  return m;
}

// A single slot, shared by the channels; qv_mpi_venc_close_fd closes it once no channel descriptor
// is left open.
NodeSlots& venc_mem_node() {
  static NodeSlots slots(kVencMemDesc, 1, &venc_mem_mutex());
  return slots;
}

std::mutex& chn_mutex(int32_t chn) { return venc_chn_node().mutex(chn); }
// No range check: call mpi_venc_check_chn first.
mpi_venc_chn_ctx& ctx_of(int32_t chn) { return g_venc_chn_ctx[static_cast<size_t>(chn)]; }

qv_err_code mpi_venc_check_chn(int32_t chn) {
  // The cast folds both bounds into one test: -1 becomes 0xFFFFFFFF and fails like any number that
  // is too large.
  if (static_cast<uint32_t>(chn) >= VENC_MAX_CHN_NUM) {
    QV_DIAG("func:%s, chn id %d err,should in [0,VENC_MAX_CHN_NUM)\n", __func__, chn);
    return kVencInvalidChn;
  }
  return QV_SUCCESS;
}

qv_err_code mpi_venc_check_null(const void* ptr) {
  if (ptr == nullptr) {
    QV_DIAG("func:%s,NULL pointer detected\n", __func__);
    return kVencNullPtr;
  }
  return QV_SUCCESS;
}

// The channel's bound descriptor, opened on first use; negative codes on failure.
int mpi_venc_open(int32_t chn) {
  // Repeated on each open and cheap once done. It also means that a call after mpi_venc_exit sets
  // the module up again.
  if (mpi_venc_init() != 0) {
    QV_DIAG("func:%s, sys not ready in line:%d\n", __func__, __LINE__);
    return kVencNotReady;
  }
  return venc_chn_node().open(chn);
}

// Must succeed before memmap runs, because memmap takes the descriptor as it stands and does not
// open it. The channel argument is not used.
qv_err_code mpi_venc_check_mem_fd(int32_t) {
  int fd = venc_mem_node().open();
  return fd < 0 ? fd : QV_SUCCESS;
}

// Maps the channel's stream buffer twice its page-rounded length, so that the driver's mirror
// pages make a packet that wraps the ring end readable in one piece. Channel mutex held.
void memmap(mpi_venc_chn_ctx& ctx) {
  // Makes a repeated call harmless and leaves an empty buffer unmapped, so a null user_addr is a
  // failure only when buf_size is not 0.
  if (ctx.user_addr != nullptr || ctx.buf_size == 0) return;
  const auto span = page_span(ctx.phys_addr, ctx.buf_size);
  // Half of SIZE_MAX, because the length is doubled below: a span of 0x3000 is mapped as 0x6000.
  if (!span || span->length > SIZE_MAX / 2) {
    // A length the process cannot map would hand out addresses beyond the mapping.
    QV_DIAG("mmap err\n");
    return;
  }
  ctx.map_len = span->length;
  // Held while the descriptor is read and used; the channel mutex is already held, and
  // qv_mpi_venc_close_fd locks in the same order.
  std::lock_guard lock(venc_mem_mutex());
  void* base = platform::mmap(nullptr, static_cast<size_t>(ctx.map_len * 2), PROT_READ | PROT_WRITE,
                              MAP_SHARED, venc_mem_node().fd(), span->start);
  ctx.map_base = base;
  // user_addr stays null, which is how callers learn of the failure.
  if (base == MAP_FAILED) {
    QV_DIAG("mmap err\n");
    return;
  }
  // The mapping starts on a page boundary; adding the offset brings the pointer back to the
  // buffer's first byte.
  ctx.user_addr = static_cast<uint8_t*>(base) + span->offset;
}

// Leaves the context as it is, so clear_buffer must follow; otherwise a later call would unmap the
// same range again.
int mpi_venc_unmap_stream_buf(mpi_venc_chn_ctx& ctx) {
  if (ctx.user_addr == nullptr) return 0;
  return platform::munmap(ctx.map_base, static_cast<size_t>(ctx.map_len * 2)) == 0 ? 0 : -1;
}

// Makes the channel look unmapped. The id, payload type and kernel address stay as they were.
void clear_buffer(mpi_venc_chn_ctx& ctx) {
  ctx.phys_addr = 0;
  ctx.buf_size = 0;
  ctx.user_addr = nullptr;
}

// The buffer id goes with the mapping made for it, so that the first get-stream does not take
// a buffer it already mapped for a new one and tear down addresses handed out before.
void record_buffer(mpi_venc_chn_ctx& ctx, const venc_kernel_buf_info& info) {
  ctx.buf_id = info.buf_id;
  ctx.phys_addr = info.phys_addr;
  ctx.kernel_addr = info.kernel_addr;
  ctx.buf_size = info.size;
  ctx.payload_type = info.payload_type;
  // Forgets the address without unmapping it, so that the next memmap makes a new mapping; an
  // existing one has to be unmapped beforehand. needs_mapping is left to the caller.
  ctx.user_addr = nullptr;
}

// A snapshot for the packet conversions; take it under the channel mutex. Only the low 32 bits of
// the kernel address are kept, as that is what the driver gets back.
VencBufView view_of(const mpi_venc_chn_ctx& ctx) {
  return {ctx.phys_addr, ctx.buf_size, reinterpret_cast<uintptr_t>(ctx.user_addr),
          static_cast<uint32_t>(ctx.kernel_addr)};
}

// The other payload types have neither PSNR constants nor SSE scaling.
bool has_quality_figures(uint32_t payload_type) {
  return payload_type == QV_PT_H264 || payload_type == QV_PT_H265;
}

// The common shape: channel, open, record, one command on the channel's descriptor.
template <class Record>
qv_err_code chn_record_command(int32_t chn, uint32_t cmd, Record* record) {
  // The order fixes which error wins: channel, then open, then null record. The descriptor may
  // therefore be opened for a call that is refused.
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  if (qv_err_code ret = mpi_venc_check_null(record); ret != QV_SUCCESS) return ret;
  return command(fd, cmd, record_arg(record));
}

qv_err_code chn_plain_command(int32_t chn, uint32_t cmd) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  return command(fd, cmd);
}

// Same order as above; the value is sent by the address of this function's own parameter.
qv_err_code chn_value_command(int32_t chn, uint32_t cmd, int32_t value) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  return command(fd, cmd, &value);
}

qv_err_code mpi_venc_check_roi_idx(uint32_t index) {
  // The index is unsigned, so the upper bound is enough.
  if (index >= VENC_MAX_ROI_NUM) {
    QV_DIAG("%s: idx %d err, should in [0, VENC_MAX_ROI_NUM)\n", __func__, static_cast<int>(index));
    return kVencIllegalParam;
  }
  return QV_SUCCESS;
}

qv_err_code mpi_venc_check_jpeg_roi_idx(uint32_t index) {
  if (index >= VENC_MAX_JPEG_ROI_NUM) {
    QV_DIAG("%s: idx %d err, should in [0, VENC_MAX_JPEG_ROI_NUM)\n", __func__,
            static_cast<int>(index));
    return kVencIllegalParam;
  }
  return QV_SUCCESS;
}

// The SSE-region line names the public function that was called.
qv_err_code check_sse_idx(const char* func, int line, uint32_t index) {
  if (index >= VENC_MAX_SSE_NUM) {
    diag(func, line, "func:%s, sse_index  %d err,should in [0, VENC_MAX_SSE_NUM)\n", func,
         static_cast<int>(index));
    return kVencIllegalParam;
  }
  return QV_SUCCESS;
}

// Getter of a record whose first word is its index: the driver answers for that index.
template <class Record>
qv_err_code get_indexed(int32_t chn, uint32_t cmd, uint32_t index, Record* record,
                        qv_err_code (*check_index)(uint32_t)) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  // The index is a separate argument here, so it can be judged before the record is looked at.
  if (qv_err_code ret = check_index(index); ret != QV_SUCCESS) return ret;
  if (qv_err_code ret = mpi_venc_check_null(record); ret != QV_SUCCESS) return ret;
  // Written into the caller's record, and it stays there even if the command fails.
  record->index = index;
  return command(fd, cmd, record);
}

template <class Record>
qv_err_code set_indexed(int32_t chn, uint32_t cmd, const Record* record,
                        qv_err_code (*check_index)(uint32_t)) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  // Null first this time, because the index has to be read out of the record.
  if (qv_err_code ret = mpi_venc_check_null(record); ret != QV_SUCCESS) return ret;
  if (qv_err_code ret = check_index(record->index); ret != QV_SUCCESS) return ret;
  return command(fd, cmd, record_arg(record));
}

// Module parameters go through a descriptor of their own that no channel shares.
qv_err_code mod_param_command(uint32_t cmd, void* record) {
  if (qv_err_code ret = mpi_venc_check_null(record); ret != QV_SUCCESS) return ret;
  const int fd = platform::open("/dev/venc", O_RDWR);
  if (fd < 0) {
    std::printf("open venc err\n");
    return kVencNotReady;
  }
  const int ret = command(fd, cmd, record);
  // A failed close hides the command's own result behind not-ready.
  if (platform::close(fd) != 0) {
    std::printf("close venc err\n");
    return kVencNotReady;
  }
  return ret;
}

venc_kernel_frame kernel_frame(int32_t milli_sec, const qv_video_frame_info& frame) {
  // Zeroed first, so the map fields that the plain send does not set reach the driver as 0.
  venc_kernel_frame k{};
  k.milli_sec = milli_sec;
  k.frame = frame;
  std::copy(std::begin(kVencFrameFixed), std::end(kVencFrameFixed), k.fixed);
  return k;
}

// Checks the buffer the driver reports before a frame is taken; remaps when it is a new one.
qv_err_code sync_stream_buffer(int32_t chn, const venc_kernel_buf_info& info) {
  mpi_venc_chn_ctx& ctx = ctx_of(chn);
  if (info.buf_id != ctx.buf_id) {
    (void)mpi_venc_unmap_stream_buf(ctx);
    // The addresses of the old buffer become invalid here, including those in packets handed out
    // earlier.
    clear_buffer(ctx);
    if (info.needs_mapping == 0) return QV_SUCCESS;
  } else if (info.needs_mapping == 0 || ctx.user_addr != nullptr) {
    return QV_SUCCESS;
  }
  record_buffer(ctx, info);
  ctx.needs_mapping = info.needs_mapping;
  memmap(ctx);
  // A buffer that needs a mapping but could not get one must stop the caller before it takes a
  // frame.
  return ctx.user_addr == nullptr ? kVencNoMem : QV_SUCCESS;
}

void add_quality_figures(uint32_t payload_type, qv_venc_stream_info& info) {
  // Without pixels there is nothing to average over, so the driver's figures are left alone.
  if (!has_quality_figures(payload_type) || info.pix_num == 0) return;
  // PSNR has to come first, as its formula expects the raw SSE that the next step overwrites.
  info.psnr =
      info.sse == 0 ? kPsnrNoError : mpi_venc_calc_psnr(payload_type, info.pix_num, info.sse);
  info.sse = venc_rescale_sse(payload_type, info.sse);
  for (auto& entry : info.sse_info) {
    // The valid entries come first, so the first one not marked 1 ends the list.
    if (entry.valid != 1) break;
    entry.sse = venc_rescale_sse(payload_type, entry.sse);
  }
}

// What the driver answered must stay inside what the caller handed over: its own array, at most
// as many packets as it holds, each at least as long as its header.
bool answer_fits(const qv_venc_stream& sent, const qv_venc_stream& got, uint32_t header_len) {
  // Both tests must pass before the loop below may index got.pack.
  if (got.pack != sent.pack || got.pack_count > sent.pack_count) return false;
  for (uint32_t i = 0; i < got.pack_count; ++i) {
    // Protects the unsigned subtraction in venc_pack_to_user: length 2 less a header of 4 would
    // wrap to 0xFFFFFFFE.
    if (got.pack[i].len < header_len) return false;
  }
  return true;
}

// The driver lent a frame that the caller will never see: it goes back in the driver's own
// view, as answered, named only through the caller's array and within its length.
void give_back_refused(int fd, const qv_venc_stream& sent, const qv_venc_stream& got) {
  qv_venc_stream back = got;
  back.pack = sent.pack;
  // Limits the count so that the driver is not pointed past the end of the caller's array.
  back.pack_count = std::min(got.pack_count, sent.pack_count);
  (void)command(fd, venc_cmd::release_stream, &back);
}

}  // namespace

// Does its work once and returns 0 at once afterwards, until mpi_venc_exit resets the flag. On
// failure the flag stays false, so the next call tries again.
int mpi_venc_init() {
  std::lock_guard lock(venc_module_mutex);
  if (venc_module_inited) return 0;
  if (memset_s(g_venc_chn_ctx.data(), sizeof g_venc_chn_ctx, 0, sizeof g_venc_chn_ctx) != QV_EOK) {
    return -1;
  }
  venc_module_inited = true;
  return 0;
}

// Closes and unmaps channel by channel. A failure is logged and the loop goes on, so one bad
// channel does not keep the others from being cleaned up; the result is 0 regardless.
int mpi_venc_exit() {
  std::lock_guard lock(venc_module_mutex);
  if (!venc_module_inited) return 0;
  for (int32_t chn = 0; chn < VENC_MAX_CHN_NUM; ++chn) {
    // Takes the channel mutex itself, so it must run before the lock below; std::mutex cannot be
    // locked twice by one thread.
    if (qv_mpi_venc_close_fd(chn) != QV_SUCCESS) QV_DIAG("chn:%d,venc_close_fd error\n", chn);
    // No frame may be held across the system exit, and the next init forgets every mapping.
    std::lock_guard chn_lock(chn_mutex(chn));
    if (mpi_venc_unmap_stream_buf(ctx_of(chn)) != 0) QV_DIAG("chn %d memunmap fail!\n", chn);
    // Done even if the unmap failed, so that no later call uses the old address.
    clear_buffer(ctx_of(chn));
  }
  venc_module_inited = false;
  return 0;
}

// Precondition: sse is not 0, since it is the divisor; both callers in this file handle 0 before
// they call. The payload type selects the two scale factors d and e.
double mpi_venc_calc_psnr(uint32_t payload_type, uint32_t pix_num, uint64_t sse) {
  uint64_t d, e;
  if (payload_type == QV_PT_H264) {
    d = 12, e = 12;
  } else if (payload_type == QV_PT_H265) {
    d = 27, e = 28;
  } else {
    return kPsnrNoError;
  }
  // The 64 and the shift divide by 128 with rounding. For H.264 with 128 pixels, a is 65025 * 144
  // = 9363600; an SSE of 936360 then gives a ratio of 10 and 10 dB, and 93636 gives 20 dB. The
  // 64-bit product cannot overflow for a 32-bit pixel count.
  const uint64_t a = (uint64_t{pix_num} * 65025u * d * e + 64) >> 7;
  return 10.0 * std::log10(static_cast<double>(a) / static_cast<double>(sse));
}

uint64_t venc_rescale_sse(uint32_t payload_type, uint64_t sse) {
  // An SSE of 0 has no scaled value below it; keep it 0 rather than let the offset wrap.
  if (sse == 0 || !has_quality_figures(payload_type)) return sse;
  // For H.264 an SSE of 9 gives 1088, then 1450, then 1933. The two divisions truncate separately,
  // so merging them changes results: 1088 * 256 / 144 would be 1934.
  uint64_t x = sse * 128 - 64;
  if (payload_type == QV_PT_H264) {
    x = x * 16 / 12;
    x = x * 16 / 12;
  } else {
    // The H.265 branch in the same steps: 1088 becomes 1289 and then 1473.
    x = x * 32 / 27;
    x = x * 32 / 28;
  }
  return x;
}

// Moves a packet past its header and replaces the driver's address by one in this process. The
// caller has made sure that len is at least header_len.
void venc_pack_to_user(qv_venc_pack& pack, const VencBufView& buf, uint32_t header_len) {
  pack.phys_addr += header_len;
  pack.len -= header_len;
  const uint64_t p = pack.phys_addr;
  // Summed in 64 bits, so a buffer that ends at the 4 GB mark does not get an end of 0.
  const uint64_t end = uint64_t{buf.phys} + buf.size;
  uintptr_t addr;
  if (p <= buf.phys || p > end) {
    // Outside the buffer the packet gets a null address. This also covers a channel without a
    // mapping, whose cleared view has start and size 0.
    addr = 0;
  } else if (p == end) {
    // The header filled the last bytes of the ring, so the payload starts at its beginning. With
    // start 0x1000, size 0x1000 and a header of 4, a packet at 0x1FFC moves to 0x2000, which is
    // the end. phys_addr keeps the 0x2000, so that the way back is a plain subtraction.
    addr = buf.user;
  } else {
    // Same buffer, packet at 0x1800: it moves to 0x1804 and gets user + 0x804.
    addr = buf.user + static_cast<uintptr_t>(p - buf.phys);
  }
  pack.addr = reinterpret_cast<uint8_t*>(addr);
}

// The inverse of venc_pack_to_user; it needs the same header length, or the driver gets back a
// different packet.
void venc_pack_to_driver(qv_venc_pack& pack, const VencBufView& buf, uint32_t header_len) {
  pack.phys_addr -= header_len;
  pack.len += header_len;
  const uint64_t p = pack.phys_addr;
  const uint64_t end = uint64_t{buf.phys} + buf.size;
  uint32_t addr = 0;
  // The end is exclusive here and no wrap is needed, as the header is included again: 0x2000 less
  // 4 is 0x1FFC, giving kernel_low + 0xFFC. An address outside the buffer becomes 0.
  if (p >= buf.phys && p < end) addr = buf.kernel_low + static_cast<uint32_t>(p - buf.phys);
  // A driver address stored in a pointer field; it must not be dereferenced in this process.
  pack.addr = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr));
}

}  // namespace mpi

using namespace mpi;

extern "C" {

qv_err_code qv_mpi_venc_create_chn(int32_t chn, const qv_venc_chn_attr* attr) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  if (qv_err_code ret = mpi_venc_check_null(attr); ret != QV_SUCCESS) return ret;
  // Opened before the channel exists, so a failure here leaves nothing to undo.
  if (qv_err_code ret = mpi_venc_check_mem_fd(chn); ret != QV_SUCCESS) return ret;

  // A unique_lock, because the failure paths let go of the mutex before they destroy the channel.
  std::unique_lock lock(chn_mutex(chn));
  int ret = command(fd, venc_cmd::create, record_arg(attr));
  if (ret != 0) return ret;
  venc_kernel_buf_info info{};
  ret = command(fd, venc_cmd::buf_info, &info);
  if (ret != 0) {
    lock.unlock();
    // Undoes the create. Its result is ignored so that the caller sees the error that caused it.
    command(fd, venc_cmd::destroy);
    return ret;
  }
  mpi_venc_chn_ctx& ctx = ctx_of(chn);
  record_buffer(ctx, info);
  ctx.needs_mapping = info.needs_mapping;
  memmap(ctx);
  // A missing mapping is fatal only when the driver asked for one.
  if (ctx.needs_mapping != 0 && ctx.user_addr == nullptr) {
    lock.unlock();
    command(fd, venc_cmd::destroy);
    return kVencNoMem;
  }
  return QV_SUCCESS;
}

qv_err_code qv_mpi_venc_destroy_chn(int32_t chn) {
  // The driver goes first: if it refuses, the mapping stays in place and the channel remains
  // usable.
  if (qv_err_code ret = chn_plain_command(chn, venc_cmd::destroy); ret != QV_SUCCESS) return ret;
  // Unmapping under the channel mutex keeps a concurrent get-stream from remapping the same
  // range in between.
  std::lock_guard lock(chn_mutex(chn));
  mpi_venc_chn_ctx& ctx = ctx_of(chn);
  if (mpi_venc_unmap_stream_buf(ctx) != 0) QV_DIAG("chn %d memunmap fail!\n", chn);
  clear_buffer(ctx);
  return QV_SUCCESS;
}

qv_err_code qv_mpi_venc_start_chn(int32_t chn, const qv_venc_recv_pic_param* param) {
  return chn_record_command(chn, venc_cmd::start, param);
}

qv_err_code qv_mpi_venc_stop_chn(int32_t chn) { return chn_plain_command(chn, venc_cmd::stop); }

qv_err_code qv_mpi_venc_reset_chn(int32_t chn) { return chn_plain_command(chn, venc_cmd::reset); }

// Has the shape of chn_value_command, with instant as the value.
qv_err_code qv_mpi_venc_request_idr(int32_t chn, int32_t instant) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  return command(fd, venc_cmd::request_idr, &instant);
}

qv_err_code qv_mpi_venc_get_chn_attr(int32_t chn, qv_venc_chn_attr* attr) {
  return chn_record_command(chn, venc_cmd::get_chn_attr, attr);
}

qv_err_code qv_mpi_venc_set_chn_attr(int32_t chn, const qv_venc_chn_attr* attr) {
  return chn_record_command(chn, venc_cmd::set_chn_attr, attr);
}

qv_err_code qv_mpi_venc_get_rc_param(int32_t chn, qv_venc_rc_param* param) {
  return chn_record_command(chn, venc_cmd::get_rc_param, param);
}

qv_err_code qv_mpi_venc_set_rc_param(int32_t chn, const qv_venc_rc_param* param) {
  return chn_record_command(chn, venc_cmd::set_rc_param, param);
}

// The descriptor stays owned by the slot; close it through qv_mpi_venc_close_fd.
int32_t qv_mpi_venc_get_fd(int32_t chn) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  return mpi_venc_open(chn);
}

// Closes the channel's descriptor and, with the last one, the shared mapping descriptor. Stream
// buffers stay mapped, since closing a descriptor does not end its mappings.
qv_err_code qv_mpi_venc_close_fd(int32_t chn) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  NodeSlots& node = venc_chn_node();
  std::lock_guard lock(chn_mutex(chn));
  // Never opened or already closed counts as success, which lets mpi_venc_exit call this for all
  // channels.
  if (node.fd(chn) < 0) return QV_SUCCESS;
  // The locked variant, because the slot's mutex is the channel mutex taken above.
  if (node.close_locked(chn) != 0) {
    std::printf("close VENC channel %d fd fail\n", chn);
    return -1;
  }
  // Any channel still open keeps the mapping descriptor alive for it.
  for (int32_t i = 0; i < VENC_MAX_CHN_NUM; ++i) {
    if (node.fd(i) >= 0) return QV_SUCCESS;
  }
  std::lock_guard mem_lock(venc_mem_mutex());
  if (venc_mem_node().fd() >= 0 && venc_mem_node().close_locked() != 0) {
    std::perror("close venc mem fd fail\n");
    return -1;
  }
  return QV_SUCCESS;
}

qv_err_code qv_mpi_venc_get_stream_buf_info(int32_t chn, qv_venc_stream_buf_info* info) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  if (qv_err_code ret = mpi_venc_check_null(info); ret != QV_SUCCESS) return ret;
  if (qv_err_code ret = mpi_venc_check_mem_fd(chn); ret != QV_SUCCESS) return ret;

  std::lock_guard lock(chn_mutex(chn));
  mpi_venc_chn_ctx& ctx = ctx_of(chn);
  // The driver is asked only while nothing is mapped; otherwise the recorded values are returned,
  // so addresses handed out earlier stay valid.
  if (ctx.user_addr == nullptr) {
    venc_kernel_buf_info kinfo{};
    if (int ret = command(fd, venc_cmd::buf_info, &kinfo); ret != 0) return ret;
    record_buffer(ctx, kinfo);
    memmap(ctx);
    // An empty buffer is not an error: the caller gets size 0 and a null address.
    if (ctx.buf_size != 0 && ctx.user_addr == nullptr) return kVencNoMem;
  }
  info->phys_addr = ctx.phys_addr;
  info->user_addr = ctx.user_addr;
  info->buf_size = ctx.buf_size;
  return QV_SUCCESS;
}

// Works in three steps: bring the mapping up to date, take a frame from the driver, then convert
// its packets. The mutex is held in the first and the last but not while the frame is taken.
qv_err_code qv_mpi_venc_get_stream(int32_t chn, qv_venc_stream* stream, int32_t milli_sec) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  if (qv_err_code ret = mpi_venc_check_null(stream); ret != QV_SUCCESS) return ret;
  if (qv_err_code ret = mpi_venc_check_null(stream->pack); ret != QV_SUCCESS) return ret;
  if (qv_err_code ret = mpi_venc_check_mem_fd(chn); ret != QV_SUCCESS) return ret;
  // -1 is the lowest value accepted; it goes to the driver like any other.
  if (milli_sec < -1) {
    QV_DIAG("the param:milli_sec %d should larger than %d\n", milli_sec, -1);
    return kVencIllegalParam;
  }

  mpi_venc_chn_ctx& ctx = ctx_of(chn);
  {
    std::lock_guard lock(chn_mutex(chn));
    venc_kernel_buf_info info{};
    if (int ret = command(fd, venc_cmd::buf_info, &info); ret != 0) {
      QV_DIAG("chnl:%d,venc get stm info err 0x%x\n", chn, static_cast<unsigned>(ret));
      return ret;
    }
    // Done before the frame is taken, so that a mapping failure leaves no frame lent.
    if (qv_err_code ret = sync_stream_buffer(chn, info); ret != QV_SUCCESS) return ret;
  }

  // The mutex is free from here until the answer is handled, so another thread can release a
  // stream on this channel while this command runs.
  venc_kernel_stream kstream{};
  kstream.milli_sec = milli_sec;
  // Works on a copy, so the caller's stream changes only on success. The pack pointer is copied
  // too, and still names the caller's array.
  kstream.stream = *stream;
  if (int ret = command(fd, venc_cmd::get_stream, &kstream); ret != 0) return ret;

  std::lock_guard lock(chn_mutex(chn));
  qv_venc_stream& got = kstream.stream;
  // Read under the mutex again, as another thread may have changed the context during the command.
  const uint32_t header_len = venc_pack_header_len(ctx.payload_type);
  if (!answer_fits(*stream, got, header_len)) {
    QV_DIAG("chnl:%d,venc stream from the driver does not fit the caller's packs\n", chn);
    // Must come before the packets are converted, because the driver expects them as it wrote
    // them.
    give_back_refused(fd, *stream, got);
    return kVencIllegalParam;
  }
  add_quality_figures(ctx.payload_type, got.info);
  const VencBufView buf = view_of(ctx);
  for (uint32_t i = 0; i < got.pack_count; ++i) venc_pack_to_user(got.pack[i], buf, header_len);
  *stream = got;
  return QV_SUCCESS;
}

// Hands a frame back after turning its packets into the driver's view in place. After success the
// packet addresses are no longer usable by the caller.
qv_err_code qv_mpi_venc_release_stream(int32_t chn, qv_venc_stream* stream) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  if (qv_err_code ret = mpi_venc_check_null(stream); ret != QV_SUCCESS) return ret;
  if (qv_err_code ret = mpi_venc_check_null(stream->pack); ret != QV_SUCCESS) return ret;

  // Held over conversion, command and undo, so all three see the same buffer.
  std::lock_guard lock(chn_mutex(chn));
  const mpi_venc_chn_ctx& ctx = ctx_of(chn);
  const uint32_t header_len = venc_pack_header_len(ctx.payload_type);
  const VencBufView buf = view_of(ctx);
  for (uint32_t i = 0; i < stream->pack_count; ++i) {
    venc_pack_to_driver(stream->pack[i], buf, header_len);
  }
  int ret = command(fd, venc_cmd::release_stream, stream);
  if (ret != 0) {
    // The frame is still the caller's after a failure, so the packets are restored and can be read
    // or released again.
    for (uint32_t i = 0; i < stream->pack_count; ++i) {
      venc_pack_to_user(stream->pack[i], buf, header_len);
    }
  }
  return ret;
}

qv_err_code qv_mpi_venc_query_status(int32_t chn, qv_venc_chn_status* status) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  if (qv_err_code ret = mpi_venc_check_null(status); ret != QV_SUCCESS) return ret;

  venc_kernel_chn_status kstatus{};
  if (int ret = command(fd, venc_cmd::query_status, &kstatus); ret != 0) return ret;
  constexpr size_t kReserved = offsetof(qv_venc_chn_status, reserved);
  constexpr size_t kAfterReserved = kReserved + sizeof status->reserved;
  auto* out = reinterpret_cast<uint8_t*>(status);
  // Copies the driver's status in two parts around the reserved field, so the caller's bytes in
  // that field stay as they were.
  memcpy_s(out, kReserved, kstatus.status, kReserved);
  memcpy_s(out + kAfterReserved, sizeof kstatus.status - kAfterReserved,
           kstatus.status + kAfterReserved, sizeof kstatus.status - kAfterReserved);
  status->psnr = 0.0;
  // psnr is then 0 and sse is left as the driver gave it.
  if (status->pix_num == 0) return QV_SUCCESS;
  const uint32_t payload_type = kstatus.payload_type;
  // Uses the raw SSE, so it has to stand before the rescaling.
  status->psnr = status->sse == 0 ? kPsnrNoError
                                  : mpi_venc_calc_psnr(payload_type, status->pix_num, status->sse);
  // Payload types without quality figures report SSE 0.
  status->sse = has_quality_figures(payload_type) ? venc_rescale_sse(payload_type, status->sse) : 0;
  return QV_SUCCESS;
}

qv_err_code qv_mpi_venc_insert_user_data(int32_t chn, const uint8_t* data, uint32_t len) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  if (qv_err_code ret = mpi_venc_check_null(data); ret != QV_SUCCESS) return ret;
  // Holds the caller's pointer, not a copy of the bytes; they must stay valid during the command.
  // len is not checked.
  venc_kernel_user_data record{data, len};
  return command(fd, venc_cmd::insert_user_data, &record);
}

qv_err_code qv_mpi_venc_send_frame(int32_t chn, const qv_video_frame_info* frame,
                                   int32_t milli_sec) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  if (qv_err_code ret = mpi_venc_check_null(frame); ret != QV_SUCCESS) return ret;
  if (milli_sec < -1) {
    QV_DIAG("the param:milli_sec %d should larger than %d in func:%s\n", milli_sec, -1, __func__);
    return kVencIllegalParam;
  }
  venc_kernel_frame k = kernel_frame(milli_sec, *frame);
  // Plain frames use fixed settings here, where the extended call takes them from the caller; the
  // map fields stay 0.
  k.flag = kVencPlainFlag;
  k.blk_qp = kVencPlainBlkQp;
  return command(fd, venc_cmd::send_frame, &k);
}

qv_err_code qv_mpi_venc_send_frame_ex(int32_t chn, const qv_venc_user_frame_info* frame,
                                      int32_t milli_sec) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  if (qv_err_code ret = mpi_venc_check_null(frame); ret != QV_SUCCESS) return ret;
  if (milli_sec < -1) {
    QV_DIAG("the param:milli_sec %d should larger than %d\n", milli_sec, -1);
    return kVencIllegalParam;
  }
  // Starts from the same base record as the plain send and then adds the caller's settings. The
  // map addresses are physical and are passed on unchecked.
  venc_kernel_frame k = kernel_frame(milli_sec, frame->frame);
  k.flag = frame->flag;
  k.qpmap_valid = frame->qpmap_valid;
  k.qpmap_phys_addr = frame->qpmap_phys_addr;
  k.blk_qp = frame->blk_qp;
  k.skip_weight_valid = frame->skip_weight_valid;
  k.skip_weight_phys_addr = frame->skip_weight_phys_addr;
  k.roimap_valid = frame->roimap_valid;
  k.roimap_phys_addr = frame->roimap_phys_addr;
  return command(fd, venc_cmd::send_frame_ex, &k);
}

// Refused before any argument is looked at, as are the two config calls below, so even a bad
// channel gets the not-supported code.
qv_err_code qv_mpi_venc_send_multi_frame(int32_t, const qv_video_frame_info*, uint32_t, int32_t) {
  return not_supported(QV_MOD_ID_VENC);
}

qv_err_code qv_mpi_venc_set_chn_config(int32_t, const void*) {
  return not_supported(QV_MOD_ID_VENC);
}

qv_err_code qv_mpi_venc_get_chn_config(int32_t, void*) { return not_supported(QV_MOD_ID_VENC); }

// The index given here is also written into attr, so the caller need not fill it in.
qv_err_code qv_mpi_venc_get_roi_attr(int32_t chn, uint32_t index, qv_venc_roi_attr* attr) {
  return get_indexed(chn, venc_cmd::get_roi_attr, index, attr, mpi_venc_check_roi_idx);
}

// Here the index comes from inside attr and must be set by the caller.
qv_err_code qv_mpi_venc_set_roi_attr(int32_t chn, const qv_venc_roi_attr* attr) {
  return set_indexed(chn, venc_cmd::set_roi_attr, attr, mpi_venc_check_roi_idx);
}

qv_err_code qv_mpi_venc_get_roi_attr_ex(int32_t chn, uint32_t index, qv_venc_roi_attr_ex* attr) {
  return get_indexed(chn, venc_cmd::get_roi_attr_ex, index, attr, mpi_venc_check_roi_idx);
}

qv_err_code qv_mpi_venc_set_roi_attr_ex(int32_t chn, const qv_venc_roi_attr_ex* attr) {
  return set_indexed(chn, venc_cmd::set_roi_attr_ex, attr, mpi_venc_check_roi_idx);
}

// Same path as the other region getters but with its own, separate index limit.
qv_err_code qv_mpi_venc_get_jpeg_roi_attr(int32_t chn, uint32_t index,
                                          qv_venc_jpeg_roi_attr* attr) {
  return get_indexed(chn, venc_cmd::get_jpeg_roi_attr, index, attr, mpi_venc_check_jpeg_roi_idx);
}

qv_err_code qv_mpi_venc_set_jpeg_roi_attr(int32_t chn, const qv_venc_jpeg_roi_attr* attr) {
  return set_indexed(chn, venc_cmd::set_jpeg_roi_attr, attr, mpi_venc_check_jpeg_roi_idx);
}

// Unlike the region-of-interest getters, this one looks at the record before the index.
qv_err_code qv_mpi_venc_get_sse_rgn(int32_t chn, uint32_t index, qv_venc_sse_rgn* rgn) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  if (qv_err_code ret = mpi_venc_check_null(rgn); ret != QV_SUCCESS) return ret;
  // Passes this function's own name and line, since inside the helper they would name the helper.
  if (qv_err_code ret = check_sse_idx(__func__, __LINE__, index); ret != QV_SUCCESS) return ret;
  rgn->index = index;
  return command(fd, venc_cmd::get_sse_rgn, rgn);
}

qv_err_code qv_mpi_venc_set_sse_rgn(int32_t chn, const qv_venc_sse_rgn* rgn) {
  if (qv_err_code ret = mpi_venc_check_chn(chn); ret != QV_SUCCESS) return ret;
  const int fd = mpi_venc_open(chn);
  if (fd < 0) return fd;
  if (qv_err_code ret = mpi_venc_check_null(rgn); ret != QV_SUCCESS) return ret;
  if (qv_err_code ret = check_sse_idx(__func__, __LINE__, rgn->index); ret != QV_SUCCESS) {
    return ret;
  }
  return command(fd, venc_cmd::set_sse_rgn, record_arg(rgn));
}

qv_err_code qv_mpi_venc_get_mod_param(qv_venc_mod_param* param) {
  return mod_param_command(venc_cmd::get_mod_param, param);
}

// A null param is caught inside mod_param_command, before the device is opened.
qv_err_code qv_mpi_venc_set_mod_param(const qv_venc_mod_param* param) {
  return mod_param_command(venc_cmd::set_mod_param, record_arg(param));
}

// The one-command parameter calls, one function per row of VENC_PARAM_CALLS.
#define VENC_PARAM_ARG_w(Record) const Record*
// The direction column picks the parameter type: w takes a const record, while r and rw need one
// the driver can write to.
#define VENC_PARAM_ARG_r(Record) Record*
#define VENC_PARAM_ARG_rw(Record) Record*
#define VENC_PARAM_DEFINE_record(name, dir, Record, word)                  \
  qv_err_code qv_mpi_##name(int32_t chn, VENC_PARAM_ARG_##dir(Record) p) { \
    return chn_record_command(chn, word, p);                               \
  }
// Takes a number instead of a record, so dir and Record are not used.
#define VENC_PARAM_DEFINE_value(name, dir, Record, word)  \
  qv_err_code qv_mpi_##name(int32_t chn, int32_t value) { \
    return chn_value_command(chn, word, value);           \
  }
#define VENC_PARAM_DEFINE_none(name, dir, Record, word) \
  qv_err_code qv_mpi_##name(int32_t chn) { return chn_plain_command(chn, word); }
// Pastes the kind column onto the macro name: a row of kind value becomes VENC_PARAM_DEFINE_value.
// A new kind needs a macro of that name; role and nr are ignored here.
#define VENC_PARAM_DEFINE(name, role, nr, dir, Record, kind, word) \
  VENC_PARAM_DEFINE_##kind(name, dir, Record, word)
// The table also feeds the aliases at the end of the file, so a new row gives both the function
// and its alias.
VENC_PARAM_CALLS(VENC_PARAM_DEFINE)

}  // extern "C"

// Functions written out by hand need their alias line here, without the qv_mpi_ prefix; those from
// the table get theirs below.
QV_MPI_ALIAS(venc_create_chn);
QV_MPI_ALIAS(venc_destroy_chn);
QV_MPI_ALIAS(venc_start_chn);
QV_MPI_ALIAS(venc_stop_chn);
QV_MPI_ALIAS(venc_reset_chn);
QV_MPI_ALIAS(venc_request_idr);
QV_MPI_ALIAS(venc_get_chn_attr);
QV_MPI_ALIAS(venc_set_chn_attr);
QV_MPI_ALIAS(venc_get_rc_param);
QV_MPI_ALIAS(venc_set_rc_param);
QV_MPI_ALIAS(venc_get_fd);
QV_MPI_ALIAS(venc_close_fd);
QV_MPI_ALIAS(venc_get_stream_buf_info);
QV_MPI_ALIAS(venc_get_stream);
QV_MPI_ALIAS(venc_release_stream);
QV_MPI_ALIAS(venc_query_status);
QV_MPI_ALIAS(venc_insert_user_data);
QV_MPI_ALIAS(venc_send_frame);
QV_MPI_ALIAS(venc_send_frame_ex);
QV_MPI_ALIAS(venc_send_multi_frame);
QV_MPI_ALIAS(venc_set_chn_config);
QV_MPI_ALIAS(venc_get_chn_config);
QV_MPI_ALIAS(venc_get_roi_attr);
QV_MPI_ALIAS(venc_set_roi_attr);
QV_MPI_ALIAS(venc_get_roi_attr_ex);
QV_MPI_ALIAS(venc_set_roi_attr_ex);
QV_MPI_ALIAS(venc_get_jpeg_roi_attr);
QV_MPI_ALIAS(venc_set_jpeg_roi_attr);
QV_MPI_ALIAS(venc_get_sse_rgn);
QV_MPI_ALIAS(venc_set_sse_rgn);
QV_MPI_ALIAS(venc_get_mod_param);
QV_MPI_ALIAS(venc_set_mod_param);
// Uses only the first column, so the other columns can change without touching this.
#define VENC_PARAM_ALIAS(name, ...) QV_MPI_ALIAS(name);
VENC_PARAM_CALLS(VENC_PARAM_ALIAS)
