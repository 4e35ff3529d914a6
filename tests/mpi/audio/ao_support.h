// What the audio output tests share: a media system per test, a device set up and enabled,
// frames built from sample vectors, and the driver's view of what was played.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mpi/audio/ao_records.h"
#include "qv_ao.h"
#include "qv_bind.h"
#include "qv_sys.h"
#include "sim/nodes/ao.h"
#include "support/audio_test.h"

namespace qvtest {

constexpr qv_err_code kAoInvalidDev = static_cast<qv_err_code>(0xA0168001u);
constexpr qv_err_code kAoInvalidChn = static_cast<qv_err_code>(0xA0168003u);
constexpr qv_err_code kAoIllegal = static_cast<qv_err_code>(0xA0168007u);
constexpr qv_err_code kAoNullPtr = static_cast<qv_err_code>(0xA016800Au);
constexpr qv_err_code kAoNotConfig = static_cast<qv_err_code>(0xA016800Bu);
constexpr qv_err_code kAoNotSupport = static_cast<qv_err_code>(0xA016800Cu);
constexpr qv_err_code kAoNotPerm = static_cast<qv_err_code>(0xA016800Du);
constexpr qv_err_code kAoNotEnable = static_cast<qv_err_code>(0xA0168010u);
constexpr qv_err_code kAoBufFull = static_cast<qv_err_code>(0xA0168017u);

// Demonstration 0's output device: 48 kHz, 16-bit stereo, 1024-sample frames, 3 per buffer.
inline qv_aio_attr demo_ao_attr() {
  qv_aio_attr a{};
  a.sample_rate = 48000;
  a.bit_width = QV_AUDIO_BIT_WIDTH_16;
  a.snd_mode = QV_AUDIO_SOUND_MODE_STEREO;
  a.frame_num = 3;
  a.point_num_per_frame = 1024;
  a.chn_cnt = 2;
  return a;
}

inline qv_aio_attr mono_ao_attr(int32_t rate, uint32_t points) {
  qv_aio_attr a = demo_ao_attr();
  a.sample_rate = rate;
  a.snd_mode = QV_AUDIO_SOUND_MODE_MONO;
  a.point_num_per_frame = points;
  a.chn_cnt = 1;
  return a;
}

// Samples that tell frames and sides apart: sample i of frame k on side s.
inline std::vector<int16_t> ramp(size_t n, int k, int s) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<int16_t>(k * 1000 + s * 10000 + static_cast<int>(i % 997));
  return v;
}

// A frame record over the caller's blocks; right empty makes a mono frame.
inline qv_audio_frame frame_of(std::vector<int16_t>& left, std::vector<int16_t>* right = nullptr) {
  qv_audio_frame f{};
  f.bit_width = QV_AUDIO_BIT_WIDTH_16;
  f.snd_mode = right != nullptr ? QV_AUDIO_SOUND_MODE_STEREO : QV_AUDIO_SOUND_MODE_MONO;
  f.virt_addr[0] = left.data();
  if (right != nullptr) f.virt_addr[1] = right->data();
  f.len = static_cast<uint32_t>(left.size() * sizeof(int16_t));
  return f;
}

inline void append(std::vector<int16_t>& to, const std::vector<int16_t>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

class AoTest : public AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    ASSERT_EQ(qv_mpi_sys_init(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(qv_mpi_sys_exit(), 0);
    AudioTest::TearDown();
  }

  static void start(int32_t dev, const qv_aio_attr& attr,
                    std::initializer_list<int32_t> chns = {0}) {
    ASSERT_EQ(qv_mpi_ao_set_pub_attr(dev, &attr), 0);
    ASSERT_EQ(qv_mpi_ao_enable(dev), 0);
    for (int32_t chn : chns) ASSERT_EQ(qv_mpi_ao_enable_chn(dev, chn), 0);
  }

  static sim::AoDriver& ao_driver() { return sim::control::driver<sim::AoDriver>("/dev/ao"); }

  // Plays whole device frames of attr until nothing is queued any more.
  static void play_out(const qv_aio_attr& attr, int32_t dev = 0, int32_t chn = 0) {
    const uint64_t frame_us =
        uint64_t{attr.point_num_per_frame} * 1000000u / static_cast<uint32_t>(attr.sample_rate);
    for (int i = 0; i < 64 && ao_driver().queued(dev, chn) > 0; ++i)
      sim::control::advance_us(frame_us);
  }

  // The 'X' 5 records the driver received.
  static std::vector<mpi::ao_drv_frame> handed_over() {
    std::vector<mpi::ao_drv_frame> out;
    for (auto& e : sim::control::commands_of("/dev/ao")) {
      if (e.cmd != mpi::ao_cmd::send_frame) continue;
      mpi::ao_drv_frame f;
      std::memcpy(&f, e.in.data(), sizeof f);
      out.push_back(f);
    }
    return out;
  }

  static size_t count_of(uint32_t cmd) {
    size_t n = 0;
    for (auto& e : sim::control::commands_of("/dev/ao")) n += e.cmd == cmd ? 1 : 0;
    return n;
  }
};

}  // namespace qvtest
