// The audio output per second of 48 kHz stereo audio, as a share of one core: the frame sends
// of demonstration 0's layout (1024-sample stereo frames into channel 0) with the speaker
// playing them on the manual clock; and the decode-to-speaker path, G.711 frames encoded,
// decoded by a pack-mode decoder channel and sent to the output as the decoder's send thread
// would.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/voice/voice_codec.h"
#include "qv_adec.h"
#include "qv_ao.h"
#include "qv_sys.h"
#include "sim/control.h"

namespace {

constexpr int32_t kRate = 48000;

// Holds output device 0 and its channel 0 open for the length of one benchmark. The simulation is
// reset and put on the manual clock before the system starts, and it is shut down only after the
// system has exited.
struct Output {
  explicit Output(uint32_t points) {
    sim::control::reset();
    sim::control::use_manual_clock();
    qv_mpi_sys_init();
    qv_aio_attr a{};
    a.sample_rate = kRate;
    a.bit_width = QV_AUDIO_BIT_WIDTH_16;
    a.snd_mode = QV_AUDIO_SOUND_MODE_STEREO;
    a.frame_num = 3;
    a.point_num_per_frame = points;
    a.chn_cnt = 2;
    qv_mpi_ao_set_pub_attr(0, &a);
    qv_mpi_ao_enable(0);
    qv_mpi_ao_enable_chn(0, 0);
    // Rounds down to whole microseconds: 1024 points give 21333, and 480 give exactly 10000.
    // Widening first keeps the product from wrapping at 32 bits.
    frame_us = uint64_t{points} * 1000000u / kRate;
  }
  ~Output() {
    qv_mpi_sys_exit();
    sim::control::shutdown();
  }
  uint64_t frame_us;
};

std::vector<int16_t> tone(size_t n, double step) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(9000 * std::sin(step * i));
  return v;
}

void BM_OutputSecondStereo(benchmark::State& state) {
  constexpr uint32_t kPoints = 1024;
  Output out(kPoints);
  auto l = tone(kPoints, 0.05), r = tone(kPoints, 0.11);
  qv_audio_frame f{};
  f.bit_width = QV_AUDIO_BIT_WIDTH_16;
  f.snd_mode = QV_AUDIO_SOUND_MODE_STEREO;
  f.virt_addr[0] = l.data();
  f.virt_addr[1] = r.data();
  f.len = kPoints * 2;
  // The division gives 46, so the added frame makes 47, or 48128 samples: slightly more than one
  // second.
  const int frames = kRate / kPoints + 1;
  for (auto _ : state) {
    for (int k = 0; k < frames; ++k) {
      qv_mpi_ao_send_frame(0, 0, &f, -1);
      // Nothing else in the loop moves the manual clock, so each send is followed by the playing
      // time of its frame.
      sim::control::advance_us(out.frame_us);
    }
    sim::control::audio_sink(0).clear();
  }
  // One iteration stands for one second of audio, so the inverted rate, CPU seconds per iteration,
  // is the share of a core: 0.02 means 20 ms of work per second.
  state.counters["core_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OutputSecondStereo)->Unit(benchmark::kMillisecond);

void BM_DecodeToSpeakerSecond(benchmark::State& state) {
  constexpr uint32_t kPoints = 480;  // the largest G.711 frame
  Output out(kPoints);
  qv_adec_attr_g711 attr{};
  qv_adec_chn_attr chn_attr{QV_PT_G711A, 8, QV_ADEC_MODE_PACK, &attr};
  qv_mpi_adec_create_chn(0, &chn_attr);
  alignas(8) uint8_t enc_state[VOICE_G711_STATE_BYTES] = {};
  auto* enc = reinterpret_cast<voice_codec_state*>(enc_state);
  voice_enc_reset(enc, VOICE_G711A);
  auto pcm = tone(kPoints, 0.05);
  std::vector<uint16_t> coded(VOICE_FRAME_MAX_WORDS);
  const int frames = kRate / kPoints;
  for (auto _ : state) {
    for (int k = 0; k < frames; ++k) {
      voice_encode_frame(enc, pcm.data(), coded.data(), kPoints);
      qv_audio_stream s{};
      s.stream = reinterpret_cast<uint8_t*>(coded.data());
      // The low byte of the second word counts the 16-bit words that follow a two-word header. A
      // count of 240 gives (240 + 2) * 2 = 484 bytes.
      s.len = (static_cast<uint32_t>(coded[1] & 0xFF) + 2) * 2;
      qv_mpi_adec_send_stream(0, &s, 1);
      qv_audio_frame_info info{};
      qv_mpi_adec_get_frame(0, &info, 1);
      // The decoded frame is sent on before it is released, because info refers to the decoder's
      // frame until then.
      qv_mpi_ao_send_frame(0, 0, info.audio_frame, -1);
      qv_mpi_adec_release_frame(0, &info);
      sim::control::advance_us(out.frame_us);
    }
    sim::control::audio_sink(0).clear();
  }
  // Has to come before the end of the scope, where the destructor of out exits the system this
  // channel runs in.
  qv_mpi_adec_destroy_chn(0);
  state.counters["core_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeToSpeakerSecond)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
