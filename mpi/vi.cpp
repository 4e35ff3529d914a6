/*
 * Gives C callers the video input calls. A typical one checks its arguments, opens a descriptor on
 * /dev/vi and sends a single command through it. Channels and ports keep their descriptors in two
 * separate tables, and a bind word tells the driver which channel or port a descriptor serves. The
 * public functions are thin: they pick a command word and pass it to a helper that takes a record,
 * a plain value or nothing. Both tables are built on one mutex, which qv_mpi_vi_close_fd holds
 * while it closes everything.
 */
#include <fcntl.h>

#include <cstdio>
#include <mutex>
#include <type_traits>

#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/node.h"
#include "mpi/vi_records.h"
#include "platform/safe_mem.h"
#include "qv_vi.h"

namespace mpi {
namespace {

constexpr qv_err_code kViInvalidDev = err(QV_MOD_ID_VI, QV_ERR_INVALID_DEVID);
constexpr qv_err_code kViInvalidChn = err(QV_MOD_ID_VI, QV_ERR_INVALID_CHNID);
constexpr qv_err_code kViNullPtr = err(QV_MOD_ID_VI, QV_ERR_NULL_PTR);
// Goes into both node descriptions below as the code for a failed open, so callers see a module
// error code and not a raw errno.
constexpr qv_err_code kViNotReady = not_ready(QV_MOD_ID_VI);
constexpr qv_err_code kViNotSupported = not_supported(QV_MOD_ID_VI);
// Used by qv_mpi_vi_close_fd alone, when at least one descriptor could not be closed.
constexpr qv_err_code kViBusy = err(QV_MOD_ID_VI, QV_ERR_BUSY);

// Each port has a row of slots; only the row's first slot is ever opened.
constexpr int kPortSlotsPerRow = 4;

// One mutex for both descriptor tables, so that a single lock covers closing them together. As a
// function-local static it is built on first use, whichever table asks first.
std::mutex& vi_module_mutex() {
  static std::mutex m;
  return m;
}

// Slot number and channel number are the same here, so the failure message and the bind word use
// the number as it comes. Channel 3, for example, is bound with the word 0x83.
const NodeDesc kViChnDesc{
    "/dev/vi",
    O_RDONLY,
    QV_MOD_ID_VI,
    kViNotReady,
    [](int chn, int result) { std::printf("open chn %d err, ret:%d \n", chn, result); },
    kViBind,
    [](int chn) { return vi_chn_bind_word(chn); }};

// This table is indexed by slot, not by port, so the bind word needs the slot divided by the row
// length first. Port 2 opens slot 8, and 8 / 4 = 2 gives the bind word 0x820000.
const NodeDesc kViPortDesc{"/dev/vi",
                           O_RDONLY,
                           QV_MOD_ID_VI,
                           kViNotReady,
                           [](int slot, int result) {
                             // Splits the slot back into port and place in the row: slot 8 prints
                             // as vi(2,0). The second number stays 0 as long as slots are opened
                             // through mpi_vi_open_dev, which lands on the start of a row.
                             std::printf("open vi(%d,%d) err, ret:%d \n", slot / kPortSlotsPerRow,
                                         slot % kPortSlotsPerRow, result);
                           },
                           kViBind,
                           [](int slot) { return vi_port_bind_word(slot / kPortSlotsPerRow); }};

// The table has exactly as many slots as chn_valid accepts channels. Its mutex is complete before
// the table is, so at exit the table is destroyed first and never outlives the lock it points to.
NodeSlots& vi_chn_fd() {
  static NodeSlots slots(kViChnDesc, QV_VI_MAX_CHN_NUM, &vi_module_mutex());
  return slots;
}

// Counted in slots, not ports: the highest valid port, QV_VI_MAX_DEV_NUM - 1, maps to the first
// slot of the last row and so stays inside the table.
NodeSlots& vi_port_fd() {
  static NodeSlots slots(kViPortDesc, QV_VI_MAX_DEV_NUM * kPortSlotsPerRow, &vi_module_mutex());
  return slots;
}

// Neither opener checks its index, so the range check has to come first. The result is a
// descriptor, or a negative error code that can be returned to the caller as it is.
int mpi_vi_open_chn(qv_vi_chn chn) { return vi_chn_fd().open(chn); }
int mpi_vi_open_dev(qv_vi_dev dev) { return vi_port_fd().open(dev * kPortSlotsPerRow); }

// The public function a check line names.
struct Caller {
  // Points at the public function's __func__, which has static storage, so the pointer stays valid
  // however long the struct is kept.
  const char* func;
  int line;
};
// Has to be a macro: __func__ and __LINE__ take their values from the place where they are
// expanded, so an ordinary function here would report itself and not the public call.
#define VI_CALLER \
  Caller { __func__, __LINE__ }

// Returns true when the port may be used. The cast to unsigned lets one comparison reject both
// ends: -1 becomes 4294967295, which is far above the limit.
bool port_valid(Caller at, qv_vi_dev dev) {
  if (static_cast<uint32_t>(dev) < QV_VI_MAX_DEV_NUM) return true;
  diag_lower(at.func, at.line, "vi_port_id(%d) must be in [0, %d)\r\n", dev, QV_VI_MAX_DEV_NUM);
  return false;
}

bool chn_valid(Caller at, qv_vi_chn chn) {
  if (static_cast<uint32_t>(chn) < QV_VI_MAX_CHN_NUM) return true;
  diag_lower(at.func, at.line, "vi_chn_id(%d) must be in [0, %d)\r\n", chn, QV_VI_MAX_CHN_NUM);
  return false;
}

// The callers run this after the index check, so a call with both a bad index and a null pointer
// reports the index.
bool ptr_valid(Caller at, const void* ptr) {
  if (ptr != nullptr) return true;
  diag_lower(at.func, at.line, "NULL pointer \r\n");
  return false;
}

// The one-command calls: the index, the record (where there is one), the open, the command with
// the caller's record itself.
template <class Record>
qv_err_code chn_record(Caller at, qv_vi_chn chn, uint32_t cmd, Record* record) {
  if (!chn_valid(at, chn)) return kViInvalidChn;
  if (!ptr_valid(at, record)) return kViNullPtr;
  // The descriptor is handed on without a test here, so the result of a failed open travels into
  // command_on_open together with the command. mod_param and the frame calls test it themselves.
  int fd = mpi_vi_open_chn(chn);
  return command_on_open(fd, cmd, record_arg(record));
}

qv_err_code chn_bare(Caller at, qv_vi_chn chn, uint32_t cmd) {
  if (!chn_valid(at, chn)) return kViInvalidChn;
  int fd = mpi_vi_open_chn(chn);
  return command_on_open(fd, cmd);
}

qv_err_code chn_value(Caller at, qv_vi_chn chn, uint32_t cmd, int32_t value) {
  if (!chn_valid(at, chn)) return kViInvalidChn;
  int fd = mpi_vi_open_chn(chn);
  // Sends the address of the by-value parameter, which lives until this function returns, so the
  // public setters can take plain numbers and need no null check.
  return command_on_open(fd, cmd, &value);
}

template <class Record>
qv_err_code port_record(Caller at, qv_vi_dev dev, uint32_t cmd, Record* record) {
  // Same order of checks as chn_record, but a bad index yields the device code, and the descriptor
  // comes from the port table.
  if (!port_valid(at, dev)) return kViInvalidDev;
  if (!ptr_valid(at, record)) return kViNullPtr;
  int fd = mpi_vi_open_dev(dev);
  return command_on_open(fd, cmd, record_arg(record));
}

qv_err_code port_bare(Caller at, qv_vi_dev dev, uint32_t cmd) {
  if (!port_valid(at, dev)) return kViInvalidDev;
  int fd = mpi_vi_open_dev(dev);
  return command_on_open(fd, cmd);
}

// Module parameters live on port 0's descriptor, opened before the record is looked at.
template <class Record>
qv_err_code mod_param(Caller at, uint32_t cmd, Record* record) {
  // Port 0 is a constant and always in range, so no index check is needed. Because the open comes
  // first, a null record on a device that cannot be opened returns the open error, not kViNullPtr.
  int fd = mpi_vi_open_dev(0);
  if (fd < 0) return fd;
  if (!ptr_valid(at, record)) return kViNullPtr;
  return command(fd, cmd, record_arg(record));
}

// Walks every slot of a table; a failed close is reported and the walk goes on.
bool close_all(NodeSlots& slots, const char* failure) {
  bool failed = false;
  for (int i = 0; i < slots.count(); ++i) {
    // A slot with no descriptor reads as negative and is skipped, so close_locked runs on open
    // slots only. The mutex is already held by qv_mpi_vi_close_fd at this point.
    if (slots.fd(i) >= 0 && slots.close_locked(i) != 0) {
      std::perror(failure);
      failed = true;
    }
  }
  return failed;
}

}  // namespace
}  // namespace mpi

using namespace mpi;

extern "C" {

qv_err_code qv_mpi_vi_set_dev_attr(qv_vi_dev dev, const qv_vi_dev_attr* attr) {
  return port_record(VI_CALLER, dev, kViSetDevAttr, attr);
}
// The command gets the caller's own struct, with no local copy in between, so nothing on this side
// keeps *attr unchanged if the command fails. The same goes for the other getters built on
// port_record and chn_record.
qv_err_code qv_mpi_vi_get_dev_attr(qv_vi_dev dev, qv_vi_dev_attr* attr) {
  return port_record(VI_CALLER, dev, kViGetDevAttr, attr);
}
qv_err_code qv_mpi_vi_set_dev_attr_ex(qv_vi_dev dev, const qv_vi_dev_attr_ex* attr) {
  return port_record(VI_CALLER, dev, kViSetDevAttrEx, attr);
}
qv_err_code qv_mpi_vi_get_dev_attr_ex(qv_vi_dev dev, qv_vi_dev_attr_ex* attr) {
  return port_record(VI_CALLER, dev, kViGetDevAttrEx, attr);
}
qv_err_code qv_mpi_vi_enable_dev(qv_vi_dev dev) { return port_bare(VI_CALLER, dev, kViEnableDev); }
qv_err_code qv_mpi_vi_disable_dev(qv_vi_dev dev) {
  return port_bare(VI_CALLER, dev, kViDisableDev);
}
qv_err_code qv_mpi_vi_enable_dll_slave(qv_vi_dev dev) {
  return port_bare(VI_CALLER, dev, kViEnableDllSlave);
}
qv_err_code qv_mpi_vi_disable_dll_slave(qv_vi_dev dev) {
  return port_bare(VI_CALLER, dev, kViDisableDllSlave);
}

qv_err_code qv_mpi_vi_set_chn_attr(qv_vi_chn chn, const qv_vi_chn_attr* attr) {
  return chn_record(VI_CALLER, chn, kViSetChnAttr, attr);
}
qv_err_code qv_mpi_vi_get_chn_attr(qv_vi_chn chn, qv_vi_chn_attr* attr) {
  return chn_record(VI_CALLER, chn, kViGetChnAttr, attr);
}
// Takes the same attribute struct as qv_mpi_vi_set_chn_attr; the command word alone tells the
// driver which of the two settings is meant.
qv_err_code qv_mpi_vi_set_minor_chn_attr(qv_vi_chn chn, const qv_vi_chn_attr* attr) {
  return chn_record(VI_CALLER, chn, kViSetMinorChnAttr, attr);
}
qv_err_code qv_mpi_vi_get_minor_chn_attr(qv_vi_chn chn, qv_vi_chn_attr* attr) {
  return chn_record(VI_CALLER, chn, kViGetMinorChnAttr, attr);
}
qv_err_code qv_mpi_vi_enable_chn(qv_vi_chn chn) { return chn_bare(VI_CALLER, chn, kViEnableChn); }
qv_err_code qv_mpi_vi_disable_chn(qv_vi_chn chn) { return chn_bare(VI_CALLER, chn, kViDisableChn); }
qv_err_code qv_mpi_vi_enable_chn_interrupt(qv_vi_chn chn) {
  return chn_bare(VI_CALLER, chn, kViEnableChnInterrupt);
}
qv_err_code qv_mpi_vi_disable_chn_interrupt(qv_vi_chn chn) {
  return chn_bare(VI_CALLER, chn, kViDisableChnInterrupt);
}
// chn_value carries an int32_t, so the depth is cast. The four bytes stay the same, and the
// command word is declared for a uint32_t of equal size.
qv_err_code qv_mpi_vi_set_frame_depth(qv_vi_chn chn, uint32_t depth) {
  return chn_value(VI_CALLER, chn, kViSetFrameDepth, static_cast<int32_t>(depth));
}
qv_err_code qv_mpi_vi_get_frame_depth(qv_vi_chn chn, uint32_t* depth) {
  return chn_record(VI_CALLER, chn, kViGetFrameDepth, depth);
}
qv_err_code qv_mpi_vi_set_vbi_attr(qv_vi_chn chn, const qv_vi_vbi_attr* attr) {
  return chn_record(VI_CALLER, chn, kViSetVbiAttr, attr);
}
qv_err_code qv_mpi_vi_get_vbi_attr(qv_vi_chn chn, qv_vi_vbi_attr* attr) {
  return chn_record(VI_CALLER, chn, kViGetVbiAttr, attr);
}
qv_err_code qv_mpi_vi_enable_vbi(qv_vi_chn chn) { return chn_bare(VI_CALLER, chn, kViEnableVbi); }
qv_err_code qv_mpi_vi_disable_vbi(qv_vi_chn chn) { return chn_bare(VI_CALLER, chn, kViDisableVbi); }
qv_err_code qv_mpi_vi_set_vbi_mode(qv_vi_chn chn, int32_t mode) {
  return chn_value(VI_CALLER, chn, kViSetVbiMode, mode);
}
qv_err_code qv_mpi_vi_get_vbi_mode(qv_vi_chn chn, int32_t* mode) {
  return chn_record(VI_CALLER, chn, kViGetVbiMode, mode);
}
qv_err_code qv_mpi_vi_bind_chn(qv_vi_chn chn, const qv_vi_chn_bind_attr* attr) {
  return chn_record(VI_CALLER, chn, kViBindChn, attr);
}
qv_err_code qv_mpi_vi_unbind_chn(qv_vi_chn chn) { return chn_bare(VI_CALLER, chn, kViUnbindChn); }
qv_err_code qv_mpi_vi_get_chn_bind(qv_vi_chn chn, qv_vi_chn_bind_attr* attr) {
  return chn_record(VI_CALLER, chn, kViGetChnBind, attr);
}
qv_err_code qv_mpi_vi_set_user_pic(qv_vi_chn chn, const qv_vi_user_pic* pic) {
  return chn_record(VI_CALLER, chn, kViSetUserPic, pic);
}
qv_err_code qv_mpi_vi_enable_user_pic(qv_vi_chn chn) {
  return chn_bare(VI_CALLER, chn, kViEnableUserPic);
}
qv_err_code qv_mpi_vi_disable_user_pic(qv_vi_chn chn) {
  return chn_bare(VI_CALLER, chn, kViDisableUserPic);
}
qv_err_code qv_mpi_vi_query(qv_vi_chn chn, qv_vi_chn_stat* stat) {
  return chn_record(VI_CALLER, chn, kViQuery, stat);
}
qv_err_code qv_mpi_vi_set_rotation(qv_vi_chn chn, int32_t rotation) {
  return chn_value(VI_CALLER, chn, kViSetRotation, rotation);
}
qv_err_code qv_mpi_vi_get_rotation(qv_vi_chn chn, int32_t* rotation) {
  return chn_record(VI_CALLER, chn, kViGetRotation, rotation);
}
qv_err_code qv_mpi_vi_get_chn_luma(qv_vi_chn chn, qv_vi_chn_luma* luma) {
  return chn_record(VI_CALLER, chn, kViGetChnLuma, luma);
}
qv_err_code qv_mpi_vi_set_skip_mode(qv_vi_chn chn, int32_t mode) {
  return chn_value(VI_CALLER, chn, kViSetSkipMode, mode);
}
qv_err_code qv_mpi_vi_get_skip_mode(qv_vi_chn chn, int32_t* mode) {
  return chn_record(VI_CALLER, chn, kViGetSkipMode, mode);
}
qv_err_code qv_mpi_vi_set_skip_mode_ex(qv_vi_chn chn, const qv_vi_skip_mode_ex* mode) {
  return chn_record(VI_CALLER, chn, kViSetSkipModeEx, mode);
}
qv_err_code qv_mpi_vi_get_skip_mode_ex(qv_vi_chn chn, qv_vi_skip_mode_ex* mode) {
  return chn_record(VI_CALLER, chn, kViGetSkipModeEx, mode);
}
// Only the channel is checked on this side; the pool number goes to the driver as given, and so do
// the values in the other calls that use chn_value.
qv_err_code qv_mpi_vi_attach_vb_pool(qv_vi_chn chn, qv_vb_pool pool) {
  return chn_value(VI_CALLER, chn, kViAttachVbPool, pool);
}
qv_err_code qv_mpi_vi_detach_vb_pool(qv_vi_chn chn) {
  return chn_bare(VI_CALLER, chn, kViDetachVbPool);
}
qv_err_code qv_mpi_vi_detach_vb_pool_by_pool_id(qv_vi_chn chn, qv_vb_pool pool) {
  return chn_value(VI_CALLER, chn, kViDetachVbPoolById, pool);
}
qv_err_code qv_mpi_vi_set_chn_vb_src(qv_vi_chn chn, int32_t src) {
  return chn_value(VI_CALLER, chn, kViSetChnVbSrc, src);
}
qv_err_code qv_mpi_vi_get_chn_vb_src(qv_vi_chn chn, int32_t* src) {
  return chn_record(VI_CALLER, chn, kViGetChnVbSrc, src);
}
qv_err_code qv_mpi_vi_set_frame_interrupt_attr(qv_vi_chn chn,
                                               const qv_vi_frame_interrupt_attr* attr) {
  return chn_record(VI_CALLER, chn, kViSetFrameInterruptAttr, attr);
}
qv_err_code qv_mpi_vi_get_frame_interrupt_attr(qv_vi_chn chn, qv_vi_frame_interrupt_attr* attr) {
  return chn_record(VI_CALLER, chn, kViGetFrameInterruptAttr, attr);
}

qv_err_code qv_mpi_vi_get_frame(qv_vi_chn chn, qv_video_frame_info* frame, int32_t milli_sec) {
  if (!chn_valid(VI_CALLER, chn)) return kViInvalidChn;
  if (!ptr_valid(VI_CALLER, frame)) return kViNullPtr;
  int fd = mpi_vi_open_chn(chn);
  if (fd < 0) return fd;
  // The kernel record is larger than the caller's frame because it also carries the wait time, so
  // the caller's pointer cannot be sent directly. Clearing it makes the reserved word 0.
  vi_kernel_frame rec{};
  rec.milli_sec = milli_sec;
  int ret = command(fd, kViGetFrame, &rec);
  // The frame is copied out only after the driver answered 0, so a timeout or other failure leaves
  // the caller's frame as it was. A refused copy is reported with the null pointer code.
  if (ret == 0 && memcpy_s(frame, sizeof *frame, &rec.frame, sizeof rec.frame) != QV_EOK) {
    return kViNullPtr;
  }
  return ret;
}

qv_err_code qv_mpi_vi_release_frame(qv_vi_chn chn, const qv_video_frame_info* frame) {
  if (!chn_valid(VI_CALLER, chn)) return kViInvalidChn;
  if (!ptr_valid(VI_CALLER, frame)) return kViNullPtr;
  int fd = mpi_vi_open_chn(chn);
  if (fd < 0) return fd;
  // Left uninitialised because the copy on the next line fills all of it before it is sent. The
  // driver then works on this copy, and the caller's const frame is not touched.
  qv_video_frame_info rec;
  if (memcpy_s(&rec, sizeof rec, frame, sizeof *frame) != QV_EOK) return kViNullPtr;
  return command(fd, kViReleaseFrame, &rec);
}

// Returns the descriptor from the same table the channel commands use. The caller should not close
// it, since the table would go on using the number; qv_mpi_vi_close_fd is the way to close it.
int32_t qv_mpi_vi_get_fd(qv_vi_chn chn) {
  if (!chn_valid(VI_CALLER, chn)) return kViInvalidChn;
  return mpi_vi_open_chn(chn);
}

qv_err_code qv_mpi_vi_set_mod_param(const qv_vi_mod_param* param) {
  return mod_param(VI_CALLER, kViSetModParam, param);
}
qv_err_code qv_mpi_vi_get_mod_param(qv_vi_mod_param* param) {
  return mod_param(VI_CALLER, kViGetModParam, param);
}

qv_err_code qv_mpi_vi_close_fd(void) {
  // Held across both walks, so the two tables are closed under one lock.
  std::lock_guard lock(vi_module_mutex());
  bool failed = close_all(vi_port_fd(), "close vi dev fail");
  // close_all stands to the left of || on purpose: with the operands swapped, a failure among the
  // ports would short-circuit and leave the channel descriptors open.
  failed = close_all(vi_chn_fd(), "close vi chn fail") || failed;
  return failed ? kViBusy : QV_SUCCESS;
}

// Both calls answer at once without checking the channel or opening the device, so even an invalid
// channel number gets kViNotSupported.
qv_err_code qv_mpi_vi_enable_cas_chn(qv_vi_chn) { return kViNotSupported; }
qv_err_code qv_mpi_vi_disable_cas_chn(qv_vi_chn) { return kViNotSupported; }

}  // extern "C"

// One entry for each public function above, written without the qv_mpi_ prefix. A new public call
// needs its own line here.
QV_MPI_ALIAS(vi_set_dev_attr);
QV_MPI_ALIAS(vi_get_dev_attr);
QV_MPI_ALIAS(vi_set_dev_attr_ex);
QV_MPI_ALIAS(vi_get_dev_attr_ex);
QV_MPI_ALIAS(vi_enable_dev);
QV_MPI_ALIAS(vi_disable_dev);
QV_MPI_ALIAS(vi_enable_dll_slave);
QV_MPI_ALIAS(vi_disable_dll_slave);
QV_MPI_ALIAS(vi_set_chn_attr);
QV_MPI_ALIAS(vi_get_chn_attr);
QV_MPI_ALIAS(vi_set_minor_chn_attr);
QV_MPI_ALIAS(vi_get_minor_chn_attr);
QV_MPI_ALIAS(vi_enable_chn);
QV_MPI_ALIAS(vi_disable_chn);
QV_MPI_ALIAS(vi_enable_chn_interrupt);
QV_MPI_ALIAS(vi_disable_chn_interrupt);
QV_MPI_ALIAS(vi_set_frame_depth);
QV_MPI_ALIAS(vi_get_frame_depth);
QV_MPI_ALIAS(vi_set_vbi_attr);
QV_MPI_ALIAS(vi_get_vbi_attr);
QV_MPI_ALIAS(vi_enable_vbi);
QV_MPI_ALIAS(vi_disable_vbi);
QV_MPI_ALIAS(vi_set_vbi_mode);
QV_MPI_ALIAS(vi_get_vbi_mode);
QV_MPI_ALIAS(vi_bind_chn);
QV_MPI_ALIAS(vi_unbind_chn);
QV_MPI_ALIAS(vi_get_chn_bind);
QV_MPI_ALIAS(vi_set_user_pic);
QV_MPI_ALIAS(vi_enable_user_pic);
QV_MPI_ALIAS(vi_disable_user_pic);
QV_MPI_ALIAS(vi_query);
QV_MPI_ALIAS(vi_set_rotation);
QV_MPI_ALIAS(vi_get_rotation);
QV_MPI_ALIAS(vi_get_chn_luma);
QV_MPI_ALIAS(vi_set_skip_mode);
QV_MPI_ALIAS(vi_get_skip_mode);
QV_MPI_ALIAS(vi_set_skip_mode_ex);
QV_MPI_ALIAS(vi_get_skip_mode_ex);
QV_MPI_ALIAS(vi_attach_vb_pool);
QV_MPI_ALIAS(vi_detach_vb_pool);
QV_MPI_ALIAS(vi_detach_vb_pool_by_pool_id);
QV_MPI_ALIAS(vi_set_chn_vb_src);
QV_MPI_ALIAS(vi_get_chn_vb_src);
QV_MPI_ALIAS(vi_set_frame_interrupt_attr);
QV_MPI_ALIAS(vi_get_frame_interrupt_attr);
QV_MPI_ALIAS(vi_get_frame);
QV_MPI_ALIAS(vi_release_frame);
QV_MPI_ALIAS(vi_get_fd);
QV_MPI_ALIAS(vi_set_mod_param);
QV_MPI_ALIAS(vi_get_mod_param);
QV_MPI_ALIAS(vi_close_fd);
QV_MPI_ALIAS(vi_enable_cas_chn);
QV_MPI_ALIAS(vi_disable_cas_chn);
