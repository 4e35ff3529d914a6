/*
 * Implements the C entry points for "/dev/vpss" groups and channels. A supported call checks its
 * indices, then its pointers, fetches a descriptor from a slot table and issues one command on it.
 * One table holds a descriptor per group, the other one per group and channel, and both share a
 * mutex. Descriptors stay in their slots between calls until qv_mpi_vpss_close_fd sweeps both
 * tables. The unsupported features answer with a fixed code and never reach the device, and the
 * list at the end registers entry points with QV_MPI_ALIAS.
 */
#include <fcntl.h>

#include <cstdio>
#include <mutex>
#include <type_traits>

#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/node.h"
#include "mpi/vpss_records.h"
#include "platform/safe_mem.h"
#include "qv_vpss.h"

namespace mpi {
namespace {

// Codes combine the module id with a reason, so a caller can tell which module refused. They are
// built once here and shared by all the calls below.
constexpr qv_err_code kVpssInvalidGrp = err(QV_MOD_ID_VPSS, QV_ERR_INVALID_DEVID);
constexpr qv_err_code kVpssInvalidChn = err(QV_MOD_ID_VPSS, QV_ERR_INVALID_CHNID);
constexpr qv_err_code kVpssNullPtr = err(QV_MOD_ID_VPSS, QV_ERR_NULL_PTR);
constexpr qv_err_code kVpssNotReady = not_ready(QV_MOD_ID_VPSS);
constexpr qv_err_code kVpssNotSupported = not_supported(QV_MOD_ID_VPSS);
// Returned only by the descriptor sweep, when at least one close failed.
constexpr qv_err_code kVpssBusy = err(QV_MOD_ID_VPSS, QV_ERR_BUSY);

// Stride of the channel slot numbers. It has to cover the whole range mpi_vpss_check_chn_id
// accepts: with a stride of 3, group 0 channel 3 and group 1 channel 0 would both land in slot 3.
constexpr int kChnsPerGrp = QV_VPSS_MAX_CHN_NUM;

// A function-local static, built on first use, so it exists before either slot table takes its
// address. std::mutex is not recursive, so code that holds it must not lock it again.
std::mutex& vpss_mutex() {
  static std::mutex m;
  return m;
}

// Describes a descriptor bound to a whole group. The slot number is the group number, so the
// lambdas use it unchanged for the message and for the bind word.
const NodeDesc kVpssGrpDesc{
    "/dev/vpss",
    O_RDONLY,
    QV_MOD_ID_VPSS,
    kVpssNotReady,
    [](int grp, int result) { std::printf("open vpss(%d) err, ret:%d \n", grp, result); },
    kVpssBind,
    [](int grp) { return vpss_grp_bind_word(grp); }};

// Same device node as the groups, but the bind word names a group and a channel. The lambdas
// receive only the flat slot number and split it again.
const NodeDesc kVpssChnDesc{
    "/dev/vpss",
    O_RDONLY,
    QV_MOD_ID_VPSS,
    kVpssNotReady,
    [](int slot, int result) {
      // Division gives the group and the remainder the channel. If kChnsPerGrp were 4, slot 9
      // would be group 2, channel 1.
      std::printf("open vpss(%d,%d) err, ret:%d \n", slot / kChnsPerGrp, slot % kChnsPerGrp,
                  result);
    },
    kVpssBind,
    [](int slot) { return vpss_chn_bind_word(slot / kChnsPerGrp, slot % kChnsPerGrp); }};

// Created on the first call and then kept for the life of the process. It is handed the mutex that
// the channel table also uses, so one lock covers both.
NodeSlots& vpss_grp_fd() {
  static NodeSlots slots(kVpssGrpDesc, QV_VPSS_MAX_GRP_NUM, &vpss_mutex());
  return slots;
}

// One slot for every possible pair, groups times channels, whether or not the channel is in use.
NodeSlots& vpss_chn_fd() {
  static NodeSlots slots(kVpssChnDesc, QV_VPSS_MAX_GRP_NUM * kChnsPerGrp, &vpss_mutex());
  return slots;
}

// Expects a group that was already range-checked. A negative result is an error code that callers
// pass on, not a descriptor.
int mpi_vpss_open_grp(qv_vpss_grp grp) { return vpss_grp_fd().open(grp); }
// Flattens the pair the way kVpssChnDesc splits it: with 4 channels per group, group 2 channel 1
// gives 2 * 4 + 1 = 9. A channel outside the range would reach a neighbouring group's slot, so
// both indices must be checked first.
int mpi_vpss_open_chn(qv_vpss_grp grp, qv_vpss_chn chn) {
  return vpss_chn_fd().open(grp * kChnsPerGrp + chn);
}

// Only tests and logs; the caller picks the error code. Negative numbers are refused too, since
// the index is signed.
bool mpi_vpss_check_grp_id(qv_vpss_grp grp) {
  if (grp >= 0 && grp < QV_VPSS_MAX_GRP_NUM) return true;
  QV_DIAG_LOWER("vpss_grpid(%d) is invalid\n", grp);
  return false;
}

// The attribute, sharpen, rotation and channel-luma calls name a physical channel.
bool mpi_vpss_check_phys_chn_id(qv_vpss_chn chn) {
  // Uses the limit for physical channels, so a channel that passes the general check may still be
  // refused here.
  if (chn >= 0 && chn < QV_VPSS_MAX_PHYS_CHN_NUM) return true;
  QV_DIAG_LOWER("vpss_chn_id(%d) is invalid\n", chn);
  return false;
}

// For calls that accept any channel of a group. It logs the same text as the physical check, so
// the message does not show which limit applied.
bool mpi_vpss_check_chn_id(qv_vpss_chn chn) {
  if (chn >= 0 && chn < QV_VPSS_MAX_CHN_NUM) return true;
  QV_DIAG_LOWER("vpss_chn_id(%d) is invalid\n", chn);
  return false;
}

// The message does not say which argument was null, which matters for calls that test several
// pointers.
bool mpi_vpss_check_null_ptr(const void* ptr) {
  if (ptr != nullptr) return true;
  QV_DIAG_LOWER("NULL pointer\n");
  return false;
}

// Makes the accepted channel range visible at each chn_record call, where a bare true or false
// would say little.
enum class ChnCheck { phys, any };

bool chn_valid(ChnCheck check, qv_vpss_chn chn) {
  return check == ChnCheck::phys ? mpi_vpss_check_phys_chn_id(chn) : mpi_vpss_check_chn_id(chn);
}

// The one-command shapes: indices, the record, the open, the command with the caller's record.
template <class Record>
qv_err_code grp_record(qv_vpss_grp grp, uint32_t cmd, Record* record) {
  // The order of the checks decides the answer when several arguments are bad: a wrong group with
  // a null record reports the group.
  if (!mpi_vpss_check_grp_id(grp)) return kVpssInvalidGrp;
  if (!mpi_vpss_check_null_ptr(record)) return kVpssNullPtr;
  int fd = mpi_vpss_open_grp(grp);
  // Record is deduced as const for setters and non-const for getters, so one template serves both.
  // The open result is passed on unchecked, leaving a failed open to command_on_open.
  return command_on_open(fd, cmd, record_arg(record));
}

// For commands whose only input is the group. The group is not in the argument; the descriptor,
// bound to it, carries it.
qv_err_code grp_bare(qv_vpss_grp grp, uint32_t cmd) {
  if (!mpi_vpss_check_grp_id(grp)) return kVpssInvalidGrp;
  int fd = mpi_vpss_open_grp(grp);
  return command_on_open(fd, cmd);
}

// The channel version of grp_record. The caller says through check which channel range applies,
// and the channel test comes between the group and the pointer.
template <class Record>
qv_err_code chn_record(qv_vpss_grp grp, qv_vpss_chn chn, ChnCheck check, uint32_t cmd,
                       Record* record) {
  if (!mpi_vpss_check_grp_id(grp)) return kVpssInvalidGrp;
  if (!chn_valid(check, chn)) return kVpssInvalidChn;
  if (!mpi_vpss_check_null_ptr(record)) return kVpssNullPtr;
  int fd = mpi_vpss_open_chn(grp, chn);
  return command_on_open(fd, cmd, record_arg(record));
}

// Uses the wider channel range. The value is optional and is not tested here, so null simply means
// a command without an argument.
qv_err_code chn_bare(qv_vpss_grp grp, qv_vpss_chn chn, uint32_t cmd, void* value = nullptr) {
  if (!mpi_vpss_check_grp_id(grp)) return kVpssInvalidGrp;
  if (!mpi_vpss_check_chn_id(chn)) return kVpssInvalidChn;
  int fd = mpi_vpss_open_chn(grp, chn);
  return command_on_open(fd, cmd, value);
}

// Module parameters travel on group 0's descriptor, whether or not group 0 exists.
template <class Record>
qv_err_code mod_param(uint32_t cmd, Record* record) {
  // The only argument that can be wrong, as the group is a constant.
  if (!mpi_vpss_check_null_ptr(record)) return kVpssNullPtr;
  int fd = mpi_vpss_open_grp(0);
  return command_on_open(fd, cmd, record_arg(record));
}

// The caller must hold vpss_mutex. A slot with no descriptor counts as success, so sweeping a
// table that was never used, or sweeping twice, is harmless.
bool close_slot(NodeSlots& slots, int slot, const char* failure) {
  if (slots.fd(slot) < 0 || slots.close_locked(slot) == 0) return true;
  // perror reads errno, so it has to follow the failed close with nothing in between.
  std::perror(failure);
  return false;
}

}  // namespace
}  // namespace mpi

using namespace mpi;

extern "C" {

// The group's descriptor is fetched before the group is created, so an open slot says nothing
// about whether the group exists.
qv_err_code qv_mpi_vpss_create_grp(qv_vpss_grp grp, const qv_vpss_grp_attr* attr) {
  return grp_record(grp, kVpssCreateGrp, attr);
}
// Destroys the group only. Its descriptor stays in the slot table, and a later create can use it
// again.
qv_err_code qv_mpi_vpss_destroy_grp(qv_vpss_grp grp) { return grp_bare(grp, kVpssDestroyGrp); }
qv_err_code qv_mpi_vpss_start_grp(qv_vpss_grp grp) { return grp_bare(grp, kVpssStartGrp); }
qv_err_code qv_mpi_vpss_stop_grp(qv_vpss_grp grp) { return grp_bare(grp, kVpssStopGrp); }
qv_err_code qv_mpi_vpss_reset_grp(qv_vpss_grp grp) { return grp_bare(grp, kVpssResetGrp); }
qv_err_code qv_mpi_vpss_set_grp_attr(qv_vpss_grp grp, const qv_vpss_grp_attr* attr) {
  return grp_record(grp, kVpssSetGrpAttr, attr);
}
qv_err_code qv_mpi_vpss_get_grp_attr(qv_vpss_grp grp, qv_vpss_grp_attr* attr) {
  return grp_record(grp, kVpssGetGrpAttr, attr);
}
qv_err_code qv_mpi_vpss_set_grp_param(qv_vpss_grp grp, const qv_vpss_grp_param* param) {
  return grp_record(grp, kVpssSetGrpParam, param);
}
qv_err_code qv_mpi_vpss_get_grp_param(qv_vpss_grp grp, qv_vpss_grp_param* param) {
  return grp_record(grp, kVpssGetGrpParam, param);
}
qv_err_code qv_mpi_vpss_set_grp_nrx_adv_param(qv_vpss_grp grp,
                                              const qv_vpss_grp_nrx_adv_param* param) {
  return grp_record(grp, kVpssSetGrpNrxAdvParam, param);
}
qv_err_code qv_mpi_vpss_get_grp_nrx_adv_param(qv_vpss_grp grp, qv_vpss_grp_nrx_adv_param* param) {
  return grp_record(grp, kVpssGetGrpNrxAdvParam, param);
}
qv_err_code qv_mpi_vpss_set_grp_crop(qv_vpss_grp grp, const qv_vpss_crop_info* crop) {
  return grp_record(grp, kVpssSetGrpCrop, crop);
}
qv_err_code qv_mpi_vpss_get_grp_crop(qv_vpss_grp grp, qv_vpss_crop_info* crop) {
  return grp_record(grp, kVpssGetGrpCrop, crop);
}

// Sends a copy of the caller's frame inside the record, while the group get and release pass only
// its address.
qv_err_code qv_mpi_vpss_send_frame(qv_vpss_grp grp, const qv_video_frame_info* frame,
                                   int32_t milli_sec) {
  if (!mpi_vpss_check_grp_id(grp)) return kVpssInvalidGrp;
  if (!mpi_vpss_check_null_ptr(frame)) return kVpssNullPtr;
  int fd = mpi_vpss_open_grp(grp);
  // Returned before the frame is copied, so a failed open costs no work and its own code reaches
  // the caller.
  if (fd < 0) return fd;
  // Zeroed first, so any field not set below goes to the driver as 0 and not as stack contents.
  vpss_send_frame_info rec{};
  // Both sizes are given, so a frame larger than its place in the record is refused, not written
  // past the end. Any copy failure is reported with the null pointer code.
  if (memcpy_s(&rec.frame, sizeof rec.frame, frame, sizeof *frame) != QV_EOK) return kVpssNullPtr;
  rec.milli_sec = milli_sec;
  return command(fd, kVpssSendFrame, &rec);
}

// The record holds the caller's address and milli_sec, so there is nothing to copy back
// afterwards.
qv_err_code qv_mpi_vpss_get_grp_frame(qv_vpss_grp grp, qv_video_frame_info* frame,
                                      int32_t milli_sec) {
  if (!mpi_vpss_check_grp_id(grp)) return kVpssInvalidGrp;
  if (!mpi_vpss_check_null_ptr(frame)) return kVpssNullPtr;
  int fd = mpi_vpss_open_grp(grp);
  if (fd < 0) return fd;
  vpss_get_grp_frame_info rec{};
  rec.milli_sec = milli_sec;
  rec.frame = frame;
  return command(fd, kVpssGetGrpFrame, &rec);
}

// Needs no milli_sec. Only the address of the frame is sent, so the caller's structure must stay
// intact until the call returns.
qv_err_code qv_mpi_vpss_release_grp_frame(qv_vpss_grp grp, const qv_video_frame_info* frame) {
  if (!mpi_vpss_check_grp_id(grp)) return kVpssInvalidGrp;
  if (!mpi_vpss_check_null_ptr(frame)) return kVpssNullPtr;
  int fd = mpi_vpss_open_grp(grp);
  if (fd < 0) return fd;
  vpss_release_grp_frame_info rec{};
  rec.frame = frame;
  return command(fd, kVpssReleaseGrpFrame, &rec);
}

qv_err_code qv_mpi_vpss_enable_backup_frame(qv_vpss_grp grp) {
  return grp_bare(grp, kVpssEnableBackupFrame);
}
qv_err_code qv_mpi_vpss_disable_backup_frame(qv_vpss_grp grp) {
  return grp_bare(grp, kVpssDisableBackupFrame);
}

// Taken by value, so there is no pointer to check. The command gets the address of the parameter
// itself, which lives until this function returns.
qv_err_code qv_mpi_vpss_set_grp_delay(qv_vpss_grp grp, uint32_t delay) {
  if (!mpi_vpss_check_grp_id(grp)) return kVpssInvalidGrp;
  int fd = mpi_vpss_open_grp(grp);
  return command_on_open(fd, kVpssSetGrpDelay, &delay);
}
// Has to hand a value back, so it takes a pointer and goes through the normal record path.
qv_err_code qv_mpi_vpss_get_grp_delay(qv_vpss_grp grp, uint32_t* delay) {
  return grp_record(grp, kVpssGetGrpDelay, delay);
}
qv_err_code qv_mpi_vpss_set_grp_sizer(qv_vpss_grp grp, const qv_vpss_sizer_info* sizer) {
  return grp_record(grp, kVpssSetGrpSizer, sizer);
}
qv_err_code qv_mpi_vpss_get_grp_sizer(qv_vpss_grp grp, qv_vpss_sizer_info* sizer) {
  return grp_record(grp, kVpssGetGrpSizer, sizer);
}
qv_err_code qv_mpi_vpss_enable_user_frame_rate_ctrl(qv_vpss_grp grp) {
  return grp_bare(grp, kVpssEnableUserFrameRateCtrl);
}
qv_err_code qv_mpi_vpss_disable_user_frame_rate_ctrl(qv_vpss_grp grp) {
  return grp_bare(grp, kVpssDisableUserFrameRateCtrl);
}

// Returns its results by two routes: luma values go straight to the caller's array, while the
// region count and frame number come back in the record.
qv_err_code qv_mpi_vpss_get_grp_rgn_luma(qv_vpss_grp grp, uint32_t num, const qv_rect* rects,
                                         qv_vpss_grp_luma_result* result, int32_t milli_sec) {
  if (!mpi_vpss_check_grp_id(grp)) return kVpssInvalidGrp;
  // result is tested before result->luma is read, and the || stops at the first failure, so a null
  // result is never dereferenced. num is passed on unchecked.
  if (!mpi_vpss_check_null_ptr(rects) || !mpi_vpss_check_null_ptr(result) ||
      !mpi_vpss_check_null_ptr(result->luma)) {
    return kVpssNullPtr;
  }
  int fd = mpi_vpss_open_grp(grp);
  if (fd < 0) return fd;
  // The zeroing matters for the answer words: if the driver fills neither, the caller reads 0 for
  // both.
  vpss_grp_luma_info rec{};
  rec.milli_sec = milli_sec;
  rec.num = num;
  rec.rects = rects;
  // The array needs room for the values of num rectangles; this code has no way to check its
  // length.
  rec.luma = result->luma;
  int ret = command(fd, kVpssGetGrpRgnLuma, &rec);
  // The answer words reach the caller whatever the driver answered.
  result->regions = rec.answer[0];
  // Neither answer is written when a check or the open fails, since those paths return earlier. In
  // that case result keeps its old contents.
  result->frame_number = rec.answer[1];
  return ret;
}

qv_err_code qv_mpi_vpss_set_ldci_attr(qv_vpss_grp grp, const qv_vpss_ldci_attr* attr) {
  return grp_record(grp, kVpssSetLdciAttr, attr);
}
qv_err_code qv_mpi_vpss_get_ldci_attr(qv_vpss_grp grp, qv_vpss_ldci_attr* attr) {
  return grp_record(grp, kVpssGetLdciAttr, attr);
}
// Takes no group, as the setting belongs to the whole module.
qv_err_code qv_mpi_vpss_set_mod_param(const qv_vpss_mod_param* param) {
  return mod_param(kVpssSetModParam, param);
}
qv_err_code qv_mpi_vpss_get_mod_param(qv_vpss_mod_param* param) {
  return mod_param(kVpssGetModParam, param);
}

// Hands out the descriptor itself, opening it if needed. It still belongs to the slot table, so
// the caller must not close it: the table would keep a stale number.
int32_t mpi_vpss_get_grp_fd(qv_vpss_grp grp) {
  if (!mpi_vpss_check_grp_id(grp)) return kVpssInvalidGrp;
  return mpi_vpss_open_grp(grp);
}

// Attributes exist for physical channels only, hence the narrower check.
qv_err_code qv_mpi_vpss_set_chn_attr(qv_vpss_grp grp, qv_vpss_chn chn,
                                     const qv_vpss_chn_attr* attr) {
  return chn_record(grp, chn, ChnCheck::phys, kVpssSetChnAttr, attr);
}
qv_err_code qv_mpi_vpss_get_chn_attr(qv_vpss_grp grp, qv_vpss_chn chn, qv_vpss_chn_attr* attr) {
  return chn_record(grp, chn, ChnCheck::phys, kVpssGetChnAttr, attr);
}
qv_err_code qv_mpi_vpss_set_chn_sharpen(qv_vpss_grp grp, qv_vpss_chn chn,
                                        const qv_vpss_chn_sharpen* sharpen) {
  return chn_record(grp, chn, ChnCheck::phys, kVpssSetChnSharpen, sharpen);
}
qv_err_code qv_mpi_vpss_get_chn_sharpen(qv_vpss_grp grp, qv_vpss_chn chn,
                                        qv_vpss_chn_sharpen* sharpen) {
  return chn_record(grp, chn, ChnCheck::phys, kVpssGetChnSharpen, sharpen);
}
// Accepts any channel of the group, unlike the attribute calls above.
qv_err_code qv_mpi_vpss_enable_chn(qv_vpss_grp grp, qv_vpss_chn chn) {
  return chn_bare(grp, chn, kVpssEnableChn);
}
qv_err_code qv_mpi_vpss_disable_chn(qv_vpss_grp grp, qv_vpss_chn chn) {
  return chn_bare(grp, chn, kVpssDisableChn);
}
qv_err_code qv_mpi_vpss_set_chn_rotation(qv_vpss_grp grp, qv_vpss_chn chn,
                                         const qv_vpss_rotation_info* rotation) {
  return chn_record(grp, chn, ChnCheck::phys, kVpssSetChnRotation, rotation);
}
qv_err_code qv_mpi_vpss_get_chn_rotation(qv_vpss_grp grp, qv_vpss_chn chn,
                                         qv_vpss_rotation_info* rotation) {
  return chn_record(grp, chn, ChnCheck::phys, kVpssGetChnRotation, rotation);
}

// Works like the group get, on the descriptor bound to the pair, so neither index appears in the
// record.
qv_err_code qv_mpi_vpss_get_chn_frame(qv_vpss_grp grp, qv_vpss_chn chn, qv_video_frame_info* frame,
                                      int32_t milli_sec) {
  if (!mpi_vpss_check_grp_id(grp)) return kVpssInvalidGrp;
  if (!mpi_vpss_check_chn_id(chn)) return kVpssInvalidChn;
  if (!mpi_vpss_check_null_ptr(frame)) return kVpssNullPtr;
  int fd = mpi_vpss_open_chn(grp, chn);
  if (fd < 0) return fd;
  // Filled by position, so the order of the fields in vpss_get_chn_frame_info matters.
  vpss_get_chn_frame_info rec{milli_sec, frame};
  return command(fd, kVpssGetChnFrame, &rec);
}

// The argument is the frame structure itself, whereas the group release sends a small record that
// points to it.
qv_err_code qv_mpi_vpss_release_chn_frame(qv_vpss_grp grp, qv_vpss_chn chn,
                                          const qv_video_frame_info* frame) {
  if (!mpi_vpss_check_grp_id(grp)) return kVpssInvalidGrp;
  if (!mpi_vpss_check_chn_id(chn)) return kVpssInvalidChn;
  if (!mpi_vpss_check_null_ptr(frame)) return kVpssNullPtr;
  int fd = mpi_vpss_open_chn(grp, chn);
  if (fd < 0) return fd;
  // Left uninitialized because the copy below fills it from end to end; source and destination are
  // the same type.
  qv_video_frame_info rec;
  if (memcpy_s(&rec, sizeof rec, frame, sizeof *frame) != QV_EOK) return kVpssNullPtr;
  return command(fd, kVpssReleaseChnFrame, &rec);
}

// The plain form of the luma query: it has no answer words, so the record is not read again after
// the command.
qv_err_code qv_mpi_vpss_get_chn_rgn_luma(qv_vpss_grp grp, qv_vpss_chn chn, uint32_t num,
                                         const qv_rect* rects, uint64_t* luma, int32_t milli_sec) {
  if (!mpi_vpss_check_grp_id(grp)) return kVpssInvalidGrp;
  if (!mpi_vpss_check_phys_chn_id(chn)) return kVpssInvalidChn;
  if (!mpi_vpss_check_null_ptr(rects) || !mpi_vpss_check_null_ptr(luma)) return kVpssNullPtr;
  int fd = mpi_vpss_open_chn(grp, chn);
  if (fd < 0) return fd;
  // Also positional. The two pointers are the caller's own arrays, so luma is filled without a
  // copy here.
  vpss_chn_luma_info rec{milli_sec, num, rects, luma};
  return command(fd, kVpssGetChnRgnLuma, &rec);
}

// Cropping takes the full channel range, so ChnCheck::any is passed.
qv_err_code qv_mpi_vpss_set_chn_crop(qv_vpss_grp grp, qv_vpss_chn chn,
                                     const qv_vpss_crop_info* crop) {
  return chn_record(grp, chn, ChnCheck::any, kVpssSetChnCrop, crop);
}
qv_err_code qv_mpi_vpss_get_chn_crop(qv_vpss_grp grp, qv_vpss_chn chn, qv_vpss_crop_info* crop) {
  return chn_record(grp, chn, ChnCheck::any, kVpssGetChnCrop, crop);
}
// The pool id arrives by value and is sent through its address, which stays valid for the length
// of the command.
qv_err_code qv_mpi_vpss_attach_vb_pool(qv_vpss_grp grp, qv_vpss_chn chn, qv_vb_pool pool) {
  return chn_bare(grp, chn, kVpssAttachVbPool, &pool);
}
// Needs no pool id; the channel alone identifies what to detach.
qv_err_code qv_mpi_vpss_detach_vb_pool(qv_vpss_grp grp, qv_vpss_chn chn) {
  return chn_bare(grp, chn, kVpssDetachVbPool);
}
qv_err_code qv_mpi_vpss_set_low_delay_attr(qv_vpss_grp grp, qv_vpss_chn chn,
                                           const qv_vpss_low_delay_info* info) {
  return chn_record(grp, chn, ChnCheck::any, kVpssSetLowDelayAttr, info);
}
qv_err_code qv_mpi_vpss_get_low_delay_attr(qv_vpss_grp grp, qv_vpss_chn chn,
                                           qv_vpss_low_delay_info* info) {
  return chn_record(grp, chn, ChnCheck::any, kVpssGetLowDelayAttr, info);
}
qv_err_code qv_mpi_vpss_enable_quick_send(qv_vpss_grp grp, qv_vpss_chn chn) {
  return chn_bare(grp, chn, kVpssEnableQuickSend);
}
qv_err_code qv_mpi_vpss_disable_quick_send(qv_vpss_grp grp, qv_vpss_chn chn) {
  return chn_bare(grp, chn, kVpssDisableQuickSend);
}

// Opens the group descriptor first and returns its error if that fails, so the channel is opened
// only after its group. Both stay owned by their tables, and only the channel one is returned.
int32_t qv_mpi_vpss_get_chn_fd(qv_vpss_grp grp, qv_vpss_chn chn) {
  if (!mpi_vpss_check_grp_id(grp)) return kVpssInvalidGrp;
  if (!mpi_vpss_check_chn_id(chn)) return kVpssInvalidChn;
  int fd = mpi_vpss_open_grp(grp);
  if (fd < 0) return fd;
  return mpi_vpss_open_chn(grp, chn);
}

// Closes every descriptor of both tables under one lock, so the two tables change together. A
// later call fetches its descriptor through the slot table again.
qv_err_code qv_mpi_vpss_close_fd(void) {
  std::lock_guard lock(vpss_mutex());
  bool ok = true;
  for (int grp = 0; grp < QV_VPSS_MAX_GRP_NUM; ++grp) {
    for (int chn = 0; chn < kChnsPerGrp; ++chn) {
      // The close stands to the left of && so that it runs even after an earlier failure. Written
      // the other way round, the first failure would leave all later slots open.
      ok = close_slot(vpss_chn_fd(), grp * kChnsPerGrp + chn, "close vpss channel fail") && ok;
    }
    // Closed after the channels of the same group, and tried even if one of those failed.
    ok = close_slot(vpss_grp_fd(), grp, "close vpss group fail") && ok;
  }
  // One code for any number of failures. Which kind failed can be seen only in the perror output.
  return ok ? QV_SUCCESS : kVpssBusy;
}

// From here on the calls ignore their arguments, so even a bad group or a null pointer gets the
// not-supported code.
qv_err_code qv_mpi_vpss_set_chn_spread_attr(qv_vpss_grp, qv_vpss_chn, const void*) {
  return kVpssNotSupported;
}
// The output buffer is left untouched, so the caller must look at the return code before reading
// it.
qv_err_code qv_mpi_vpss_get_chn_spread_attr(qv_vpss_grp, qv_vpss_chn, void*) {
  return kVpssNotSupported;
}
qv_err_code qv_mpi_vpss_set_chn_ldc_attr(qv_vpss_grp, qv_vpss_chn, const void*) {
  return kVpssNotSupported;
}
qv_err_code qv_mpi_vpss_get_chn_ldc_attr(qv_vpss_grp, qv_vpss_chn, void*) {
  return kVpssNotSupported;
}
// Position queries write no result either; source and destination points are not looked at.
qv_err_code qv_mpi_vpss_ldc_pos_query_dst_to_src(qv_vpss_grp, qv_vpss_chn, const void*, void*) {
  return kVpssNotSupported;
}
qv_err_code qv_mpi_vpss_ldc_pos_query_src_to_dst(qv_vpss_grp, qv_vpss_chn, const void*, void*) {
  return kVpssNotSupported;
}
qv_err_code qv_mpi_vpss_set_grp_fisheye_cfg(qv_vpss_grp, const void*) { return kVpssNotSupported; }
qv_err_code qv_mpi_vpss_get_grp_fisheye_cfg(qv_vpss_grp, void*) { return kVpssNotSupported; }
qv_err_code qv_mpi_vpss_set_chn_fisheye(qv_vpss_grp, qv_vpss_chn, const void*) {
  return kVpssNotSupported;
}
qv_err_code qv_mpi_vpss_get_chn_fisheye(qv_vpss_grp, qv_vpss_chn, void*) {
  return kVpssNotSupported;
}
// Keeps its full parameter list, although nothing is read, so callers can link and get a clear
// refusal at run time.
qv_err_code qv_mpi_vpss_fisheye_pos_query_dst_to_src(qv_vpss_grp, qv_vpss_chn, uint32_t,
                                                     const void*, void*) {
  return kVpssNotSupported;
}
qv_err_code qv_mpi_vpss_set_ext_chn_attr(qv_vpss_grp, qv_vpss_chn, const void*) {
  return kVpssNotSupported;
}
qv_err_code qv_mpi_vpss_get_ext_chn_attr(qv_vpss_grp, qv_vpss_chn, void*) {
  return kVpssNotSupported;
}
qv_err_code qv_mpi_vpss_set_grp_frame_interrupt_attr(qv_vpss_grp, const void*) {
  return kVpssNotSupported;
}
qv_err_code qv_mpi_vpss_get_grp_frame_interrupt_attr(qv_vpss_grp, void*) {
  return kVpssNotSupported;
}
qv_err_code qv_mpi_vpss_set_chn_align(qv_vpss_grp, qv_vpss_chn, uint32_t) {
  return kVpssNotSupported;
}
// The alignment is not written, not even as 0.
qv_err_code qv_mpi_vpss_get_chn_align(qv_vpss_grp, qv_vpss_chn, uint32_t*) {
  return kVpssNotSupported;
}

}  // extern "C"

// Each line gives an entry point's name without its qv_mpi_ prefix. A new entry point that should
// have an alias needs its own line here.
QV_MPI_ALIAS(vpss_create_grp);
QV_MPI_ALIAS(vpss_destroy_grp);
QV_MPI_ALIAS(vpss_start_grp);
QV_MPI_ALIAS(vpss_stop_grp);
QV_MPI_ALIAS(vpss_reset_grp);
QV_MPI_ALIAS(vpss_set_grp_attr);
QV_MPI_ALIAS(vpss_get_grp_attr);
QV_MPI_ALIAS(vpss_set_grp_param);
QV_MPI_ALIAS(vpss_get_grp_param);
QV_MPI_ALIAS(vpss_set_grp_nrx_adv_param);
QV_MPI_ALIAS(vpss_get_grp_nrx_adv_param);
QV_MPI_ALIAS(vpss_set_grp_crop);
QV_MPI_ALIAS(vpss_get_grp_crop);
QV_MPI_ALIAS(vpss_send_frame);
QV_MPI_ALIAS(vpss_get_grp_frame);
QV_MPI_ALIAS(vpss_release_grp_frame);
QV_MPI_ALIAS(vpss_enable_backup_frame);
QV_MPI_ALIAS(vpss_disable_backup_frame);
QV_MPI_ALIAS(vpss_set_grp_delay);
QV_MPI_ALIAS(vpss_get_grp_delay);
QV_MPI_ALIAS(vpss_set_grp_sizer);
QV_MPI_ALIAS(vpss_get_grp_sizer);
QV_MPI_ALIAS(vpss_enable_user_frame_rate_ctrl);
QV_MPI_ALIAS(vpss_disable_user_frame_rate_ctrl);
QV_MPI_ALIAS(vpss_get_grp_rgn_luma);
QV_MPI_ALIAS(vpss_set_ldci_attr);
QV_MPI_ALIAS(vpss_get_ldci_attr);
QV_MPI_ALIAS(vpss_set_mod_param);
QV_MPI_ALIAS(vpss_get_mod_param);
QV_MPI_ALIAS(vpss_set_chn_attr);
QV_MPI_ALIAS(vpss_get_chn_attr);
QV_MPI_ALIAS(vpss_set_chn_sharpen);
QV_MPI_ALIAS(vpss_get_chn_sharpen);
QV_MPI_ALIAS(vpss_enable_chn);
QV_MPI_ALIAS(vpss_disable_chn);
QV_MPI_ALIAS(vpss_set_chn_rotation);
QV_MPI_ALIAS(vpss_get_chn_rotation);
QV_MPI_ALIAS(vpss_get_chn_frame);
QV_MPI_ALIAS(vpss_release_chn_frame);
QV_MPI_ALIAS(vpss_get_chn_rgn_luma);
QV_MPI_ALIAS(vpss_set_chn_crop);
QV_MPI_ALIAS(vpss_get_chn_crop);
QV_MPI_ALIAS(vpss_attach_vb_pool);
QV_MPI_ALIAS(vpss_detach_vb_pool);
QV_MPI_ALIAS(vpss_set_low_delay_attr);
QV_MPI_ALIAS(vpss_get_low_delay_attr);
QV_MPI_ALIAS(vpss_enable_quick_send);
QV_MPI_ALIAS(vpss_disable_quick_send);
// The channel call is listed, while mpi_vpss_get_grp_fd, which lacks the qv_ prefix, has no line.
QV_MPI_ALIAS(vpss_get_chn_fd);
QV_MPI_ALIAS(vpss_close_fd);
// The unsupported calls are listed as well, so they can be reached in the same ways as the working
// ones.
QV_MPI_ALIAS(vpss_set_chn_spread_attr);
QV_MPI_ALIAS(vpss_get_chn_spread_attr);
QV_MPI_ALIAS(vpss_set_chn_ldc_attr);
QV_MPI_ALIAS(vpss_get_chn_ldc_attr);
QV_MPI_ALIAS(vpss_ldc_pos_query_dst_to_src);
QV_MPI_ALIAS(vpss_ldc_pos_query_src_to_dst);
QV_MPI_ALIAS(vpss_set_grp_fisheye_cfg);
QV_MPI_ALIAS(vpss_get_grp_fisheye_cfg);
QV_MPI_ALIAS(vpss_set_chn_fisheye);
QV_MPI_ALIAS(vpss_get_chn_fisheye);
QV_MPI_ALIAS(vpss_fisheye_pos_query_dst_to_src);
QV_MPI_ALIAS(vpss_set_ext_chn_attr);
QV_MPI_ALIAS(vpss_get_ext_chn_attr);
QV_MPI_ALIAS(vpss_set_grp_frame_interrupt_attr);
QV_MPI_ALIAS(vpss_get_grp_frame_interrupt_attr);
QV_MPI_ALIAS(vpss_set_chn_align);
QV_MPI_ALIAS(vpss_get_chn_align);
