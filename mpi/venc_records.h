// Kernel records and command words of "/dev/venc", shared by the encoder module and the
// simulated encoder driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpi/ioc.h"
#include "qv_venc.h"

namespace mpi {

constexpr char kVencType = 'E';

// Every packet in the stream buffer starts with a header that the caller never sees.
constexpr uint32_t kVencPackHeaderLen = 64;
constexpr uint32_t kVencPackHeaderLenWide = 128;
constexpr uint32_t kVencPayloadWideHeader = 1006;

constexpr uint32_t venc_pack_header_len(uint32_t payload_type) {
  return payload_type == kVencPayloadWideHeader ? kVencPackHeaderLenWide : kVencPackHeaderLen;
}

struct venc_kernel_buf_info {
  uint32_t phys_addr;
  uint32_t reserved;
  uint64_t kernel_addr;
  uint32_t size;
  uint32_t payload_type;
  uint32_t needs_mapping;
  uint32_t buf_id;
};

struct venc_kernel_stream {
  int32_t milli_sec;
  uint32_t reserved;
  qv_venc_stream stream;
};

struct venc_kernel_chn_status {
  uint32_t payload_type;
  uint32_t reserved;
  uint8_t status[96];
};

struct venc_kernel_user_data {
  const uint8_t* data;
  uint32_t len;
};

static_assert(sizeof(venc_kernel_buf_info) == 32);
static_assert(sizeof(venc_kernel_stream) == 464);
static_assert(sizeof(venc_kernel_chn_status) == 104);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(venc_kernel_user_data) == 8);
#endif

// The encoder node's commands.
namespace venc_cmd {
constexpr uint32_t create = ioc_w<qv_venc_chn_attr>(kVencType, 0);
constexpr uint32_t destroy = ioc_none(kVencType, 1);
constexpr uint32_t start = ioc_w<qv_venc_recv_pic_param>(kVencType, 2);
constexpr uint32_t stop = ioc_none(kVencType, 3);
constexpr uint32_t reset = ioc_none(kVencType, 4);
constexpr uint32_t get_stream = ioc_rw<venc_kernel_stream>(kVencType, 7);
constexpr uint32_t release_stream = ioc_w<qv_venc_stream>(kVencType, 8);
constexpr uint32_t query_status = ioc_r<venc_kernel_chn_status>(kVencType, 9);
constexpr uint32_t buf_info = ioc_r<venc_kernel_buf_info>(kVencType, 10);
constexpr uint32_t request_idr = ioc_w<int32_t>(kVencType, 11);
constexpr uint32_t insert_user_data = ioc_w<venc_kernel_user_data>(kVencType, 12);
constexpr uint32_t bind = ioc_w<uint32_t>(kVencType, 13);
constexpr uint32_t get_chn_attr = ioc_rw<qv_venc_chn_attr>(kVencType, 30);
constexpr uint32_t set_chn_attr = ioc_w<qv_venc_chn_attr>(kVencType, 31);
constexpr uint32_t get_rc_param = ioc_rw<qv_venc_rc_param>(kVencType, 69);
constexpr uint32_t set_rc_param = ioc_w<qv_venc_rc_param>(kVencType, 70);

static_assert(create == 0x40744500);
static_assert(destroy == 0x00004501);
static_assert(start == 0x40044502);
static_assert(get_stream == 0xC1D04507);
static_assert(release_stream == 0x41C84508);
static_assert(query_status == 0x80684509);
static_assert(buf_info == 0x8020450A);
static_assert(request_idr == 0x4004450B);
static_assert(bind == 0x4004450D);
static_assert(get_chn_attr == 0xC074451E);
static_assert(set_chn_attr == 0x4074451F);
static_assert(get_rc_param == 0xC1104545);
static_assert(set_rc_param == 0x41104546);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(insert_user_data == 0x4008450C);
#endif
}  // namespace venc_cmd

}  // namespace mpi
