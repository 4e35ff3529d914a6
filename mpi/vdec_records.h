// Records and command words of "/dev/vdec", shared by the library and the simulated decoder.
// Addresses of the caller's records travel as pointers: the driver writes through them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpi/ioc.h"
#include "qv_vdec.h"

namespace mpi {

// 'D' is 0x44, the type byte in all the asserted words below.
constexpr char kVdecType = 'D';

// Holds the stream by value, so its size is part of the send command's word.
struct vdec_send_stream_info {
  int32_t milli_sec;
  // Keeps stream at offset 8, as asserted below for 32-bit; the library sends 0.
  uint32_t reserved;
  qv_vdec_stream stream;
};

struct vdec_get_user_data_info {
  int32_t milli_sec;
  // The driver writes its answer through this pointer, so the command's size covers the wrapper
  // and not the data record.
  qv_vdec_user_data* data;
};

struct vdec_get_frame_info {
  int32_t milli_sec;
  qv_video_frame_info* frame;
  // The library does not check this one, so the driver may be given null.
  qv_vdec_supplement* supplement;
};

// Each word packs direction, payload size, type and number. Changing a payload struct changes the
// word, and both sides must be rebuilt together.
constexpr uint32_t kVdecCreateChn = ioc_w<qv_vdec_chn_attr>(kVdecType, 0);
constexpr uint32_t kVdecDestroyChn = ioc_none(kVdecType, 1);
constexpr uint32_t kVdecSetChnAttr = ioc_w<qv_vdec_chn_attr>(kVdecType, 2);
constexpr uint32_t kVdecGetChnAttr = ioc_r<qv_vdec_chn_attr>(kVdecType, 3);
constexpr uint32_t kVdecQueryStatus = ioc_r<qv_vdec_chn_status>(kVdecType, 4);
constexpr uint32_t kVdecSendStream = ioc_w<vdec_send_stream_info>(kVdecType, 5);
constexpr uint32_t kVdecStartRecvStream = ioc_none(kVdecType, 6);
constexpr uint32_t kVdecStopRecvStream = ioc_none(kVdecType, 7);
constexpr uint32_t kVdecResetChn = ioc_none(kVdecType, 8);
// The payload is the channel number, sent when a channel's descriptor is bound.
constexpr uint32_t kVdecBind = ioc_w<uint32_t>(kVdecType, 9);
constexpr uint32_t kVdecSetChnParam = ioc_w<qv_vdec_chn_param>(kVdecType, 10);
constexpr uint32_t kVdecGetChnParam = ioc_r<qv_vdec_chn_param>(kVdecType, 11);
constexpr uint32_t kVdecSetProtocolParam = ioc_w<qv_vdec_protocol_param>(kVdecType, 12);
constexpr uint32_t kVdecGetProtocolParam = ioc_r<qv_vdec_protocol_param>(kVdecType, 13);
// Fetch and release differ in shape: the fetch sends a wrapper with a pointer, the release sends
// the data record itself.
constexpr uint32_t kVdecGetUserData = ioc_rw<vdec_get_user_data_info>(kVdecType, 14);
constexpr uint32_t kVdecReleaseUserData = ioc_w<qv_vdec_user_data>(kVdecType, 15);
// Same split as for user data: pointers on the way in, the whole frame record on release.
constexpr uint32_t kVdecGetFrame = ioc_rw<vdec_get_frame_info>(kVdecType, 16);
constexpr uint32_t kVdecReleaseFrame = ioc_w<qv_video_frame_info>(kVdecType, 17);
constexpr uint32_t kVdecSetUserPic = ioc_w<qv_video_frame_info>(kVdecType, 18);
constexpr uint32_t kVdecEnableUserPic = ioc_w<int32_t>(kVdecType, 19);
constexpr uint32_t kVdecDisableUserPic = ioc_none(kVdecType, 20);
constexpr uint32_t kVdecSetRotation = ioc_w<int32_t>(kVdecType, 21);
constexpr uint32_t kVdecGetRotation = ioc_r<int32_t>(kVdecType, 22);
constexpr uint32_t kVdecSetDisplayMode = ioc_w<int32_t>(kVdecType, 23);
constexpr uint32_t kVdecGetDisplayMode = ioc_r<int32_t>(kVdecType, 24);
constexpr uint32_t kVdecAttachVbPool = ioc_w<qv_vdec_chn_pool>(kVdecType, 25);
constexpr uint32_t kVdecDetachVbPool = ioc_none(kVdecType, 26);
// Sent on an unbound descriptor, since it concerns the module.
constexpr uint32_t kVdecSetModParam = ioc_w<qv_vdec_mod_param>(kVdecType, 27);
constexpr uint32_t kVdecGetModParam = ioc_r<qv_vdec_mod_param>(kVdecType, 28);
constexpr uint32_t kVdecSetUserDataAttr = ioc_w<qv_vdec_user_data_attr>(kVdecType, 29);
constexpr uint32_t kVdecGetUserDataAttr = ioc_r<qv_vdec_user_data_attr>(kVdecType, 30);
constexpr uint32_t kVdecSetLowDelayAttr = ioc_w<qv_vdec_low_delay_attr>(kVdecType, 31);
constexpr uint32_t kVdecGetLowDelayAttr = ioc_r<qv_vdec_low_delay_attr>(kVdecType, 32);

// Direction 4 (to the driver), size 4, type 0x44, number 9.
static_assert(kVdecBind == 0x40044409);
static_assert(kVdecGetChnAttr == 0x80284403);
// Direction 8 (from the driver), size 0x50 = 80 bytes, number 4.
static_assert(kVdecQueryStatus == 0x80504404);
static_assert(kVdecReleaseFrame == 0x40B84411);
// Size 0x2C = 44 bytes, and 0x1C is number 28.
static_assert(kVdecGetModParam == 0x802C441C);
#if UINTPTR_MAX == 0xFFFFFFFF
// Records with pointers change size with the pointer width, so these figures hold for 32-bit only:
// here 8 bytes of header plus a 40-byte stream, the 0x30 in kVdecSendStream.
static_assert(sizeof(vdec_send_stream_info) == 48);
static_assert(offsetof(vdec_send_stream_info, stream) == 8);
static_assert(sizeof(vdec_get_user_data_info) == 8);
static_assert(sizeof(vdec_get_frame_info) == 12);
static_assert(offsetof(vdec_get_frame_info, supplement) == 8);
static_assert(kVdecSendStream == 0x40304405);
static_assert(kVdecGetUserData == 0xC008440E);
static_assert(kVdecReleaseUserData == 0x4010440F);
static_assert(kVdecGetFrame == 0xC00C4410);
#endif

}  // namespace mpi
