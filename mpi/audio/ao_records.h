// What the audio output tells its driver: the frame hand-over record, the resampling and
// enhancement debug records, the mute record and the command words of "/dev/ao".
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio_vqe.h"
#include "mpi/ioc.h"
#include "qv_ao.h"

namespace mpi {

// One device frame handed to the driver: the frame (blocks in the channel's caches), room for
// an echo reference the output never fills, and the caller's wait time.
struct ao_drv_frame {
  // Field order is a binary contract with the driver: with 32-bit pointers the echo reference must
  // start at byte 48 and the wait time at byte 112, so a member added or moved here breaks the
  // hand-over.
  qv_audio_frame frame;
  qv_aec_frame aec_frame;
  // Takes up bytes 104 to 111 in the 32-bit layout and so keeps milli_sec at 112.
  uint32_t reserved[2];
  int32_t milli_sec;
  uint32_t reserved2;
};

struct ao_resmp_dbg_info {
  int32_t enabled;
  uint32_t point_num;
  uint32_t in_rate;
  uint32_t out_rate;
};

struct ao_vqe_dbg_info {
  int32_t enabled;
  dnvqe_config config;
};

struct ao_mute_info {
  int32_t enable;
  qv_audio_fade fade;
};

// These sizes are checked for every pointer width, because each is also encoded in the command
// words that carry the record.
static_assert(sizeof(ao_resmp_dbg_info) == 16);
static_assert(sizeof(ao_vqe_dbg_info) == 1088);
static_assert(sizeof(ao_mute_info) == 16);
#if UINTPTR_MAX == 0xFFFFFFFF
// The frame record is checked only for 32-bit pointers: 112 bytes up to milli_sec, then two 4-byte
// fields, make 120.
static_assert(sizeof(ao_drv_frame) == 120);
static_assert(offsetof(ao_drv_frame, aec_frame) == 48);
static_assert(offsetof(ao_drv_frame, milli_sec) == 112);
#endif

namespace ao_cmd {
constexpr char kType = 'X';
// The last argument is the command number, which the driver matches on. The numbers have gaps (9
// to 12, 17 to 20), so keep the existing values and don't renumber.
constexpr uint32_t bind = ioc_w<int32_t>(kType, 0);
constexpr uint32_t set_attr = ioc_w<qv_aio_attr>(kType, 1);
constexpr uint32_t get_attr = ioc_r<qv_aio_attr>(kType, 2);
// Commands without a payload leave the direction and size bits zero, so only type and number
// remain: 0x5803 here.
constexpr uint32_t enable = ioc_none(kType, 3);
constexpr uint32_t disable = ioc_none(kType, 4);
constexpr uint32_t send_frame = ioc_rw<ao_drv_frame>(kType, 5);
constexpr uint32_t enable_chn = ioc_none(kType, 6);
constexpr uint32_t disable_chn = ioc_none(kType, 7);
constexpr uint32_t pause_chn = ioc_none(kType, 8);
constexpr uint32_t resume_chn = ioc_none(kType, 9);
constexpr uint32_t clr_chn_buf = ioc_none(kType, 12);
constexpr uint32_t query_chn_status = ioc_r<qv_ao_chn_state>(kType, 13);
constexpr uint32_t set_resmp_dbg = ioc_w<ao_resmp_dbg_info>(kType, 14);
constexpr uint32_t set_vqe_dbg = ioc_w<ao_vqe_dbg_info>(kType, 15);
constexpr uint32_t set_track_mode = ioc_w<int32_t>(kType, 16);
constexpr uint32_t get_track_mode = ioc_r<int32_t>(kType, 17);
constexpr uint32_t set_volume = ioc_w<int32_t>(kType, 20);
constexpr uint32_t get_volume = ioc_r<int32_t>(kType, 21);
constexpr uint32_t set_mute = ioc_w<ao_mute_info>(kType, 22);
// Unlike the other getters this one transfers both ways, so the record's contents also go in;
// initialise it before the call.
constexpr uint32_t get_mute = ioc_rw<ao_mute_info>(kType, 23);
constexpr uint32_t clr_attr = ioc_none(kType, 24);
constexpr uint32_t set_save_file = ioc_w<qv_audio_save_file_info>(kType, 25);
constexpr uint32_t get_save_file = ioc_r<qv_audio_save_file_info>(kType, 26);
constexpr uint32_t ready = ioc_r<int32_t>(kType, 27);
constexpr uint32_t get_delay = ioc_r<uint32_t>(kType, 28);
constexpr uint32_t get_resmp_dbg = ioc_r<ao_resmp_dbg_info>(kType, 29);
}  // namespace ao_cmd

// Each word packs direction in the top two bits, then payload size, type and number. For
// set_vqe_dbg, 0x4440580F is write (0x40000000), size 0x440 (1088 bytes), type 0x58 ('X') and
// number 15. Changing a payload type's size therefore changes the command itself, and the build
// stops here.
static_assert(ao_cmd::bind == 0x40045800 && ao_cmd::set_attr == 0x40285801 &&
              ao_cmd::get_attr == 0x80285802 && ao_cmd::enable == 0x00005803 &&
              ao_cmd::disable == 0x00005804 && ao_cmd::enable_chn == 0x00005806 &&
              ao_cmd::disable_chn == 0x00005807 && ao_cmd::pause_chn == 0x00005808 &&
              ao_cmd::resume_chn == 0x00005809 && ao_cmd::clr_chn_buf == 0x0000580C &&
              ao_cmd::query_chn_status == 0x800C580D && ao_cmd::set_resmp_dbg == 0x4010580E &&
              ao_cmd::set_vqe_dbg == 0x4440580F && ao_cmd::set_track_mode == 0x40045810 &&
              ao_cmd::get_track_mode == 0x80045811 && ao_cmd::set_volume == 0x40045814 &&
              ao_cmd::get_volume == 0x80045815 && ao_cmd::set_mute == 0x40105816 &&
              ao_cmd::get_mute == 0xC0105817 && ao_cmd::clr_attr == 0x00005818 &&
              ao_cmd::set_save_file == 0x42085819 && ao_cmd::get_save_file == 0x8208581A &&
              ao_cmd::ready == 0x8004581B && ao_cmd::get_delay == 0x8004581C &&
              ao_cmd::get_resmp_dbg == 0x8010581D);
#if UINTPTR_MAX == 0xFFFFFFFF
// The size part is 0x78, the 120 bytes of the 32-bit frame record, so this word holds only under
// the same pointer-width condition.
static_assert(ao_cmd::send_frame == 0xC0785805);
#endif

}  // namespace mpi
