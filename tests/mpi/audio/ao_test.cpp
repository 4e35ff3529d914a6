/*
 * Drives the audio output calls against a simulated driver and judges them from three sides: the
 * error code returned, the commands the driver received and the samples that reached the sink. A
 * typical test configures and enables a device and channel, builds a frame from sample vectors,
 * sends it and then advances simulated time until the driver's queue is empty. That order matters,
 * because attributes are refused once the device is enabled and sends are refused until the
 * channel is. Driver failures come from injected answers, and the command trace is cleared
 * wherever only later commands should count. The resampling and voice processing tests run the
 * same library routines directly and compare their output with what was played.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "mpi/bind_registry.h"

#include "mpi/audio/ao_support.h"
#include "mpi/mmz_records.h"
#include "qv_resample.h"
#include "qv_vqe_hpf.h"
#include "vocis/agc/vqe_agc.h"
#include "vocis/hpf/hpf_reference.h"

namespace {

using namespace qvtest;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Adds nothing to the base fixture; the separate type only groups the channel tests under their
// own name.
class AoChannel : public AoTest {};

// The buffer holds frame_num device frames of 16-bit samples per side: 3 * 1024 * 2 = 6144 bytes,
// doubled for stereo. With 30 frames a side would need 61440 bytes, so the cap of 32768 per side
// applies. The mono row keeps chn_cnt at 2, which shows that the size follows snd_mode.
TEST_F(AoChannel, CircleBufferIsSizedFromTheDeviceAndCapped) {
  struct Case {
    uint32_t frame_num;
    uint32_t points;
    int32_t snd_mode;
    uint32_t bytes;
  };
  const Case cases[] = {
      {3, 1024, QV_AUDIO_SOUND_MODE_STEREO, 2 * 6144},
      {30, 1024, QV_AUDIO_SOUND_MODE_STEREO, 2 * 32768},
      {3, 1024, QV_AUDIO_SOUND_MODE_MONO, 6144},
  };
  for (const Case& c : cases) {
    qv_aio_attr a = demo_ao_attr();
    a.frame_num = c.frame_num;
    a.point_num_per_frame = c.points;
    a.snd_mode = c.snd_mode;
    // Without this, the allocations of the previous case would be counted again below.
    sim::control::clear_trace();
    start(0, a);
    std::vector<uint32_t> lengths;
    for (auto& e : sim::control::commands_of("/dev/mmz_userdev")) {
      // Other commands to this device carry different payloads, so only the one whose input is
      // copied as mmz_alloc_info may pass.
      if (mpi::ioc_nr(e.cmd) != 10) continue;
      mpi::mmz_alloc_info info;
      std::memcpy(&info, e.in.data(), sizeof info);
      lengths.push_back(info.length);
      EXPECT_STREQ(info.mmb_name, "ao(0,0)_cir");
    }
    // Comparing the whole list also proves that enabling the channel made exactly one such
    // allocation.
    EXPECT_EQ(lengths, std::vector<uint32_t>{c.bytes}) << c.frame_num << " x " << c.points;
    // The next case sets new attributes, which an enabled device refuses, so channel and device
    // are both taken down here.
    ASSERT_EQ(qv_mpi_ao_disable_chn(0, 0), 0);
    ASSERT_EQ(qv_mpi_ao_disable(0), 0);
  }
}

// Enabling an enabled channel and disabling a disabled one both succeed, but neither sends the
// driver a second command.
TEST_F(AoChannel, EnableAndDisableReachTheDriverOnce) {
  start(0, demo_ao_attr());
  EXPECT_EQ(qv_mpi_ao_enable_chn(0, 0), 0);
  EXPECT_EQ(count_of(mpi::ao_cmd::enable_chn), 1u);
  ASSERT_EQ(qv_mpi_ao_disable_chn(0, 0), 0);
  sim::control::clear_trace();
  EXPECT_EQ(qv_mpi_ao_disable_chn(0, 0), 0);
  EXPECT_TRUE(sim::control::commands_of("/dev/ao").empty());
}

// No device is set up here, so the expected codes also show the order of the checks in a send: the
// last argument and the frame pointer are tested before the channel state, and the channel state
// before the frame's contents. That is why the zeroed frame yields kAoNotEnable and not
// kAoIllegal.
TEST_F(AoChannel, ArgumentChecks) {
  qv_audio_frame f{};
  EXPECT_EQ(qv_mpi_ao_enable_chn(2, 0), kAoInvalidDev);
  EXPECT_EQ(qv_mpi_ao_enable_chn(0, 9), kAoInvalidChn);
  EXPECT_EQ(qv_mpi_ao_set_pub_attr(0, nullptr), kAoNullPtr);
  EXPECT_EQ(qv_mpi_ao_get_chn_delay(0, 0, nullptr), kAoNullPtr);
  EXPECT_EQ(qv_mpi_ao_send_frame(0, 0, &f, -2), kAoIllegal);
  EXPECT_EQ(qv_mpi_ao_send_frame(0, 0, nullptr, 0), kAoNullPtr);
  EXPECT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), kAoNotEnable);
  qv_aio_attr attr{};
  EXPECT_EQ(qv_mpi_ao_get_pub_attr(0, &attr), kAoNotConfig);
  // A descriptor is handed out even for a channel that was never enabled.
  EXPECT_GE(qv_mpi_ao_get_fd(0, 3), 0);
}

// Each case spoils one field of an otherwise accepted configuration, so a refusal can be traced to
// that field.
TEST_F(AoChannel, DriverValidatesTheDeviceAttributes) {
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(qv_aio_attr&);
  };
  const Case cases[] = {
      {[](qv_aio_attr& a) { a.sample_rate = 12345; }},
      {[](qv_aio_attr& a) { a.bit_width = 3; }},
      {[](qv_aio_attr& a) { a.snd_mode = 2; }},
      {[](qv_aio_attr& a) { a.point_num_per_frame = 0; }},
      {[](qv_aio_attr& a) { a.point_num_per_frame = 8193; }},
      {[](qv_aio_attr& a) { a.frame_num = 0; }},
      {[](qv_aio_attr& a) { a.chn_cnt = 0; }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    qv_aio_attr a = demo_ao_attr();
    cases[i].change(a);
    EXPECT_EQ(qv_mpi_ao_set_pub_attr(0, &a), kAoIllegal) << i;
  }
  // The empty list enables the device without a channel; that alone is enough to lock the
  // attributes.
  start(0, demo_ao_attr(), {});
  qv_aio_attr a = demo_ao_attr();
  // These are the very attributes already in force, so the refusal depends on the device's state
  // and not on a changed value.
  EXPECT_EQ(qv_mpi_ao_set_pub_attr(0, &a), kAoNotPerm);
  qv_aio_attr got{};
  ASSERT_EQ(qv_mpi_ao_get_pub_attr(0, &got), 0);
  EXPECT_EQ(got.point_num_per_frame, 1024u);
}

// The device frame a driver reports must fit the channel's caches and circle buffer, or the
// hand-over would overrun the one and never drain the other.
TEST_F(AoChannel, OversizedDeviceFrameIsRefusedAtEnable) {
  // The channel is left out so that its enable can be made below, after the answer is planted.
  start(0, demo_ao_attr(), {});
  qv_aio_attr big = demo_ao_attr();
  big.point_num_per_frame = 8193;
  // The driver's next attribute answer is replaced by one with 8193 points per frame. It serves a
  // single query, so the second enable sees the real 1024 again.
  sim::control::inject("/dev/ao", mpi::ao_cmd::get_attr, 0, 1, bytes_of(big));
  EXPECT_EQ(qv_mpi_ao_enable_chn(0, 0), kAoIllegal);
  // The check comes before the enable command, so the driver never learns of the refused attempt
  // and the retry starts from a clean state.
  EXPECT_EQ(count_of(mpi::ao_cmd::enable_chn), 0u);
  EXPECT_EQ(qv_mpi_ao_enable_chn(0, 0), 0);
}

// The library must not write into released buffers when the driver refuses the disable.
TEST_F(AoChannel, RefusedDisableLeavesTheChannelDisabled) {
  start(0, demo_ao_attr());
  sim::control::inject("/dev/ao", mpi::ao_cmd::disable_chn, static_cast<int>(kAoNotPerm));
  // The driver's own error is passed on to the caller, yet the send below finds the channel
  // disabled.
  EXPECT_EQ(qv_mpi_ao_disable_chn(0, 0), kAoNotPerm);
  auto l = ramp(1024, 0, 0), r = ramp(1024, 0, 1);
  qv_audio_frame f = frame_of(l, &r);
  EXPECT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), kAoNotEnable);
}

class AoSend : public AoTest {};

// Six sends of 512 samples make 3072 samples, or three device frames of 1024, which just fit the
// driver's queue before any time has passed.
TEST_F(AoSend, StereoFramesPlaySampleForSampleInOrder) {
  qv_aio_attr a = demo_ao_attr();
  start(0, a);
  std::vector<int16_t> want[2];
  // 512-sample frames: every second send completes a device frame.
  for (int k = 0; k < 6; ++k) {
    // Frame k holds values from k * 1000 to k * 1000 + 511, and the right side lies 10000 higher,
    // so a swapped side, a lost frame or a wrong order changes the comparison.
    auto l = ramp(512, k, 0), r = ramp(512, k, 1);
    qv_audio_frame f = frame_of(l, &r);
    ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0) << k;
    append(want[0], l);
    append(want[1], r);
  }
  EXPECT_EQ(handed_over().size(), 3u);
  // The length counts one side only: 1024 samples of 2 bytes.
  for (const auto& d : handed_over()) EXPECT_EQ(d.frame.len, 2048u);
  play_out(a);
  EXPECT_EQ(sink().channel(0), want[0]);
  EXPECT_EQ(sink().channel(1), want[1]);
  EXPECT_EQ(sink().rate(), 48000u);
}

// The duplication happens before the hand-over: the driver's record is already marked stereo, and
// its length stays at 2048 bytes because it is given per side.
TEST_F(AoSend, MonoFrameOnStereoDeviceFillsBothSides) {
  qv_aio_attr a = demo_ao_attr();
  start(0, a);
  auto m = ramp(1024, 3, 0);
  qv_audio_frame f = frame_of(m);
  ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0);
  auto sent = handed_over();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame.len, 2048u);
  EXPECT_EQ(sent[0].frame.snd_mode, QV_AUDIO_SOUND_MODE_STEREO);
  play_out(a);
  EXPECT_EQ(sink().channel(0), m);
  EXPECT_EQ(sink().channel(1), m);
}

// The caller's blocks may be shared with other holders: the mixdown lands in a cache.
TEST_F(AoSend, SystemChannelMixesDownWithoutTouchingTheCallersBlocks) {
  qv_aio_attr a = demo_ao_attr();
  start(0, a, {8});
  // The first three samples cover the cases of the mix, which is a plain sum without halving:
  // 30000 + 10000 is limited to 32767, -30000 - 10000 to -32768, and 100 - 300 gives -200.
  std::vector<int16_t> l(1024, 30000), r(1024, 10000);
  l[1] = -30000;
  r[1] = -10000;
  l[2] = 100;
  r[2] = -300;
  qv_audio_frame f = frame_of(l, &r);
  ASSERT_EQ(qv_mpi_ao_send_frame(0, 8, &f, 0), 0);
  EXPECT_EQ(l[0], 30000);
  EXPECT_EQ(l[1], -30000);
  auto sent = handed_over();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame.snd_mode, QV_AUDIO_SOUND_MODE_MONO);
  play_out(a, 0, 8);
  auto played = sink().channel(0);
  ASSERT_EQ(played.size(), 1024u);
  EXPECT_EQ(played[0], 32767);
  EXPECT_EQ(played[1], -32768);
  EXPECT_EQ(played[2], -200);
  // A mono frame on the stereo device plays on both sides.
  EXPECT_EQ(sink().channel(1), played);
}

// The device holds 3 * 1024 = 3072 samples per side, so 3073 is the first size too large for the
// channel buffer. 4097 exceeds that as well but is reported by the point count check, which
// therefore runs first. Bit width 3 is no valid width at all, while 0 is valid but differs from
// the device's and gets a different code.
TEST_F(AoSend, FrameChecks) {
  start(0, demo_ao_attr());
  struct Case {
    uint32_t samples;
    int32_t bit_width;
    int32_t snd_mode;
    bool null_right;
    qv_err_code want;
    const char* line;
  };
  const Case cases[] = {
      {0, 1, 1, false, kAoIllegal, "input frame point_num is:0"},
      {4097, 1, 1, false, kAoIllegal, "input frame point_num is:4097"},
      {3073, 1, 1, false, kAoIllegal, "channel buffer size:3072"},
      {1024, 3, 1, false, kAoIllegal, "invalid bit_width(3)"},
      {1024, 0, 1, false, kAoNotSupport, "bit_width(0), aio_attr.bit_width(1)"},
      {1024, 1, 2, false, kAoIllegal, "invalid snd_mode(2)"},
      {1024, 1, 1, true, kAoNullPtr, "NULL pointer virt_addr[1]"},
  };
  // Sized for the largest row, so even a frame of 4097 samples describes memory that exists.
  std::vector<int16_t> l(4097), r(4097);
  for (const Case& c : cases) {
    qv_audio_frame f = frame_of(l, &r);
    // The length is in bytes for one side, at 2 bytes per sample, whatever bit width the row
    // claims.
    f.len = c.samples * 2;
    f.bit_width = c.bit_width;
    f.snd_mode = c.snd_mode;
    if (c.null_right) f.virt_addr[1] = nullptr;
    // Capturing is started anew for each row, so a message from an earlier row cannot satisfy the
    // check.
    CaptureStderr();
    EXPECT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), c.want) << c.line;
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(c.line));
    EXPECT_THAT(err, HasSubstr("ao dev: 0, ao chn:0, frame info error."));
  }
  EXPECT_TRUE(handed_over().empty());
}

// One frame is held and then played, after which two more are queued and dropped; the sink's
// sample count at the end tells both halves apart.
TEST_F(AoSend, PauseHoldsResumeContinuesClearDrops) {
  qv_aio_attr a = demo_ao_attr();
  start(0, a);
  auto l = ramp(1024, 1, 0), r = ramp(1024, 1, 1);
  qv_audio_frame f = frame_of(l, &r);
  ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0);
  ASSERT_EQ(qv_mpi_ao_pause_chn(0, 0), 0);
  // Paused: the output takes nothing now (the decoder keeps its frame and retries) and plays
  // nothing of what it holds.
  EXPECT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), kAoNotPerm);
  // A frame lasts about 21 ms, so 100 ms would have played it several times over had the pause not
  // held it.
  advance_ms(100);
  EXPECT_EQ(sink().samples(), 0u);
  ASSERT_EQ(qv_mpi_ao_resume_chn(0, 0), 0);
  play_out(a);
  // The frame appears once, so the send refused during the pause left nothing behind.
  EXPECT_EQ(sink().channel(0), l);

  for (int k = 0; k < 2; ++k) ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0);
  uint32_t ms = 0;
  ASSERT_EQ(qv_mpi_ao_get_chn_delay(0, 0, &ms), 0);
  // 2048 samples at 48 kHz last 42.67 ms, and integer division reports 42.
  EXPECT_EQ(ms, 2 * 1024 * 1000 / 48000);
  ASSERT_EQ(qv_mpi_ao_clr_chn_buf(0, 0), 0);
  EXPECT_EQ(ao_driver().queued(0, 0), 0u);
  ASSERT_EQ(qv_mpi_ao_get_chn_delay(0, 0, &ms), 0);
  EXPECT_EQ(ms, 0u);
  advance_ms(100);
  // Only the 1024 samples played before the clear are counted; the two cleared frames never
  // arrive.
  EXPECT_EQ(sink().samples(), 1024u);
}

// With the driver full the circle buffer keeps the data until it has no room either.
TEST_F(AoSend, FullDriverFillsTheCircleBufferUntilItRefuses) {
  qv_aio_attr a = demo_ao_attr();
  start(0, a);
  auto l = ramp(1024, 0, 0), r = ramp(1024, 0, 1);
  qv_audio_frame f = frame_of(l, &r);
  // The count is capped at 20 in the loop so that a channel that never refuses fails the test
  // instead of hanging it.
  int accepted = 0;
  qv_err_code ret = 0;
  while (accepted < 20 && (ret = qv_mpi_ao_send_frame(0, 0, &f, 0)) == 0) ++accepted;
  EXPECT_EQ(ret, kAoBufFull);
  // Three frames in the driver's queue, three in the circle buffer.
  EXPECT_EQ(accepted, 6);
  uint32_t ms = 0;
  ASSERT_EQ(qv_mpi_ao_get_chn_delay(0, 0, &ms), 0);
  // The delay adds both stores: 3072 samples in the driver are 64 ms, and 6144 bytes of one side
  // at 2 bytes per sample are another 64 ms, 128 in all.
  EXPECT_EQ(ms, 3 * 1024 * 1000 / 48000 + 6144 * 1000 / (2 * 48000));
  // Room in the driver again: the next send moves the held frames on first.
  advance_ms(22);
  // 22 ms is just longer than one frame, so exactly one place is free in the driver. A held frame
  // takes it, and the new one takes the space this leaves in the circle buffer.
  EXPECT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0);
  EXPECT_EQ(ao_driver().queued(0, 0), 3u);
}

// Each 16-bit sample takes 4 bytes on the way to the driver, so 256 samples become 1024 bytes
// marked as 24-bit, and they must still play as the values that were sent.
TEST_F(AoSend, SixteenBitFramesWidenForAnExpandingDevice) {
  qv_aio_attr a = mono_ao_attr(48000, 256);
  a.bit_width = QV_AUDIO_BIT_WIDTH_24;
  a.expand_flag = 2;
  start(0, a);
  auto m = ramp(256, 2, 0);
  // The ramp for frame 2 is positive throughout, so one negative sample is put in to show that the
  // sign survives the widening.
  m[0] = -1;
  qv_audio_frame f = frame_of(m);
  ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0);
  auto sent = handed_over();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame.len, 1024u);
  EXPECT_EQ(sent[0].frame.bit_width, QV_AUDIO_BIT_WIDTH_24);
  play_out(a);
  EXPECT_EQ(sink().channel(0), m);
}

// Here the channel is fed through a binding instead of a direct send. The receiver's refusal
// travels back to the sending side, and the same frame passes once its type says audio frame.
TEST_F(AoSend, OtherBindDataIsRefused) {
  start(0, demo_ao_attr());
  qv_chn_addr src{QV_MOD_ID_ADEC, 0, 0}, dst{QV_MOD_ID_AO, 0, 0};
  ASSERT_EQ(qv_mpi_sys_bind(&src, &dst), 0);
  auto l = ramp(1024, 0, 0), r = ramp(1024, 0, 1);
  qv_audio_frame f = frame_of(l, &r);
  CaptureStderr();
  EXPECT_EQ(mpi::mpi_sys_bind_send_data(&src, 0, 3, &f), kAoIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("data_type is not audio frame."));
  EXPECT_EQ(mpi::mpi_sys_bind_send_data(&src, 0, mpi::MPI_BIND_DATA_AUDIO_FRAME, &f), 0);
  ASSERT_EQ(qv_mpi_sys_unbind(&src, &dst), 0);
}

class AoResample : public AoTest {};

// A 320-sample frame at 16 kHz and the 960-point device frame at 48 kHz both last 20 ms. Enabling
// is refused for the device's own rate, for an unsupported rate and for a different rate while
// active; repeating the active rate succeeds.
TEST_F(AoResample, ConvertsToTheDeviceRate) {
  qv_aio_attr a = mono_ao_attr(48000, 960);
  start(0, a);
  EXPECT_EQ(qv_mpi_ao_enable_resample(0, 0, 48000), kAoNotPerm);
  EXPECT_EQ(qv_mpi_ao_enable_resample(0, 0, 1234), kAoIllegal);
  ASSERT_EQ(qv_mpi_ao_enable_resample(0, 0, 16000), 0);
  EXPECT_EQ(qv_mpi_ao_enable_resample(0, 0, 16000), 0);
  EXPECT_EQ(qv_mpi_ao_enable_resample(0, 0, 8000), kAoNotPerm);
  std::vector<int16_t> sent;
  for (int k = 0; k < 3; ++k) {
    auto m = ramp(320, k, 0);
    qv_audio_frame f = frame_of(m);
    ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0);
    sent.insert(sent.end(), m.begin(), m.end());
  }
  play_out(a);
  // What was played is the frames converted in one piece by the resampler, as far as it went.
  void* res = qv_resample_create(16000, 48000, 1);
  // The output is three times as long as the input at this ratio; the 16 extra samples are slack,
  // and the vector is then cut to the count the resampler returns.
  std::vector<int16_t> want(3 * sent.size() + 16);
  want.resize(static_cast<size_t>(
      qv_resample_process(res, sent.data(), static_cast<int32_t>(sent.size()), want.data())));
  qv_resample_destroy(res);
  const std::vector<int16_t>& played = sink().channel(0);
  ASSERT_FALSE(played.empty());
  // Device frames are handed over only when complete, so the played run may end before the
  // converted one. The match over its whole length shows that the borders between sends leave no
  // mark.
  ASSERT_LE(played.size(), want.size());
  EXPECT_TRUE(std::equal(played.begin(), played.end(), want.begin()));
  ASSERT_EQ(qv_mpi_ao_disable_resample(0, 0), 0);
  mpi::ao_resmp_dbg_info info{};
  auto cmds = sim::control::commands_of("/dev/ao");
  ASSERT_FALSE(cmds.empty());
  // Disabling is reported to the driver as well, and that report is the last command it received.
  EXPECT_EQ(cmds.back().cmd, mpi::ao_cmd::set_resmp_dbg);
  std::memcpy(&info, cmds.back().in.data(), sizeof info);
  EXPECT_EQ(info.enabled, 0);
}

TEST_F(AoResample, RefusedOnStereoExceptTheSystemChannel) {
  // Channel 1 is deliberately not enabled. Its result below is kAoNotEnable even though the device
  // is stereo, so the channel state is checked before the sound mode.
  start(0, demo_ao_attr(), {0, 8});
  EXPECT_EQ(qv_mpi_ao_enable_resample(0, 0, 16000), kAoIllegal);
  // Channel 8 skips the stereo test but must still lie below chn_cnt.
  EXPECT_EQ(qv_mpi_ao_enable_resample(0, 8, 16000), kAoInvalidChn);
  EXPECT_EQ(qv_mpi_ao_enable_resample(0, 1, 16000), kAoNotEnable);
}

// The modules the playback chains of these tests open, as the application registers them.
void register_playback_modules() {
  // The initializer of a local static runs once per process, so the fixtures can call this before
  // each test and the registration still happens a single time.
  static const bool registered = [] {
    vqe_module_handle_config cfg{};
    cfg.hpf = qv_vqe_hpf_get_handle();
    cfg.agc = qv_vqe_agc_get_handle();
    return audio_vqe_register_module_handle(&cfg) == 0;
  }();
  (void)registered;
}

class AoVqe : public AoTest {
 protected:
  // The base set-up comes first because it initializes the media system.
  void SetUp() override {
    AoTest::SetUp();
    register_playback_modules();
  }
};

// The module settings stay zeroed, which selects their presets. 160 samples are 10 ms at the
// default rate of 16 kHz.
qv_ao_vqe_attr vqe_attr(uint32_t mask, uint32_t rate = 16000) {
  qv_ao_vqe_attr v{};
  v.open_mask = mask;
  v.work_sample_rate = rate;
  v.frame_sample = 160;
  return v;
}

// Two rows are accepted and the rest refused. The last accepted one, the filter alone at 48 kHz,
// is what must be read back at the end, which proves that the refusals after it did not overwrite
// the stored settings.
TEST_F(AoVqe, ConfigurationChecks) {
  start(0, mono_ao_attr(16000, 320));
  struct Case {
    qv_ao_vqe_attr attr;
    qv_err_code want;
    const char* line;
  };
  // User mode makes the gain fields count; the target level of 0 lies just above the allowed range
  // of -40 to -1.
  qv_ao_vqe_attr agc_user = vqe_attr(QV_AO_VQE_MASK_AGC);
  agc_user.agc_cfg.usr_mode = 1;
  agc_user.agc_cfg.target_level = 0;
  agc_user.agc_cfg.noise_floor = -40;
  qv_ao_vqe_attr short_frame = vqe_attr(1);
  short_frame.frame_sample = 79;
  // The gain control is opened too, since the equalizer is refused without it and the gain of 21
  // would not be reached.
  qv_ao_vqe_attr eq_gain = vqe_attr(QV_AO_VQE_MASK_AGC | QV_AO_VQE_MASK_EQ);
  eq_gain.eq_cfg.gain_db[3] = 21;
  qv_ao_vqe_attr hpf_freq = vqe_attr(QV_AO_VQE_MASK_HPF);
  hpf_freq.hpf_cfg = {1, 100};
  const Case cases[] = {
      {vqe_attr(QV_AO_VQE_MASK_EQ), kAoNotPerm, "eq cannot be open when agc close"},
      {vqe_attr(QV_AO_VQE_MASK_AGC | QV_AO_VQE_MASK_EQ), 0, ""},
      {vqe_attr(QV_AO_VQE_MASK_HPF, 48000), 0, ""},
      {vqe_attr(QV_AO_VQE_MASK_HPF | QV_AO_VQE_MASK_ANR, 48000), kAoIllegal, "valid only for hpf"},
      {vqe_attr(0), kAoNotPerm, "all not open"},
      {vqe_attr(16), kAoIllegal, "open_mask(0x10)"},
      {vqe_attr(1, 44100), kAoIllegal, "work sample rate: 44100 is invalid"},
      {short_frame, kAoIllegal, "frame length: 79 is invalid"},
      {agc_user, kAoIllegal, "target_level: 0 [-40,-1]"},
      {eq_gain, kAoIllegal, "eq gain_db[3]: 21[-100,20] is invalid"},
      {hpf_freq, kAoIllegal, "hpf freq: 100 is invalid"},
  };
  for (const Case& c : cases) {
    CaptureStderr();
    EXPECT_EQ(qv_mpi_ao_set_vqe_attr(0, 0, &c.attr), c.want) << c.line;
    std::string err = GetCapturedStderr();
    if (c.want != 0) {
      EXPECT_THAT(err, HasSubstr(c.line));
    }
  }
  // The user-mode gain report names every field.
  CaptureStderr();
  // The return value was checked in the loop already; this call is repeated only for its output.
  qv_mpi_ao_set_vqe_attr(0, 0, &agc_user);
  std::string err = GetCapturedStderr();
  for (const char* field : {"noise_suppress_switch", "improve_snr", "adjust_speed", "max_gain",
                            "noise_floor", "output_mode", "target_level", "use_hpf"}) {
    EXPECT_THAT(err, HasSubstr(field));
  }
  qv_ao_vqe_attr got{};
  ASSERT_EQ(qv_mpi_ao_get_vqe_attr(0, 0, &got), 0);
  EXPECT_EQ(got.open_mask, QV_AO_VQE_MASK_HPF);
  EXPECT_EQ(got.work_sample_rate, 48000u);
}

// Walks through the states: enabling needs a configuration, enabling twice tells the driver
// nothing new, and the configuration is locked while the chain runs.
TEST_F(AoVqe, EnableRunsTheChainAndTellsTheDriver) {
  qv_aio_attr a = mono_ao_attr(16000, 320);
  start(0, a);
  EXPECT_EQ(qv_mpi_ao_enable_vqe(0, 0), kAoNotConfig);
  qv_ao_vqe_attr v = vqe_attr(QV_AO_VQE_MASK_HPF | QV_AO_VQE_MASK_AGC);
  ASSERT_EQ(qv_mpi_ao_set_vqe_attr(0, 0, &v), 0);
  ASSERT_EQ(qv_mpi_ao_enable_vqe(0, 0), 0);
  sim::control::clear_trace();
  EXPECT_EQ(qv_mpi_ao_enable_vqe(0, 0), 0);
  EXPECT_EQ(count_of(mpi::ao_cmd::set_vqe_dbg), 0u);
  EXPECT_EQ(qv_mpi_ao_set_vqe_attr(0, 0, &v), kAoNotPerm);

  auto m = ramp(320, 4, 0);
  qv_audio_frame f = frame_of(m);
  ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0);
  play_out(a);
  // What is played is the ramp through the filter and the gain control, run directly.
  std::vector<int16_t> want = hpftest::talk_preset(16000, m);
  void* agc = nullptr;
  // The reference gets the channel's own work mode and gain settings; other values here would make
  // the comparison meaningless.
  vqe_module_config agc_cfg{0, 0, static_cast<int32_t>(v.work_mode), &v.agc_cfg, -1};
  ASSERT_EQ(vqe_agc_init(&agc, 16000, &agc_cfg), 0);
  // The same frame serves as input and output, so the gain control overwrites the filtered samples
  // in place. Its size is in bytes, hence the factor of 2.
  vqe_module_frame io{want.data(), nullptr, nullptr, nullptr, static_cast<int32_t>(want.size() * 2),
                      nullptr};
  // The filter has already run on these samples; the order matters, as the chain filters before it
  // applies the gain.
  ASSERT_EQ(vqe_agc_process(agc, &io, &io), 0);
  vqe_agc_deinit(agc);
  EXPECT_EQ(sink().channel(0), want);

  ASSERT_EQ(qv_mpi_ao_disable_vqe(0, 0), 0);
  auto cmds = sim::control::commands_of("/dev/ao");
  ASSERT_FALSE(cmds.empty());
  ASSERT_EQ(cmds.back().cmd, mpi::ao_cmd::set_vqe_dbg);
  mpi::ao_vqe_dbg_info info;
  std::memcpy(&info, cmds.back().in.data(), sizeof info);
  EXPECT_EQ(info.enabled, 0);
  EXPECT_EQ(info.config.work_sample_rate, 96001);
  EXPECT_EQ(qv_mpi_ao_disable_vqe(0, 0), 0);
  // The configuration stays: enabling again needs none.
  EXPECT_EQ(qv_mpi_ao_enable_vqe(0, 0), 0);
}

// Storing the settings succeeds on a stereo device; the sound mode is tested only when the chain
// is enabled.
TEST_F(AoVqe, RefusedOnAStereoDevice) {
  start(0, demo_ao_attr());
  qv_ao_vqe_attr v = vqe_attr(QV_AO_VQE_MASK_HPF, 48000);
  ASSERT_EQ(qv_mpi_ao_set_vqe_attr(0, 0, &v), 0);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_ao_enable_vqe(0, 0), kAoIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("vqe don't support stereo!"));
}

// The playback chain on the device: hum cut by the filter's figure, the speech band passed, and
// every sample what the filter library gives for the frames sent.
TEST_F(AoVqe, HighPassFilterCutsHumOnTheWayToTheSpeaker) {
  qv_aio_attr a = mono_ao_attr(16000, 320);
  start(0, a);
  qv_ao_vqe_attr v = vqe_attr(QV_AO_VQE_MASK_HPF);  // preset: 120 Hz
  ASSERT_EQ(qv_mpi_ao_set_vqe_attr(0, 0, &v), 0);
  ASSERT_EQ(qv_mpi_ao_enable_vqe(0, 0), 0);
  // 32000 samples split into exactly 100 frames of 320, so the slice taken in the loop never runs
  // past the end.
  std::vector<int16_t> sent = hpftest::hum_and_speech_band(2 * 16000, 16000);
  for (size_t at = 0; at < sent.size(); at += 320) {
    std::vector<int16_t> m(sent.begin() + static_cast<long>(at),
                           sent.begin() + static_cast<long>(at + 320));
    qv_audio_frame f = frame_of(m);
    ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0) << at;
    // One frame lasts 20 ms, so the driver plays as fast as the loop sends and the buffers do not
    // fill up.
    advance_ms(20);
  }
  play_out(a);
  const std::vector<int16_t>& played = sink().channel(0);
  // The expected signal is filtered in one piece, so equality requires the filter's state to carry
  // over from each frame to the next.
  EXPECT_EQ(played, hpftest::talk_preset(16000, sent));
  ASSERT_EQ(played.size(), sent.size());
  // The level is relative to an amplitude of 8000; the expected -15.34 dB for the hum corresponds
  // to about 1368.
  const double hum_db = 20 * std::log10(hpftest::amplitude(played, 50, 16000, 16000) / 8000);
  const double band_db = 20 * std::log10(hpftest::amplitude(played, 1000, 16000, 16000) / 8000);
  EXPECT_NEAR(hum_db, hpftest::butterworth_gain_db(120, 16000, 50), 0.1);  // -15.34
  EXPECT_NEAR(band_db, hpftest::butterworth_gain_db(120, 16000, 1000), 0.1);
}

class AoOutputStage : public AoTest {};

// The settings belong to the device and stay in force, so each step restores the normal value
// before the next one is measured.
TEST_F(AoOutputStage, VolumeMuteAndTrackModeShapeWhatIsPlayed) {
  qv_aio_attr a = demo_ao_attr();
  start(0, a);
  std::vector<int16_t> l(1024, 8000), r(1024, -4000);
  qv_audio_frame f = frame_of(l, &r);
  // The sink is emptied first, so index 0 below is the first sample played under the setting just
  // made.
  auto play_one = [&] {
    sink().clear();
    ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0);
    play_out(a);
  };

  ASSERT_EQ(qv_mpi_ao_set_volume(0, -6), 0);
  int32_t db = 0;
  ASSERT_EQ(qv_mpi_ao_get_volume(0, &db), 0);
  EXPECT_EQ(db, -6);
  EXPECT_NE(qv_mpi_ao_set_volume(0, 7), 0);
  play_one();
  // -6 dB is a factor of about 0.501, which turns 8000 into 4009 after rounding.
  EXPECT_EQ(sink().channel(0)[0], std::lround(8000 * std::pow(10.0, -6 / 20.0)));
  ASSERT_EQ(qv_mpi_ao_set_volume(0, 0), 0);

  ASSERT_EQ(qv_mpi_ao_set_track_mode(0, QV_AUDIO_TRACK_EXCHANGE), 0);
  qv_audio_track_mode mode{};
  ASSERT_EQ(qv_mpi_ao_get_track_mode(0, &mode), 0);
  EXPECT_EQ(mode, QV_AUDIO_TRACK_EXCHANGE);
  play_one();
  EXPECT_EQ(sink().channel(0)[0], -4000);
  EXPECT_EQ(sink().channel(1)[0], 8000);
  ASSERT_EQ(qv_mpi_ao_set_track_mode(0, QV_AUDIO_TRACK_NORMAL), 0);

  ASSERT_EQ(qv_mpi_ao_set_mute(0, 1, nullptr), 0);
  play_one();
  // A muted device still plays the frame at its full length, as zeros.
  EXPECT_EQ(sink().channel(0), std::vector<int16_t>(1024, 0));
  // Unmuting with a fade ramps the level back up instead of jumping.
  qv_audio_fade fade{1, 1, 1};
  ASSERT_EQ(qv_mpi_ao_set_mute(0, 0, &fade), 0);
  play_one();
  auto up = sink().channel(0);
  // The fade starts below a tenth of the level, is still rising between samples 50 and 100, and
  // has reached the full 8000 by the end of the same frame.
  EXPECT_LT(up[0], 8000 / 10);
  EXPECT_LT(up[50], up[100]);
  EXPECT_EQ(up[1023], 8000);
  // Starting from -1 shows that the 0 read back was really written by the call.
  int32_t enable = -1;
  qv_audio_fade got{};
  ASSERT_EQ(qv_mpi_ao_get_mute(0, &enable, &got), 0);
  EXPECT_EQ(enable, 0);
  EXPECT_EQ(got.fade_in_rate, 1);
  EXPECT_EQ(qv_mpi_ao_set_mute(0, 2, nullptr), kAoIllegal);
  EXPECT_EQ(qv_mpi_ao_get_mute(0, nullptr, nullptr), kAoNullPtr);
}

// What a channel played is what the audio input hands out as its echo reference.
TEST_F(AoOutputStage, EachChannelsPlayedFramesAreKept) {
  qv_aio_attr a = demo_ao_attr();
  // Both channels are enabled but only channel 0 is sent a frame, so mixing up their records would
  // show.
  start(0, a, {0, 1});
  sim::AoDriver::PlayedFrame pf;
  EXPECT_FALSE(ao_driver().last_played(0, 0, &pf));
  auto l = ramp(1024, 5, 0), r = ramp(1024, 5, 1);
  qv_audio_frame f = frame_of(l, &r);
  ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0);
  play_out(a);
  ASSERT_TRUE(ao_driver().last_played(0, 0, &pf));
  EXPECT_EQ(pf.blocks[0], l);
  EXPECT_EQ(pf.blocks[1], r);
  EXPECT_EQ(pf.rate, 48000u);
  // Channel 1 had nothing to play, yet it has a record for that time: a full frame of silence,
  // which also leaves the mixed output equal to channel 0.
  ASSERT_TRUE(ao_driver().last_played(0, 1, &pf));
  EXPECT_EQ(pf.blocks[0], std::vector<int16_t>(1024, 0));
  EXPECT_EQ(sink().channel(0), l);
}

// Gives each test its own temporary directory for the dump files and removes it with its contents
// afterwards.
class AoDump : public AoTest {
 protected:
  void SetUp() override {
    AoTest::SetUp();
    register_playback_modules();
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ao_dump_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    AoTest::TearDown();
  }
  // This must match the name the library builds. The kind is sin for the chain's input and sou for
  // its output, and t is the file_name in the dump request.
  std::string file(const char* kind) const { return dir_ + "/" + kind + "_ao_dev0_chn0_16k_t.pcm"; }
  // Channel 0 of device 0 filtering, and the two dump files in place.
  void start_filtering(const qv_aio_attr& a) {
    start(0, a);
    qv_ao_vqe_attr v = vqe_attr(QV_AO_VQE_MASK_HPF);
    ASSERT_EQ(qv_mpi_ao_set_vqe_attr(0, 0, &v), 0);
    ASSERT_EQ(qv_mpi_ao_enable_vqe(0, 0), 0);
    // The files are created empty because a dump is refused when they do not exist.
    for (const char* kind : {"sin", "sou"}) std::fclose(std::fopen(file(kind).c_str(), "w"));
  }
  // A dump of 1 KiB per file into them.
  qv_audio_save_file_info dump_request() const {
    // The size is counted in KiB, so a limit of 1 is passed by the second frame of 640 bytes.
    qv_audio_save_file_info info{};
    info.cfg = 1;
    std::strcpy(info.file_path, dir_.c_str());
    std::strcpy(info.file_name, "t");
    info.file_size = 1;
    return info;
  }
  std::string dir_;
};

TEST_F(AoDump, WritesChainInputAndOutputUntilTheFilesAreFull) {
  qv_aio_attr a = mono_ao_attr(16000, 320);
  start(0, a);
  qv_ao_vqe_attr v = vqe_attr(QV_AO_VQE_MASK_HPF);
  ASSERT_EQ(qv_mpi_ao_set_vqe_attr(0, 0, &v), 0);
  ASSERT_EQ(qv_mpi_ao_enable_vqe(0, 0), 0);
  qv_audio_save_file_info info{};
  info.cfg = 1;
  std::strcpy(info.file_path, dir_.c_str());
  std::strcpy(info.file_name, "t");
  info.file_size = 1;
  // The same request succeeds below once the files exist, so their absence is the reason for this
  // refusal.
  EXPECT_EQ(qv_mpi_ao_save_file(0, 0, &info), kAoIllegal);
  for (const char* kind : {"sin", "sou"}) std::fclose(std::fopen(file(kind).c_str(), "w"));
  ASSERT_EQ(qv_mpi_ao_save_file(0, 0, &info), 0);
  qv_audio_file_status st{};
  ASSERT_EQ(qv_mpi_ao_query_file_status(0, 0, &st), 0);
  EXPECT_EQ(st.saving, 1);

  std::vector<int16_t> sent;
  for (int k = 0; k < 3; ++k) {
    auto m = ramp(320, k, 0);
    qv_audio_frame f = frame_of(m);
    ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0);
    // The first frame brings each file to 640 bytes and the second to 1280. The second is written
    // whole and not cut at 1024, and the third is no longer dumped.
    if (k < 2) append(sent, m);
  }
  // 640 bytes per frame: the second one fills 1 KiB and ends the dump.
  ASSERT_EQ(qv_mpi_ao_query_file_status(0, 0, &st), 0);
  EXPECT_EQ(st.saving, 0);
  // The chain's input is what was sent; its output is the filtered input, as long.
  std::vector<int16_t> dumped[2];
  for (int i = 0; i < 2; ++i) {
    std::FILE* in = std::fopen(file(i == 0 ? "sin" : "sou").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // Room for 2000 samples is far more than the 640 expected, so surplus data in the file would
    // be read and noticed.
    dumped[i].resize(2000);
    dumped[i].resize(std::fread(dumped[i].data(), 2, dumped[i].size(), in));
    std::fclose(in);
  }
  EXPECT_EQ(dumped[0], sent);
  EXPECT_EQ(dumped[1], hpftest::talk_preset(16000, sent));
  play_out(a);
}

// The files written are the ones the caller asked for and checked, whatever path the driver's
// copy of the dump state carries.
TEST_F(AoDump, DriverStateNeverNamesTheFiles) {
  qv_aio_attr a = mono_ao_attr(16000, 320);
  start_filtering(a);
  qv_audio_save_file_info planted = dump_request();
  // No dump was requested through the library here; only the driver claims that one is wanted, and
  // it even names files that exist.
  sim::control::inject("/dev/ao", mpi::ao_cmd::get_save_file, 0, 1, bytes_of(planted));
  auto m = ramp(320, 0, 0);
  qv_audio_frame f = frame_of(m);
  ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0);
  // The files were created empty, so a size of zero means that the frame was not written to them.
  EXPECT_EQ(std::filesystem::file_size(file("sin")), 0u);
  EXPECT_EQ(std::filesystem::file_size(file("sou")), 0u);
  play_out(a);
}

// Descriptors of this process open on files inside dir.
int open_files_in(const std::string& dir) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error code form does not throw, so a descriptor whose link cannot be read is just
    // skipped.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    // The search is limited to position 0, which makes it a prefix test; the added slash keeps a
    // directory whose name merely begins the same from matching.
    if (!ec && target.string().rfind(dir + "/", 0) == 0) ++n;
  }
  return n;
}

// A disable that the driver refuses still ends the channel's dump: its files are closed, and
// the refusal is what the caller gets.
TEST_F(AoDump, ARefusedDisableStillClosesTheDumpFiles) {
  qv_aio_attr a = mono_ao_attr(16000, 320);
  start_filtering(a);
  qv_audio_save_file_info info = dump_request();
  ASSERT_EQ(qv_mpi_ao_save_file(0, 0, &info), 0);
  auto m = ramp(320, 0, 0);
  qv_audio_frame f = frame_of(m);
  ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0);
  // Confirms that both files are open at this point; otherwise the count of zero after the disable
  // would prove nothing.
  ASSERT_EQ(open_files_in(dir_), 2);
  play_out(a);
  // One frame is 640 bytes, below the limit of 1 KiB, so the dump is still running when the
  // refused disable arrives.
  sim::control::inject("/dev/ao", mpi::ao_cmd::disable_chn, static_cast<int>(kAoNotPerm));
  EXPECT_EQ(qv_mpi_ao_disable_chn(0, 0), kAoNotPerm);
  EXPECT_EQ(open_files_in(dir_), 0);
  // What was written before the disable is in the files.
  EXPECT_EQ(std::filesystem::file_size(file("sin")), 640u);
  EXPECT_EQ(std::filesystem::file_size(file("sou")), 640u);
}

}  // namespace
