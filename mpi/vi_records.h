// Records and command words of "/dev/vi", shared by the library and the simulated video input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpi/ioc.h"
#include "qv_vi.h"

namespace mpi {

// The letter is 0x49 and forms the second-lowest byte of each command word, as in 0x40044921.
constexpr char kViType = 'I';

// Get frame: the driver fills the frame and waits as milli_sec says.
struct vi_kernel_frame {
  qv_video_frame_info frame;
  int32_t milli_sec;
  // Fills bytes 188 to 191, which brings the record to 192 bytes. qv_mpi_vi_get_frame sends it as
  // 0.
  uint32_t reserved;
};
// The size is part of the command word, so a change in qv_video_frame_info would change
// kViGetFrame as well. These checks stop the build before that happens unnoticed.
static_assert(sizeof(vi_kernel_frame) == 192);
static_assert(offsetof(vi_kernel_frame, milli_sec) == 184);

// Bit 7 marks a channel word and the low bits carry the number: channel 5 gives 0x85. The number
// has to stay below 128 to be read back, since vi_word_chn drops bit 7.
constexpr uint32_t vi_chn_bind_word(int chn) {
  return 0x80u | (static_cast<uint32_t>(chn) & 0xFFu);
}
// Bit 23 marks a port word and bits 16 to 22 hold the port: port 2 gives 0x800000 | 0x20000 =
// 0x820000. The low half stays 0, so port and channel words cannot be confused.
constexpr uint32_t vi_port_bind_word(int port) {
  return 0x800000u | ((static_cast<uint32_t>(port) << 16) & 0x7F0000u);
}
// What a bound descriptor serves, from its bind word.
constexpr bool vi_word_is_port(uint32_t word) { return (word & 0x800000u) != 0; }
// Meaningful only when vi_word_is_port is true; a channel word such as 0x85 would read as port 0
// here.
constexpr int vi_word_port(uint32_t word) { return static_cast<int>((word >> 16) & 0x7Fu); }
constexpr int vi_word_chn(uint32_t word) { return static_cast<int>(word & 0x7Fu); }

// Sent with a bind word as its argument, which is how one device path can serve both channels and
// ports.
constexpr uint32_t kViBind = ioc_w<uint32_t>(kViType, 33);

// Each word packs direction, argument size, type letter and number. The struct named here must be
// the one the matching call passes, because its size ends up in the word: 0x405C4900 holds 0x5C,
// or 92 bytes.
constexpr uint32_t kViSetDevAttr = ioc_w<qv_vi_dev_attr>(kViType, 0);
constexpr uint32_t kViSetDevAttrEx = ioc_w<qv_vi_dev_attr_ex>(kViType, 1);
constexpr uint32_t kViGetDevAttr = ioc_r<qv_vi_dev_attr>(kViType, 2);
constexpr uint32_t kViGetDevAttrEx = ioc_r<qv_vi_dev_attr_ex>(kViType, 3);
constexpr uint32_t kViEnableDev = ioc_none(kViType, 4);
constexpr uint32_t kViDisableDev = ioc_none(kViType, 5);
constexpr uint32_t kViBindChn = ioc_w<qv_vi_chn_bind_attr>(kViType, 6);
constexpr uint32_t kViGetChnBind = ioc_r<qv_vi_chn_bind_attr>(kViType, 7);
constexpr uint32_t kViUnbindChn = ioc_none(kViType, 8);
constexpr uint32_t kViSetChnAttr = ioc_w<qv_vi_chn_attr>(kViType, 9);
constexpr uint32_t kViGetChnAttr = ioc_r<qv_vi_chn_attr>(kViType, 10);
constexpr uint32_t kViSetMinorChnAttr = ioc_w<qv_vi_chn_attr>(kViType, 11);
constexpr uint32_t kViGetMinorChnAttr = ioc_r<qv_vi_chn_attr>(kViType, 12);
constexpr uint32_t kViEnableChn = ioc_none(kViType, 13);
constexpr uint32_t kViDisableChn = ioc_none(kViType, 14);
constexpr uint32_t kViEnableChnInterrupt = ioc_none(kViType, 15);
constexpr uint32_t kViDisableChnInterrupt = ioc_none(kViType, 16);
constexpr uint32_t kViSetFrameDepth = ioc_w<uint32_t>(kViType, 17);
// Declared read-write, unlike getters such as kViGetDevAttr. The direction bits belong to the
// word, so switching to ioc_r would produce a different command.
constexpr uint32_t kViGetFrameDepth = ioc_rw<uint32_t>(kViType, 18);
// Read-write because the wait time goes in and the frame comes out in the same record.
constexpr uint32_t kViGetFrame = ioc_rw<vi_kernel_frame>(kViType, 19);
constexpr uint32_t kViReleaseFrame = ioc_w<qv_video_frame_info>(kViType, 20);
constexpr uint32_t kViSetUserPic = ioc_w<qv_vi_user_pic>(kViType, 21);
constexpr uint32_t kViEnableUserPic = ioc_none(kViType, 22);
constexpr uint32_t kViDisableUserPic = ioc_none(kViType, 23);
constexpr uint32_t kViSetVbiAttr = ioc_w<qv_vi_vbi_attr>(kViType, 24);
constexpr uint32_t kViGetVbiAttr = ioc_rw<qv_vi_vbi_attr>(kViType, 25);
constexpr uint32_t kViEnableVbi = ioc_none(kViType, 26);
constexpr uint32_t kViDisableVbi = ioc_none(kViType, 27);
constexpr uint32_t kViSetVbiMode = ioc_w<int32_t>(kViType, 28);
constexpr uint32_t kViGetVbiMode = ioc_rw<int32_t>(kViType, 29);
// The numbers are not continuous: 30 and 31 are not used in this list, and 33 is kViBind above. A
// new command has to avoid the numbers already taken.
constexpr uint32_t kViQuery = ioc_r<qv_vi_chn_stat>(kViType, 32);
constexpr uint32_t kViSetRotation = ioc_w<int32_t>(kViType, 42);
constexpr uint32_t kViGetRotation = ioc_r<int32_t>(kViType, 43);
constexpr uint32_t kViGetChnLuma = ioc_r<qv_vi_chn_luma>(kViType, 44);
constexpr uint32_t kViSetSkipMode = ioc_w<int32_t>(kViType, 45);
constexpr uint32_t kViGetSkipMode = ioc_r<int32_t>(kViType, 46);
constexpr uint32_t kViEnableDllSlave = ioc_none(kViType, 49);
constexpr uint32_t kViDisableDllSlave = ioc_none(kViType, 50);
constexpr uint32_t kViSetSkipModeEx = ioc_w<qv_vi_skip_mode_ex>(kViType, 51);
constexpr uint32_t kViGetSkipModeEx = ioc_r<qv_vi_skip_mode_ex>(kViType, 52);
constexpr uint32_t kViAttachVbPool = ioc_w<int32_t>(kViType, 53);
constexpr uint32_t kViDetachVbPool = ioc_none(kViType, 54);
constexpr uint32_t kViDetachVbPoolById = ioc_w<int32_t>(kViType, 55);
constexpr uint32_t kViSetModParam = ioc_w<qv_vi_mod_param>(kViType, 56);
constexpr uint32_t kViGetModParam = ioc_r<qv_vi_mod_param>(kViType, 57);
constexpr uint32_t kViSetFrameInterruptAttr = ioc_w<qv_vi_frame_interrupt_attr>(kViType, 58);
constexpr uint32_t kViGetFrameInterruptAttr = ioc_r<qv_vi_frame_interrupt_attr>(kViType, 59);
constexpr uint32_t kViSetChnVbSrc = ioc_w<int32_t>(kViType, 60);
constexpr uint32_t kViGetChnVbSrc = ioc_r<int32_t>(kViType, 61);

// The records hold no addresses, so the command words are the same on every build.
static_assert(kViBind == 0x40044921);
static_assert(kViSetDevAttr == 0x405C4900 && kViGetDevAttr == 0x805C4902);
static_assert(kViSetDevAttrEx == 0x406C4901 && kViGetDevAttrEx == 0x806C4903);
static_assert(kViSetChnAttr == 0x40384909 && kViGetMinorChnAttr == 0x8038490C);
static_assert(kViGetFrameDepth == 0xC0044912 && kViGetVbiAttr == 0xC0204919);
// Worked through: 0xC0C04913 is read-write, 0xC0 = 192 bytes, 'I', number 0x13 = 19. Release
// carries the bare frame, so its size is 0xB8 = 184.
static_assert(kViGetFrame == 0xC0C04913 && kViReleaseFrame == 0x40B84914);
static_assert(kViSetUserPic == 0x40C04915 && kViQuery == 0x80244920);
static_assert(kViGetChnLuma == 0x8010492C && kViSetSkipModeEx == 0x400C4933);
static_assert(kViSetModParam == 0x402C4938 && kViGetModParam == 0x802C4939);
static_assert(kViSetFrameInterruptAttr == 0x4008493A && kViGetChnVbSrc == 0x8004493D);

}  // namespace mpi
