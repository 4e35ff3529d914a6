// The units of the whole audio loop: input device 0 channel 0 bound in the kernel to G.711 A-law
// encoder channel 0; decoder channel 0 (stream mode) bound in process to output device 0
// channel 0. The output starts first, at the same chip instant as the input, so their periods
// line up. The application's part, handing encoded frames to the decoder, is the test's.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "qv_adec.h"
#include "qv_aenc.h"
#include "qv_ai.h"
#include "qv_ao.h"
#include "qv_bind.h"
#include "sim/control.h"
#include "sim/nodes/ao.h"

namespace qvtest {

struct AudioLoopLayout {
  int32_t rate;
  uint32_t points;        // samples per frame of every unit
  int32_t out_snd_mode;   // of the output device; the input is stereo, the codec mono
  uint32_t out_frames;    // frame_num of the output device
  uint32_t in_frames;     // frame_num of the input device
  uint32_t enc_buf_size;  // frames of the encoder's stream ring
  uint32_t reader_depth;  // input frames a reader may take beside the encoder
};

constexpr qv_chn_addr kLoopAi{QV_MOD_ID_AI, 0, 0}, kLoopAenc{QV_MOD_ID_AENC, 0, 0};
constexpr qv_chn_addr kLoopAdec{QV_MOD_ID_ADEC, 0, 0}, kLoopAo{QV_MOD_ID_AO, 0, 0};

inline void start_audio_loop(const AudioLoopLayout& l) {
  static qv_aenc_attr_g711 enc_g711{};
  static qv_adec_attr_g711 dec_g711{};
  qv_aio_attr out{l.rate, QV_AUDIO_BIT_WIDTH_16, 0, l.out_snd_mode, 0, l.out_frames, l.points, 1, 0,
                  0};
  ASSERT_EQ(qv_mpi_ao_set_pub_attr(0, &out), 0);
  ASSERT_EQ(qv_mpi_ao_enable(0), 0);
  ASSERT_EQ(qv_mpi_ao_enable_chn(0, 0), 0);
  qv_adec_chn_attr dec{QV_PT_G711A, 20, QV_ADEC_MODE_STREAM, &dec_g711};
  ASSERT_EQ(qv_mpi_adec_create_chn(0, &dec), 0);
  ASSERT_EQ(qv_mpi_sys_bind(&kLoopAdec, &kLoopAo), 0);
  qv_aenc_chn_attr enc{QV_PT_G711A, l.points, l.enc_buf_size, &enc_g711};
  ASSERT_EQ(qv_mpi_aenc_create_chn(0, &enc), 0);
  ASSERT_EQ(qv_mpi_sys_bind(&kLoopAi, &kLoopAenc), 0);
  qv_aio_attr in{
      l.rate, QV_AUDIO_BIT_WIDTH_16, 0, QV_AUDIO_SOUND_MODE_STEREO, 0, l.in_frames, l.points, 2, 0,
      0};
  ASSERT_EQ(qv_mpi_ai_set_pub_attr(0, &in), 0);
  ASSERT_EQ(qv_mpi_ai_enable(0), 0);
  qv_ai_chn_param param{l.reader_depth};
  ASSERT_EQ(qv_mpi_ai_set_chn_param(0, 0, &param), 0);
  ASSERT_EQ(qv_mpi_ai_enable_chn(0, 0), 0);
  ASSERT_EQ(qv_mpi_ai_enable_aec_ref_frame(0, 0, 0, 0), 0);
}

inline sim::AoDriver& loop_ao_driver() { return sim::control::driver<sim::AoDriver>("/dev/ao"); }

// Waits until cond holds; false after a generous bound.
template <class Cond>
bool loop_eventually(Cond cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(1000);
  }
  return true;
}

}  // namespace qvtest
