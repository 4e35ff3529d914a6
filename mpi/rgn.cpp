/*
 * Manages overlay regions: each call checks its arguments, packs them behind the handle into a
 * record and sends it to the region node. Canvases lent by the driver are mapped into the process
 * and remembered per handle and canvas index, so repeated requests reuse the mapping. The region
 * mutex guards both that table and the opening of the node, and it is not recursive, so code
 * holding it must not send a region command. Mappings are dropped when a region is destroyed, when
 * the driver reports a replaced canvas, and at exit.
 */
#include <fcntl.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <utility>

#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/node.h"
#include "mpi/rgn_records.h"
#include "qv_mmz.h"
#include "qv_rgn.h"

namespace mpi {
namespace {

constexpr qv_err_code kRgnIllegalParam = err(QV_MOD_ID_RGN, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kRgnNullPtr = err(QV_MOD_ID_RGN, QV_ERR_NULL_PTR);
constexpr qv_err_code kRgnNoMem = err(QV_MOD_ID_RGN, QV_ERR_NOMEM);
// The driver's signal, in answer to set_attr, that the region's canvases were replaced. It is not
// passed on to the caller as an error.
constexpr qv_err_code kRgnCanvasReplaced = err(QV_MOD_ID_RGN, QV_ERR_NOBUF);

std::mutex& rgn_mutex() {
  static std::mutex m;
  return m;
}

const NodeDesc kRgnDesc{"/dev/rgn", O_RDONLY, QV_MOD_ID_RGN, not_ready(QV_MOD_ID_RGN),
                        [](int, int) { std::printf("open /dev/rgn error.\n"); }};

NodeSlots& rgn_fd() {
  static NodeSlots slots(kRgnDesc, 1, &rgn_mutex());
  return slots;
}

int mpi_rgn_open_dev() { return rgn_fd().open(); }

// A canvas the process has mapped. Each canvas index keeps its own address and size, so an answer
// that moves a canvas without the replacement signal is mapped afresh, and each mapping is
// unmapped with the size it was mapped with.
struct CanvasMapping {
  uint32_t phys = 0;
  uint32_t size = 0;
  void* user = nullptr;
};

// The mappings of one region, indexed by the canvas index in the driver's answer.
struct rgn_canvas_map {
  std::array<CanvasMapping, QV_RGN_MAX_CANVAS_NUM> canvas;
};

// Guarded by the region mutex.
std::array<rgn_canvas_map, QV_RGN_HANDLE_MAX>& canvas_table() {
  static std::array<rgn_canvas_map, QV_RGN_HANDLE_MAX> table{};
  return table;
}

bool mpi_rgn_check_handle(qv_rgn_handle handle) {
  if (handle < QV_RGN_HANDLE_MAX) return true;
  QV_DIAG("handle: %u is error!\n", handle);
  return false;
}

bool mpi_rgn_check_null(const void* ptr) {
  if (ptr != nullptr) return true;
  QV_DIAG("NULL pointer detected.\n");
  return false;
}

bool mpi_rgn_check_handle_num(uint32_t handle_num) {
  if (handle_num >= QV_RGN_BATCH_HANDLE_MIN && handle_num <= QV_RGN_BATCH_HANDLE_MAX) return true;
  QV_DIAG("handle_num: %d is error!\n", static_cast<int>(handle_num));
  return false;
}

// Clearing the entry makes a second call on it harmless and keeps same_canvas from matching an
// address that is no longer mapped.
void unmap_canvas(CanvasMapping& m) {
  if (m.user != nullptr) qv_mpi_sys_munmap(m.user, m.size);
  m = {};
}

// The caller holds the region mutex and has checked the handle, which indexes the table directly.
// Unmapping under the mutex is allowed because munmap, unlike mmap, does not take the system
// mutex.
void drop_mappings_locked(qv_rgn_handle handle) {
  for (auto& m : canvas_table()[handle].canvas) unmap_canvas(m);
}

void drop_mappings(qv_rgn_handle handle) {
  std::lock_guard lock(rgn_mutex());
  drop_mappings_locked(handle);
}

// The handle, then every pointer, then the node: the order of every region call.
template <class... Ptrs>
qv_err_code check(qv_rgn_handle handle, const Ptrs*... ptrs) {
  if (!mpi_rgn_check_handle(handle)) return kRgnIllegalParam;
  if (!(mpi_rgn_check_null(ptrs) && ...)) return kRgnNullPtr;
  return QV_SUCCESS;
}

// Opening the node locks the region mutex for a moment, so the caller must not hold it. The
// command itself runs after the mutex is released.
template <class Record>
qv_err_code rgn_command(uint32_t cmd, Record& record) {
  return command(rgn_fd(), 0, cmd, &record);
}

qv_err_code handle_command(qv_rgn_handle handle, uint32_t cmd) {
  if (qv_err_code ret = check(handle); ret != QV_SUCCESS) return ret;
  rgn_handle_info rec{handle};
  return rgn_command(cmd, rec);
}

// Returns a canvas the driver has lent but the caller will not receive. Callers ignore the result,
// since they already have an error to report.
qv_err_code give_canvas_back(qv_rgn_handle handle) {
  rgn_handle_info rec{handle};
  return rgn_command(rgn_cmd::put_canvas, rec);
}

// An empty entry has a null user address and so matches no answer, whatever its other fields hold.
bool same_canvas(const CanvasMapping& m, const rgn_canvas_answer& answer) {
  return m.user != nullptr && m.phys == answer.info.phys_addr && m.size == answer.size;
}

// The user address of the answered canvas, mapped on first use and again whenever the driver
// moves or resizes it; null when the mapping failed. The mapping itself runs outside the region
// mutex: it takes the system mutex, which the system exit holds while it drops the canvases.
void* canvas_address(qv_rgn_handle handle, const rgn_canvas_answer& answer) {
  CanvasMapping stale;
  {
    std::lock_guard lock(rgn_mutex());
    CanvasMapping& m = canvas_table()[handle].canvas[answer.index];
    if (same_canvas(m, answer)) return m.user;
    // Emptying the entry under the mutex makes this call the sole owner of the old mapping, so no
    // other call can unmap it again. If the entry has size 0x1000 and the answer says 0x2000 at
    // the same address, the old mapping leaves here and is unmapped with 0x1000.
    stale = std::exchange(m, {});
  }
  unmap_canvas(stale);
  CanvasMapping fresh{answer.info.phys_addr, answer.size,
                      qv_mpi_sys_mmap(answer.info.phys_addr, answer.size)};
  // The entry was emptied above, so after a failed mapping the next request starts afresh.
  if (fresh.user == nullptr) return nullptr;
  std::lock_guard lock(rgn_mutex());
  CanvasMapping& m = canvas_table()[handle].canvas[answer.index];
  // Another call may have mapped the same canvas meanwhile; one mapping stays.
  if (same_canvas(m, answer)) {
    unmap_canvas(fresh);
    return m.user;
  }
  // After the swap, fresh holds whatever the entry held: nothing, or a different canvas that
  // another call stored in the meantime. The next line unmaps it with its own size.
  std::swap(m, fresh);
  unmap_canvas(fresh);
  return m.user;
}

// Shared by attaching and setting display attributes, which send the same record and differ only
// in the command word.
qv_err_code chn_attr_command(qv_rgn_handle handle, const qv_chn_addr* chn,
                             const qv_rgn_chn_attr* attr, uint32_t cmd) {
  if (qv_err_code ret = check(handle, attr, chn); ret != QV_SUCCESS) return ret;
  rgn_chn_attr_info rec{handle, *chn, *attr};
  return rgn_command(cmd, rec);
}

}  // namespace
}  // namespace mpi

using namespace mpi;

extern "C" {

qv_err_code qv_mpi_rgn_create(qv_rgn_handle handle, const qv_rgn_attr* attr) {
  if (qv_err_code ret = check(handle, attr); ret != QV_SUCCESS) return ret;
  rgn_attr_info rec{handle, *attr};
  return rgn_command(rgn_cmd::create, rec);
}

qv_err_code qv_mpi_rgn_destroy(qv_rgn_handle handle) {
  if (qv_err_code ret = check(handle); ret != QV_SUCCESS) return ret;
  // The node is opened first, so a failure here leaves the region's mappings intact.
  int fd = mpi_rgn_open_dev();
  if (fd < 0) return fd;
  // The process lets go of the canvases before the driver destroys the region behind them. User
  // addresses handed out earlier are invalid from here on, even if the command then fails; a later
  // canvas request maps again.
  drop_mappings(handle);
  rgn_handle_info rec{handle};
  return command(fd, rgn_cmd::destroy, &rec);
}

qv_err_code qv_mpi_rgn_get_attr(qv_rgn_handle handle, qv_rgn_attr* attr) {
  if (qv_err_code ret = check(handle, attr); ret != QV_SUCCESS) return ret;
  rgn_attr_info rec{handle, {}};
  qv_err_code ret = rgn_command(rgn_cmd::get_attr, rec);
  // The caller's structure is written only on success and otherwise keeps its contents.
  if (ret == QV_SUCCESS) *attr = rec.attr;
  return ret;
}

qv_err_code qv_mpi_rgn_set_attr(qv_rgn_handle handle, const qv_rgn_attr* attr) {
  if (qv_err_code ret = check(handle, attr); ret != QV_SUCCESS) return ret;
  rgn_attr_info rec{handle, *attr};
  qv_err_code ret = rgn_command(rgn_cmd::set_attr, rec);
  // Any other answer, success included, leaves the mappings in place. A replaced canvas means the
  // attributes were taken but the old mappings are stale, so they are dropped and the next canvas
  // request maps the new memory.
  if (ret != kRgnCanvasReplaced) return ret;
  drop_mappings(handle);
  return QV_SUCCESS;
}

qv_err_code qv_mpi_rgn_set_bmp(qv_rgn_handle handle, const qv_rgn_bmp* bmp) {
  if (qv_err_code ret = check(handle, bmp); ret != QV_SUCCESS) return ret;
  rgn_bmp_info rec = rgn_bmp_record(handle, *bmp);
  return rgn_command(rgn_cmd::set_bmp, rec);
}

// Borrows a canvas from the driver and fills info with its description and a user address. Once
// the driver has answered, each failure path gives the canvas back, because the caller gets no
// canvas to finish with update_canvas.
qv_err_code qv_mpi_rgn_get_canvas_info(qv_rgn_handle handle, qv_rgn_canvas_info* info) {
  if (qv_err_code ret = check(handle, info); ret != QV_SUCCESS) return ret;
  rgn_canvas_answer answer{};
  answer.handle = handle;
  if (qv_err_code ret = rgn_command(rgn_cmd::get_canvas, answer); ret != QV_SUCCESS) return ret;
  if (answer.index >= QV_RGN_MAX_CANVAS_NUM) {
    // An index the table has no slot for is a driver fault; the canvas goes back unused.
    QV_DIAG("canvas index: %u is error!\n", answer.index);
    give_canvas_back(handle);
    return kRgnIllegalParam;
  }
  void* user = canvas_address(handle, answer);
  if (user == nullptr) {
    give_canvas_back(handle);
    return kRgnNoMem;
  }
  *info = answer.info;
  // Replaces the address field of the driver's answer with the address valid in this process.
  info->user_addr = user;
  return QV_SUCCESS;
}

qv_err_code qv_mpi_rgn_update_canvas(qv_rgn_handle handle) {
  return handle_command(handle, rgn_cmd::update_canvas);
}

qv_err_code qv_mpi_rgn_attach_to_chn(qv_rgn_handle handle, const qv_chn_addr* chn,
                                     const qv_rgn_chn_attr* attr) {
  return chn_attr_command(handle, chn, attr, rgn_cmd::attach);
}

qv_err_code qv_mpi_rgn_detach_from_chn(qv_rgn_handle handle, const qv_chn_addr* chn) {
  if (qv_err_code ret = check(handle, chn); ret != QV_SUCCESS) return ret;
  rgn_chn_info rec{handle, *chn};
  return rgn_command(rgn_cmd::detach, rec);
}

qv_err_code qv_mpi_rgn_set_display_attr(qv_rgn_handle handle, const qv_chn_addr* chn,
                                        const qv_rgn_chn_attr* attr) {
  return chn_attr_command(handle, chn, attr, rgn_cmd::set_display_attr);
}

qv_err_code qv_mpi_rgn_get_display_attr(qv_rgn_handle handle, const qv_chn_addr* chn,
                                        qv_rgn_chn_attr* attr) {
  if (qv_err_code ret = check(handle, attr, chn); ret != QV_SUCCESS) return ret;
  rgn_chn_attr_info rec{handle, *chn, {}};
  qv_err_code ret = rgn_command(rgn_cmd::get_display_attr, rec);
  if (ret == QV_SUCCESS) *attr = rec.attr;
  return ret;
}

qv_err_code qv_mpi_rgn_batch_begin(uint32_t* group, uint32_t handle_num,
                                   const qv_rgn_handle* handles) {
  // Checked in the order group, count, array, so a bad count is reported before a null array. The
  // array travels as a pointer and must stay valid until the call returns.
  if (!mpi_rgn_check_null(group)) return kRgnNullPtr;
  if (!mpi_rgn_check_handle_num(handle_num)) return kRgnIllegalParam;
  if (!mpi_rgn_check_null(handles)) return kRgnNullPtr;
  rgn_batch_begin_info rec{0, handle_num, handles};
  qv_err_code ret = rgn_command(rgn_cmd::batch_begin, rec);
  if (ret == QV_SUCCESS) *group = rec.group;
  return ret;
}

qv_err_code qv_mpi_rgn_batch_end(uint32_t group) {
  rgn_batch_end_info rec{group};
  return rgn_command(rgn_cmd::batch_end, rec);
}

// Canvas mappings outlive the descriptor they were made alongside, so the table is left alone. The
// next region command opens the node again.
qv_err_code qv_mpi_rgn_close_fd(void) {
  int ret = rgn_fd().close();
  if (ret != 0) std::perror("close region fail.\n");
  return ret;
}

// Drops the mappings of all handles under one hold of the mutex, which is why it uses the locked
// variant. It sends nothing to the driver and leaves the node open. The system exit calls it with
// the system mutex held, so the lock order is system first, then region.
qv_err_code mpi_rgn_exit(void) {
  std::lock_guard lock(rgn_mutex());
  for (qv_rgn_handle handle = 0; handle < QV_RGN_HANDLE_MAX; ++handle) {
    drop_mappings_locked(handle);
  }
  return QV_SUCCESS;
}

}  // extern "C"

QV_MPI_ALIAS(rgn_create);
QV_MPI_ALIAS(rgn_destroy);
QV_MPI_ALIAS(rgn_get_attr);
QV_MPI_ALIAS(rgn_set_attr);
QV_MPI_ALIAS(rgn_set_bmp);
QV_MPI_ALIAS(rgn_get_canvas_info);
QV_MPI_ALIAS(rgn_update_canvas);
QV_MPI_ALIAS(rgn_attach_to_chn);
QV_MPI_ALIAS(rgn_detach_from_chn);
QV_MPI_ALIAS(rgn_set_display_attr);
QV_MPI_ALIAS(rgn_get_display_attr);
QV_MPI_ALIAS(rgn_batch_begin);
QV_MPI_ALIAS(rgn_batch_end);
QV_MPI_ALIAS(rgn_close_fd);
