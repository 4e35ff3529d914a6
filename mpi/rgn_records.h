// Records and command words of "/dev/rgn", shared by the library and the simulated region unit.
// The handle goes in front of every record; addresses of the caller's memory travel as pointers,
// because the driver reads through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mpi/ioc.h"
#include "qv_rgn.h"

namespace mpi {

constexpr char kRgnType = 'R';

struct rgn_attr_info {
  uint32_t handle;
  qv_rgn_attr attr;
};

struct rgn_handle_info {
  uint32_t handle;
};

struct rgn_bmp_info {
  uint32_t handle;
  qv_rgn_bmp bmp;
};

// A 64-bit build pads the record after the handle: the padding goes to the driver zeroed, never
// as whatever the stack held.
inline rgn_bmp_info rgn_bmp_record(uint32_t handle, const qv_rgn_bmp& bmp) {
  rgn_bmp_info rec;
  std::memset(&rec, 0, sizeof rec);
  rec.handle = handle;
  rec.bmp = bmp;
  return rec;
}

struct rgn_chn_attr_info {
  uint32_t handle;
  qv_chn_addr chn;
  qv_rgn_chn_attr attr;
};

struct rgn_chn_info {
  uint32_t handle;
  qv_chn_addr chn;
};

struct rgn_canvas_answer {
  uint32_t handle;
  uint32_t index;  // of the canvas lent, 0 or 1
  uint32_t size;
  qv_rgn_canvas_info info;
};

struct rgn_batch_begin_info {
  uint32_t group;
  uint32_t handle_num;
  const qv_rgn_handle* handles;
};

struct rgn_batch_end_info {
  uint32_t group;
};

static_assert(sizeof(rgn_attr_info) == 92);
static_assert(sizeof(rgn_handle_info) == 4);
static_assert(sizeof(rgn_chn_attr_info) == 80);
static_assert(offsetof(rgn_chn_attr_info, attr) == 16);
static_assert(sizeof(rgn_chn_info) == 16);
static_assert(sizeof(rgn_batch_end_info) == 4);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(rgn_bmp_info) == 20);
static_assert(sizeof(rgn_canvas_answer) == 36);
static_assert(offsetof(rgn_canvas_answer, info) == 12);
static_assert(sizeof(rgn_batch_begin_info) == 12);
#endif

namespace rgn_cmd {
constexpr uint32_t create = ioc_w<rgn_attr_info>(kRgnType, 0);
constexpr uint32_t destroy = ioc_w<rgn_handle_info>(kRgnType, 1);
constexpr uint32_t set_attr = ioc_w<rgn_attr_info>(kRgnType, 2);
constexpr uint32_t get_attr = ioc_rw<rgn_attr_info>(kRgnType, 3);
constexpr uint32_t set_bmp = ioc_w<rgn_bmp_info>(kRgnType, 4);
constexpr uint32_t set_display_attr = ioc_w<rgn_chn_attr_info>(kRgnType, 6);
constexpr uint32_t get_display_attr = ioc_rw<rgn_chn_attr_info>(kRgnType, 7);
constexpr uint32_t attach = ioc_w<rgn_chn_attr_info>(kRgnType, 8);
constexpr uint32_t detach = ioc_w<rgn_chn_info>(kRgnType, 9);
constexpr uint32_t get_canvas = ioc_rw<rgn_canvas_answer>(kRgnType, 10);
constexpr uint32_t put_canvas = ioc_w<rgn_handle_info>(kRgnType, 11);
constexpr uint32_t update_canvas = ioc_w<rgn_handle_info>(kRgnType, 12);
constexpr uint32_t batch_begin = ioc_rw<rgn_batch_begin_info>(kRgnType, 13);
constexpr uint32_t batch_end = ioc_w<rgn_batch_end_info>(kRgnType, 14);
}  // namespace rgn_cmd

static_assert(rgn_cmd::create == 0x405C5200 && rgn_cmd::get_attr == 0xC05C5203);
static_assert(rgn_cmd::attach == 0x40505208 && rgn_cmd::detach == 0x40105209);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(rgn_cmd::set_bmp == 0x40145204 && rgn_cmd::get_canvas == 0xC024520A);
static_assert(rgn_cmd::batch_begin == 0xC00C520D);
#endif

// Bits per pixel of a region pixel format; 0 for one the unit does not know.
constexpr uint32_t rgn_pixel_bits(uint32_t format) {
  switch (format) {
    case QV_RGN_PIXEL_FORMAT_ARGB1555:
    case QV_RGN_PIXEL_FORMAT_ARGB4444:
      return 16;
    case QV_RGN_PIXEL_FORMAT_ARGB8888:
      return 32;
    case QV_RGN_PIXEL_FORMAT_CLUT2:
      return 2;
    case QV_RGN_PIXEL_FORMAT_CLUT4:
      return 4;
    default:
      return 0;
  }
}

// Bytes of one packed row of width pixels.
constexpr uint64_t rgn_row_bytes(uint32_t format, uint32_t width) {
  return (uint64_t{width} * rgn_pixel_bits(format) + 7) / 8;
}

}  // namespace mpi
