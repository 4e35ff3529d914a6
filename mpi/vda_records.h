// Records and command words of "/dev/vda", shared by the library and the simulated detection unit.
#pragma once

#include <cstdint>

#include "mpi/ioc.h"
#include "qv_vda.h"

namespace mpi {

// The type byte of the words below: 'V' is 0x56, the third byte pair in 0x40A85600.
constexpr char kVdaType = 'V';

struct vda_mem_info {
  uint32_t phys;
  uint32_t size;
};

// The command word encodes this record's size, so adding a field changes get_data and breaks the
// asserts below.
struct vda_get_data_info {
  qv_vda_data data;
  int32_t milli_sec;
  uint32_t reserved;
};

struct vda_send_pic_info {
  qv_video_frame_info frame;
  int32_t milli_sec;
  uint32_t reserved;
};

namespace vda_cmd {
// Numbers 4 and 5 have no command here, and the ones after them must keep their values.
constexpr uint32_t create = ioc_w<qv_vda_chn_attr>(kVdaType, 0);
constexpr uint32_t destroy = ioc_none(kVdaType, 1);
constexpr uint32_t get_attr = ioc_r<qv_vda_chn_attr>(kVdaType, 2);
constexpr uint32_t set_attr = ioc_w<qv_vda_chn_attr>(kVdaType, 3);
constexpr uint32_t start_recv = ioc_none(kVdaType, 6);
constexpr uint32_t stop_recv = ioc_none(kVdaType, 7);
constexpr uint32_t get_data = ioc_rw<vda_get_data_info>(kVdaType, 8);
constexpr uint32_t release_data = ioc_w<qv_vda_data>(kVdaType, 9);
constexpr uint32_t reset_od_rgn = ioc_w<int32_t>(kVdaType, 10);
constexpr uint32_t query = ioc_rw<qv_vda_chn_stat>(kVdaType, 11);
constexpr uint32_t update_ref = ioc_w<qv_video_frame_info>(kVdaType, 12);
constexpr uint32_t bind = ioc_w<uint32_t>(kVdaType, 13);
constexpr uint32_t mem_info = ioc_rw<vda_mem_info>(kVdaType, 14);
constexpr uint32_t send_pic = ioc_w<vda_send_pic_info>(kVdaType, 15);
}  // namespace vda_cmd

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(vda_get_data_info) == 80);
// Read as direction 0xC (both ways), size 0x50 = 80 bytes, type 0x56 and number 8.
static_assert(vda_cmd::get_data == 0xC0505608);
static_assert(vda_cmd::release_data == 0x40485609);
#endif
// Holds at both pointer widths, hence outside the #if: 184 bytes of frame plus two 4-byte words.
static_assert(sizeof(vda_send_pic_info) == 192);
static_assert(vda_cmd::create == 0x40A85600);
static_assert(vda_cmd::mem_info == 0xC008560E);
static_assert(vda_cmd::send_pic == 0x40C0560F);

}  // namespace mpi
