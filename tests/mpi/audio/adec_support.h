// What the decoder tests share: a media system brought up per test, channel set-up, a test codec
// with fixed-size frames whose failures can be planned, and frame collection.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "qv_adec.h"
#include "qv_sys.h"
#include "support/audio_test.h"

namespace qvtest {

constexpr qv_err_code kAdecIllegal = static_cast<qv_err_code>(0xA0188007u);
constexpr qv_err_code kAdecUnexist = static_cast<qv_err_code>(0xA0188009u);
constexpr qv_err_code kAdecNotPerm = static_cast<qv_err_code>(0xA018800Du);
constexpr qv_err_code kAdecBufEmpty = static_cast<qv_err_code>(0xA0188016u);
constexpr qv_err_code kAdecBufFull = static_cast<qv_err_code>(0xA0188017u);
constexpr qv_err_code kAdecCodecHandle = static_cast<qv_err_code>(0xA0188040u);
constexpr qv_err_code kAdecNeedMore = static_cast<qv_err_code>(0xA0188041u);

// The test codec (payload 100): every frame is frame_bytes long and decodes to its own bytes.
// Frame k (counted from 0 per instance) fails when k % fail_every == fail_every - 1; a failing
// decode first scribbles 0x7F7F over the output, which must never reach anyone.
constexpr int32_t kTestPayload = 100;
constexpr uint8_t kScribble = 0x7F;

struct TestCodecAttr {
  uint32_t frame_bytes;
  uint32_t fail_every;  // 0: never fails
  uint32_t chns;        // 1 or 2: reported sound channels
};

struct TestCodecStats {
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> resets{0};
  std::atomic<int> decode_calls{0};
};

inline TestCodecStats& test_codec_stats() {
  static TestCodecStats stats;
  return stats;
}

struct TestCodec {
  TestCodecAttr attr;
  uint32_t frames;
};

inline int32_t test_open(const void* attr, void** out) {
  auto* c = new TestCodec{*static_cast<const TestCodecAttr*>(attr), 0};
  *out = c;
  ++test_codec_stats().opens;
  return 0;
}

inline int32_t test_decode(void* inst, uint8_t** in, int32_t* left, int16_t* out, uint32_t* len,
                           uint32_t* chns) {
  auto* c = static_cast<TestCodec*>(inst);
  ++test_codec_stats().decode_calls;
  *chns = c->attr.chns;
  auto bytes = static_cast<int32_t>(c->attr.frame_bytes);
  if (*left < bytes) return kAdecNeedMore;
  uint32_t k = c->frames++;
  const bool fail = c->attr.fail_every != 0 && k % c->attr.fail_every == c->attr.fail_every - 1;
  if (fail) {
    std::memset(out, kScribble, c->attr.frame_bytes * c->attr.chns);
  } else {
    for (uint32_t ch = 0; ch < c->attr.chns; ++ch) {
      std::memcpy(reinterpret_cast<uint8_t*>(out) + ch * c->attr.frame_bytes, *in,
                  c->attr.frame_bytes);
    }
  }
  *len = c->attr.frame_bytes;
  *in += bytes;
  *left -= bytes;
  return fail ? kAdecIllegal : 0;
}

inline int32_t test_frame_info(void*, void* info) {
  *static_cast<uint32_t*>(info) = 0x1234;
  return 0;
}

inline int32_t test_close(void* inst) {
  delete static_cast<TestCodec*>(inst);
  ++test_codec_stats().closes;
  return 0;
}

inline int32_t test_reset(void* inst) {
  static_cast<TestCodec*>(inst)->frames = 0;
  ++test_codec_stats().resets;
  return 0;
}

inline qv_adec_decoder test_codec_row() {
  qv_adec_decoder row{};
  row.type = kTestPayload;
  std::strcpy(row.name, "test");
  row.open_decoder = test_open;
  row.decode_frm = test_decode;
  row.get_frame_info = test_frame_info;
  row.close_decoder = test_close;
  row.reset_decoder = test_reset;
  return row;
}

struct Frame {
  std::vector<uint8_t> left;
  std::vector<uint8_t> right;
  uint64_t time_stamp;
  uint32_t seq;
  int32_t snd_mode;
};

class AdecTest : public AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    ASSERT_EQ(qv_mpi_sys_init(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(qv_mpi_sys_exit(), 0);
    AudioTest::TearDown();
  }

  int32_t register_test_codec() {
    qv_adec_decoder row = test_codec_row();
    int32_t handle = -1;
    EXPECT_EQ(qv_mpi_adec_register_decoder(&handle, &row), 0);
    return handle;
  }

  static qv_err_code create(int32_t chn, int32_t type, qv_adec_mode mode, uint32_t buf_size,
                            void* value) {
    qv_adec_chn_attr attr{type, buf_size, mode, value};
    return qv_mpi_adec_create_chn(chn, &attr);
  }

  static qv_err_code send(int32_t chn, const uint8_t* data, size_t len, uint64_t ts,
                          uint32_t block = 1) {
    qv_audio_stream s{};
    s.stream = const_cast<uint8_t*>(data);
    s.len = static_cast<uint32_t>(len);
    s.time_stamp = ts;
    return qv_mpi_adec_send_stream(chn, &s, block);
  }

  // Takes one frame, copying it out, and gives it back.
  static bool take(int32_t chn, Frame* out, uint32_t block = 0) {
    qv_audio_frame_info info{};
    if (qv_mpi_adec_get_frame(chn, &info, block) != 0) return false;
    const qv_audio_frame& f = *info.audio_frame;
    auto* l = static_cast<uint8_t*>(f.virt_addr[0]);
    out->left.assign(l, l + f.len);
    out->right.clear();
    if (f.snd_mode == 1) {
      auto* r = static_cast<uint8_t*>(f.virt_addr[1]);
      out->right.assign(r, r + f.len);
    }
    out->time_stamp = f.time_stamp;
    out->seq = f.seq;
    out->snd_mode = f.snd_mode;
    EXPECT_EQ(qv_mpi_adec_release_frame(chn, &info), 0);
    return true;
  }

  // Collects frames until `count` arrived, waiting for the decode thread as long as it makes
  // progress (a generous bound, so a loaded machine does not fail the test).
  static std::vector<Frame> collect(int32_t chn, size_t count) {
    std::vector<Frame> frames;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
      Frame f;
      if (take(chn, &f)) {
        frames.push_back(std::move(f));
      } else {
        usleep(1000);
      }
    }
    return frames;
  }

  static qv_adec_chn_state state_of(int32_t chn) {
    qv_adec_chn_state st{};
    EXPECT_EQ(qv_mpi_adec_query_chn_status(chn, &st), 0);
    return st;
  }

  // Waits until cond holds; false after a generous bound.
  template <class Cond>
  static bool eventually(Cond cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      usleep(1000);
    }
    return true;
  }
};

}  // namespace qvtest
