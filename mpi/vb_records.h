// Records of "/dev/vb", shared by the library and the simulated buffer-pool driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpi/ioc.h"
#include "qv_vb.h"

namespace mpi {

constexpr char kVbType = 'B';

// Pool creation, block get and external-pool creation.
struct vb_pool_blk_info {
  int32_t pool_id;
  uint32_t reserved0;
  // The reserved word before it puts this field at offset 8 explicitly, so 32-bit and 64-bit
  // builds agree on the layout.
  uint64_t blk_size;
  uint32_t blk_cnt;
  int32_t blk_handle;
  uint32_t any_common_pool;  // 1 when the block may come from any common pool
  uint32_t remap_mode;
  char mmz_name[QV_VB_MMZ_NAME_LEN];
};
// The fields before the name add up to 4 + 4 + 8 + 4 + 4 + 4 + 4 = 32 bytes, which is the name's
// offset checked below.
static_assert(sizeof(vb_pool_blk_info) == 64);
static_assert(offsetof(vb_pool_blk_info, blk_handle) == 20);
static_assert(offsetof(vb_pool_blk_info, mmz_name) == 32);

// Serves both directions of buffer exchange: an insert fills everything except delete_flag, while
// a delete fills only blk_handle and delete_flag.
struct vb_ext_buf_info {
  int32_t pool_id;
  int32_t blk_handle;
  uint32_t phys_addr;
  uint32_t reserved0;
  uint64_t size;
  uint32_t insert_flag;
  uint32_t delete_flag;
};
static_assert(sizeof(vb_ext_buf_info) == 32);
static_assert(offsetof(vb_ext_buf_info, size) == 16);

// The pool id goes in and the driver's description comes back behind it.
struct vb_pool_info_req {
  int32_t pool_id;
  uint32_t reserved0;
  qv_vb_pool_info info;
};
static_assert(sizeof(vb_pool_info_req) == 40);

// An 8-byte header followed by the 776-byte configuration, 784 in total; used for both reading and
// writing a module's pools.
struct vb_mod_pool_cfg {
  uint32_t uid;
  uint32_t reserved0;
  qv_vb_cfg cfg;
};
static_assert(sizeof(vb_mod_pool_cfg) == 784);

// Contains a pointer, so its size follows the pointer width. The 8-byte check therefore applies to
// 32-bit builds only.
struct vb_supplement_req {
  uint32_t blk_handle;
  uint32_t* result;  // the caller's word, written by the driver
};
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(vb_supplement_req) == 8);
#endif

// These numbers are the contract with the driver and have gaps at 13, 18 and 19, so do not
// renumber them.
constexpr uint32_t kVbCreatePool = ioc_rw<vb_pool_blk_info>(kVbType, 1);
constexpr uint32_t kVbDestroyPool = ioc_rw<int32_t>(kVbType, 2);
constexpr uint32_t kVbGetBlk = ioc_rw<vb_pool_blk_info>(kVbType, 3);
constexpr uint32_t kVbReleaseBlk = ioc_rw<int32_t>(kVbType, 4);
constexpr uint32_t kVbPhysToHandle = ioc_rw<uint32_t>(kVbType, 5);
constexpr uint32_t kVbHandleToPhys = ioc_rw<int32_t>(kVbType, 6);
constexpr uint32_t kVbHandleToPool = ioc_rw<int32_t>(kVbType, 7);
constexpr uint32_t kVbInit = ioc_none(kVbType, 8);
constexpr uint32_t kVbExit = ioc_none(kVbType, 9);
constexpr uint32_t kVbGetCfg = ioc_r<qv_vb_cfg>(kVbType, 10);
constexpr uint32_t kVbSetCfg = ioc_w<qv_vb_cfg>(kVbType, 11);
constexpr uint32_t kVbGetPoolInfo = ioc_rw<vb_pool_info_req>(kVbType, 12);
constexpr uint32_t kVbInitModCommonPool = ioc_w<uint32_t>(kVbType, 14);
constexpr uint32_t kVbExitModCommonPool = ioc_w<uint32_t>(kVbType, 15);
constexpr uint32_t kVbGetModPoolCfg = ioc_rw<vb_mod_pool_cfg>(kVbType, 16);
constexpr uint32_t kVbSetModPoolCfg = ioc_w<vb_mod_pool_cfg>(kVbType, 17);
constexpr uint32_t kVbGetSupplementAddr = ioc_rw<vb_supplement_req>(kVbType, 20);
constexpr uint32_t kVbInquireUserCnt = ioc_rw<int32_t>(kVbType, 21);
constexpr uint32_t kVbCreateExtPool = ioc_rw<vb_pool_blk_info>(kVbType, 22);
constexpr uint32_t kVbInsertExtBuf = ioc_rw<vb_ext_buf_info>(kVbType, 23);
constexpr uint32_t kVbDeleteExtBuf = ioc_w<vb_ext_buf_info>(kVbType, 24);

static_assert(kVbCreatePool == 0xC0404201);
static_assert(kVbSetCfg == 0x4308420B);
static_assert(kVbGetModPoolCfg == 0xC3104210);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(kVbGetSupplementAddr == 0xC0084214);
#endif

}  // namespace mpi
