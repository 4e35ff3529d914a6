/*
 * Turns public decoder calls into commands on "/dev/vdec". A channel call checks the channel
 * number, gets the channel's descriptor from the slots, then checks its pointers and issues the
 * command; a negative descriptor is itself the error code returned. Two things outlive a call: the
 * descriptor slots and the table of user-data mappings, and one mutex serves both. User data is
 * fetched first and released later, because release unmaps only what the fetch recorded for that
 * channel. Module parameters use a short-lived descriptor instead.
 */
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "mpi/export.h"
#include "mpi/node.h"
#include "mpi/vdec_records.h"
#include "platform/device.h"
#include "qv_mmz.h"
#include "qv_vdec.h"

namespace mpi {
namespace {

constexpr qv_err_code kVdecInvalidChn = err(QV_MOD_ID_VDEC, QV_ERR_INVALID_CHNID);
constexpr qv_err_code kVdecNullPtr = err(QV_MOD_ID_VDEC, QV_ERR_NULL_PTR);
constexpr qv_err_code kVdecIllegalParam = err(QV_MOD_ID_VDEC, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kVdecNotReady = not_ready(QV_MOD_ID_VDEC);
constexpr qv_err_code kVdecBadAddr = err(QV_MOD_ID_VDEC, QV_ERR_BADADDR);

// A function-local static is built on first use, so code running during static initialisation can
// lock it too.
std::mutex& vdec_mutex() {
  static std::mutex m;
  return m;
}

// The last three entries serve binding: the command, the value sent with it (the slot number,
// which is the channel) and the message when it fails.
const NodeDesc kVdecDesc{"/dev/vdec",
                         O_RDWR,
                         QV_MOD_ID_VDEC,
                         kVdecNotReady,
                         [](int, int) { std::perror("open vdec err\n"); },
                         kVdecBind,
                         [](int chn) { return static_cast<uint32_t>(chn); },
                         [] { std::perror("vdec can't bind channel fd\n"); }};

// The slots get the same mutex that guards the lent-mapping table, so it must not be held when
// asking them for a descriptor.
NodeSlots& vdec_fd() {
  static NodeSlots slots(kVdecDesc, QV_VDEC_MAX_CHN_NUM, &vdec_mutex());
  return slots;
}

// User data the library mapped, per channel: only these mappings are ever unmapped, so a
// spoiled record cannot unmap other memory of the process.
struct Lent {
  // Together with len this is the key of an entry; both must match for the entry to be found
  // again.
  const uint8_t* user;
  uint32_t len;
};
// Neither locks nor checks the index: the caller holds vdec_mutex for as long as it uses the
// reference, and has validated chn.
std::vector<Lent>& lent_user_data(qv_vdec_chn chn) {
  static std::vector<Lent> table[QV_VDEC_MAX_CHN_NUM];
  return table[chn];
}

// Called only after the mapping succeeded, so a failed fetch leaves no entry behind.
void remember_user_data(qv_vdec_chn chn, const uint8_t* user, uint32_t len) {
  std::lock_guard lock(vdec_mutex());
  lent_user_data(chn).push_back({user, len});
}

// Removes the entry in the same locked step that finds it. Two threads releasing the same data
// therefore cannot both get true, and just one of them goes on to unmap.
bool forget_user_data(qv_vdec_chn chn, const uint8_t* user, uint32_t len) {
  std::lock_guard lock(vdec_mutex());
  auto& lent = lent_user_data(chn);
  auto it = std::find_if(lent.begin(), lent.end(),
                         [&](const Lent& l) { return l.user == user && l.len == len; });
  if (it == lent.end()) return false;
  lent.erase(it);
  return true;
}

// Guards the table index as well as the driver call, so it has to come before either is used.
bool chn_valid(qv_vdec_chn chn) { return chn >= 0 && chn < QV_VDEC_MAX_CHN_NUM; }

// Gives the descriptor, or a negative error code that callers pass on unchanged.
int mpi_vdec_open_chn(qv_vdec_chn chn) { return vdec_fd().open(chn); }

template <class Record>
void* arg(Record* record) {
  // Commands take a plain void*, so const is dropped here for records that the driver is only
  // meant to read. Nothing is copied: the driver gets the caller's own record.
  return const_cast<std::remove_const_t<Record>*>(record);
}

// The decoder's shape: the channel, then the open, then the pointer, then the one command.
template <class Record>
qv_err_code chn_record(qv_vdec_chn chn, uint32_t cmd, Record* record) {
  // The order decides which error wins. A bad channel with a null record reports the channel, and
  // a null record on a valid channel still opens the descriptor before it is refused.
  if (!chn_valid(chn)) return kVdecInvalidChn;
  int fd = mpi_vdec_open_chn(chn);
  if (fd < 0) return fd;
  if (record == nullptr) return kVdecNullPtr;
  return command(fd, cmd, arg(record));
}

// For commands without a payload; same order of checks as chn_record, without the pointer.
qv_err_code chn_bare(qv_vdec_chn chn, uint32_t cmd) {
  if (!chn_valid(chn)) return kVdecInvalidChn;
  int fd = mpi_vdec_open_chn(chn);
  return fd < 0 ? fd : command(fd, cmd);
}

qv_err_code chn_value(qv_vdec_chn chn, uint32_t cmd, int32_t value) {
  if (!chn_valid(chn)) return kVdecInvalidChn;
  int fd = mpi_vdec_open_chn(chn);
  // Sends the address of the parameter itself, which lives until the command has returned.
  return fd < 0 ? fd : command(fd, cmd, &value);
}

// Module parameters go through a descriptor of their own, never bound and closed again.
template <class Record>
qv_err_code mod_param(uint32_t cmd, Record* record) {
  // Checked before the open, unlike in chn_record, so a null record never touches the device.
  if (record == nullptr) return kVdecNullPtr;
  int fd = platform::open(kVdecDesc.path, O_RDWR);
  if (fd < 0) {
    std::perror("open vdec err\n");
    return kVdecNotReady;
  }
  int ret = command(fd, cmd, arg(record));
  // A failed close replaces the command's result: the caller sees not-ready even if the driver
  // accepted the parameters.
  if (platform::close(fd) != 0) {
    std::perror("close vdec err\n");
    return kVdecNotReady;
  }
  return ret;
}

// Used on error paths, where the caller already has a code to return; a failure here is therefore
// only printed.
void give_back(int fd, qv_vdec_user_data* data) {
  if (command(fd, kVdecReleaseUserData, data) != 0) {
    std::perror("get_user_data: userdata release err. \n");
  }
}

// A lent range must be one the mapping can cover.
bool user_data_sane(const qv_vdec_user_data& data) {
  // The sum is taken in 64 bits because a 32-bit one would wrap. Address 0xFFFFF000 with length
  // 0x1000 ends at exactly 0x100000000 and passes; length 0x1001 fails, though in 32 bits its end
  // would look like 1.
  return data.len != 0 && uint64_t{data.phys_addr} + data.len <= 0x100000000ull;
}

}  // namespace
}  // namespace mpi

using namespace mpi;

extern "C" {

qv_err_code qv_mpi_vdec_create_chn(qv_vdec_chn chn, const qv_vdec_chn_attr* attr) {
  return chn_record(chn, kVdecCreateChn, attr);
}
qv_err_code qv_mpi_vdec_destroy_chn(qv_vdec_chn chn) { return chn_bare(chn, kVdecDestroyChn); }
qv_err_code qv_mpi_vdec_set_chn_attr(qv_vdec_chn chn, const qv_vdec_chn_attr* attr) {
  return chn_record(chn, kVdecSetChnAttr, attr);
}
qv_err_code qv_mpi_vdec_get_chn_attr(qv_vdec_chn chn, qv_vdec_chn_attr* attr) {
  return chn_record(chn, kVdecGetChnAttr, attr);
}
qv_err_code qv_mpi_vdec_query_status(qv_vdec_chn chn, qv_vdec_chn_status* status) {
  return chn_record(chn, kVdecQueryStatus, status);
}

// Wraps the caller's stream with the timeout in one record. milli_sec is handed to the driver
// without a range check.
qv_err_code qv_mpi_vdec_send_stream(qv_vdec_chn chn, const qv_vdec_stream* stream,
                                    int32_t milli_sec) {
  if (!chn_valid(chn)) return kVdecInvalidChn;
  int fd = mpi_vdec_open_chn(chn);
  if (fd < 0) return fd;
  if (stream == nullptr) return kVdecNullPtr;
  // The driver reads len bytes at addr: a piece with bytes needs somewhere to read them from.
  if (stream->len != 0 && stream->addr == nullptr) return kVdecNullPtr;
  // Copies the stream description, not its bytes: addr still points into the caller's memory,
  // which must stay valid during the command.
  vdec_send_stream_info rec{milli_sec, 0, *stream};
  return command(fd, kVdecSendStream, &rec);
}

qv_err_code qv_mpi_vdec_start_recv_stream(qv_vdec_chn chn) {
  return chn_bare(chn, kVdecStartRecvStream);
}
qv_err_code qv_mpi_vdec_stop_recv_stream(qv_vdec_chn chn) {
  return chn_bare(chn, kVdecStopRecvStream);
}
qv_err_code qv_mpi_vdec_reset_chn(qv_vdec_chn chn) { return chn_bare(chn, kVdecResetChn); }
qv_err_code qv_mpi_vdec_set_chn_param(qv_vdec_chn chn, const qv_vdec_chn_param* param) {
  return chn_record(chn, kVdecSetChnParam, param);
}
qv_err_code qv_mpi_vdec_get_chn_param(qv_vdec_chn chn, qv_vdec_chn_param* param) {
  return chn_record(chn, kVdecGetChnParam, param);
}
qv_err_code qv_mpi_vdec_set_protocol_param(qv_vdec_chn chn, const qv_vdec_protocol_param* param) {
  return chn_record(chn, kVdecSetProtocolParam, param);
}
qv_err_code qv_mpi_vdec_get_protocol_param(qv_vdec_chn chn, qv_vdec_protocol_param* param) {
  return chn_record(chn, kVdecGetProtocolParam, param);
}

// Fetches user data and maps it into the process. On success with valid equal to 1, user_addr is
// set and the caller must hand the record to qv_mpi_vdec_release_user_data; on success with any
// other value there is nothing to map.
qv_err_code qv_mpi_vdec_get_user_data(qv_vdec_chn chn, qv_vdec_user_data* data, int32_t milli_sec) {
  if (!chn_valid(chn)) return kVdecInvalidChn;
  int fd = mpi_vdec_open_chn(chn);
  if (fd < 0) return fd;
  if (data == nullptr) return kVdecNullPtr;
  // The record carries the address of the caller's data, so the driver's answer lands there
  // directly and is read from there below.
  vdec_get_user_data_info rec{milli_sec, data};
  if (int ret = command(fd, kVdecGetUserData, &rec); ret != 0) return ret;
  // Cleared before the valid check, so a caller without data sees null and not whatever was in the
  // field.
  data->user_addr = nullptr;
  if (data->valid != 1) return 0;
  // The range is checked first, so an empty or overflowing one takes the same path as a failed
  // mapping.
  void* user = user_data_sane(*data) ? qv_mpi_sys_mmap(data->phys_addr, data->len) : nullptr;
  if (user == nullptr) {
    std::perror("get_user_data: vir_addr sys mmap err. \n");
    // By now the driver has lent the data. Without this call it would stay lent, since the caller
    // gets an error and no address to release.
    give_back(fd, data);
    return kVdecBadAddr;
  }
  data->user_addr = static_cast<uint8_t*>(user);
  remember_user_data(chn, data->user_addr, data->len);
  return 0;
}

// Ends the loan in two steps: drop the mapping, then tell the driver. A null user_addr is refused,
// which includes a record that was fetched with valid other than 1.
qv_err_code qv_mpi_vdec_release_user_data(qv_vdec_chn chn, const qv_vdec_user_data* data) {
  if (!chn_valid(chn)) return kVdecInvalidChn;
  int fd = mpi_vdec_open_chn(chn);
  if (fd < 0) return fd;
  if (data == nullptr || data->user_addr == nullptr) return kVdecNullPtr;
  // Works on a copy because the caller's record is const, so its user_addr still holds the old
  // address after the unmapping.
  qv_vdec_user_data rec = *data;
  if (rec.valid == 1) {
    // Only a mapping this library made for the channel is unmapped.
    bool ours = forget_user_data(chn, rec.user_addr, rec.len);
    // For an unknown mapping the short circuit skips the unmap. In both failure cases the driver
    // still gets its data back, but the caller sees illegal-param. The table entry is already gone
    // if the unmap itself fails, so a second attempt counts as unknown.
    if (!ours || qv_mpi_sys_munmap(rec.user_addr, rec.len) != 0) {
      std::perror("release_user_data vir_addr sys munmap err!\n");
      give_back(fd, &rec);
      return kVdecIllegalParam;
    }
  }
  return command(fd, kVdecReleaseUserData, &rec);
}

// The driver fills frame and supplement through the pointers in the record. Only frame is checked;
// a null supplement is passed on as it is.
qv_err_code qv_mpi_vdec_get_frame(qv_vdec_chn chn, qv_video_frame_info* frame,
                                  qv_vdec_supplement* supplement, int32_t milli_sec) {
  if (!chn_valid(chn)) return kVdecInvalidChn;
  int fd = mpi_vdec_open_chn(chn);
  if (fd < 0) return fd;
  if (frame == nullptr) return kVdecNullPtr;
  vdec_get_frame_info rec{milli_sec, frame, supplement};
  return command(fd, kVdecGetFrame, &rec);
}

qv_err_code qv_mpi_vdec_release_frame(qv_vdec_chn chn, const qv_video_frame_info* frame) {
  return chn_record(chn, kVdecReleaseFrame, frame);
}
qv_err_code qv_mpi_vdec_set_user_pic(qv_vdec_chn chn, const qv_video_frame_info* pic) {
  return chn_record(chn, kVdecSetUserPic, pic);
}
// The value goes to the driver unchecked, as in the other chn_value calls below.
qv_err_code qv_mpi_vdec_enable_user_pic(qv_vdec_chn chn, int32_t instant) {
  return chn_value(chn, kVdecEnableUserPic, instant);
}
qv_err_code qv_mpi_vdec_disable_user_pic(qv_vdec_chn chn) {
  return chn_bare(chn, kVdecDisableUserPic);
}
qv_err_code qv_mpi_vdec_set_rotation(qv_vdec_chn chn, int32_t rotation) {
  return chn_value(chn, kVdecSetRotation, rotation);
}
qv_err_code qv_mpi_vdec_get_rotation(qv_vdec_chn chn, int32_t* rotation) {
  return chn_record(chn, kVdecGetRotation, rotation);
}
qv_err_code qv_mpi_vdec_set_display_mode(qv_vdec_chn chn, int32_t display_mode) {
  return chn_value(chn, kVdecSetDisplayMode, display_mode);
}
qv_err_code qv_mpi_vdec_get_display_mode(qv_vdec_chn chn, int32_t* display_mode) {
  return chn_record(chn, kVdecGetDisplayMode, display_mode);
}
qv_err_code qv_mpi_vdec_attach_vb_pool(qv_vdec_chn chn, const qv_vdec_chn_pool* pool) {
  return chn_record(chn, kVdecAttachVbPool, pool);
}
qv_err_code qv_mpi_vdec_detach_vb_pool(qv_vdec_chn chn) { return chn_bare(chn, kVdecDetachVbPool); }
// No channel argument: these settings belong to the module, so no channel descriptor is opened.
qv_err_code qv_mpi_vdec_set_mod_param(const qv_vdec_mod_param* param) {
  return mod_param(kVdecSetModParam, param);
}
qv_err_code qv_mpi_vdec_get_mod_param(qv_vdec_mod_param* param) {
  return mod_param(kVdecGetModParam, param);
}
qv_err_code qv_mpi_vdec_set_user_data_attr(qv_vdec_chn chn, const qv_vdec_user_data_attr* attr) {
  return chn_record(chn, kVdecSetUserDataAttr, attr);
}
qv_err_code qv_mpi_vdec_get_user_data_attr(qv_vdec_chn chn, qv_vdec_user_data_attr* attr) {
  return chn_record(chn, kVdecGetUserDataAttr, attr);
}
qv_err_code qv_mpi_vdec_set_low_delay_attr(qv_vdec_chn chn, const qv_vdec_low_delay_attr* attr) {
  return chn_record(chn, kVdecSetLowDelayAttr, attr);
}
qv_err_code qv_mpi_vdec_get_low_delay_attr(qv_vdec_chn chn, qv_vdec_low_delay_attr* attr) {
  return chn_record(chn, kVdecGetLowDelayAttr, attr);
}

// Opens the descriptor if need be. The slots keep owning it, so it is to be closed through
// qv_mpi_vdec_close_fd and not by the caller directly.
int32_t qv_mpi_vdec_get_fd(qv_vdec_chn chn) {
  if (!chn_valid(chn)) return kVdecInvalidChn;
  return mpi_vdec_open_chn(chn);
}

// Closes the descriptor only; user data still lent on the channel stays mapped and recorded.
qv_err_code qv_mpi_vdec_close_fd(qv_vdec_chn chn) {
  if (!chn_valid(chn)) return kVdecInvalidChn;
  int ret = vdec_fd().close(chn);
  if (ret != 0) std::perror("close VDEC channel fd fail\n");
  return ret;
}

}  // extern "C"

// Names are given here without the qv_mpi_ prefix that the functions above carry.
QV_MPI_ALIAS(vdec_create_chn);
QV_MPI_ALIAS(vdec_destroy_chn);
QV_MPI_ALIAS(vdec_set_chn_attr);
QV_MPI_ALIAS(vdec_get_chn_attr);
QV_MPI_ALIAS(vdec_query_status);
QV_MPI_ALIAS(vdec_send_stream);
QV_MPI_ALIAS(vdec_start_recv_stream);
QV_MPI_ALIAS(vdec_stop_recv_stream);
QV_MPI_ALIAS(vdec_reset_chn);
QV_MPI_ALIAS(vdec_set_chn_param);
QV_MPI_ALIAS(vdec_get_chn_param);
QV_MPI_ALIAS(vdec_set_protocol_param);
QV_MPI_ALIAS(vdec_get_protocol_param);
QV_MPI_ALIAS(vdec_get_user_data);
QV_MPI_ALIAS(vdec_release_user_data);
QV_MPI_ALIAS(vdec_get_frame);
QV_MPI_ALIAS(vdec_release_frame);
QV_MPI_ALIAS(vdec_set_user_pic);
QV_MPI_ALIAS(vdec_enable_user_pic);
QV_MPI_ALIAS(vdec_disable_user_pic);
QV_MPI_ALIAS(vdec_set_rotation);
QV_MPI_ALIAS(vdec_get_rotation);
QV_MPI_ALIAS(vdec_set_display_mode);
QV_MPI_ALIAS(vdec_get_display_mode);
QV_MPI_ALIAS(vdec_attach_vb_pool);
QV_MPI_ALIAS(vdec_detach_vb_pool);
QV_MPI_ALIAS(vdec_set_mod_param);
QV_MPI_ALIAS(vdec_get_mod_param);
QV_MPI_ALIAS(vdec_set_user_data_attr);
QV_MPI_ALIAS(vdec_get_user_data_attr);
QV_MPI_ALIAS(vdec_set_low_delay_attr);
QV_MPI_ALIAS(vdec_get_low_delay_attr);
QV_MPI_ALIAS(vdec_get_fd);
QV_MPI_ALIAS(vdec_close_fd);
