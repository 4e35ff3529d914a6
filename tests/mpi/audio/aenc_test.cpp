// The audio encoder against the simulated unit: captured tones through the kernel bind and the
// channel's thread into the stream ring, decoded again by the voice codec library; the ring's
// order, wrap and fill; mute, clearing, readiness and the codec registry.
#include <gmock/gmock.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "audio/voice/voice_codec.h"
#include "mpi/audio/aenc_records.h"
#include "qv_aenc.h"
#include "qv_ai.h"
#include "qv_bind.h"
#include "qv_sys.h"
#include "sim/nodes/aenc.h"
#include "sim/nodes/sys.h"
#include "support/audio_test.h"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr qv_err_code code(uint32_t c) { return static_cast<qv_err_code>(c); }
constexpr qv_err_code kInvalidChn = code(0xA0178003);
constexpr qv_err_code kIllegal = code(0xA0178007);
constexpr qv_err_code kUnexist = code(0xA0178009);
constexpr qv_err_code kNullPtr = code(0xA017800A);
constexpr qv_err_code kNotSupport = code(0xA017800C);
constexpr qv_err_code kNotPerm = code(0xA017800D);
constexpr qv_err_code kBufEmpty = code(0xA0178016);
constexpr qv_err_code kBufFull = code(0xA0178017);
constexpr qv_err_code kCodecHandle = code(0xA0178040);

// 8192 bytes and a header of 16 make 8208, and rounding up to whole 64-byte lines gives 129 * 64 =
// 8256.
constexpr uint32_t kLpcmSlot = 8256;  // 8192 bytes of payload and its header, in 64-byte lines

sim::AencDriver& aenc_driver() { return sim::control::driver<sim::AencDriver>("/dev/aenc"); }

// Computes sample n directly from its index, so no rounding error builds up along the stream.
// Amplitude and rounding have to agree with the simulated source, because LPCM is compared with a
// tolerance of 0.
int16_t tone(double hz, uint64_t n, uint32_t rate) {
  double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate;
  return static_cast<int16_t>(std::lround(sim::media::PcmSource::kAmplitude * std::sin(phase)));
}

// Consecutive values make order visible: ramp(40, 0) followed by ramp(60, 40) equals ramp(100, 0),
// which is how joined parts are recognised.
std::vector<int16_t> ramp(uint32_t n, int16_t from) {
  std::vector<int16_t> pcm(n);
  for (uint32_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(from + static_cast<int16_t>(i));
  return pcm;
}

// The frame only points into pcm, so the vector has to outlive it and must not be resized
// meanwhile. len is in bytes: 64 samples give 128.
qv_audio_frame mono(std::vector<int16_t>& pcm, uint64_t ts = 0) {
  qv_audio_frame f{};
  f.bit_width = QV_AUDIO_BIT_WIDTH_16;
  f.snd_mode = QV_AUDIO_SOUND_MODE_MONO;
  f.virt_addr[0] = pcm.data();
  f.len = static_cast<uint32_t>(pcm.size() * 2);
  f.time_stamp = ts;
  return f;
}

// Copies the payload out, because its slot may be written again once the stream is released.
std::vector<int16_t> samples_of(const qv_audio_stream& s) {
  std::vector<int16_t> pcm(s.len / 2);
  std::memcpy(pcm.data(), s.stream, pcm.size() * 2);
  return pcm;
}

// An A-law payload decoded by the voice codec library.
std::vector<int16_t> alaw_decoded(const qv_audio_stream& s) {
  // The caller provides the decoder's state, which has to be reset before the first decode. A new
  // state per call is enough, as an A-law code gives its sample without regard to earlier ones.
  std::vector<uint8_t> state(VOICE_G711_STATE_BYTES);
  auto* st = reinterpret_cast<voice_codec_state*>(state.data());
  EXPECT_EQ(voice_dec_reset(st, VOICE_G711A), 0);
  // The decoder reads 16-bit words. An odd byte count is rounded up, and the unused half of the
  // last word stays zero.
  std::vector<uint16_t> frame((s.len + 1) / 2);
  std::memcpy(frame.data(), s.stream, s.len);
  std::vector<int16_t> pcm(VOICE_FRAME_MAX_WORDS * 2);
  int16_t n = 0;
  EXPECT_EQ(voice_decode_frame(st, frame.data(), pcm.data(), &n), 0);
  // A negative count becomes an empty vector, which the size check in the test then reports.
  pcm.resize(static_cast<size_t>(n > 0 ? n : 0));
  return pcm;
}

// A test codec: copies the frame, answers "no output" for every frame whose first sample is
// odd and reports a length past any slot for a first sample of -1.
int32_t test_open(const void*, void** inst, uint32_t) {
  static int dummy;
  *inst = &dummy;
  return 0;
}
int32_t test_encode(void*, const qv_audio_frame* f, uint8_t* out, uint32_t* len) {
  const int16_t first = *static_cast<const int16_t*>(f->virt_addr[0]);
  // Tested before the odd check, which would also catch it: -1 % 2 is -1 in C++, not 0.
  if (first == -1) {
    *len = 100000;
    // Success is reported although nothing was written, so only the caller's own check of the
    // length can stop this output.
    return 0;
  }
  // Comparing with 0 rather than 1 also covers negative odd samples, whose remainder is -1.
  if (first % 2 != 0) return static_cast<int32_t>(0xFCFCFCFCu);
  std::memcpy(out, f->virt_addr[0], f->len);
  *len = f->len;
  return 0;
}
int32_t test_close(void*) { return 0; }
constexpr int32_t kTestPayload = 1005;
const qv_aenc_encoder kTestCodec{kTestPayload, 2048, "test", test_open, test_encode, test_close};

class AencTest : public qvtest::AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    ASSERT_EQ(qv_mpi_sys_init(), 0);
  }
  void TearDown() override {
    // Cleans up after tests that stopped half way; for a channel that does not exist the call does
    // nothing. Encoders go before the input, since an encoder's thread may still hold a block of
    // the input's pool.
    for (int32_t chn = 0; chn < QV_AENC_MAX_CHN_NUM; ++chn) qv_mpi_aenc_destroy_chn(chn);
    qv_mpi_ai_disable_chn(0, 0);
    qv_mpi_ai_disable(0);
    qv_mpi_sys_exit();
    AudioTest::TearDown();
  }

  static qv_err_code create(int32_t chn, int32_t type, uint32_t points, uint32_t buf_size,
                            void* value = &g711_) {
    qv_aenc_chn_attr attr{type, points, buf_size, value};
    return qv_mpi_aenc_create_chn(chn, &attr);
  }
  // Returns void because a failed ASSERT leaves the function with a plain return. The test that
  // called it goes on after such a failure.
  static void start_capture(int32_t rate, uint32_t points) {
    qv_aio_attr attr{rate, QV_AUDIO_BIT_WIDTH_16, 0, QV_AUDIO_SOUND_MODE_STEREO, 0, 3, points, 2, 0,
                     0};
    ASSERT_EQ(qv_mpi_ai_set_pub_attr(0, &attr), 0);
    ASSERT_EQ(qv_mpi_ai_enable(0), 0);
    ASSERT_EQ(qv_mpi_ai_enable_chn(0, 0), 0);
  }
  // The timeout of 0 makes poll report the present state without waiting. POLLIN is checked as
  // well, since poll also returns 1 for error conditions.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }

  // Static because the default argument of create cannot name a non-static member.
  static inline qv_aenc_attr_g711 g711_{};
};

TEST_F(AencTest, CapturedToneComesOutEncodedInOrderWithItsTimeStamps) {
  struct Case {
    int32_t type;
    bool exact;
  };
  for (Case c : {Case{QV_PT_LPCM, true}, Case{QV_PT_G711A, false}}) {
    SCOPED_TRACE(c.type);
    constexpr uint32_t kPoints = 160, kRate = 8000;
    ASSERT_EQ(create(0, c.type, kPoints, 8), 0);
    const qv_chn_addr ai{QV_MOD_ID_AI, 0, 0}, aenc{QV_MOD_ID_AENC, 0, 0};
    // Bound before capture starts, so that the first captured frame reaches the encoder; otherwise
    // sequence 0 would not begin at sample 0 of the tone.
    ASSERT_EQ(qv_mpi_sys_bind(&ai, &aenc), 0);
    const uint64_t t0 = sim::Chip::get().clock().now_us();
    start_capture(kRate, kPoints);
    for (uint32_t i = 0; i < 5; ++i) {
      sim::control::advance_us(20000);  // one frame of 160 samples at 8 kHz
      qv_audio_stream s{};
      // Encoding runs on the channel's own thread in real time, so this get waits, unlike the
      // tests that send frames themselves and ask with 0.
      ASSERT_EQ(qv_mpi_aenc_get_stream(0, &s, 10000), 0);
      EXPECT_EQ(s.seq, i);
      // The stamp is the moment the frame is complete, not the one it begins at: frame 0 carries
      // t0 + 20000 and frame 4 carries t0 + 100000.
      EXPECT_EQ(s.time_stamp, t0 + (i + 1) * 20000);
      auto pcm = c.exact ? samples_of(s) : alaw_decoded(s);
      ASSERT_EQ(pcm.size(), kPoints);
      for (uint32_t n = 0; n < kPoints; ++n) {
        // The left channel is encoded; A-law keeps 1/32 of the level near full scale.
        const int16_t want = tone(sim::media::PcmSource::kLeftHz, i * kPoints + n, kRate);
        // The tolerance grows with the level, as the steps of A-law do: 8 at silence, and 8 +
        // 16000 / 32 = 508 at a level of 16000.
        ASSERT_NEAR(pcm[n], want, c.exact ? 0 : 8 + std::abs(want) / 32) << "sample " << n;
      }
      ASSERT_EQ(qv_mpi_aenc_release_stream(0, &s), 0);
    }
    // The encoder goes first: the frame its thread still holds is a block of the input's pool.
    ASSERT_EQ(qv_mpi_sys_unbind(&ai, &aenc), 0);
    ASSERT_EQ(qv_mpi_aenc_destroy_chn(0), 0);
    EXPECT_EQ(aenc_driver().state(0).held, 0u) << "every captured frame was given back";
    ASSERT_EQ(qv_mpi_ai_disable_chn(0, 0), 0);
    ASSERT_EQ(qv_mpi_ai_disable(0), 0);
    // The next case expects the tone from its sample 0 again.
    source().reset();
  }
}

// A ring of 3 slots takes 2 unreleased frames and refuses the third. Since a round uses two of
// three slots, successive rounds start at different slots and the wrap falls at different places.
TEST_F(AencTest, TheRingLendsInOrderWrapsAndDropsWhenFull) {
  ASSERT_EQ(create(1, QV_PT_LPCM, 64, 3), 0);
  uint32_t phys = 0, size = 0;
  ASSERT_EQ(qv_mpi_aenc_get_stream_buf_info(1, &phys, &size), 0);
  // Three slots of 8256 bytes and the 192 bytes in front of them make 24960.
  EXPECT_EQ(size, kLpcmSlot * 3 + 192);
  uint32_t seq = 0;
  for (int round = 0; round < 4; ++round) {  // the third frame of each round is refused
    std::vector<std::vector<int16_t>> pcm;
    for (int k = 0; k < 3; ++k) pcm.push_back(ramp(64, static_cast<int16_t>(round * 100 + k)));
    qv_audio_frame f0 = mono(pcm[0], 10 + round), f1 = mono(pcm[1], 20 + round), f2 = mono(pcm[2]);
    ASSERT_EQ(qv_mpi_aenc_send_frame(1, &f0, nullptr), 0);
    ASSERT_EQ(qv_mpi_aenc_send_frame(1, &f1, nullptr), 0);
    EXPECT_EQ(qv_mpi_aenc_send_frame(1, &f2, nullptr), kBufFull);
    EXPECT_EQ(aenc_driver().state(1).stats.ring_full, static_cast<uint32_t>(round + 1));
    qv_audio_stream a{}, b{}, none{};
    ASSERT_EQ(qv_mpi_aenc_get_stream(1, &a, 0), 0);
    ASSERT_EQ(qv_mpi_aenc_get_stream(1, &b, 0), 0);
    EXPECT_EQ(qv_mpi_aenc_get_stream(1, &none, 0), kBufEmpty);
    EXPECT_EQ(samples_of(a), pcm[0]);
    EXPECT_EQ(a.time_stamp, 10u + round);
    // A refused frame takes no number, so each round yields two: 0 and 1, then 2 and 3.
    EXPECT_EQ(a.seq, seq++);
    EXPECT_EQ(samples_of(b), pcm[1]);
    EXPECT_EQ(b.seq, seq++);
    // The rounds start in slots 0, 2, 1 and 0. In round 1 the offset is 192 + 16 + 2 * 8256 =
    // 16720, and that round's second frame wraps to slot 0. The 16 skips the slot's header.
    EXPECT_EQ(a.phys_addr - phys, 192u + 16 + (round * 2 % 3) * kLpcmSlot);
    // Both frames are lent and b is the newer one, so giving it back first is out of order. The
    // refused release and the refused destruction change nothing: the ordered releases below still
    // pass.
    if (round == 0) {
      CaptureStderr();
      EXPECT_EQ(qv_mpi_aenc_release_stream(1, &b), kIllegal);
      EXPECT_THAT(GetCapturedStderr(), HasSubstr("please release stream in order."));
      EXPECT_EQ(qv_mpi_aenc_destroy_chn(1), kNotPerm) << "frames are lent out";
    }
    ASSERT_EQ(qv_mpi_aenc_release_stream(1, &a), 0);
    ASSERT_EQ(qv_mpi_aenc_release_stream(1, &b), 0);
  }
  EXPECT_EQ(aenc_driver().state(1).stats.encoded, 8u);
}

TEST_F(AencTest, TheDescriptorIsReadableExactlyWhileAFrameWaits) {
  ASSERT_EQ(create(2, QV_PT_LPCM, 64, 4), 0);
  int fd = qv_mpi_aenc_get_fd(2);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd));
  auto pcm = ramp(64, 0);
  qv_audio_frame f = mono(pcm);
  ASSERT_EQ(qv_mpi_aenc_send_frame(2, &f, nullptr), 0);
  // Two frames are sent so that readiness can be watched between the gets; clearing it on the
  // first get would fail the second check.
  ASSERT_EQ(qv_mpi_aenc_send_frame(2, &f, nullptr), 0);
  EXPECT_TRUE(readable(fd));
  qv_audio_stream a{}, b{};
  ASSERT_EQ(qv_mpi_aenc_get_stream(2, &a, 0), 0);
  EXPECT_TRUE(readable(fd)) << "one frame still unread";
  ASSERT_EQ(qv_mpi_aenc_get_stream(2, &b, 0), 0);
  EXPECT_FALSE(readable(fd)) << "lent frames are not unread ones";
  ASSERT_EQ(qv_mpi_aenc_release_stream(2, &a), 0);
  ASSERT_EQ(qv_mpi_aenc_release_stream(2, &b), 0);
  EXPECT_FALSE(readable(fd));
}

TEST_F(AencTest, PartialFramesAreCollectedInOrderAndMuteEncodesSilence) {
  // The channel encodes 100 samples at a time. Parts of 40, 100 and 60 samples hold the values 0
  // to 199 without a gap, so two whole frames come out and nothing is left waiting for the mute
  // check.
  ASSERT_EQ(create(3, QV_PT_LPCM, 100, 8), 0);
  auto first = ramp(40, 0), second = ramp(100, 40), third = ramp(60, 140);
  qv_audio_frame f1 = mono(first, 1), f2 = mono(second, 2), f3 = mono(third, 3);
  ASSERT_EQ(qv_mpi_aenc_send_frame(3, &f1, nullptr), 0);
  qv_audio_stream s{};
  EXPECT_EQ(qv_mpi_aenc_get_stream(3, &s, 0), kBufEmpty) << "40 of 100 samples encode nothing";
  // A whole frame behind waiting samples keeps its place after them.
  ASSERT_EQ(qv_mpi_aenc_send_frame(3, &f2, nullptr), 0);
  ASSERT_EQ(qv_mpi_aenc_get_stream(3, &s, 0), 0);
  // 40 samples come from the first part and 60 from the second, whose other 40 stay waiting.
  EXPECT_EQ(samples_of(s), ramp(100, 0));
  ASSERT_EQ(qv_mpi_aenc_release_stream(3, &s), 0);
  ASSERT_EQ(qv_mpi_aenc_send_frame(3, &f3, nullptr), 0);
  ASSERT_EQ(qv_mpi_aenc_get_stream(3, &s, 0), 0);
  // Values 100 to 139 waited from the second part, and 140 to 199 came with the third.
  EXPECT_EQ(samples_of(s), ramp(100, 100));
  ASSERT_EQ(qv_mpi_aenc_release_stream(3, &s), 0);

  ASSERT_EQ(qv_mpi_aenc_set_mute(3, 1), 0);
  uint32_t muted = 0;
  ASSERT_EQ(qv_mpi_aenc_get_mute(3, &muted), 0);
  EXPECT_EQ(muted, 1u);
  auto loud = ramp(100, 1000);
  qv_audio_frame f4 = mono(loud, 77);
  ASSERT_EQ(qv_mpi_aenc_send_frame(3, &f4, nullptr), 0);
  ASSERT_EQ(qv_mpi_aenc_get_stream(3, &s, 0), 0);
  // Mute replaces the samples but still yields a frame of full length with the stamp of its input,
  // so the stream keeps its timing.
  EXPECT_EQ(samples_of(s), std::vector<int16_t>(100, 0));
  EXPECT_EQ(s.time_stamp, 77u);
  ASSERT_EQ(qv_mpi_aenc_release_stream(3, &s), 0);
  EXPECT_EQ(qv_mpi_aenc_set_mute(3, 2), kIllegal);
}

// A codec that writes both blocks of a frame one after the other, left first.
int32_t planar_encode(void*, const qv_audio_frame* f, uint8_t* out, uint32_t* len) {
  // len counts the bytes of one side: 480 samples give 960 bytes per side and 1920 in all. Keeping
  // the sides apart lets the test see a swap or a mix.
  std::memcpy(out, f->virt_addr[0], f->len);
  std::memcpy(out + f->len, f->virt_addr[1], f->len);
  *len = 2 * f->len;
  return 0;
}
constexpr int32_t kPlanarPayload = 1006;
const qv_aenc_encoder kPlanarCodec{kPlanarPayload, 2048, "planar", test_open, planar_encode,
                                   test_close};

// Parts of frames go round both 8192-byte sample rings many times: parts that end exactly at the
// ring's end, parts that straddle it, and parts that leave the rings one sample short of a frame
// wherever the waiting samples happen to lie. Every encoded frame holds the next samples of each
// side, none lost, doubled or taken from the other side.
TEST_F(AencTest, SampleRingsWrapWithoutLosingASample) {
  int32_t handle = -1;
  ASSERT_EQ(qv_mpi_aenc_register_encoder(&handle, &kPlanarCodec), 0);
  constexpr uint32_t kPoints = 480;
  struct Case {
    const char* what;
    // Gets the number of samples sent but not yet encoded and returns how many to send next.
    // Lambdas without captures convert to this plain pointer, and they may use kPoints because it
    // is constexpr.
    uint32_t (*part)(uint32_t waiting);
  };
  // A ring holds 4096 samples. Parts of 256 end exactly at its end after 16 sends; 12 parts of 333
  // make 3996, and the thirteenth straddles the end. The last case fills up to 479 waiting samples
  // and sends 300: of these 779 one frame leaves, 299 stay, and 180 more make 479 again.
  const Case cases[] = {
      {"256 samples", [](uint32_t) { return 256u; }},
      {"333 samples", [](uint32_t) { return 333u; }},
      {"one short, then 300",
       [](uint32_t waiting) { return waiting + 1 < kPoints ? kPoints - 1 - waiting : 300u; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(create(6, kPlanarPayload, kPoints, 4), 0);
    // 130 frames: the read offset too comes back exactly to the ring's start (128 frames of 960
    // bytes are 15 rings).
    const uint32_t total = 130 * kPoints;
    // One frame more than is checked. Before a send fewer than 480 samples wait and a part is at
    // most 479, so the last send may run past total, but by less than kPoints.
    std::vector<int16_t> left(total + kPoints), right(left.size());
    for (size_t i = 0; i < left.size(); ++i) {
      // Both factors are odd, so in 16 bits a value returns only after 65536 samples. With 62880
      // samples per side all values of a side differ, and a lost, doubled or shifted sample cannot
      // pass unnoticed.
      left[i] = static_cast<int16_t>(i * 7 + 1);
      right[i] = static_cast<int16_t>(-static_cast<int32_t>(i) * 5 - 3);
    }
    uint32_t sent = 0, taken = 0;
    while (taken < total) {
      const uint32_t part = c.part(sent - taken);
      qv_audio_frame f{};
      f.bit_width = QV_AUDIO_BIT_WIDTH_16;
      f.snd_mode = QV_AUDIO_SOUND_MODE_STEREO;
      f.virt_addr[0] = left.data() + sent;
      f.virt_addr[1] = right.data() + sent;
      f.len = part * 2;
      ASSERT_EQ(qv_mpi_aenc_send_frame(6, &f, nullptr), 0) << sent;
      sent += part;
      qv_audio_stream s{};
      // An empty answer is right only while less than a frame waits. Encoding is done by the time
      // the send returns, so no delay has to be allowed for.
      if (qv_mpi_aenc_get_stream(6, &s, 0) != 0) {
        ASSERT_LT(sent - taken, kPoints) << "a whole frame waits unencoded";
        continue;
      }
      const std::vector<int16_t> got = samples_of(s);
      ASSERT_EQ(got.size(), 2 * kPoints);
      ASSERT_EQ(std::vector<int16_t>(got.begin(), got.begin() + kPoints),
                std::vector<int16_t>(left.begin() + taken, left.begin() + taken + kPoints))
          << "left, frame " << taken / kPoints;
      ASSERT_EQ(std::vector<int16_t>(got.begin() + kPoints, got.end()),
                std::vector<int16_t>(right.begin() + taken, right.begin() + taken + kPoints))
          << "right, frame " << taken / kPoints;
      ASSERT_EQ(qv_mpi_aenc_release_stream(6, &s), 0);
      // One get per send keeps up: fewer than 480 samples waited and a part is shorter than a
      // frame, so a send completes at most one frame and the 4 slots do not fill.
      taken += kPoints;
    }
    ASSERT_EQ(qv_mpi_aenc_destroy_chn(6), 0);
  }
  // Possible only now that no channel uses the codec. Giving the row back lets a later
  // registration have the first free handle again.
  EXPECT_EQ(qv_mpi_aenc_unregister_encoder(handle), 0);
}

TEST_F(AencTest, ClearingEmptiesTheRingButNotWhileFramesAreLent) {
  ASSERT_EQ(create(4, QV_PT_LPCM, 64, 8), 0);
  int fd = qv_mpi_aenc_get_fd(4);
  auto pcm = ramp(64, 5), half = ramp(32, 9);
  qv_audio_frame f = mono(pcm), h = mono(half);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(qv_mpi_aenc_send_frame(4, &f, nullptr), 0);
  // Half a frame stays with the waiting samples, apart from the three encoded frames in the ring,
  // so the clear has two places to empty.
  ASSERT_EQ(qv_mpi_aenc_send_frame(4, &h, nullptr), 0);
  qv_audio_stream s{};
  ASSERT_EQ(qv_mpi_aenc_get_stream(4, &s, 0), 0);
  // The lent stream points into the ring, so its slot must not be reused yet. After the release
  // the same call passes.
  EXPECT_EQ(qv_mpi_aenc_clr_chn_buf(4), kNotPerm);
  ASSERT_EQ(qv_mpi_aenc_release_stream(4, &s), 0);
  ASSERT_EQ(qv_mpi_aenc_clr_chn_buf(4), 0);
  EXPECT_FALSE(readable(fd));
  EXPECT_EQ(qv_mpi_aenc_get_stream(4, &s, 0), kBufEmpty);
  // The waiting half frame went too: the next whole frame comes out alone.
  ASSERT_EQ(qv_mpi_aenc_send_frame(4, &f, nullptr), 0);
  ASSERT_EQ(qv_mpi_aenc_get_stream(4, &s, 0), 0);
  // Had the 32 waiting samples stayed, this frame would begin with 9 instead of 5.
  EXPECT_EQ(samples_of(s), pcm);
  // Frames 0 to 2 were encoded before the clear, and their numbers are spent even though two of
  // them were not read.
  EXPECT_EQ(s.seq, 3u) << "the sequence goes on";
  uint32_t phys = 0, size = 0;
  ASSERT_EQ(qv_mpi_aenc_get_stream_buf_info(4, &phys, &size), 0);
  EXPECT_EQ(s.phys_addr, phys + 192 + 16) << "the ring starts again at its first slot";
  ASSERT_EQ(qv_mpi_aenc_release_stream(4, &s), 0);
}

TEST_F(AencTest, NoOutputAndOverlongOutputOfAnEncoder) {
  int32_t handle = -1;
  ASSERT_EQ(qv_mpi_aenc_register_encoder(&handle, &kTestCodec), 0);
  EXPECT_EQ(handle, 5) << "five built-in rows come first";
  ASSERT_EQ(create(5, kTestPayload, 50, 4), 0);
  // Two halves whose frame starts with an odd sample: no output, and the samples are used up.
  auto head = ramp(25, 1), tail = ramp(25, 26), even = ramp(50, 2);
  auto bad = std::vector<int16_t>(50, -1);
  qv_audio_frame fh = mono(head), ft = mono(tail), fe = mono(even), fb = mono(bad);
  // Neither half is a frame by itself. Joined they hold 1 to 50, so the codec sees the odd first
  // sample 1 and gives no output. Had these samples stayed, the next frame would begin with 1
  // again.
  ASSERT_EQ(qv_mpi_aenc_send_frame(5, &fh, nullptr), 0);
  ASSERT_EQ(qv_mpi_aenc_send_frame(5, &ft, nullptr), 0) << "no output is no failure";
  qv_audio_stream s{};
  EXPECT_EQ(qv_mpi_aenc_get_stream(5, &s, 0), kBufEmpty);
  ASSERT_EQ(qv_mpi_aenc_send_frame(5, &fe, nullptr), 0);
  ASSERT_EQ(qv_mpi_aenc_get_stream(5, &s, 0), 0);
  EXPECT_EQ(samples_of(s), even) << "the consumed samples are not encoded again";
  // The frame without output took no sequence number.
  EXPECT_EQ(s.seq, 0u);
  ASSERT_EQ(qv_mpi_aenc_release_stream(5, &s), 0);
  CaptureStderr();
  // The codec itself reports success here; the refusal comes from the check of the length it
  // returned, and nothing may appear in the ring.
  EXPECT_EQ(qv_mpi_aenc_send_frame(5, &fb, nullptr), kIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("is over range."));
  EXPECT_EQ(qv_mpi_aenc_get_stream(5, &s, 0), kBufEmpty);

  EXPECT_EQ(qv_mpi_aenc_unregister_encoder(handle), kNotPerm) << "channel 5 uses it";
  ASSERT_EQ(qv_mpi_aenc_destroy_chn(5), 0);
  EXPECT_EQ(qv_mpi_aenc_unregister_encoder(handle), 0);
}

TEST_F(AencTest, CreationChecks) {
  qv_aenc_attr_adpcm ima{QV_ADPCM_TYPE_IMA}, bad_adpcm{3};
  struct Case {
    int32_t type;
    uint32_t points, buf_size;
    void* value;
    qv_err_code expected;
  };
  // The permitted frame lengths depend on the codec: G.711 takes 480 points but not 400, and IMA
  // takes 161 but not 160.
  const Case cases[] = {
      {QV_PT_G711A, 400, 4, &g711_, kIllegal},
      {QV_PT_G711A, 480, 4, &g711_, 0},
      {QV_PT_G711A, 480, 1, &g711_, kIllegal},
      {QV_PT_G711A, 480, 301, &g711_, kIllegal},
      {QV_PT_G711A, 480, 4, nullptr, kIllegal},
      {QV_PT_LPCM, 2049, 4, &g711_, kIllegal},
      {QV_PT_ADPCMA, 161, 4, &ima, 0},
      {QV_PT_ADPCMA, 160, 4, &ima, kIllegal},
      {QV_PT_ADPCMA, 160, 4, &bad_adpcm, kIllegal},
      {QV_PT_AMR, 160, 4, &g711_, kIllegal},
      {1008, 160, 4, &g711_, kIllegal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.points << " " << c.buf_size);
    EXPECT_EQ(create(6, c.type, c.points, c.buf_size, c.value), c.expected);
    // An accepted case leaves a channel behind, and the next creation on 6 would then be refused
    // because it exists.
    qv_mpi_aenc_destroy_chn(6);
  }
  EXPECT_EQ(create(49, QV_PT_LPCM, 64, 4), kInvalidChn);
  EXPECT_EQ(qv_mpi_aenc_create_chn(6, nullptr), kNullPtr);
  ASSERT_EQ(create(6, QV_PT_LPCM, 64, 4), 0);
  EXPECT_EQ(create(6, QV_PT_LPCM, 64, 4), code(0xA0178008));
  ASSERT_EQ(qv_mpi_aenc_destroy_chn(6), 0);
  EXPECT_EQ(qv_mpi_aenc_destroy_chn(6), 0) << "nothing to do";
  // A refused creation in the driver frees what creation had taken.
  sim::control::inject("/dev/aenc", mpi::aenc_cmd::create, static_cast<int>(kNotPerm));
  // 200 slots of 8256 bytes are about 1.6 MB, so a refusal that kept its memory would soon be
  // noticed in the loop below.
  EXPECT_EQ(create(6, QV_PT_LPCM, 64, 200), kNotPerm);
  EXPECT_FALSE(aenc_driver().state(6).ring);
  for (int i = 0; i < 20; ++i) {  // the zone would run out if every refusal kept its blocks
    // An injected answer serves one call, so it is set again before each attempt. The creation
    // after the loop meets none and succeeds.
    sim::control::inject("/dev/aenc", mpi::aenc_cmd::create, static_cast<int>(kNotPerm));
    ASSERT_EQ(create(6, QV_PT_LPCM, 64, 200), kNotPerm);
  }
  EXPECT_EQ(create(6, QV_PT_LPCM, 64, 200), 0);
}

TEST_F(AencTest, FrameAndStreamChecks) {
  ASSERT_EQ(create(7, QV_PT_LPCM, 64, 4), 0);
  auto pcm = ramp(64, 0);
  auto big = ramp(2049, 0);
  qv_audio_frame ok = mono(pcm);
  struct Case {
    qv_audio_frame f;
    qv_err_code expected;
  };
  // Apart from huge, these start as copies of an acceptable frame and have one property spoiled,
  // so a wrong answer points to the check at fault.
  qv_audio_frame zero = ok, stereo = ok, width = ok, huge = mono(big), null = ok, more = ok;
  zero.len = 0;
  stereo.snd_mode = QV_AUDIO_SOUND_MODE_STEREO;
  width.bit_width = QV_AUDIO_BIT_WIDTH_8;
  null.virt_addr[0] = nullptr;
  // 130 bytes are 65 samples, one more than the channel's 64. Such a frame is well formed but too
  // long for this channel, and the answer is kNotPerm instead of kIllegal.
  more.len = 130;
  for (const Case& c : {Case{zero, kIllegal}, Case{stereo, kIllegal}, Case{width, kIllegal},
                        Case{huge, kIllegal}, Case{null, kIllegal}, Case{more, kNotPerm}}) {
    qv_audio_frame f = c.f;
    EXPECT_EQ(qv_mpi_aenc_send_frame(7, &f, nullptr), c.expected);
  }
  // The six refusals reach the driver's statistics although nothing was encoded.
  EXPECT_EQ(aenc_driver().state(7).stats.failed, 6u);
  EXPECT_EQ(qv_mpi_aenc_send_frame(7, nullptr, nullptr), kNullPtr);
  EXPECT_EQ(qv_mpi_aenc_send_frame(8, &ok, nullptr), kUnexist);
  qv_audio_stream s{};
  sim::control::clear_trace();
  EXPECT_EQ(qv_mpi_aenc_get_stream(7, &s, -2), kIllegal);
  // The channel's capture thread keeps asking for frames meanwhile: only the stream command counts.
  for (auto& e : sim::control::commands_of("/dev/aenc")) {
    EXPECT_NE(e.cmd, mpi::aenc_cmd::get_stream) << "refused before the driver";
  }

  // A driver answer that names no slot of the ring is refused, not turned into a pointer.
  ASSERT_EQ(qv_mpi_aenc_send_frame(7, &ok, nullptr), 0);
  mpi::aenc_get_stream wild{};
  wild.stream.phys_addr = 0x1000;
  wild.stream.len = 128;
  std::vector<uint8_t> fill(sizeof wild);
  std::memcpy(fill.data(), &wild, sizeof wild);
  // The call succeeds as far as the driver is concerned, and only the address in the record is
  // bad, so the check has to be made on the answer's contents.
  sim::control::inject("/dev/aenc", mpi::aenc_cmd::get_stream, 0, 1, fill);
  EXPECT_EQ(qv_mpi_aenc_get_stream(7, &s, 0), kNotSupport);
  EXPECT_EQ(s.stream, nullptr);
}

// A captured frame whose pool no input device mapped cannot be read here: the capture thread
// gives it back to the driver as it came and encodes nothing.
TEST_F(AencTest, ACapturedFrameFromAnUnmappedPoolIsGivenBackNotEncoded) {
  ASSERT_EQ(create(8, QV_PT_LPCM, 160, 4), 0);
  // Everything but the pool describes an ordinary frame of 160 samples, or 320 bytes, so the
  // failed pool lookup is the only reason not to encode it.
  mpi::aenc_captured_frame rec{};
  rec.frame.bit_width = QV_AUDIO_BIT_WIDTH_16;
  rec.frame.snd_mode = QV_AUDIO_SOUND_MODE_MONO;
  rec.frame.len = 320;
  rec.frame.pool_id[0] = 77;
  rec.frame.phys_addr[0] = 0x100000;
  // A recognisable value in the drv part of the record, so that the comparison below notices if it
  // is not handed back.
  rec.drv[0] = 0x5A5A;
  std::vector<uint8_t> fill(sizeof rec);
  std::memcpy(fill.data(), &rec, sizeof rec);
  CaptureStderr();
  sim::control::clear_trace();
  // The channel's thread is already asking for frames and receives this record on a later try. The
  // trace is emptied first, so that the commands examined below belong to this test's frame.
  sim::control::inject("/dev/aenc", mpi::aenc_cmd::get_frame, 0, 1, fill);
  std::vector<uint8_t> given_back;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The thread works in its own time, so the trace is polled. The deadline turns a missing release
  // into a failed comparison instead of a hang.
  while (given_back.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto& e : sim::control::commands_of("/dev/aenc")) {
      if (e.cmd == mpi::aenc_cmd::release_frame) given_back = e.in;
    }
    usleep(1000);
  }
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("get vb addr(77) fail!"));
  EXPECT_EQ(given_back, fill) << "the record goes back unchanged";
  for (auto& e : sim::control::commands_of("/dev/aenc")) {
    EXPECT_NE(e.cmd, mpi::aenc_cmd::write_offset) << "nothing was encoded";
  }
  EXPECT_EQ(aenc_driver().state(8).stats.encoded, 0u);
}

// With the high-resolution-timer flag set the idle capture thread asks for a frame at most once
// per 10 ms (the sleep is a lower bound whatever the load).
TEST_F(AencTest, WithTheHighResolutionTimerTheIdleThreadSleepsTenMilliseconds) {
  // SetUp has already initialised the system, so it is closed and initialised again for the flag
  // to be picked up.
  qv_mpi_sys_exit();
  sim::control::driver<sim::SysDriver>("/dev/sys").set_hr_timer(1);
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  ASSERT_EQ(mpi_sys_get_hr_timer(), 1);
  sim::control::clear_trace();
  // Taken before the channel and its thread exist, so the measured time covers the whole period in
  // which the thread can ask.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(create(9, QV_PT_LPCM, 160, 4), 0);
  auto asks = [] {
    size_t n = 0;
    for (auto& e : sim::control::commands_of("/dev/aenc")) n += e.cmd == mpi::aenc_cmd::get_frame;
    return n;
  };
  while (asks() < 5) usleep(1000);
  // Destroying the channel ends its thread, so the number of asks no longer grows while the limit
  // is worked out.
  ASSERT_EQ(qv_mpi_aenc_destroy_chn(9), 0);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // Asks at 0, 10, 20, 30 and 40 ms make 5 within 45 ms, and the limit is 45 / 10 + 1 = 5. The 1
  // stands for the first ask, which needs no sleep before it.
  EXPECT_LE(asks(), static_cast<size_t>(ms / 10 + 1)) << "in " << ms << " ms";
  sim::control::driver<sim::SysDriver>("/dev/sys").set_hr_timer(0);
}

}  // namespace
