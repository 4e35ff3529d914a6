// Records and command words of "/dev/aenc", shared by the library and the simulated encoder
// unit, and the layout of the stream ring both of them read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpi/ioc.h"
#include "qv_aenc.h"

namespace mpi {

constexpr char kAencType = 'A';

// The header at the start of a channel's stream buffer. Offsets count bytes from the start of
// the data area behind it and move by whole slots. The address words are the process's
// addresses as the driver sees them: exact on the 32-bit target, the low word on a 64-bit host.
struct aenc_ring_header {
  uint64_t data_phys;
  uint32_t data_len;
  uint32_t slot_size;
  uint8_t pad0[16];
  uint32_t get;  // slot lent out next
  uint8_t pad1[28];
  uint32_t release;  // slot given back next
  uint8_t pad2[28];
  uint32_t published_write;  // the write offset as last told to the driver
  uint8_t pad3[28];
  uint32_t write;  // slot filled next
  uint8_t pad4[28];
  uint32_t get_addr;
  uint32_t release_addr;
  uint32_t write_addr;
  uint32_t published_write_addr;
  uint32_t data_addr;
  uint8_t pad5[12];
};
static_assert(sizeof(aenc_ring_header) == 192);
static_assert(offsetof(aenc_ring_header, get) == 32);
static_assert(offsetof(aenc_ring_header, release) == 64);
static_assert(offsetof(aenc_ring_header, published_write) == 96);
static_assert(offsetof(aenc_ring_header, write) == 128);
static_assert(offsetof(aenc_ring_header, get_addr) == 160);
static_assert(offsetof(aenc_ring_header, data_addr) == 176);

// What precedes each encoded frame in its slot.
struct aenc_slot_header {
  uint64_t time_stamp;
  uint32_t len;
  uint32_t seq;
};
static_assert(sizeof(aenc_slot_header) == 16);

constexpr uint32_t kAencRingHeaderBytes = sizeof(aenc_ring_header);
constexpr uint32_t kAencSlotHeaderBytes = sizeof(aenc_slot_header);

// A frame's slot: the largest encoded frame plus its header, in whole 64-byte lines.
constexpr uint32_t aenc_slot_size(uint32_t max_frame_len) {
  return (max_frame_len + kAencSlotHeaderBytes + 63u) & ~63u;
}

struct aenc_stats {
  uint32_t send_calls;
  uint32_t encoded;
  uint32_t failed;
  uint32_t ring_full;
  uint32_t reserved[2];
  uint32_t g726_bps;    // for G.726, else 8
  uint32_t adpcm_type;  // for ADPCM, else 3
};
static_assert(sizeof(aenc_stats) == 32);

// A frame the driver captured for the channel; the trailing words are the driver's own.
struct aenc_captured_frame {
  qv_audio_frame frame;
  qv_aec_frame aec_frame;
  uint32_t drv[2];
};

struct aenc_get_stream {
  int32_t milli_sec;
  uint32_t reserved;
  qv_audio_stream stream;
};

struct aenc_read_buf {
  uint64_t phys;  // stream buffer, header included
  uint32_t slot_size;
  uint32_t data_len;
  uint32_t header_size;
  uint32_t reserved;
};
static_assert(sizeof(aenc_read_buf) == 24);

struct aenc_support_query {
  int32_t type;
  uint32_t reserved;
  uint32_t buf_size;
  const void* codec_attr;
  uint32_t kernel_encoding;  // the driver's answer
};

namespace aenc_cmd {
constexpr uint32_t create = ioc_w<qv_aenc_chn_attr>(kAencType, 0);
constexpr uint32_t destroy = ioc_none(kAencType, 1);
constexpr uint32_t get_frame = ioc_r<aenc_captured_frame>(kAencType, 2);
constexpr uint32_t release_frame = ioc_w<aenc_captured_frame>(kAencType, 3);
constexpr uint32_t stats = ioc_w<aenc_stats>(kAencType, 4);
constexpr uint32_t get_stream = ioc_rw<aenc_get_stream>(kAencType, 5);
constexpr uint32_t release_stream = ioc_w<qv_audio_stream>(kAencType, 6);
constexpr uint32_t read_buf_init = ioc_w<aenc_read_buf>(kAencType, 7);
constexpr uint32_t read_buf_deinit = ioc_none(kAencType, 8);
constexpr uint32_t bind = ioc_w<uint32_t>(kAencType, 9);
constexpr uint32_t kernel_encode = ioc_w<qv_audio_frame>(kAencType, 10);
constexpr uint32_t support_query = ioc_rw<aenc_support_query>(kAencType, 11);
constexpr uint32_t write_offset = ioc_w<uint32_t>(kAencType, 12);
constexpr uint32_t frame_written = ioc_none(kAencType, 13);
constexpr uint32_t set_mute = ioc_w<uint32_t>(kAencType, 14);
constexpr uint32_t get_mute = ioc_rw<uint32_t>(kAencType, 15);
constexpr uint32_t clear = ioc_none(kAencType, 16);
}  // namespace aenc_cmd

static_assert(aenc_cmd::destroy == 0x00004101);
static_assert(aenc_cmd::stats == 0x40204104);
static_assert(aenc_cmd::read_buf_init == 0x40184107);
static_assert(aenc_cmd::read_buf_deinit == 0x00004108);
static_assert(aenc_cmd::bind == 0x40044109);
static_assert(aenc_cmd::write_offset == 0x4004410C);
static_assert(aenc_cmd::frame_written == 0x0000410D);
static_assert(aenc_cmd::set_mute == 0x4004410E);
static_assert(aenc_cmd::get_mute == 0xC004410F);
static_assert(aenc_cmd::clear == 0x00004110);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(aenc_captured_frame) == 112);
static_assert(offsetof(aenc_captured_frame, aec_frame) == 48);
static_assert(sizeof(aenc_get_stream) == 40);
static_assert(offsetof(aenc_get_stream, stream) == 8);
static_assert(sizeof(aenc_support_query) == 20);
static_assert(aenc_cmd::create == 0x40104100);
static_assert(aenc_cmd::get_frame == 0x80704102);
static_assert(aenc_cmd::release_frame == 0x40704103);
static_assert(aenc_cmd::get_stream == 0xC0284105);
static_assert(aenc_cmd::release_stream == 0x40204106);
static_assert(aenc_cmd::kernel_encode == 0x4030410A);
static_assert(aenc_cmd::support_query == 0xC014410B);
#endif

}  // namespace mpi
