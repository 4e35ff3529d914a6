// Records and command words of "/dev/vpss", shared by the library and the simulated processing
// unit. Addresses of the caller's records travel as pointers: the driver writes through them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpi/ioc.h"
#include "qv_vpss.h"

namespace mpi {

// Fixes the binary contract for talking to the device: argument records, a packed group and
// channel word, and one command word per operation. A command word carries the transfer direction,
// the argument's size, the type character and a number, so resizing a record also changes the
// words built from it. Group and channel commands draw on one set of numbers, so a new command
// needs a number free in both lists. Records that hold pointers change size with the pointer
// width; their layout and words are therefore asserted for 32-bit builds only.
constexpr char kVpssType = 'P';

// Holds the frame by value. Its 184 bytes and the reserved word put milli_sec at 188 and the total
// at 192; with no pointer member of its own, the record is asserted without a pointer-width guard.
struct vpss_send_frame_info {
  qv_video_frame_info frame;
  uint32_t reserved;
  int32_t milli_sec;
};
static_assert(sizeof(vpss_send_frame_info) == 192);
static_assert(offsetof(vpss_send_frame_info, milli_sec) == 188);

// With 4-byte pointers the three words end at 12, where frame starts, and the record takes 16
// bytes. With 8-byte pointers padding moves frame to 16 and the size becomes 24.
struct vpss_get_grp_frame_info {
  int32_t milli_sec;
  uint32_t reserved;
  uint32_t zero;
  qv_video_frame_info* frame;
};

struct vpss_release_grp_frame_info {
  uint32_t reserved;
  uint32_t zero;
  const qv_video_frame_info* frame;
};

struct vpss_get_chn_frame_info {
  int32_t milli_sec;
  qv_video_frame_info* frame;
};

// Not interchangeable with vpss_chn_luma_info: the two answer words between the pointers move luma
// from offset 12 to 20 on 32 bits, and the size from 16 to 24.
struct vpss_grp_luma_info {
  int32_t milli_sec;
  uint32_t num;
  const qv_rect* rects;
  uint32_t answer[2];
  uint64_t* luma;  // the address held in the caller's result record
};

struct vpss_chn_luma_info {
  int32_t milli_sec;
  uint32_t num;
  const qv_rect* rects;
  uint64_t* luma;
};

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(vpss_get_grp_frame_info) == 16);
static_assert(offsetof(vpss_get_grp_frame_info, frame) == 12);
static_assert(sizeof(vpss_release_grp_frame_info) == 12);
static_assert(sizeof(vpss_get_chn_frame_info) == 8);
static_assert(sizeof(vpss_grp_luma_info) == 24);
static_assert(offsetof(vpss_grp_luma_info, answer) == 12);
static_assert(offsetof(vpss_grp_luma_info, luma) == 20);
static_assert(sizeof(vpss_chn_luma_info) == 16);
#endif

// The group goes into bits 16 to 23. The cast comes before the shift so that a negative group is
// not shifted as a signed value, and the mask drops what exceeds eight bits: group 256 gives the
// same word as group 0.
constexpr uint32_t vpss_grp_bind_word(int grp) {
  return (static_cast<uint32_t>(grp) << 16) & 0xFF0000u;
}
// Group 3, channel 2 gives 0x00030002. Without the mask a channel of -1 would set the group bits
// as well; with it, only the low byte becomes 0xFF.
constexpr uint32_t vpss_chn_bind_word(int grp, int chn) {
  return vpss_grp_bind_word(grp) | (static_cast<uint32_t>(chn) & 0xFFu);
}
// These two undo the packing for values 0 to 255. A word made for a group alone decodes as channel
// 0, so the word itself cannot tell the two cases apart.
constexpr int vpss_word_grp(uint32_t word) { return static_cast<int>((word >> 16) & 0xFFu); }
constexpr int vpss_word_chn(uint32_t word) { return static_cast<int>(word & 0xFFu); }

constexpr uint32_t kVpssBind = ioc_w<uint32_t>(kVpssType, 36);

// Group commands.
constexpr uint32_t kVpssSetGrpAttr = ioc_w<qv_vpss_grp_attr>(kVpssType, 0);
// Set and get pairs must name the same record type: the direction and the number tell them apart,
// while the size comes from the type.
constexpr uint32_t kVpssGetGrpAttr = ioc_r<qv_vpss_grp_attr>(kVpssType, 1);
// Commands built with ioc_none carry no record, so nothing but the descriptor can tell the driver
// which group or channel is meant.
constexpr uint32_t kVpssStartGrp = ioc_none(kVpssType, 2);
constexpr uint32_t kVpssStopGrp = ioc_none(kVpssType, 3);
constexpr uint32_t kVpssResetGrp = ioc_none(kVpssType, 4);
constexpr uint32_t kVpssCreateGrp = ioc_w<qv_vpss_grp_attr>(kVpssType, 9);
constexpr uint32_t kVpssDestroyGrp = ioc_none(kVpssType, 10);
constexpr uint32_t kVpssSetGrpCrop = ioc_w<qv_vpss_crop_info>(kVpssType, 11);
constexpr uint32_t kVpssGetGrpCrop = ioc_r<qv_vpss_crop_info>(kVpssType, 12);
constexpr uint32_t kVpssSendFrame = ioc_w<vpss_send_frame_info>(kVpssType, 13);
// The direction covers the small record only; the frame itself is reached through the pointer
// inside it.
constexpr uint32_t kVpssGetGrpFrame = ioc_rw<vpss_get_grp_frame_info>(kVpssType, 16);
constexpr uint32_t kVpssReleaseGrpFrame = ioc_w<vpss_release_grp_frame_info>(kVpssType, 17);
constexpr uint32_t kVpssEnableBackupFrame = ioc_none(kVpssType, 18);
constexpr uint32_t kVpssDisableBackupFrame = ioc_none(kVpssType, 19);
constexpr uint32_t kVpssSetGrpDelay = ioc_w<uint32_t>(kVpssType, 20);
constexpr uint32_t kVpssGetGrpDelay = ioc_r<uint32_t>(kVpssType, 21);
constexpr uint32_t kVpssEnableUserFrameRateCtrl = ioc_none(kVpssType, 29);
constexpr uint32_t kVpssDisableUserFrameRateCtrl = ioc_none(kVpssType, 30);
constexpr uint32_t kVpssGetGrpRgnLuma = ioc_rw<vpss_grp_luma_info>(kVpssType, 38);
constexpr uint32_t kVpssSetModParam = ioc_w<qv_vpss_mod_param>(kVpssType, 76);
constexpr uint32_t kVpssGetModParam = ioc_r<qv_vpss_mod_param>(kVpssType, 77);
constexpr uint32_t kVpssSetGrpParam = ioc_w<qv_vpss_grp_param>(kVpssType, 78);
constexpr uint32_t kVpssGetGrpParam = ioc_r<qv_vpss_grp_param>(kVpssType, 79);
constexpr uint32_t kVpssSetGrpNrxAdvParam = ioc_w<qv_vpss_grp_nrx_adv_param>(kVpssType, 80);
constexpr uint32_t kVpssGetGrpNrxAdvParam = ioc_r<qv_vpss_grp_nrx_adv_param>(kVpssType, 81);
constexpr uint32_t kVpssSetGrpSizer = ioc_w<qv_vpss_sizer_info>(kVpssType, 84);
constexpr uint32_t kVpssGetGrpSizer = ioc_r<qv_vpss_sizer_info>(kVpssType, 85);
constexpr uint32_t kVpssSetLdciAttr = ioc_w<qv_vpss_ldci_attr>(kVpssType, 87);
constexpr uint32_t kVpssGetLdciAttr = ioc_r<qv_vpss_ldci_attr>(kVpssType, 88);

// Channel commands.
constexpr uint32_t kVpssSetChnAttr = ioc_w<qv_vpss_chn_attr>(kVpssType, 5);
constexpr uint32_t kVpssGetChnAttr = ioc_r<qv_vpss_chn_attr>(kVpssType, 6);
constexpr uint32_t kVpssEnableChn = ioc_none(kVpssType, 7);
constexpr uint32_t kVpssDisableChn = ioc_none(kVpssType, 8);
constexpr uint32_t kVpssGetChnFrame = ioc_rw<vpss_get_chn_frame_info>(kVpssType, 14);
// Takes the frame record itself, where the group release takes a record pointing to one. Its word
// therefore needs no pointer-width guard below.
constexpr uint32_t kVpssReleaseChnFrame = ioc_w<qv_video_frame_info>(kVpssType, 15);
constexpr uint32_t kVpssGetChnRgnLuma = ioc_rw<vpss_chn_luma_info>(kVpssType, 37);
constexpr uint32_t kVpssSetLowDelayAttr = ioc_w<qv_vpss_low_delay_info>(kVpssType, 39);
constexpr uint32_t kVpssGetLowDelayAttr = ioc_r<qv_vpss_low_delay_info>(kVpssType, 40);
constexpr uint32_t kVpssAttachVbPool = ioc_w<int32_t>(kVpssType, 44);
constexpr uint32_t kVpssDetachVbPool = ioc_none(kVpssType, 45);
constexpr uint32_t kVpssSetChnCrop = ioc_w<qv_vpss_crop_info>(kVpssType, 50);
constexpr uint32_t kVpssGetChnCrop = ioc_r<qv_vpss_crop_info>(kVpssType, 51);
constexpr uint32_t kVpssSetChnRotation = ioc_w<qv_vpss_rotation_info>(kVpssType, 52);
constexpr uint32_t kVpssGetChnRotation = ioc_r<qv_vpss_rotation_info>(kVpssType, 53);
constexpr uint32_t kVpssSetChnSharpen = ioc_w<qv_vpss_chn_sharpen>(kVpssType, 82);
constexpr uint32_t kVpssGetChnSharpen = ioc_r<qv_vpss_chn_sharpen>(kVpssType, 83);
constexpr uint32_t kVpssEnableQuickSend = ioc_none(kVpssType, 90);
constexpr uint32_t kVpssDisableQuickSend = ioc_none(kVpssType, 91);

// Read from the top, 0x40045024 is direction write (0x4), size 4, type 0x50 ('P') and number 0x24,
// which is 36. A failure here means that a record's size, a number or the encoding has changed.
static_assert(kVpssBind == 0x40045024);
static_assert(kVpssSendFrame == 0x40C0500D);
static_assert(kVpssReleaseChnFrame == 0x40B8500F);
static_assert(kVpssCreateGrp == 0x40485009 && kVpssSetChnAttr == 0x40605005);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(kVpssGetGrpFrame == 0xC0105010 && kVpssReleaseGrpFrame == 0x400C5011);
static_assert(kVpssGetChnFrame == 0xC008500E);
static_assert(kVpssGetGrpRgnLuma == 0xC0185026 && kVpssGetChnRgnLuma == 0xC0105025);
#endif

}  // namespace mpi
