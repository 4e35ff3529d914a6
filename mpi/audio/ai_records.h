// Records and command words of "/dev/ai", shared by the library and the simulated capture unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio_vqe.h"
#include "mpi/ioc.h"
#include "qv_ai.h"

namespace mpi {

constexpr char kAiType = 'Z';
constexpr int kAiChnPerDev = QV_AI_MAX_CHN_NUM;
constexpr int kAiChnTotal = QV_AI_DEV_MAX_NUM * QV_AI_MAX_CHN_NUM;

// What commands 9 and 32 carry: a frame and the reference frame beside it.
struct ai_drv_frame_head {
  qv_audio_frame frame;
  qv_aec_frame aec_frame;
  uint32_t reserved[2];
};

// What commands 8 and 33 carry: the same, with the wait time of the take.
struct ai_drv_frame {
  ai_drv_frame_head head;
  int32_t milli_sec;
  uint32_t pad;
};

// The output channel whose frames are the far end of echo cancellation or reference frames.
struct ai_aec_ref_chn {
  int32_t ao_dev;
  int32_t ao_chn;
};

// A channel's resampling state as the driver is told it; all 0 while resampling is off.
struct ai_resmp_dbg_info {
  int32_t enabled;
  int32_t point_num;
  int32_t in_rate;
  int32_t out_rate;
};

// A channel's enhancement configuration as the driver is told it.
struct ai_vqe_dbg_info {
  int32_t enabled;
  upvqe_config cfg;
};

constexpr uint32_t kAiBind = ioc_w<int32_t>(kAiType, 0);
constexpr uint32_t kAiSetPubAttr = ioc_w<qv_aio_attr>(kAiType, 1);
constexpr uint32_t kAiGetPubAttr = ioc_r<qv_aio_attr>(kAiType, 2);
constexpr uint32_t kAiEnable = ioc_none(kAiType, 3);
constexpr uint32_t kAiDisable = ioc_none(kAiType, 4);
constexpr uint32_t kAiGetPoolId = ioc_r<int32_t>(kAiType, 5);
constexpr uint32_t kAiGetChnParam = ioc_r<qv_ai_chn_param>(kAiType, 6);
constexpr uint32_t kAiSetChnParam = ioc_w<qv_ai_chn_param>(kAiType, 7);
constexpr uint32_t kAiGetFrame = ioc_rw<ai_drv_frame>(kAiType, 8);
constexpr uint32_t kAiReleaseFrame = ioc_w<ai_drv_frame_head>(kAiType, 9);
constexpr uint32_t kAiEnableAec = ioc_w<ai_aec_ref_chn>(kAiType, 10);
constexpr uint32_t kAiDisableAec = ioc_none(kAiType, 11);
constexpr uint32_t kAiEnableChn = ioc_none(kAiType, 12);
constexpr uint32_t kAiDisableChn = ioc_none(kAiType, 13);
constexpr uint32_t kAiSetResmpDbg = ioc_w<ai_resmp_dbg_info>(kAiType, 18);
constexpr uint32_t kAiSetVqeDbg = ioc_w<ai_vqe_dbg_info>(kAiType, 19);
constexpr uint32_t kAiSetTrackMode = ioc_w<int32_t>(kAiType, 21);
constexpr uint32_t kAiGetTrackMode = ioc_r<int32_t>(kAiType, 22);
constexpr uint32_t kAiClrPubAttr = ioc_none(kAiType, 25);
constexpr uint32_t kAiSetSaveFile = ioc_w<qv_audio_save_file_info>(kAiType, 26);
constexpr uint32_t kAiGetSaveFile = ioc_r<qv_audio_save_file_info>(kAiType, 27);
constexpr uint32_t kAiEnableRefFrame = ioc_w<ai_aec_ref_chn>(kAiType, 28);
constexpr uint32_t kAiDisableRefFrame = ioc_none(kAiType, 29);
constexpr uint32_t kAiPutFrame = ioc_rw<ai_drv_frame_head>(kAiType, 32);
constexpr uint32_t kAiGetUserFrame = ioc_rw<ai_drv_frame>(kAiType, 33);
constexpr uint32_t kAiSetChnAttr = ioc_w<qv_ai_chn_attr>(kAiType, 34);
constexpr uint32_t kAiGetChnAttr = ioc_r<qv_ai_chn_attr>(kAiType, 35);
constexpr uint32_t kAiGetUserBlkCnt = ioc_r<uint32_t>(kAiType, 36);
constexpr uint32_t kAiGetResmpDbg = ioc_r<ai_resmp_dbg_info>(kAiType, 37);

static_assert(sizeof(ai_aec_ref_chn) == 8);
static_assert(sizeof(ai_resmp_dbg_info) == 16);
static_assert(kAiBind == 0x40045A00 && kAiSetPubAttr == 0x40285A01 && kAiGetPubAttr == 0x80285A02 &&
              kAiEnable == 0x00005A03 && kAiGetPoolId == 0x80045A05 &&
              kAiGetChnParam == 0x80045A06 && kAiSetChnParam == 0x40045A07 &&
              kAiEnableAec == 0x40085A0A && kAiSetResmpDbg == 0x40105A12 &&
              kAiSetTrackMode == 0x40045A15 && kAiGetTrackMode == 0x80045A16 &&
              kAiClrPubAttr == 0x00005A19 && kAiSetSaveFile == 0x42085A1A &&
              kAiGetSaveFile == 0x82085A1B && kAiEnableRefFrame == 0x40085A1C &&
              kAiDisableRefFrame == 0x00005A1D && kAiSetChnAttr == 0x40045A22 &&
              kAiGetChnAttr == 0x80045A23 && kAiGetUserBlkCnt == 0x80045A24 &&
              kAiGetResmpDbg == 0x80105A25);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(ai_drv_frame) == 120);
static_assert(sizeof(ai_drv_frame_head) == 112);
static_assert(offsetof(ai_drv_frame, head.aec_frame) == 48);
static_assert(offsetof(ai_drv_frame, milli_sec) == 112);
static_assert(sizeof(ai_vqe_dbg_info) == 556);
static_assert(kAiGetFrame == 0xC0785A08 && kAiReleaseFrame == 0x40705A09 &&
              kAiPutFrame == 0xC0705A20 && kAiGetUserFrame == 0xC0785A21 &&
              kAiSetVqeDbg == 0x422C5A13);
#endif

}  // namespace mpi
