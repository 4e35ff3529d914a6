/*
 * Drives the channels of "/dev/vda" and gives the process access to the memory where the driver
 * leaves results. Creating a channel also asks the driver for that memory's physical range and
 * maps it through "/dev/mem"; the mapping is kept in a table guarded by ctx_mutex.
 * qv_mpi_vda_get_data uses it to turn the physical table addresses of a motion result into user
 * addresses, after checking that they lie inside the range. Fetched data goes back through
 * qv_mpi_vda_release_data, and destroying the channel removes the mapping, after which pointers
 * from earlier results are no longer valid.
 */
#include <fcntl.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "mpi/export.h"
#include "mpi/node.h"
#include "mpi/vda_records.h"
#include "platform/device.h"
#include "platform/page_span.h"
#include "qv_vda.h"

namespace mpi {
namespace {

constexpr qv_err_code kVdaInvalidChn = err(QV_MOD_ID_VDA, QV_ERR_INVALID_CHNID);
constexpr qv_err_code kVdaNullPtr = err(QV_MOD_ID_VDA, QV_ERR_NULL_PTR);
constexpr qv_err_code kVdaNoMem = err(QV_MOD_ID_VDA, QV_ERR_NOMEM);
constexpr qv_err_code kVdaNotReady = not_ready(QV_MOD_ID_VDA);
constexpr qv_err_code kVdaBadAddr = err(QV_MOD_ID_VDA, QV_ERR_BADADDR);

// The driver may not answer the bind; the descriptor is kept either way.
const NodeDesc kVdaDesc{"/dev/vda",
                        O_RDWR,
                        QV_MOD_ID_VDA,
                        kVdaNotReady,
                        [](int, int) {},
                        vda_cmd::bind,
                        [](int chn) { return static_cast<uint32_t>(chn); },
                        nullptr,
                        true};

// One slot for each channel, indexed by channel number, so callers must validate the number first.
// Destroying a channel does not close its descriptor.
NodeSlots& vda_fd() {
  static NodeSlots slots(kVdaDesc, QV_VDA_MAX_CHN_NUM, nullptr);
  return slots;
}

// A channel's result memory as the process sees it.
struct vda_chn_ctx {
  uint32_t phys = 0;
  uint32_t size = 0;
  // The user address that corresponds to phys. It can lie past map_base, because a mapping starts
  // on a page boundary; map_base and map_len are what munmap needs.
  uintptr_t user = 0;
  void* map_base = nullptr;
  size_t map_len = 0;
};

// Held for table access and address conversion only; mapping, unmapping and driver calls happen
// outside it.
std::mutex& ctx_mutex() {
  static std::mutex m;
  return m;
}

// Guarded by ctx_mutex().
std::array<vda_chn_ctx, QV_VDA_MAX_CHN_NUM>& ctx_table() {
  static std::array<vda_chn_ctx, QV_VDA_MAX_CHN_NUM> table{};
  return table;
}

// "/dev/mem", opened with the first create and kept for the process's life.
int mem_fd() {
  static std::mutex m;
  static int fd = -1;
  // Keeps two simultaneous first creates from opening the device twice. After a failed open fd is
  // still negative, so the next create tries again.
  std::lock_guard lock(m);
  if (fd < 0) fd = platform::open("/dev/mem", O_RDWR | O_SYNC);
  return fd;
}

// One comparison covers both ends: -1 becomes 4294967295 and fails. It must come before any use of
// the number as an index into the table or slots.
bool chn_valid(qv_vda_chn chn) { return static_cast<uint32_t>(chn) < QV_VDA_MAX_CHN_NUM; }

// Record is deduced as const for setters and non-const for getters, so one helper serves both. The
// channel is tested before the pointer, which decides the error when both are bad.
template <class Record>
qv_err_code chn_record(qv_vda_chn chn, uint32_t cmd, Record* record) {
  if (!chn_valid(chn)) return kVdaInvalidChn;
  if (record == nullptr) return kVdaNullPtr;
  return command(vda_fd(), chn, cmd, record_arg(record));
}

qv_err_code chn_bare(qv_vda_chn chn, uint32_t cmd) {
  if (!chn_valid(chn)) return kVdaInvalidChn;
  return command(vda_fd(), chn, cmd);
}

// Maps the channel's result memory; false when it cannot be mapped.
bool map_result_memory(qv_vda_chn chn, int mem, const vda_mem_info& info) {
  auto span = platform::page_span(info.phys, info.size);
  void* base = MAP_FAILED;
  // An empty span leaves base at MAP_FAILED, so it ends in the same failure as a refused mmap, but
  // without the message.
  if (span) {
    base =
        platform::mmap(nullptr, span->length, PROT_READ | PROT_WRITE, MAP_SHARED, mem, span->start);
    if (base == MAP_FAILED) {
      std::printf("mmap err,page addr:%lu page_phy size:%u\n",
                  static_cast<unsigned long>(span->start), static_cast<unsigned>(span->length));
    }
  }
  std::lock_guard lock(ctx_mutex());
  vda_chn_ctx& ctx = ctx_table()[chn];
  // Stored even when mapping failed; the null map_base then tells the lookups that no address can
  // be translated.
  ctx = {info.phys, info.size, 0, nullptr, 0};
  if (base == MAP_FAILED) return false;
  ctx.map_base = base;
  ctx.map_len = span->length;
  // With 4096-byte pages, phys 0x80001234 is mapped from 0x80001000, so the results begin at base
  // + 0x234.
  ctx.user = reinterpret_cast<uintptr_t>(base) + span->offset;
  return true;
}

// Whether [user, user + len) lies inside the channel's mapped result memory.
bool inside_result_memory(const vda_chn_ctx& ctx, uintptr_t user, uint64_t len) {
  // Compares by subtraction so that a huge length cannot wrap an addition. With size 4096 and a
  // start 4000 bytes in, 96 bytes remain: len 96 passes and 97 fails.
  return ctx.map_base != nullptr && user >= ctx.user && user - ctx.user <= ctx.size &&
         len <= ctx.size - (user - ctx.user);
}

// Adds the distance from the start of the memory: for ctx.phys 0x80001234, address 0x80001300 lies
// 0xCC bytes in. The range is not tested here; convert_result does so before calling.
uintptr_t to_user(const vda_chn_ctx& ctx, uint64_t phys) {
  return ctx.user + (static_cast<uint32_t>(phys) - ctx.phys);
}

// Rewrites the physical table addresses of a motion result into user addresses, and checks that
// what the record says of its tables fits the result memory. False for a record that points
// outside it.
bool convert_result(qv_vda_chn chn, qv_vda_data& data) {
  if (data.work_mode == QV_VDA_WORK_MODE_OD) {
    return data.u.od.rgn_num <= QV_VDA_OD_RESULT_RGN_MAX;
  }
  if (data.work_mode != QV_VDA_WORK_MODE_MD) return true;
  // Keeps the context unchanged for the whole conversion, so a destroy on another thread cannot
  // clear it between a check and its use.
  std::lock_guard lock(ctx_mutex());
  const vda_chn_ctx& ctx = ctx_table()[chn];
  qv_vda_md_data& md = data.u.md;
  auto in_memory = [&](void* addr) {
    uint64_t phys = reinterpret_cast<uintptr_t>(addr);
    // Testing the lower bound first keeps the subtraction from wrapping. After a destroy the size
    // is 0, so every address is refused.
    return phys >= ctx.phys && phys - ctx.phys < ctx.size;
  };
  if (md.mb_sad_valid != 0) {
    if (!in_memory(md.sad_data)) return false;
    md.sad_data = reinterpret_cast<void*>(to_user(ctx, reinterpret_cast<uintptr_t>(md.sad_data)));
    // Bytes used in one row, widened to 64 bits before multiplying. 45 columns of 16-bit values
    // give 90.
    const uint64_t row = uint64_t{md.mb_cols} * (md.sad_16bit != 0 ? 2 : 1);
    // The last row needs only its own bytes, not a full stride: 36 rows with stride 96 and row 90
    // give 96 * 35 + 90 = 3450. Zero rows are handled apart, because mb_rows - 1 would wrap.
    const uint64_t len = md.mb_rows == 0 ? 0 : uint64_t{md.stride} * (md.mb_rows - 1) + row;
    // A row longer than the stride would overlap the next one, so such a record is refused even if
    // it fits the memory.
    if (row > md.stride ||
        !inside_result_memory(ctx, reinterpret_cast<uintptr_t>(md.sad_data), len))
      return false;
  }
  if (md.obj_valid != 0) {
    if (!in_memory(md.obj_data)) return false;
    md.obj_data =
        reinterpret_cast<qv_vda_obj*>(to_user(ctx, reinterpret_cast<uintptr_t>(md.obj_data)));
    if (!inside_result_memory(ctx, reinterpret_cast<uintptr_t>(md.obj_data),
                              uint64_t{md.obj_num} * sizeof(qv_vda_obj)))
      return false;
  }
  return true;
}

}  // namespace
}  // namespace mpi

using namespace mpi;

extern "C" {

// Returns 0 for an invalid channel or one without a mapping. The address should lie in that
// channel's result memory.
uintptr_t vda_phy2_user(qv_vda_chn chn, uint64_t phys) {
  if (!chn_valid(chn)) return 0;
  std::lock_guard lock(ctx_mutex());
  const vda_chn_ctx& ctx = ctx_table()[chn];
  return ctx.map_base == nullptr ? 0 : to_user(ctx, phys);
}

uint64_t vda_user2_phy(qv_vda_chn chn, uintptr_t user) {
  if (!chn_valid(chn)) return 0;
  std::lock_guard lock(ctx_mutex());
  const vda_chn_ctx& ctx = ctx_table()[chn];
  if (ctx.map_base == nullptr) return 0;
  // The reverse of to_user, with signed 64-bit arithmetic: a user address 0xCC past ctx.user gives
  // ctx.phys + 0xCC.
  return static_cast<uint64_t>(static_cast<int64_t>(ctx.phys) +
                               (static_cast<int64_t>(user) - static_cast<int64_t>(ctx.user)));
}

qv_err_code qv_mpi_vda_create_chn(qv_vda_chn chn, const qv_vda_chn_attr* attr) {
  if (!chn_valid(chn)) return kVdaInvalidChn;
  if (attr == nullptr) return kVdaNullPtr;
  // Obtained before the driver creates anything, so a failure here has nothing to undo.
  const int mem = mem_fd();
  if (mem < 0) {
    std::fprintf(stderr, "open mem device failed \n");
    return kVdaNotReady;
  }
  const int fd = vda_fd().open(chn);
  if (fd < 0) return fd;
  if (int ret = command(fd, vda_cmd::create, record_arg(attr)); ret != 0) return ret;
  vda_mem_info info{};
  if (int ret = command(fd, vda_cmd::mem_info, &info); ret != 0) {
    // From here on the driver holds a channel, so a failed step destroys it again. The result of
    // that destroy is ignored and the original error is returned.
    command(fd, vda_cmd::destroy);
    return ret;
  }
  if (!map_result_memory(chn, mem, info)) {
    command(fd, vda_cmd::destroy);
    return kVdaNoMem;
  }
  return QV_SUCCESS;
}

qv_err_code qv_mpi_vda_destroy_chn(qv_vda_chn chn) {
  // The driver goes first: if it refuses, the mapping stays in place and the channel remains
  // usable.
  if (int ret = chn_bare(chn, vda_cmd::destroy); ret != 0) return ret;
  vda_chn_ctx gone;
  {
    std::lock_guard lock(ctx_mutex());
    // Taking the entry out under the lock hides it from later lookups and lets only one caller
    // obtain the mapping, so it cannot be unmapped twice.
    gone = std::exchange(ctx_table()[chn], {});
  }
  // Nothing mapped (never created, or destroyed already): nothing to unmap.
  if (gone.map_base != nullptr && platform::munmap(gone.map_base, gone.map_len) != 0) {
    std::fprintf(stderr, "chn %d unmap fail\n", chn);
  }
  return QV_SUCCESS;
}

qv_err_code qv_mpi_vda_get_chn_attr(qv_vda_chn chn, qv_vda_chn_attr* attr) {
  return chn_record(chn, vda_cmd::get_attr, attr);
}

qv_err_code qv_mpi_vda_set_chn_attr(qv_vda_chn chn, const qv_vda_chn_attr* attr) {
  return chn_record(chn, vda_cmd::set_attr, attr);
}

qv_err_code qv_mpi_vda_start_recv_pic(qv_vda_chn chn) { return chn_bare(chn, vda_cmd::start_recv); }

qv_err_code qv_mpi_vda_stop_recv_pic(qv_vda_chn chn) { return chn_bare(chn, vda_cmd::stop_recv); }

// Fetches one result, passing milli_sec on to the driver. The caller's structure is written only
// after conversion succeeds.
qv_err_code qv_mpi_vda_get_data(qv_vda_chn chn, qv_vda_data* data, int32_t milli_sec) {
  if (!chn_valid(chn)) return kVdaInvalidChn;
  const int fd = vda_fd().open(chn);
  if (fd < 0) return fd;
  if (data == nullptr) return kVdaNullPtr;
  vda_get_data_info rec{};
  rec.milli_sec = milli_sec;
  if (int ret = command(fd, vda_cmd::get_data, &rec); ret != 0) return ret;
  // Converted in a copy, because rec.data must keep the physical addresses for the release on
  // failure; the copy may be half rewritten by then.
  qv_vda_data result = rec.data;
  if (!convert_result(chn, result)) {
    command(fd, vda_cmd::release_data, &rec.data);
    return kVdaBadAddr;
  }
  *data = result;
  return QV_SUCCESS;
}

qv_err_code qv_mpi_vda_release_data(qv_vda_chn chn, const qv_vda_data* data) {
  return chn_record(chn, vda_cmd::release_data, data);
}

qv_err_code qv_mpi_vda_reset_od_rgn(qv_vda_chn chn, int32_t rgn) {
  if (!chn_valid(chn)) return kVdaInvalidChn;
  return command(vda_fd(), chn, vda_cmd::reset_od_rgn, &rgn);
}

qv_err_code qv_mpi_vda_query(qv_vda_chn chn, qv_vda_chn_stat* stat) {
  return chn_record(chn, vda_cmd::query, stat);
}

qv_err_code qv_mpi_vda_update_ref(qv_vda_chn chn, const qv_video_frame_info* ref) {
  return chn_record(chn, vda_cmd::update_ref, ref);
}

qv_err_code qv_mpi_vda_send_pic(qv_vda_chn chn, const qv_video_frame_info* frame,
                                int32_t milli_sec) {
  if (!chn_valid(chn)) return kVdaInvalidChn;
  if (frame == nullptr) return kVdaNullPtr;
  // The frame is copied into the record so that it travels with the wait time in one command.
  vda_send_pic_info rec{*frame, milli_sec, 0};
  return command(vda_fd(), chn, vda_cmd::send_pic, &rec);
}

// Opens the channel's node if needed and returns its descriptor, or an error code. The slot still
// uses that descriptor for later commands, so callers must not close it.
int32_t qv_mpi_vda_get_fd(qv_vda_chn chn) {
  if (!chn_valid(chn)) return kVdaInvalidChn;
  return vda_fd().open(chn);
}

}  // extern "C"

// Covers the qv_mpi_ functions only; vda_phy2_user and vda_user2_phy have no line here.
QV_MPI_ALIAS(vda_create_chn);
QV_MPI_ALIAS(vda_destroy_chn);
QV_MPI_ALIAS(vda_get_chn_attr);
QV_MPI_ALIAS(vda_set_chn_attr);
QV_MPI_ALIAS(vda_start_recv_pic);
QV_MPI_ALIAS(vda_stop_recv_pic);
QV_MPI_ALIAS(vda_get_data);
QV_MPI_ALIAS(vda_release_data);
QV_MPI_ALIAS(vda_reset_od_rgn);
QV_MPI_ALIAS(vda_query);
QV_MPI_ALIAS(vda_update_ref);
QV_MPI_ALIAS(vda_send_pic);
QV_MPI_ALIAS(vda_get_fd);
