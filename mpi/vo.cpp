/*
 * Gives C callers the video output calls. One descriptor on /dev/vo serves all devices, layers,
 * channels and write-back units, so each addressed command carries its target's index in front of
 * the payload. A public call turns its indices into an Addr, which also holds the result of the
 * range checks, and passes it to a helper that stops on a failed check, builds the kernel record
 * and sends it. Getters and frame calls work on a local record and write to the caller's memory
 * only after the driver answered 0; the region luma call instead hands the caller's pointers to
 * the driver. Calls for features without support return a fixed code and never reach the device.
 */
#include <fcntl.h>

#include <cstdio>
#include <mutex>
#include <type_traits>

#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/node.h"
#include "mpi/vo_records.h"
#include "qv_vo.h"

namespace mpi {
namespace {

constexpr qv_err_code kVoInvalidDev = err(QV_MOD_ID_VO, QV_ERR_INVALID_DEVID);
constexpr qv_err_code kVoInvalidChn = err(QV_MOD_ID_VO, QV_ERR_INVALID_CHNID);
// Layers have a code of their own, while a bad write-back index is reported with kVoInvalidDev;
// see vo_mpi_check_wbc_id.
constexpr qv_err_code kVoInvalidLayer = err(QV_MOD_ID_VO, QV_ERR_INVALID_LAYER_ID);
constexpr qv_err_code kVoNullPtr = err(QV_MOD_ID_VO, QV_ERR_NULL_PTR);
constexpr qv_err_code kVoNotSupported = not_supported(QV_MOD_ID_VO);
constexpr qv_err_code kVoNotReady = not_ready(QV_MOD_ID_VO);
// Used by qv_mpi_vo_close_fd alone, when the close fails.
constexpr qv_err_code kVoBusy = err(QV_MOD_ID_VO, QV_ERR_BUSY);

// No bind command or bind word is given, in contrast to the video input nodes: the descriptor is
// not tied to one target, as the records carry the address. The message ignores the slot, since
// there is just one.
const NodeDesc kVoDesc{"/dev/vo", O_RDONLY, QV_MOD_ID_VO, kVoNotReady,
                       [](int, int) { std::perror("open vo device error!\n"); }};

// A table with a single slot, shared by all calls in the process. The mutex is declared first so
// that it is ready when the table is built and is destroyed after it.
NodeSlots& vo_fd() {
  static std::mutex m;
  static NodeSlots slots(kVoDesc, 1, &m);
  return slots;
}

// The descriptor, or the not-ready code.
int mpi_vo_open_dev() { return vo_fd().open(); }

// Returns 0 when the index is valid, so the result can go straight into Addr::check. The unsigned
// cast turns negative numbers into huge ones, and a single comparison covers both ends of the
// range.
qv_err_code vo_mpi_check_dev_id(qv_vo_dev dev) {
  if (static_cast<uint32_t>(dev) < QV_VO_MAX_DEV_NUM) return 0;
  QV_DIAG("dev(%d) is invalid\r\n", dev);
  return kVoInvalidDev;
}

qv_err_code vo_mpi_check_layer_id(qv_vo_layer layer) {
  if (static_cast<uint32_t>(layer) < QV_VO_MAX_LAYER_NUM) return 0;
  QV_DIAG("layer(%d) is invalid\r\n", layer);
  return kVoInvalidLayer;
}

qv_err_code vo_mpi_check_chn_id(qv_vo_chn chn) {
  if (static_cast<uint32_t>(chn) < QV_VO_MAX_CHN_NUM) return 0;
  QV_DIAG("chn(%d) is invalid\r\n", chn);
  return kVoInvalidChn;
}

// A bad write-back index comes back as the invalid device code, so the return value alone does not
// tell the two apart; the diagnostic line does.
qv_err_code vo_mpi_check_wbc_id(qv_vo_wbc wbc) {
  if (static_cast<uint32_t>(wbc) < QV_VO_MAX_WBC_NUM) return 0;
  QV_DIAG("wbc(%d) is invalid\r\n", wbc);
  return kVoInvalidDev;
}

// Returns true for a usable pointer, the opposite sense of the index checks above, where 0 means
// valid. Keep this in mind when combining them.
bool vo_mpi_check_null_ptr(const void* ptr) {
  if (ptr != nullptr) return true;
  QV_DIAG("null pointer!\r\n");
  return false;
}

// Prints the message and supplies the code in one step, so the unsupported calls at the end can be
// single lines.
qv_err_code vo_mpi_check_not_support() {
  QV_DIAG("The chip can not support this operation.\n");
  return kVoNotSupported;
}

// The addressing words of a call, or the code of the first index check that failed.
struct Addr {
  // 0 when all indices were valid. The helpers must look at it before using the ids, because a
  // rejected index is still stored in them, converted to unsigned.
  qv_err_code check;
  uint32_t id;
  // The channel or the device that goes with a layer; 0 for targets addressed by one index.
  uint32_t id2;
};

// The check runs and prints its diagnostic while the Addr is being built, before the helper is
// even entered.
Addr dev_addr(qv_vo_dev dev) { return {vo_mpi_check_dev_id(dev), static_cast<uint32_t>(dev), 0}; }
Addr layer_addr(qv_vo_layer layer) {
  return {vo_mpi_check_layer_id(layer), static_cast<uint32_t>(layer), 0};
}
Addr wbc_addr(qv_vo_wbc wbc) { return {vo_mpi_check_wbc_id(wbc), static_cast<uint32_t>(wbc), 0}; }
// The layer is checked first, and the channel only if the layer passed. With both out of range the
// caller gets kVoInvalidLayer and one diagnostic line.
Addr layer_chn_addr(qv_vo_layer layer, qv_vo_chn chn) {
  qv_err_code check = vo_mpi_check_layer_id(layer);
  if (check == 0) check = vo_mpi_check_chn_id(chn);
  return {check, static_cast<uint32_t>(layer), static_cast<uint32_t>(chn)};
}
// Puts the layer in the first word and the device in the second, and checks them in that order
// too.
Addr layer_dev_addr(qv_vo_layer layer, qv_vo_dev dev) {
  qv_err_code check = vo_mpi_check_layer_id(layer);
  if (check == 0) check = vo_mpi_check_dev_id(dev);
  return {check, static_cast<uint32_t>(layer), static_cast<uint32_t>(dev)};
}

// Takes the record by non-const reference because the driver may write its answer into it, which
// is where get and frame_call read it afterwards. If the open fails, its code is returned and no
// command is sent.
template <class Record>
qv_err_code send(uint32_t cmd, Record& record) {
  int fd = mpi_vo_open_dev();
  return fd < 0 ? fd : command(fd, cmd, &record);
}

// The kernel record: one or two addressing words, then the caller's record or value.
template <int Words, class T>
auto kernel(const Addr& a, const T& value) {
  // if constexpr is needed here: the branches return different types, and with a plain if the auto
  // return type could not be deduced. With Words == 1 the second id is dropped.
  if constexpr (Words == 1) {
    return VoRec1<T>{a.id, value};
  } else {
    return VoRec2<T>{a.id, a.id2, value};
  }
}

// For commands whose whole argument is the address. A device or layer call sends one 32-bit word,
// a layer and channel call sends two.
template <int Words>
qv_err_code bare(const Addr& a, uint32_t cmd) {
  if (a.check != 0) return a.check;
  if constexpr (Words == 1) {
    // A local copy, because send wants a modifiable object and the Addr is const.
    uint32_t word = a.id;
    return send(cmd, word);
  } else {
    VoWords2 words{a.id, a.id2};
    return send(cmd, words);
  }
}

// Checks the index, then the pointer, and only then opens the device. The caller's value is copied
// into the kernel record, so the driver never sees the caller's memory.
template <int Words, class T>
qv_err_code set(const Addr& a, uint32_t cmd, const T* value) {
  if (a.check != 0) return a.check;
  if (!vo_mpi_check_null_ptr(value)) return kVoNullPtr;
  auto record = kernel<Words>(a, *value);
  return send(cmd, record);
}

// For settings that are a single 32-bit number passed by value, so there is no pointer to check.
// The number goes to the driver without a range check.
template <int Words>
qv_err_code put_value(const Addr& a, uint32_t cmd, uint32_t value) {
  if (a.check != 0) return a.check;
  auto record = kernel<Words>(a, value);
  return send(cmd, record);
}

// A get clears the kernel record and copies its tail back only when the driver answered 0.
template <int Words, class T>
qv_err_code get(const Addr& a, uint32_t cmd, T* value) {
  if (a.check != 0) return a.check;
  if (!vo_mpi_check_null_ptr(value)) return kVoNullPtr;
  // T{} clears the payload, so the driver does not receive leftover stack contents in a command
  // that only asks for data.
  auto record = kernel<Words>(a, T{});
  qv_err_code ret = send(cmd, record);
  // On failure *value keeps what the caller had in it, so a default stored before the call
  // survives.
  if (ret == 0) *value = record.value;
  return ret;
}

// Get and send of frames: the caller's frame (or a cleared one) travels with the wait time; a
// get copies the answer back only on success.
qv_err_code frame_call(const Addr& a, uint32_t cmd, const qv_video_frame_info* in,
                       qv_video_frame_info* out, int32_t milli_sec) {
  if (a.check != 0) return a.check;
  // Checks the one pointer that counts for the direction: in when it is given, otherwise out. A
  // send with a null frame has both null and is rejected here, before *in could be read.
  if (!vo_mpi_check_null_ptr(in != nullptr ? static_cast<const void*>(in) : out)) {
    return kVoNullPtr;
  }
  // Layer-only and write-back calls have id2 = 0 in their Addr, so the same record layout serves
  // them as well as the channel calls. The last field is sent as 0.
  vo_frame_info record{a.id, a.id2, in != nullptr ? *in : qv_video_frame_info{}, milli_sec, 0};
  qv_err_code ret = send(cmd, record);
  // A send passes no out pointer, so its answer is dropped and the caller's const frame stays
  // unchanged.
  if (ret == 0 && out != nullptr) *out = record.frame;
  return ret;
}

// Like frame_call, but without a wait time and with nothing copied back. The frame is required,
// since its contents are what the driver gets.
qv_err_code release_call(const Addr& a, uint32_t cmd, const qv_video_frame_info* frame) {
  if (a.check != 0) return a.check;
  if (!vo_mpi_check_null_ptr(frame)) return kVoNullPtr;
  vo_release_frame_info record{a.id, a.id2, *frame};
  return send(cmd, record);
}

}  // namespace
}  // namespace mpi

using namespace mpi;

extern "C" {

// The template argument is the number of address words: <1> for a device, layer or write-back unit
// alone, <2> for a layer with a channel or a device. It has to agree with the function that built
// the Addr, or the second index would be lost.
qv_err_code qv_mpi_vo_enable(qv_vo_dev dev) { return bare<1>(dev_addr(dev), kVoEnable); }
qv_err_code qv_mpi_vo_disable(qv_vo_dev dev) { return bare<1>(dev_addr(dev), kVoDisable); }
qv_err_code qv_mpi_vo_set_pub_attr(qv_vo_dev dev, const qv_vo_pub_attr* attr) {
  return set<1>(dev_addr(dev), kVoSetPubAttr, attr);
}
qv_err_code qv_mpi_vo_get_pub_attr(qv_vo_dev dev, qv_vo_pub_attr* attr) {
  return get<1>(dev_addr(dev), kVoGetPubAttr, attr);
}
qv_err_code qv_mpi_vo_set_dev_param(qv_vo_dev dev, const qv_vo_dev_param* param) {
  return set<1>(dev_addr(dev), kVoSetDevParam, param);
}
qv_err_code qv_mpi_vo_get_dev_param(qv_vo_dev dev, qv_vo_dev_param* param) {
  return get<1>(dev_addr(dev), kVoGetDevParam, param);
}
// Passes the rate by value through put_value, while the matching getter needs a pointer and goes
// through get. The other plain 32-bit settings are paired in the same way.
qv_err_code qv_mpi_vo_set_dev_frame_rate(qv_vo_dev dev, uint32_t frame_rate) {
  return put_value<1>(dev_addr(dev), kVoSetDevFrameRate, frame_rate);
}
qv_err_code qv_mpi_vo_get_dev_frame_rate(qv_vo_dev dev, uint32_t* frame_rate) {
  return get<1>(dev_addr(dev), kVoGetDevFrameRate, frame_rate);
}
qv_err_code qv_mpi_vo_set_user_sync_info(qv_vo_dev dev, const qv_vo_user_sync_info* info) {
  return set<1>(dev_addr(dev), kVoSetUserSyncInfo, info);
}
qv_err_code qv_mpi_vo_get_user_sync_info(qv_vo_dev dev, qv_vo_user_sync_info* info) {
  return get<1>(dev_addr(dev), kVoGetUserSyncInfo, info);
}
qv_err_code qv_mpi_vo_set_vtth(qv_vo_dev dev, uint32_t vtth) {
  return put_value<1>(dev_addr(dev), kVoSetVtth, vtth);
}
qv_err_code qv_mpi_vo_get_vtth(qv_vo_dev dev, uint32_t* vtth) {
  return get<1>(dev_addr(dev), kVoGetVtth, vtth);
}
qv_err_code qv_mpi_vo_set_less_buf_attr(qv_vo_dev dev, const qv_vo_less_buf_attr* attr) {
  return set<1>(dev_addr(dev), kVoSetLessBufAttr, attr);
}
qv_err_code qv_mpi_vo_get_less_buf_attr(qv_vo_dev dev, qv_vo_less_buf_attr* attr) {
  return get<1>(dev_addr(dev), kVoGetLessBufAttr, attr);
}
qv_err_code qv_mpi_vo_set_vga_param(qv_vo_dev dev, const qv_vo_vga_param* param) {
  return set<1>(dev_addr(dev), kVoSetVgaParam, param);
}
qv_err_code qv_mpi_vo_get_vga_param(qv_vo_dev dev, qv_vo_vga_param* param) {
  return get<1>(dev_addr(dev), kVoGetVgaParam, param);
}
qv_err_code qv_mpi_vo_set_hdmi_param(qv_vo_dev dev, const qv_vo_hdmi_param* param) {
  return set<1>(dev_addr(dev), kVoSetHdmiParam, param);
}
qv_err_code qv_mpi_vo_get_hdmi_param(qv_vo_dev dev, qv_vo_hdmi_param* param) {
  return get<1>(dev_addr(dev), kVoGetHdmiParam, param);
}
qv_err_code qv_mpi_vo_set_rgb_param(qv_vo_dev dev, const qv_vo_rgb_param* param) {
  return set<1>(dev_addr(dev), kVoSetRgbParam, param);
}
qv_err_code qv_mpi_vo_get_rgb_param(qv_vo_dev dev, qv_vo_rgb_param* param) {
  return get<1>(dev_addr(dev), kVoGetRgbParam, param);
}
qv_err_code qv_mpi_vo_set_bt_param(qv_vo_dev dev, const qv_vo_bt_param* param) {
  return set<1>(dev_addr(dev), kVoSetBtParam, param);
}
qv_err_code qv_mpi_vo_get_bt_param(qv_vo_dev dev, qv_vo_bt_param* param) {
  return get<1>(dev_addr(dev), kVoGetBtParam, param);
}
// From here the single address word is a layer number, checked against the layer limit and not the
// device limit.
qv_err_code qv_mpi_vo_enable_video_layer(qv_vo_layer layer) {
  return bare<1>(layer_addr(layer), kVoEnableVideoLayer);
}
qv_err_code qv_mpi_vo_disable_video_layer(qv_vo_layer layer) {
  return bare<1>(layer_addr(layer), kVoDisableVideoLayer);
}
qv_err_code qv_mpi_vo_set_video_layer_attr(qv_vo_layer layer, const qv_vo_video_layer_attr* attr) {
  return set<1>(layer_addr(layer), kVoSetVideoLayerAttr, attr);
}
qv_err_code qv_mpi_vo_get_video_layer_attr(qv_vo_layer layer, qv_vo_video_layer_attr* attr) {
  return get<1>(layer_addr(layer), kVoGetVideoLayerAttr, attr);
}
qv_err_code qv_mpi_vo_set_video_layer_crop(qv_vo_layer layer, const qv_vo_layer_crop* crop) {
  return set<1>(layer_addr(layer), kVoSetVideoLayerCrop, crop);
}
qv_err_code qv_mpi_vo_get_video_layer_crop(qv_vo_layer layer, qv_vo_layer_crop* crop) {
  return get<1>(layer_addr(layer), kVoGetVideoLayerCrop, crop);
}
// A plain number and not a bool: any value is passed on as it is, and the driver decides what it
// accepts.
qv_err_code qv_mpi_vo_set_video_layer_early_display(qv_vo_layer layer, uint32_t enable) {
  return put_value<1>(layer_addr(layer), kVoSetVideoLayerEarlyDisplay, enable);
}
qv_err_code qv_mpi_vo_get_video_layer_early_display(qv_vo_layer layer, uint32_t* enable) {
  return get<1>(layer_addr(layer), kVoGetVideoLayerEarlyDisplay, enable);
}
qv_err_code qv_mpi_vo_set_play_toleration(qv_vo_layer layer, uint32_t toleration) {
  return put_value<1>(layer_addr(layer), kVoSetPlayToleration, toleration);
}
qv_err_code qv_mpi_vo_get_play_toleration(qv_vo_layer layer, uint32_t* toleration) {
  return get<1>(layer_addr(layer), kVoGetPlayToleration, toleration);
}
// Begin and end are two independent commands. Nothing on this side records that a batch is open,
// so the caller has to pair them.
qv_err_code qv_mpi_vo_batch_begin(qv_vo_layer layer) {
  return bare<1>(layer_addr(layer), kVoBatchBegin);
}
qv_err_code qv_mpi_vo_batch_end(qv_vo_layer layer) {
  return bare<1>(layer_addr(layer), kVoBatchEnd);
}
qv_err_code qv_mpi_vo_set_layer_priority(qv_vo_layer layer, uint32_t priority) {
  return put_value<1>(layer_addr(layer), kVoSetLayerPriority, priority);
}
qv_err_code qv_mpi_vo_get_layer_priority(qv_vo_layer layer, uint32_t* priority) {
  return get<1>(layer_addr(layer), kVoGetLayerPriority, priority);
}
qv_err_code qv_mpi_vo_set_layer_csc(qv_vo_layer layer, const qv_vo_csc* csc) {
  return set<1>(layer_addr(layer), kVoSetLayerCsc, csc);
}
qv_err_code qv_mpi_vo_get_layer_csc(qv_vo_layer layer, qv_vo_csc* csc) {
  return get<1>(layer_addr(layer), kVoGetLayerCsc, csc);
}
// The two words are layer, then device: layer 1 on device 0 is sent as {1, 0}. Both kinds of index
// are small integers, so swapped arguments may pass the checks and bind the wrong pair.
qv_err_code qv_mpi_vo_bind_layer(qv_vo_layer layer, qv_vo_dev dev) {
  return bare<2>(layer_dev_addr(layer, dev), kVoBindLayer);
}
qv_err_code qv_mpi_vo_unbind_layer(qv_vo_layer layer, qv_vo_dev dev) {
  return bare<2>(layer_dev_addr(layer, dev), kVoUnbindLayer);
}
// Channels are numbered within a layer, so the channel calls need both indices, and the second
// word now holds the channel.
qv_err_code qv_mpi_vo_enable_chn(qv_vo_layer layer, qv_vo_chn chn) {
  return bare<2>(layer_chn_addr(layer, chn), kVoEnableChn);
}
qv_err_code qv_mpi_vo_disable_chn(qv_vo_layer layer, qv_vo_chn chn) {
  return bare<2>(layer_chn_addr(layer, chn), kVoDisableChn);
}
qv_err_code qv_mpi_vo_set_chn_attr(qv_vo_layer layer, qv_vo_chn chn, const qv_vo_chn_attr* attr) {
  return set<2>(layer_chn_addr(layer, chn), kVoSetChnAttr, attr);
}
qv_err_code qv_mpi_vo_get_chn_attr(qv_vo_layer layer, qv_vo_chn chn, qv_vo_chn_attr* attr) {
  return get<2>(layer_chn_addr(layer, chn), kVoGetChnAttr, attr);
}
qv_err_code qv_mpi_vo_set_chn_param(qv_vo_layer layer, qv_vo_chn chn,
                                    const qv_vo_chn_param* param) {
  return set<2>(layer_chn_addr(layer, chn), kVoSetChnParam, param);
}
qv_err_code qv_mpi_vo_get_chn_param(qv_vo_layer layer, qv_vo_chn chn, qv_vo_chn_param* param) {
  return get<2>(layer_chn_addr(layer, chn), kVoGetChnParam, param);
}
qv_err_code qv_mpi_vo_set_chn_display_pos(qv_vo_layer layer, qv_vo_chn chn,
                                          const qv_vo_display_pos* pos) {
  return set<2>(layer_chn_addr(layer, chn), kVoSetChnDisplayPos, pos);
}
qv_err_code qv_mpi_vo_get_chn_display_pos(qv_vo_layer layer, qv_vo_chn chn,
                                          qv_vo_display_pos* pos) {
  return get<2>(layer_chn_addr(layer, chn), kVoGetChnDisplayPos, pos);
}
qv_err_code qv_mpi_vo_set_chn_frame_rate(qv_vo_layer layer, qv_vo_chn chn, uint32_t frame_rate) {
  return put_value<2>(layer_chn_addr(layer, chn), kVoSetChnFrameRate, frame_rate);
}
qv_err_code qv_mpi_vo_get_chn_frame_rate(qv_vo_layer layer, qv_vo_chn chn, uint32_t* frame_rate) {
  return get<2>(layer_chn_addr(layer, chn), kVoGetChnFrameRate, frame_rate);
}
// Pausing, resuming, stepping and the other state changes below send only the two address words.
// No state is kept here, so the order of such calls is the driver's to judge.
qv_err_code qv_mpi_vo_pause_chn(qv_vo_layer layer, qv_vo_chn chn) {
  return bare<2>(layer_chn_addr(layer, chn), kVoPauseChn);
}
qv_err_code qv_mpi_vo_resume_chn(qv_vo_layer layer, qv_vo_chn chn) {
  return bare<2>(layer_chn_addr(layer, chn), kVoResumeChn);
}
qv_err_code qv_mpi_vo_step_chn(qv_vo_layer layer, qv_vo_chn chn) {
  return bare<2>(layer_chn_addr(layer, chn), kVoStepChn);
}
qv_err_code qv_mpi_vo_refresh_chn(qv_vo_layer layer, qv_vo_chn chn) {
  return bare<2>(layer_chn_addr(layer, chn), kVoRefreshChn);
}
qv_err_code qv_mpi_vo_show_chn(qv_vo_layer layer, qv_vo_chn chn) {
  return bare<2>(layer_chn_addr(layer, chn), kVoShowChn);
}
qv_err_code qv_mpi_vo_hide_chn(qv_vo_layer layer, qv_vo_chn chn) {
  return bare<2>(layer_chn_addr(layer, chn), kVoHideChn);
}
qv_err_code qv_mpi_vo_set_zoom_in_window(qv_vo_layer layer, qv_vo_chn chn,
                                         const qv_vo_zoom_attr* attr) {
  return set<2>(layer_chn_addr(layer, chn), kVoSetZoomInWindow, attr);
}
qv_err_code qv_mpi_vo_get_zoom_in_window(qv_vo_layer layer, qv_vo_chn chn, qv_vo_zoom_attr* attr) {
  return get<2>(layer_chn_addr(layer, chn), kVoGetZoomInWindow, attr);
}
// Reads like any other getter: the status is filled into a cleared local record first and reaches
// the caller only on success.
qv_err_code qv_mpi_vo_query_chn_status(qv_vo_layer layer, qv_vo_chn chn, qv_vo_chn_status* status) {
  return get<2>(layer_chn_addr(layer, chn), kVoQueryChnStatus, status);
}
// The flag is the command's payload and is passed on unchanged, without being reduced to 0 or 1.
qv_err_code qv_mpi_vo_clear_chn_buf(qv_vo_layer layer, qv_vo_chn chn, uint32_t clear_all) {
  return put_value<2>(layer_chn_addr(layer, chn), kVoClearChnBuf, clear_all);
}
qv_err_code qv_mpi_vo_set_chn_border(qv_vo_layer layer, qv_vo_chn chn, const qv_vo_border* border) {
  return set<2>(layer_chn_addr(layer, chn), kVoSetChnBorder, border);
}
qv_err_code qv_mpi_vo_get_chn_border(qv_vo_layer layer, qv_vo_chn chn, qv_vo_border* border) {
  return get<2>(layer_chn_addr(layer, chn), kVoGetChnBorder, border);
}
qv_err_code qv_mpi_vo_set_chn_recv_threshold(qv_vo_layer layer, qv_vo_chn chn, uint32_t threshold) {
  return put_value<2>(layer_chn_addr(layer, chn), kVoSetChnRecvThreshold, threshold);
}
qv_err_code qv_mpi_vo_get_chn_recv_threshold(qv_vo_layer layer, qv_vo_chn chn,
                                             uint32_t* threshold) {
  return get<2>(layer_chn_addr(layer, chn), kVoGetChnRecvThreshold, threshold);
}
qv_err_code qv_mpi_vo_set_chn_rotation(qv_vo_layer layer, qv_vo_chn chn, uint32_t rotation) {
  return put_value<2>(layer_chn_addr(layer, chn), kVoSetChnRotation, rotation);
}
qv_err_code qv_mpi_vo_get_chn_rotation(qv_vo_layer layer, qv_vo_chn chn, uint32_t* rotation) {
  return get<2>(layer_chn_addr(layer, chn), kVoGetChnRotation, rotation);
}
qv_err_code qv_mpi_vo_set_chn_mirror(qv_vo_layer layer, qv_vo_chn chn, uint32_t mirror) {
  return put_value<2>(layer_chn_addr(layer, chn), kVoSetChnMirror, mirror);
}
qv_err_code qv_mpi_vo_get_chn_mirror(qv_vo_layer layer, qv_vo_chn chn, uint32_t* mirror) {
  return get<2>(layer_chn_addr(layer, chn), kVoGetChnMirror, mirror);
}
// Write-back calls go through wbc_addr, so a bad index returns kVoInvalidDev here as well.
qv_err_code qv_mpi_vo_set_wbc_src(qv_vo_wbc wbc, const qv_vo_wbc_src* src) {
  return set<1>(wbc_addr(wbc), kVoSetWbcSrc, src);
}
qv_err_code qv_mpi_vo_get_wbc_src(qv_vo_wbc wbc, qv_vo_wbc_src* src) {
  return get<1>(wbc_addr(wbc), kVoGetWbcSrc, src);
}
qv_err_code qv_mpi_vo_enable_wbc(qv_vo_wbc wbc) { return bare<1>(wbc_addr(wbc), kVoEnableWbc); }
qv_err_code qv_mpi_vo_disable_wbc(qv_vo_wbc wbc) { return bare<1>(wbc_addr(wbc), kVoDisableWbc); }
qv_err_code qv_mpi_vo_set_wbc_attr(qv_vo_wbc wbc, const qv_vo_wbc_attr* attr) {
  return set<1>(wbc_addr(wbc), kVoSetWbcAttr, attr);
}
qv_err_code qv_mpi_vo_get_wbc_attr(qv_vo_wbc wbc, qv_vo_wbc_attr* attr) {
  return get<1>(wbc_addr(wbc), kVoGetWbcAttr, attr);
}
qv_err_code qv_mpi_vo_set_wbc_mode(qv_vo_wbc wbc, uint32_t mode) {
  return put_value<1>(wbc_addr(wbc), kVoSetWbcMode, mode);
}
qv_err_code qv_mpi_vo_get_wbc_mode(qv_vo_wbc wbc, uint32_t* mode) {
  return get<1>(wbc_addr(wbc), kVoGetWbcMode, mode);
}
qv_err_code qv_mpi_vo_set_wbc_depth(qv_vo_wbc wbc, uint32_t depth) {
  return put_value<1>(wbc_addr(wbc), kVoSetWbcDepth, depth);
}
qv_err_code qv_mpi_vo_get_wbc_depth(qv_vo_wbc wbc, uint32_t* depth) {
  return get<1>(wbc_addr(wbc), kVoGetWbcDepth, depth);
}

// Module parameters belong to no device or layer, so the record is the struct itself with no
// address words in front. The pointer is checked before the open, the reverse of the order used
// for video input.
qv_err_code qv_mpi_vo_set_mod_param(const qv_vo_mod_param* param) {
  if (!vo_mpi_check_null_ptr(param)) return kVoNullPtr;
  // A copy, since send needs a modifiable record and the parameter is const.
  qv_vo_mod_param record = *param;
  return send(kVoSetModParam, record);
}
qv_err_code qv_mpi_vo_get_mod_param(qv_vo_mod_param* param) {
  if (!vo_mpi_check_null_ptr(param)) return kVoNullPtr;
  qv_vo_mod_param record{};
  qv_err_code ret = send(kVoGetModParam, record);
  // Written by hand because get would put an address word in front, but it keeps the same rule:
  // the caller's struct changes only on success.
  if (ret == 0) *param = record;
  return ret;
}

// The interface type is the driver's to judge.
qv_err_code qv_mpi_vo_query_intf_status(uint32_t intf_type, uint32_t* status) {
  if (!vo_mpi_check_null_ptr(status)) return kVoNullPtr;
  // The type goes in and the status comes back in the same record. Starting from NONE gives the
  // status a defined value before the driver fills it.
  vo_intf_status_info record{intf_type, QV_VO_INTF_STATUS_NONE};
  qv_err_code ret = send(kVoQueryIntfStatus, record);
  if (ret == 0) *status = record.status;
  return ret;
}

// The caller's frame is passed as both in and out, so what it holds on entry is sent to the
// driver. Initialise it before the call.
qv_err_code qv_mpi_vo_get_screen_frame(qv_vo_layer layer, qv_video_frame_info* frame,
                                       int32_t milli_sec) {
  return frame_call(layer_addr(layer), kVoGetScreenFrame, frame, frame, milli_sec);
}
qv_err_code qv_mpi_vo_release_screen_frame(qv_vo_layer layer, const qv_video_frame_info* frame) {
  return release_call(layer_addr(layer), kVoReleaseScreenFrame, frame);
}
// As with the screen frame, the current contents of *frame travel to the driver and are replaced
// only when a frame was obtained. Hand the frame back later through qv_mpi_vo_release_chn_frame
// with the same layer and channel.
qv_err_code qv_mpi_vo_get_chn_frame(qv_vo_layer layer, qv_vo_chn chn, qv_video_frame_info* frame,
                                    int32_t milli_sec) {
  return frame_call(layer_chn_addr(layer, chn), kVoGetChnFrame, frame, frame, milli_sec);
}
qv_err_code qv_mpi_vo_release_chn_frame(qv_vo_layer layer, qv_vo_chn chn,
                                        const qv_video_frame_info* frame) {
  return release_call(layer_chn_addr(layer, chn), kVoReleaseChnFrame, frame);
}
// With no out pointer, the frame goes one way only. The wait time is passed in the record, so any
// waiting is done by the driver.
qv_err_code qv_mpi_vo_send_frame(qv_vo_layer layer, qv_vo_chn chn, const qv_video_frame_info* frame,
                                 int32_t milli_sec) {
  return frame_call(layer_chn_addr(layer, chn), kVoSendFrame, frame, nullptr, milli_sec);
}
// Passes no in pointer, unlike the screen and channel getters, so the driver receives a cleared
// frame and the old contents of *frame are not used.
qv_err_code qv_mpi_vo_get_wbc_frame(qv_vo_wbc wbc, qv_video_frame_info* frame, int32_t milli_sec) {
  return frame_call(wbc_addr(wbc), kVoGetWbcFrame, nullptr, frame, milli_sec);
}
qv_err_code qv_mpi_vo_release_wbc_frame(qv_vo_wbc wbc, const qv_video_frame_info* frame) {
  return release_call(wbc_addr(wbc), kVoReleaseWbcFrame, frame);
}

// The payload is a 64-bit number, which get handles like a struct: cleared, filled by the driver
// and copied out on success.
qv_err_code qv_mpi_vo_get_chn_pts(qv_vo_layer layer, qv_vo_chn chn, uint64_t* pts) {
  return get<2>(layer_chn_addr(layer, chn), kVoGetChnPts, pts);
}

// The driver reads the rectangles and writes the luma values itself; nothing comes back here.
qv_err_code qv_mpi_vo_get_chn_rgn_luma(qv_vo_layer layer, qv_vo_chn chn, uint32_t num,
                                       const qv_rect* rects, uint64_t* luma, int32_t milli_sec) {
  // Built into a variable because this call cannot use the helpers: its record holds two pointers
  // and a count next to the address.
  Addr a = layer_chn_addr(layer, chn);
  if (a.check != 0) return a.check;
  // The || stops at the first null pointer, so two null arguments still give a single diagnostic
  // line.
  if (!vo_mpi_check_null_ptr(rects) || !vo_mpi_check_null_ptr(luma)) return kVoNullPtr;
  // Both arrays must stay valid until the command returns and be large enough for num entries. The
  // count is not checked here, so 0 is passed on too. After a failure the luma array may already
  // have been changed.
  vo_rgn_luma_info record{a.id, a.id2, num, rects, milli_sec, luma};
  return send(kVoGetChnRgnLuma, record);
}

// Closes the one descriptor that all the calls above share, so it affects every device, layer and
// channel at once. A failed close is printed with the system's reason and reported as busy.
qv_err_code qv_mpi_vo_close_fd(void) {
  if (vo_fd().close() == 0) return 0;
  std::perror("close vo fd fail");
  return kVoBusy;
}

// This and the calls below ignore their arguments and never open the device, so null pointers and
// bad indices also give the not supported code. They remain callable so that programs using them
// still link.
qv_err_code qv_mpi_vo_set_hdmi1_param(qv_vo_dev, const qv_vo_hdmi_param*) {
  return vo_mpi_check_not_support();
}
qv_err_code qv_mpi_vo_get_hdmi1_param(qv_vo_dev, qv_vo_hdmi_param*) {
  return vo_mpi_check_not_support();
}
qv_err_code qv_mpi_vo_set_mipi_param(qv_vo_dev, const void*) { return vo_mpi_check_not_support(); }
qv_err_code qv_mpi_vo_get_mipi_param(qv_vo_dev, void*) { return vo_mpi_check_not_support(); }
qv_err_code qv_mpi_vo_set_video_layer_param(qv_vo_layer, const void*) {
  return vo_mpi_check_not_support();
}
qv_err_code qv_mpi_vo_get_video_layer_param(qv_vo_layer, void*) {
  return vo_mpi_check_not_support();
}
// The parameter is an untyped pointer and is never read, so its contents have no effect on the
// result.
qv_err_code qv_mpi_vo_set_cas_attr(const void*) { return vo_mpi_check_not_support(); }
qv_err_code qv_mpi_vo_get_cas_attr(void*) { return vo_mpi_check_not_support(); }
qv_err_code qv_mpi_vo_enable_cas_dev(qv_vo_dev) { return vo_mpi_check_not_support(); }
qv_err_code qv_mpi_vo_disable_cas_dev(qv_vo_dev) { return vo_mpi_check_not_support(); }
qv_err_code qv_mpi_vo_set_cas_pattern(qv_vo_dev, uint32_t) { return vo_mpi_check_not_support(); }
qv_err_code qv_mpi_vo_get_cas_pattern(qv_vo_dev, uint32_t*) { return vo_mpi_check_not_support(); }
qv_err_code qv_mpi_vo_bind_cas_chn(uint32_t, uint32_t, qv_vo_chn) {
  return vo_mpi_check_not_support();
}
qv_err_code qv_mpi_vo_unbind_cas_chn(uint32_t, uint32_t, qv_vo_chn) {
  return vo_mpi_check_not_support();
}
qv_err_code qv_mpi_vo_enable_cas(void) { return vo_mpi_check_not_support(); }
qv_err_code qv_mpi_vo_disable_cas(void) { return vo_mpi_check_not_support(); }

}  // extern "C"

// One entry for each public function above, without the qv_mpi_ prefix. The order differs in
// places from the definitions, so search by name when checking that a new call is listed.
QV_MPI_ALIAS(vo_enable);
QV_MPI_ALIAS(vo_disable);
QV_MPI_ALIAS(vo_set_pub_attr);
QV_MPI_ALIAS(vo_get_pub_attr);
QV_MPI_ALIAS(vo_set_dev_param);
QV_MPI_ALIAS(vo_get_dev_param);
QV_MPI_ALIAS(vo_set_dev_frame_rate);
QV_MPI_ALIAS(vo_get_dev_frame_rate);
QV_MPI_ALIAS(vo_set_user_sync_info);
QV_MPI_ALIAS(vo_get_user_sync_info);
QV_MPI_ALIAS(vo_set_mod_param);
QV_MPI_ALIAS(vo_get_mod_param);
QV_MPI_ALIAS(vo_set_vtth);
QV_MPI_ALIAS(vo_get_vtth);
QV_MPI_ALIAS(vo_set_less_buf_attr);
QV_MPI_ALIAS(vo_get_less_buf_attr);
QV_MPI_ALIAS(vo_query_intf_status);
QV_MPI_ALIAS(vo_set_vga_param);
QV_MPI_ALIAS(vo_get_vga_param);
QV_MPI_ALIAS(vo_set_hdmi_param);
QV_MPI_ALIAS(vo_get_hdmi_param);
QV_MPI_ALIAS(vo_set_rgb_param);
QV_MPI_ALIAS(vo_get_rgb_param);
QV_MPI_ALIAS(vo_set_bt_param);
QV_MPI_ALIAS(vo_get_bt_param);
QV_MPI_ALIAS(vo_enable_video_layer);
QV_MPI_ALIAS(vo_disable_video_layer);
QV_MPI_ALIAS(vo_set_video_layer_attr);
QV_MPI_ALIAS(vo_get_video_layer_attr);
QV_MPI_ALIAS(vo_set_video_layer_crop);
QV_MPI_ALIAS(vo_get_video_layer_crop);
QV_MPI_ALIAS(vo_set_video_layer_early_display);
QV_MPI_ALIAS(vo_get_video_layer_early_display);
QV_MPI_ALIAS(vo_set_play_toleration);
QV_MPI_ALIAS(vo_get_play_toleration);
QV_MPI_ALIAS(vo_batch_begin);
QV_MPI_ALIAS(vo_batch_end);
QV_MPI_ALIAS(vo_get_screen_frame);
QV_MPI_ALIAS(vo_release_screen_frame);
QV_MPI_ALIAS(vo_set_layer_priority);
QV_MPI_ALIAS(vo_get_layer_priority);
QV_MPI_ALIAS(vo_set_layer_csc);
QV_MPI_ALIAS(vo_get_layer_csc);
QV_MPI_ALIAS(vo_bind_layer);
QV_MPI_ALIAS(vo_unbind_layer);
QV_MPI_ALIAS(vo_enable_chn);
QV_MPI_ALIAS(vo_disable_chn);
QV_MPI_ALIAS(vo_set_chn_attr);
QV_MPI_ALIAS(vo_get_chn_attr);
QV_MPI_ALIAS(vo_set_chn_param);
QV_MPI_ALIAS(vo_get_chn_param);
QV_MPI_ALIAS(vo_set_chn_display_pos);
QV_MPI_ALIAS(vo_get_chn_display_pos);
QV_MPI_ALIAS(vo_set_chn_frame_rate);
QV_MPI_ALIAS(vo_get_chn_frame_rate);
QV_MPI_ALIAS(vo_get_chn_frame);
QV_MPI_ALIAS(vo_release_chn_frame);
QV_MPI_ALIAS(vo_send_frame);
QV_MPI_ALIAS(vo_pause_chn);
QV_MPI_ALIAS(vo_resume_chn);
QV_MPI_ALIAS(vo_step_chn);
QV_MPI_ALIAS(vo_refresh_chn);
QV_MPI_ALIAS(vo_show_chn);
QV_MPI_ALIAS(vo_hide_chn);
QV_MPI_ALIAS(vo_set_zoom_in_window);
QV_MPI_ALIAS(vo_get_zoom_in_window);
QV_MPI_ALIAS(vo_get_chn_pts);
QV_MPI_ALIAS(vo_query_chn_status);
QV_MPI_ALIAS(vo_clear_chn_buf);
QV_MPI_ALIAS(vo_set_chn_border);
QV_MPI_ALIAS(vo_get_chn_border);
QV_MPI_ALIAS(vo_set_chn_recv_threshold);
QV_MPI_ALIAS(vo_get_chn_recv_threshold);
QV_MPI_ALIAS(vo_set_chn_rotation);
QV_MPI_ALIAS(vo_get_chn_rotation);
QV_MPI_ALIAS(vo_set_chn_mirror);
QV_MPI_ALIAS(vo_get_chn_mirror);
QV_MPI_ALIAS(vo_get_chn_rgn_luma);
QV_MPI_ALIAS(vo_set_wbc_src);
QV_MPI_ALIAS(vo_get_wbc_src);
QV_MPI_ALIAS(vo_enable_wbc);
QV_MPI_ALIAS(vo_disable_wbc);
QV_MPI_ALIAS(vo_set_wbc_attr);
QV_MPI_ALIAS(vo_get_wbc_attr);
QV_MPI_ALIAS(vo_set_wbc_mode);
QV_MPI_ALIAS(vo_get_wbc_mode);
QV_MPI_ALIAS(vo_set_wbc_depth);
QV_MPI_ALIAS(vo_get_wbc_depth);
QV_MPI_ALIAS(vo_get_wbc_frame);
QV_MPI_ALIAS(vo_release_wbc_frame);
QV_MPI_ALIAS(vo_close_fd);
// The unsupported calls are listed as well, down to the end, so both groups are declared in the
// same way.
QV_MPI_ALIAS(vo_set_hdmi1_param);
QV_MPI_ALIAS(vo_get_hdmi1_param);
QV_MPI_ALIAS(vo_set_mipi_param);
QV_MPI_ALIAS(vo_get_mipi_param);
QV_MPI_ALIAS(vo_set_video_layer_param);
QV_MPI_ALIAS(vo_get_video_layer_param);
QV_MPI_ALIAS(vo_set_cas_attr);
QV_MPI_ALIAS(vo_get_cas_attr);
QV_MPI_ALIAS(vo_enable_cas_dev);
QV_MPI_ALIAS(vo_disable_cas_dev);
QV_MPI_ALIAS(vo_set_cas_pattern);
QV_MPI_ALIAS(vo_get_cas_pattern);
QV_MPI_ALIAS(vo_bind_cas_chn);
QV_MPI_ALIAS(vo_unbind_cas_chn);
QV_MPI_ALIAS(vo_enable_cas);
QV_MPI_ALIAS(vo_disable_cas);
