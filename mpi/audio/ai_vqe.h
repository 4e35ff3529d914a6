// What the input channels' enhancement configuration needs of the audio input unit: each
// channel's enhancement state under the channel's mutex, the channel slot's published chain, the
// device attributes and the driver commands. The input unit provides it with ai_vqe_set_host.
#pragma once

#include <cstdint>
#include <mutex>

#include "audio_vqe.h"
#include "qv_audio_common.h"

namespace mpi {

// Indices of AiVqeState::open, in the order of upvqe_config's flags.
enum AiVqeOpen {
  kOpenHpf,
  kOpenAec,
  kOpenAnr,
  kOpenRnr,
  kOpenAgc,
  kOpenEq,
  kOpenHdr,
  kOpenDrc,
  kOpenPeq
};

struct AiVqeState {
  int32_t enabled = 0;  // the channel
  // Module open flags in the order of upvqe_config: hpf, aec, anr, rnr, agc, eq, hdr, drc, peq.
  int32_t open[9] = {};
  int32_t further_open[10] = {};  // the talkv2 switches and wnr
  int32_t vqe_configured = 0;
  int32_t vqe_enabled = 0;
  int32_t vqe_kind = 0;  // 4 record, 2 talk
  void* chain = nullptr;
  int32_t resample_enabled = 0;
  int32_t ao_dev = -1;
  int32_t ao_chn = -1;
  int32_t ref_frame_enabled = 0;
  uint32_t no_ref_count = 0;
};

class AiVqeHost {
 public:
  virtual ~AiVqeHost() = default;
  // The lazy open of the channel's descriptor: 0 or the unit's code.
  virtual int32_t check_open(int index) = 0;
  virtual std::mutex& channel_mutex(int index) = 0;
  virtual AiVqeState& state(int index) = 0;
  // The slot mutex around every chain replacement, and what the slot publishes.
  virtual void lock_slot(int index) = 0;
  virtual void unlock_slot(int index) = 0;
  virtual void publish(int index, void* chain, int32_t vqe_enabled) = 0;
  // False when the device's attributes were never set.
  virtual bool device_attr(int dev, qv_aio_attr* attr) = 0;
  // One command on the channel's descriptor; the driver's answer.
  virtual int32_t command(int index, uint32_t cmd, void* arg) = 0;
};

void ai_vqe_set_host(AiVqeHost* host);

// The configuration of a channel's chain, while it has one for enhancement or resampling.
qv_err_code mpi_ai_get_vqe_attr(int32_t dev, int32_t chn, upvqe_config* cfg);

}  // namespace mpi
