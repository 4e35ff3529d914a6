// What the audio decoder tells its driver: the channel's attributes at creation, its
// destruction and a small statistics block.
#pragma once

#include <cstdint>

#include "mpi/ioc.h"
#include "qv_adec.h"

namespace mpi {

// Wire format of 'H' 3.
struct adec_stats {
  uint32_t send_calls;   // sends past the input checks
  uint32_t decoded;      // frames decoded
  uint32_t got;          // frames taken by the caller or the send thread
  uint32_t released;     // frames given back
  uint32_t g726_bps;     // for G.726, else 8
  uint32_t adpcm_type;   // for ADPCM, else 3
  uint32_t stream_mode;  // 1 stream mode, 0 pack mode
};
static_assert(sizeof(adec_stats) == 28);

namespace adec_cmd {
constexpr uint32_t bind = ioc_w<uint32_t>('H', 0);
constexpr uint32_t create = ioc_w<qv_adec_chn_attr>('H', 1);
constexpr uint32_t destroy = ioc_none('H', 2);
constexpr uint32_t stats = ioc_w<adec_stats>('H', 3);
}  // namespace adec_cmd

static_assert(adec_cmd::bind == 0x40044800);
static_assert(adec_cmd::destroy == 0x00004802);
static_assert(adec_cmd::stats == 0x401C4803);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(adec_cmd::create == 0x40104801);
#endif

}  // namespace mpi
