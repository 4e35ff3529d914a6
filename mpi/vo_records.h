// Records and command words of "/dev/vo", shared by the library and the simulated output unit.
// Every record carries its addressing words (device, layer, layer and channel, write-back unit)
// in front of the caller's record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpi/ioc.h"
#include "qv_vo.h"

namespace mpi {

// 'O' is 0x4F, the byte that shows up in bits 8 to 15 of every command word below. Changing it
// changes each word and breaks the fixed values asserted for 32-bit builds.
constexpr char kVoType = 'O';

// Record for objects addressed by one index. T starts at offset 4 when its alignment is 4 or less;
// a T aligned to 8 would leave a 4-byte gap after id and change the size coded in the command
// word.
template <class T>
struct VoRec1 {
  // Filled on a get as well as on a set, because it tells the driver which object to read.
  uint32_t id;
  T value;
};

// Record for objects addressed by two indices. The words take 8 bytes, so even a uint64_t value
// follows without a gap: VoRec2<uint64_t> is 8 + 8 = 16 bytes.
template <class T>
struct VoRec2 {
  uint32_t id;
  uint32_t id2;
  T value;
};

// The two addressing words alone, for commands that carry no value. It is laid out like the front
// of VoRec2, so the indices sit at the same offsets in both.
struct VoWords2 {
  uint32_t id;
  uint32_t id2;
};

// Get and send of a frame. After a single addressing word id2 is padding (0).
struct vo_frame_info {
  // Kept even where one index is enough, so that frame stays at offset 8 for every user of the
  // record.
  uint32_t id;
  uint32_t id2;
  qv_video_frame_info frame;
  int32_t milli_sec;
  // Brings the record to its full length with a named field: 192 bytes of words and frame, 4 of
  // milli_sec and 4 here make 200.
  uint32_t reserved;
};
// Checked on every build, 32-bit or 64-bit, since the size becomes part of the frame command
// words.
static_assert(sizeof(vo_frame_info) == 200);
static_assert(offsetof(vo_frame_info, frame) == 8);
// The frame fills offsets 8 to 191, so qv_video_frame_info must be 184 bytes. A field added to it
// would stop the build here.
static_assert(offsetof(vo_frame_info, milli_sec) == 192);

// The front of vo_frame_info without milli_sec and reserved, hence 8 bytes shorter. The frame is
// embedded by value, not passed by address.
struct vo_release_frame_info {
  uint32_t id;
  uint32_t id2;
  qv_video_frame_info frame;
};
static_assert(sizeof(vo_release_frame_info) == 192);

// The driver reads the rectangles and writes the luma values through the caller's addresses.
struct vo_rgn_luma_info {
  uint32_t layer;
  uint32_t chn;
  // Number of entries behind rects.
  uint32_t num;
  // An address, not embedded data, so the array has to stay readable until the command returns.
  // Its width makes the record's size depend on the pointer size.
  const qv_rect* rects;
  int32_t milli_sec;
  // Output array owned by the caller. The values do not travel in the record itself.
  uint64_t* luma;
};

// Both directions share this record: intf_type goes in as the question and status comes back as
// the answer.
struct vo_intf_status_info {
  uint32_t intf_type;
  uint32_t status;
};

// The helper packs direction, argument size, type and number into one word in the usual Linux
// ioctl layout. Here direction 1, size 4, type 0x4F and number 0 give 0x40044F00.
constexpr uint32_t kVoEnable = ioc_w<uint32_t>(kVoType, 0);
constexpr uint32_t kVoDisable = ioc_w<uint32_t>(kVoType, 1);
// Setters use ioc_w since data only goes to the driver. The size is that of the whole record, so
// the id is counted along with the attribute.
constexpr uint32_t kVoSetPubAttr = ioc_w<VoRec1<qv_vo_pub_attr>>(kVoType, 2);
// Getters with an addressing word use ioc_rw, not ioc_r: the id has to go in before the value can
// come out.
constexpr uint32_t kVoGetPubAttr = ioc_rw<VoRec1<qv_vo_pub_attr>>(kVoType, 3);
constexpr uint32_t kVoSetDevParam = ioc_w<VoRec1<qv_vo_dev_param>>(kVoType, 4);
constexpr uint32_t kVoGetDevParam = ioc_rw<VoRec1<qv_vo_dev_param>>(kVoType, 5);
constexpr uint32_t kVoSetDevFrameRate = ioc_w<VoRec1<uint32_t>>(kVoType, 6);
constexpr uint32_t kVoGetDevFrameRate = ioc_rw<VoRec1<uint32_t>>(kVoType, 7);
constexpr uint32_t kVoSetUserSyncInfo = ioc_w<VoRec1<qv_vo_user_sync_info>>(kVoType, 8);
constexpr uint32_t kVoGetUserSyncInfo = ioc_rw<VoRec1<qv_vo_user_sync_info>>(kVoType, 9);
// Module parameters belong to no device or layer, so the caller's record travels without an
// addressing word.
constexpr uint32_t kVoSetModParam = ioc_w<qv_vo_mod_param>(kVoType, 10);
// The one plain ioc_r in the list: with no index to send, data flows only out of the driver.
constexpr uint32_t kVoGetModParam = ioc_r<qv_vo_mod_param>(kVoType, 11);
constexpr uint32_t kVoSetVtth = ioc_w<VoRec1<uint32_t>>(kVoType, 12);
constexpr uint32_t kVoGetVtth = ioc_rw<VoRec1<uint32_t>>(kVoType, 13);
constexpr uint32_t kVoSetLessBufAttr = ioc_w<VoRec1<qv_vo_less_buf_attr>>(kVoType, 14);
constexpr uint32_t kVoGetLessBufAttr = ioc_rw<VoRec1<qv_vo_less_buf_attr>>(kVoType, 15);
constexpr uint32_t kVoQueryIntfStatus = ioc_rw<vo_intf_status_info>(kVoType, 16);
constexpr uint32_t kVoSetVgaParam = ioc_w<VoRec1<qv_vo_vga_param>>(kVoType, 17);
constexpr uint32_t kVoGetVgaParam = ioc_rw<VoRec1<qv_vo_vga_param>>(kVoType, 18);
constexpr uint32_t kVoSetHdmiParam = ioc_w<VoRec1<qv_vo_hdmi_param>>(kVoType, 19);
constexpr uint32_t kVoGetHdmiParam = ioc_rw<VoRec1<qv_vo_hdmi_param>>(kVoType, 20);
// Numbers 21 and 22 are not used here. Numbers are written out by hand, so a gap must not be
// closed by renumbering what follows.
constexpr uint32_t kVoSetRgbParam = ioc_w<VoRec1<qv_vo_rgb_param>>(kVoType, 23);
constexpr uint32_t kVoGetRgbParam = ioc_rw<VoRec1<qv_vo_rgb_param>>(kVoType, 24);
constexpr uint32_t kVoSetBtParam = ioc_w<VoRec1<qv_vo_bt_param>>(kVoType, 25);
constexpr uint32_t kVoGetBtParam = ioc_rw<VoRec1<qv_vo_bt_param>>(kVoType, 26);
constexpr uint32_t kVoEnableVideoLayer = ioc_w<uint32_t>(kVoType, 29);
constexpr uint32_t kVoDisableVideoLayer = ioc_w<uint32_t>(kVoType, 30);
constexpr uint32_t kVoSetVideoLayerAttr = ioc_w<VoRec1<qv_vo_video_layer_attr>>(kVoType, 31);
constexpr uint32_t kVoGetVideoLayerAttr = ioc_rw<VoRec1<qv_vo_video_layer_attr>>(kVoType, 32);
constexpr uint32_t kVoSetVideoLayerCrop = ioc_w<VoRec1<qv_vo_layer_crop>>(kVoType, 35);
constexpr uint32_t kVoGetVideoLayerCrop = ioc_rw<VoRec1<qv_vo_layer_crop>>(kVoType, 36);
constexpr uint32_t kVoSetVideoLayerEarlyDisplay = ioc_w<VoRec1<uint32_t>>(kVoType, 37);
constexpr uint32_t kVoGetVideoLayerEarlyDisplay = ioc_rw<VoRec1<uint32_t>>(kVoType, 38);
constexpr uint32_t kVoSetPlayToleration = ioc_w<VoRec1<uint32_t>>(kVoType, 39);
constexpr uint32_t kVoGetPlayToleration = ioc_rw<VoRec1<uint32_t>>(kVoType, 40);
// Begin and end carry the same single word and differ only in their number, 41 against 42.
constexpr uint32_t kVoBatchBegin = ioc_w<uint32_t>(kVoType, 41);
constexpr uint32_t kVoBatchEnd = ioc_w<uint32_t>(kVoType, 42);
// Screen, channel and write-back gets share vo_frame_info, so their words have the same direction
// and size and only the number tells them apart.
constexpr uint32_t kVoGetScreenFrame = ioc_rw<vo_frame_info>(kVoType, 43);
constexpr uint32_t kVoReleaseScreenFrame = ioc_w<vo_release_frame_info>(kVoType, 44);
constexpr uint32_t kVoSetLayerPriority = ioc_w<VoRec1<uint32_t>>(kVoType, 45);
constexpr uint32_t kVoGetLayerPriority = ioc_rw<VoRec1<uint32_t>>(kVoType, 46);
constexpr uint32_t kVoSetLayerCsc = ioc_w<VoRec1<qv_vo_csc>>(kVoType, 47);
constexpr uint32_t kVoGetLayerCsc = ioc_rw<VoRec1<qv_vo_csc>>(kVoType, 48);
// Needs no value besides the two indices, so the argument is 8 bytes.
constexpr uint32_t kVoBindLayer = ioc_w<VoWords2>(kVoType, 49);
constexpr uint32_t kVoUnbindLayer = ioc_w<VoWords2>(kVoType, 50);
constexpr uint32_t kVoEnableChn = ioc_w<VoWords2>(kVoType, 51);
constexpr uint32_t kVoDisableChn = ioc_w<VoWords2>(kVoType, 52);
constexpr uint32_t kVoSetChnAttr = ioc_w<VoRec2<qv_vo_chn_attr>>(kVoType, 53);
constexpr uint32_t kVoGetChnAttr = ioc_rw<VoRec2<qv_vo_chn_attr>>(kVoType, 54);
constexpr uint32_t kVoSetChnParam = ioc_w<VoRec2<qv_vo_chn_param>>(kVoType, 55);
constexpr uint32_t kVoGetChnParam = ioc_rw<VoRec2<qv_vo_chn_param>>(kVoType, 56);
constexpr uint32_t kVoSetChnDisplayPos = ioc_w<VoRec2<qv_vo_display_pos>>(kVoType, 57);
constexpr uint32_t kVoGetChnDisplayPos = ioc_rw<VoRec2<qv_vo_display_pos>>(kVoType, 58);
// This pair runs the other way round from its neighbours: the set is 60 and the get is 59. Both
// sides of the device must keep this order.
constexpr uint32_t kVoSetChnFrameRate = ioc_w<VoRec2<uint32_t>>(kVoType, 60);
constexpr uint32_t kVoGetChnFrameRate = ioc_rw<VoRec2<uint32_t>>(kVoType, 59);
constexpr uint32_t kVoGetChnFrame = ioc_rw<vo_frame_info>(kVoType, 61);
constexpr uint32_t kVoReleaseChnFrame = ioc_w<vo_release_frame_info>(kVoType, 62);
// Same 200-byte record as the frame gets, but ioc_w, because nothing is handed back through it.
constexpr uint32_t kVoSendFrame = ioc_w<vo_frame_info>(kVoType, 63);
constexpr uint32_t kVoPauseChn = ioc_w<VoWords2>(kVoType, 64);
constexpr uint32_t kVoResumeChn = ioc_w<VoWords2>(kVoType, 65);
constexpr uint32_t kVoStepChn = ioc_w<VoWords2>(kVoType, 66);
constexpr uint32_t kVoRefreshChn = ioc_w<VoWords2>(kVoType, 67);
constexpr uint32_t kVoShowChn = ioc_w<VoWords2>(kVoType, 68);
constexpr uint32_t kVoHideChn = ioc_w<VoWords2>(kVoType, 69);
constexpr uint32_t kVoSetZoomInWindow = ioc_w<VoRec2<qv_vo_zoom_attr>>(kVoType, 70);
constexpr uint32_t kVoGetZoomInWindow = ioc_rw<VoRec2<qv_vo_zoom_attr>>(kVoType, 71);
constexpr uint32_t kVoGetChnPts = ioc_rw<VoRec2<uint64_t>>(kVoType, 72);
constexpr uint32_t kVoQueryChnStatus = ioc_rw<VoRec2<qv_vo_chn_status>>(kVoType, 73);
// A VoRec2 rather than bare words: a uint32_t follows the two indices, making 12 bytes.
constexpr uint32_t kVoClearChnBuf = ioc_w<VoRec2<uint32_t>>(kVoType, 74);
constexpr uint32_t kVoSetChnBorder = ioc_w<VoRec2<qv_vo_border>>(kVoType, 75);
constexpr uint32_t kVoGetChnBorder = ioc_rw<VoRec2<qv_vo_border>>(kVoType, 76);
constexpr uint32_t kVoSetChnRecvThreshold = ioc_w<VoRec2<uint32_t>>(kVoType, 77);
constexpr uint32_t kVoGetChnRecvThreshold = ioc_rw<VoRec2<uint32_t>>(kVoType, 78);
constexpr uint32_t kVoSetChnRotation = ioc_w<VoRec2<uint32_t>>(kVoType, 79);
constexpr uint32_t kVoGetChnRotation = ioc_rw<VoRec2<uint32_t>>(kVoType, 80);
constexpr uint32_t kVoSetChnMirror = ioc_w<VoRec2<uint32_t>>(kVoType, 81);
constexpr uint32_t kVoGetChnMirror = ioc_rw<VoRec2<uint32_t>>(kVoType, 82);
// Marked read and write although the luma values go through a pointer. The direction bits describe
// the record, not the memory it points to.
constexpr uint32_t kVoGetChnRgnLuma = ioc_rw<vo_rgn_luma_info>(kVoType, 83);
constexpr uint32_t kVoSetWbcSrc = ioc_w<VoRec1<qv_vo_wbc_src>>(kVoType, 84);
constexpr uint32_t kVoGetWbcSrc = ioc_rw<VoRec1<qv_vo_wbc_src>>(kVoType, 85);
constexpr uint32_t kVoEnableWbc = ioc_w<uint32_t>(kVoType, 86);
constexpr uint32_t kVoDisableWbc = ioc_w<uint32_t>(kVoType, 87);
constexpr uint32_t kVoSetWbcAttr = ioc_w<VoRec1<qv_vo_wbc_attr>>(kVoType, 88);
constexpr uint32_t kVoGetWbcAttr = ioc_rw<VoRec1<qv_vo_wbc_attr>>(kVoType, 89);
constexpr uint32_t kVoSetWbcMode = ioc_w<VoRec1<uint32_t>>(kVoType, 90);
constexpr uint32_t kVoGetWbcMode = ioc_rw<VoRec1<uint32_t>>(kVoType, 91);
constexpr uint32_t kVoSetWbcDepth = ioc_w<VoRec1<uint32_t>>(kVoType, 92);
constexpr uint32_t kVoGetWbcDepth = ioc_rw<VoRec1<uint32_t>>(kVoType, 93);
constexpr uint32_t kVoGetWbcFrame = ioc_rw<vo_frame_info>(kVoType, 94);
constexpr uint32_t kVoReleaseWbcFrame = ioc_w<vo_release_frame_info>(kVoType, 95);

#if UINTPTR_MAX == 0xFFFFFFFF
// Pins the words as numbers, so a changed record size, direction or number fails the build instead
// of reaching the driver. Limited to 32-bit builds because a record holding pointers has another
// size, and so another word, on 64-bit.
static_assert(kVoEnable == 0x40044F00u);
static_assert(kVoDisable == 0x40044F01u);
// Size 0x40 is 64 bytes: 4 for the id and 60 for qv_vo_pub_attr.
static_assert(kVoSetPubAttr == 0x40404F02u);
static_assert(kVoGetPubAttr == 0xC0404F03u);
static_assert(kVoSetDevParam == 0x40084F04u);
static_assert(kVoGetDevParam == 0xC0084F05u);
static_assert(kVoSetDevFrameRate == 0x40084F06u);
static_assert(kVoGetDevFrameRate == 0xC0084F07u);
static_assert(kVoSetUserSyncInfo == 0x40284F08u);
static_assert(kVoGetUserSyncInfo == 0xC0284F09u);
static_assert(kVoSetModParam == 0x40104F0Au);
// The leading 8 is the read direction; a write gives 4 and both together give C.
static_assert(kVoGetModParam == 0x80104F0Bu);
static_assert(kVoSetVtth == 0x40084F0Cu);
static_assert(kVoGetVtth == 0xC0084F0Du);
static_assert(kVoSetLessBufAttr == 0x400C4F0Eu);
static_assert(kVoGetLessBufAttr == 0xC00C4F0Fu);
static_assert(kVoQueryIntfStatus == 0xC0084F10u);
static_assert(kVoSetVgaParam == 0x40244F11u);
static_assert(kVoGetVgaParam == 0xC0244F12u);
static_assert(kVoSetHdmiParam == 0x401C4F13u);
static_assert(kVoGetHdmiParam == 0xC01C4F14u);
static_assert(kVoSetRgbParam == 0x40244F17u);
static_assert(kVoGetRgbParam == 0xC0244F18u);
static_assert(kVoSetBtParam == 0x40104F19u);
static_assert(kVoGetBtParam == 0xC0104F1Au);
static_assert(kVoEnableVideoLayer == 0x40044F1Du);
static_assert(kVoDisableVideoLayer == 0x40044F1Eu);
static_assert(kVoSetVideoLayerAttr == 0x403C4F1Fu);
static_assert(kVoGetVideoLayerAttr == 0xC03C4F20u);
static_assert(kVoSetVideoLayerCrop == 0x40184F23u);
static_assert(kVoGetVideoLayerCrop == 0xC0184F24u);
static_assert(kVoSetVideoLayerEarlyDisplay == 0x40084F25u);
static_assert(kVoGetVideoLayerEarlyDisplay == 0xC0084F26u);
static_assert(kVoSetPlayToleration == 0x40084F27u);
static_assert(kVoGetPlayToleration == 0xC0084F28u);
static_assert(kVoBatchBegin == 0x40044F29u);
static_assert(kVoBatchEnd == 0x40044F2Au);
// 0xC8 is 200, the asserted size of vo_frame_info. The release below has 0xC0, which is 192.
static_assert(kVoGetScreenFrame == 0xC0C84F2Bu);
static_assert(kVoReleaseScreenFrame == 0x40C04F2Cu);
static_assert(kVoSetLayerPriority == 0x40084F2Du);
static_assert(kVoGetLayerPriority == 0xC0084F2Eu);
static_assert(kVoSetLayerCsc == 0x401C4F2Fu);
static_assert(kVoGetLayerCsc == 0xC01C4F30u);
static_assert(kVoBindLayer == 0x40084F31u);
static_assert(kVoUnbindLayer == 0x40084F32u);
static_assert(kVoEnableChn == 0x40084F33u);
static_assert(kVoDisableChn == 0x40084F34u);
static_assert(kVoSetChnAttr == 0x40204F35u);
static_assert(kVoGetChnAttr == 0xC0204F36u);
static_assert(kVoSetChnParam == 0x40204F37u);
static_assert(kVoGetChnParam == 0xC0204F38u);
static_assert(kVoSetChnDisplayPos == 0x40104F39u);
static_assert(kVoGetChnDisplayPos == 0xC0104F3Au);
static_assert(kVoSetChnFrameRate == 0x400C4F3Cu);
static_assert(kVoGetChnFrameRate == 0xC00C4F3Bu);
static_assert(kVoGetChnFrame == 0xC0C84F3Du);
static_assert(kVoReleaseChnFrame == 0x40C04F3Eu);
static_assert(kVoSendFrame == 0x40C84F3Fu);
static_assert(kVoPauseChn == 0x40084F40u);
static_assert(kVoResumeChn == 0x40084F41u);
static_assert(kVoStepChn == 0x40084F42u);
static_assert(kVoRefreshChn == 0x40084F43u);
static_assert(kVoShowChn == 0x40084F44u);
static_assert(kVoHideChn == 0x40084F45u);
static_assert(kVoSetZoomInWindow == 0x401C4F46u);
static_assert(kVoGetZoomInWindow == 0xC01C4F47u);
static_assert(kVoGetChnPts == 0xC0104F48u);
static_assert(kVoQueryChnStatus == 0xC0104F49u);
static_assert(kVoClearChnBuf == 0x400C4F4Au);
static_assert(kVoSetChnBorder == 0x40204F4Bu);
static_assert(kVoGetChnBorder == 0xC0204F4Cu);
static_assert(kVoSetChnRecvThreshold == 0x400C4F4Du);
static_assert(kVoGetChnRecvThreshold == 0xC00C4F4Eu);
static_assert(kVoSetChnRotation == 0x400C4F4Fu);
static_assert(kVoGetChnRotation == 0xC00C4F50u);
static_assert(kVoSetChnMirror == 0x400C4F51u);
static_assert(kVoGetChnMirror == 0xC00C4F52u);
// 0x18 is 24: three words, two 4-byte pointers and milli_sec.
static_assert(kVoGetChnRgnLuma == 0xC0184F53u);
static_assert(kVoSetWbcSrc == 0x400C4F54u);
static_assert(kVoGetWbcSrc == 0xC00C4F55u);
static_assert(kVoEnableWbc == 0x40044F56u);
static_assert(kVoDisableWbc == 0x40044F57u);
static_assert(kVoSetWbcAttr == 0x401C4F58u);
static_assert(kVoGetWbcAttr == 0xC01C4F59u);
static_assert(kVoSetWbcMode == 0x40084F5Au);
static_assert(kVoGetWbcMode == 0xC0084F5Bu);
static_assert(kVoSetWbcDepth == 0x40084F5Cu);
static_assert(kVoGetWbcDepth == 0xC0084F5Du);
static_assert(kVoGetWbcFrame == 0xC0C84F5Eu);
static_assert(kVoReleaseWbcFrame == 0x40C04F5Fu);
#endif

#if UINTPTR_MAX == 0xFFFFFFFF
// With 8-byte pointers the same fields would take 40 bytes, so these checks hold only for 32-bit
// builds.
static_assert(sizeof(vo_rgn_luma_info) == 24);
static_assert(offsetof(vo_rgn_luma_info, milli_sec) == 16);
// rects ends at 16 and milli_sec at 20, so luma follows without padding.
static_assert(offsetof(vo_rgn_luma_info, luma) == 20);
#endif

}  // namespace mpi
