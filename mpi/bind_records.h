// Kernel records of the bind commands of "/dev/sys", shared by the library and the simulated
// system driver.
#pragma once

#include <cstddef>

#include "mpi/ioc.h"
#include "qv_common.h"

namespace mpi {

// Bind, unbind and the query by destination (which sends the source part in and gets the bound
// source back in it).
struct sys_bind_record {
  qv_chn_addr src;
  qv_chn_addr dst;
};
static_assert(sizeof(sys_bind_record) == 24);
static_assert(offsetof(sys_bind_record, dst) == 12);

struct sys_bind_by_src_record {
  qv_chn_addr src;
  qv_bind_dest_list dests;
};
static_assert(sizeof(sys_bind_by_src_record) == 784);
static_assert(offsetof(sys_bind_by_src_record, dests) == 12);
static_assert(offsetof(sys_bind_by_src_record, dests.mpp_chn) == 16);

constexpr char kSysBindType = 'Y';
constexpr uint32_t kSysBindCmd = ioc_w<sys_bind_record>(kSysBindType, 7);
constexpr uint32_t kSysUnbindCmd = ioc_w<sys_bind_record>(kSysBindType, 8);
constexpr uint32_t kSysGetBindByDstCmd = ioc_rw<sys_bind_record>(kSysBindType, 9);
constexpr uint32_t kSysGetBindBySrcCmd = ioc_rw<sys_bind_by_src_record>(kSysBindType, 10);

static_assert(kSysBindCmd == 0x40185907);
static_assert(kSysUnbindCmd == 0x40185908);
static_assert(kSysGetBindByDstCmd == 0xC0185909);
static_assert(kSysGetBindBySrcCmd == 0xC310590A);

// The ends of a bind that carry fewer words than a channel address: a video decoder or video
// input source has no device, a video output source no channel, and a video processing
// destination is its group as a whole.
constexpr qv_chn_addr normalised_bind_src(qv_chn_addr addr) {
  if (addr.mod_id == QV_MOD_ID_VDEC || addr.mod_id == QV_MOD_ID_VI) addr.dev_id = 0;
  if (addr.mod_id == QV_MOD_ID_VO) addr.chn_id = 0;
  return addr;
}

constexpr qv_chn_addr normalised_bind_dst(qv_chn_addr addr) {
  if (addr.mod_id == QV_MOD_ID_VPSS) addr.chn_id = 0;
  return addr;
}

}  // namespace mpi
