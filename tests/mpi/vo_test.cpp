/*
 * Exercises the video output calls (qv_mpi_vo_*) against the simulated /dev/vo driver, from
 * argument checks down to the pixels shown. The first tests capture stderr and count opens to tell
 * refusals made in the library from those made by the driver; the next read the driver's command
 * trace to compare the records it was handed byte for byte. After that come the order rules for
 * device, layer and channel, and the settings that read back. VoShowTest then brings up a device,
 * a layer and a channel in that order, sends frames held in pool blocks, and compares the composed
 * output, the write-back and the screen frame with the bytes sent.
 */
#include <gmock/gmock.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mpi/vo_records.h"
#include "qv_vb.h"
#include "sim/media/scale.h"
#include "sim/nodes/vo.h"
#include "support/sim_test.h"
#include "support/video_support.h"

namespace {

using qvtest::SimTest;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The codes share the prefix 0xA00F80 and differ in the low byte alone. kInvalidDev also answers a
// bad write-back index, and kBusy covers both a failed close and a second write-back frame asked
// for while the first is still held.
constexpr qv_err_code kInvalidDev = static_cast<qv_err_code>(0xA00F8001u);
constexpr qv_err_code kInvalidChn = static_cast<qv_err_code>(0xA00F8003u);
constexpr qv_err_code kInvalidLayer = static_cast<qv_err_code>(0xA00F8004u);
constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA00F8007u);
constexpr qv_err_code kNullPtr = static_cast<qv_err_code>(0xA00F800Au);
constexpr qv_err_code kNotConfig = static_cast<qv_err_code>(0xA00F800Bu);
constexpr qv_err_code kNotSupported = static_cast<qv_err_code>(0xA00F800Cu);
constexpr qv_err_code kNotPerm = static_cast<qv_err_code>(0xA00F800Du);
constexpr qv_err_code kNotEnable = static_cast<qv_err_code>(0xA00F8010u);
constexpr qv_err_code kNotReady = static_cast<qv_err_code>(0xA00F8018u);
constexpr qv_err_code kBusy = static_cast<qv_err_code>(0xA00F8022u);
constexpr const char* kVo = "/dev/vo";

using VoTest = SimTest;

// Puts the layer at the device's origin and gives the display rectangle and the image the same
// size, so a channel rectangle on the layer has the same coordinates in the device's output.
// Fields not set here stay zero through the empty initializer.
qv_vo_video_layer_attr layer_attr(uint32_t w, uint32_t h, uint32_t fps) {
  qv_vo_video_layer_attr a{};
  a.disp_rect = {0, 0, w, h};
  a.image_size = {w, h};
  a.disp_frame_rate = fps;
  a.pixel_format = QV_PIXEL_FORMAT_YUV_420;
  a.word_c = 3;
  return a;
}

// One refused call. `line` is matched as a substring of what the call prints, so it may be the
// whole message, the start of it, or just the name of the check that printed it.
struct Refusal {
  const char* name;
  std::function<qv_err_code()> call;
  qv_err_code code;
  const char* line;
};

TEST_F(VoTest, EachBadIndexOrPointerFailsWithItsOwnLineBeforeAnythingOpens) {
  // Static, so that the lambdas below can use these records without capturing them. They only have
  // to be non-null: each call is refused for another argument.
  static qv_vo_pub_attr pub{};
  static qv_vo_chn_attr chn{};
  static qv_video_frame_info frame{};
  static qv_rect rect{};
  static uint64_t luma = 0;
  const Refusal cases[] = {
      {"dev_35", [] { return qv_mpi_vo_enable(35); }, kInvalidDev, "dev(35) is invalid\r\n"},
      {"dev_minus_1", [] { return qv_mpi_vo_set_pub_attr(-1, &pub); }, kInvalidDev,
       "dev(-1) is invalid\r\n"},
      {"layer_40", [] { return qv_mpi_vo_enable_video_layer(40); }, kInvalidLayer,
       "layer(40) is invalid\r\n"},
      {"chn_64", [] { return qv_mpi_vo_set_chn_attr(0, 64, &chn); }, kInvalidChn,
       "chn(64) is invalid\r\n"},
      {"wbc_1", [] { return qv_mpi_vo_enable_wbc(1); }, kInvalidDev, "wbc(1) is invalid\r\n"},
      {"bind_both_bad", [] { return qv_mpi_vo_bind_layer(40, 35); }, kInvalidLayer,
       "vo_mpi_check_layer_id"},
      {"bind_bad_dev", [] { return qv_mpi_vo_bind_layer(0, 35); }, kInvalidDev,
       "dev(35) is invalid"},
      {"null_record", [] { return qv_mpi_vo_get_pub_attr(0, nullptr); }, kNullPtr,
       "null pointer!\r\n"},
      {"null_frame", [] { return qv_mpi_vo_send_frame(0, 0, nullptr, 0); }, kNullPtr,
       "null pointer!"},
      {"null_rects", [] { return qv_mpi_vo_get_chn_rgn_luma(0, 0, 1, nullptr, &luma, 0); },
       kNullPtr, "null pointer!"},
      {"null_luma", [] { return qv_mpi_vo_get_chn_rgn_luma(0, 0, 1, &rect, nullptr, 0); }, kNullPtr,
       "null pointer!"},
      {"null_status", [] { return qv_mpi_vo_query_intf_status(0x10, nullptr); }, kNullPtr,
       "null pointer!"},
      {"wbc_frame_null", [] { return qv_mpi_vo_get_wbc_frame(0, nullptr, 0); }, kNullPtr,
       "null pointer!"},
      {"wbc_frame_bad", [] { return qv_mpi_vo_get_wbc_frame(2, &frame, 0); }, kInvalidDev,
       "wbc(2) is invalid"},
  };
  // Google Test allows one stderr capture at a time, so each CaptureStderr is closed by
  // GetCapturedStderr before the next case begins. The failures are non-fatal and carry the case's
  // name, so one bad case does not hide the others.
  for (const Refusal& c : cases) {
    CaptureStderr();
    EXPECT_EQ(c.call(), c.code) << c.name;
    const std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(c.line)) << c.name;
    EXPECT_THAT(err, HasSubstr("[Func]:vo_mpi_check_")) << c.name;
  }
  // With both indices bad, the layer is judged first and ends the call. The table showed that the
  // layer's line is printed; this shows that no line about the device follows it.
  CaptureStderr();
  qv_mpi_vo_bind_layer(40, 35);
  EXPECT_THAT(GetCapturedStderr(), ::testing::Not(HasSubstr("dev(")));
  // Index and pointer checks come before the node is opened, so after all these refusals the
  // driver has not been opened once.
  EXPECT_EQ(sim::control::opens_of(kVo), 0);
}

TEST_F(VoTest, UnsupportedCallsPrintTheirLineWhateverTheirArguments) {
  // Good indices, bad ones (99, -1, 35) and null pointers are mixed on purpose: all must give the
  // same code and line, which shows that no argument check runs ahead of the refusal.
  const std::function<qv_err_code()> calls[] = {
      [] { return qv_mpi_vo_set_hdmi1_param(99, nullptr); },
      [] { return qv_mpi_vo_get_hdmi1_param(-1, nullptr); },
      [] { return qv_mpi_vo_set_mipi_param(0, nullptr); },
      [] { return qv_mpi_vo_get_mipi_param(0, nullptr); },
      [] { return qv_mpi_vo_set_video_layer_param(77, nullptr); },
      [] { return qv_mpi_vo_get_video_layer_param(0, nullptr); },
      [] { return qv_mpi_vo_set_cas_attr(nullptr); },
      [] { return qv_mpi_vo_get_cas_attr(nullptr); },
      [] { return qv_mpi_vo_enable_cas_dev(35); },
      [] { return qv_mpi_vo_disable_cas_dev(0); },
      [] { return qv_mpi_vo_set_cas_pattern(0, 1); },
      [] { return qv_mpi_vo_get_cas_pattern(0, nullptr); },
      [] { return qv_mpi_vo_bind_cas_chn(0, 0, 64); },
      [] { return qv_mpi_vo_unbind_cas_chn(0, 0, 0); },
      [] { return qv_mpi_vo_enable_cas(); },
      [] { return qv_mpi_vo_disable_cas(); },
  };
  for (const auto& call : calls) {
    CaptureStderr();
    EXPECT_EQ(call(), kNotSupported);
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("[Info]:The chip can not support this operation.\n"));
  }
  EXPECT_EQ(sim::control::opens_of(kVo), 0);
}

// Rebuilds a record from the raw bytes of a trace entry. The size must match exactly, so a field
// added to T or a change in its padding shows up here. The bytes are copied rather than cast
// because the byte buffer promises no alignment for T; T must therefore be trivially copyable.
template <class T>
T record_of(const sim::TraceEntry& e, bool out = false) {
  T r;
  const auto& bytes = out ? e.out : e.in;
  EXPECT_EQ(bytes.size(), sizeof r);
  std::memcpy(&r, bytes.data(), sizeof r);
  return r;
}

TEST_F(VoTest, AddressingWordsGoInFrontOfTheCallersRecord) {
  // The answers of these calls are ignored, since the trace also keeps commands the driver
  // refuses. What matters is the order: trace[0] to trace[5] below follow the six calls one by
  // one.
  qv_vo_chn_attr attr{3, {2, 4, 6, 8}, 1};
  qv_mpi_vo_set_chn_attr(5, 9, &attr);
  qv_mpi_vo_set_chn_frame_rate(5, 9, 25);
  uint32_t rate = 0;
  qv_mpi_vo_get_chn_frame_rate(5, 9, &rate);
  uint32_t status = 7;
  qv_mpi_vo_query_intf_status(0x12345, &status);  // any type reaches the driver
  qv_rect rects[2]{};
  uint64_t luma[2]{};
  qv_mpi_vo_get_chn_rgn_luma(5, 9, 2, rects, luma, 33);
  qv_mpi_vo_bind_layer(6, 1);
  auto trace = sim::control::commands_of(kVo);
  ASSERT_EQ(trace.size(), 6u);
  auto chn = record_of<mpi::VoRec2<qv_vo_chn_attr>>(trace[0]);
  EXPECT_EQ(chn.id, 5u);
  EXPECT_EQ(chn.id2, 9u);
  EXPECT_EQ(chn.value.rect.height, 8u);
  // In the Linux ioctl layout the upper half also holds the record's size: 0x00C is 12 bytes, two
  // 4-byte addressing words and the 4-byte rate. The low byte is the number, 0x3C = 60. Changing
  // the record's size would change the command itself.
  EXPECT_EQ(trace[1].cmd, 0x400C4F3Cu);  // the setter is number 60
  EXPECT_EQ(record_of<mpi::VoRec2<uint32_t>>(trace[1]).value, 25u);
  EXPECT_EQ(trace[2].cmd, 0xC00C4F3Bu);  // the getter is number 59
  EXPECT_EQ(trace[3].cmd, 0xC0084F10u);
  auto intf = record_of<mpi::vo_intf_status_info>(trace[3]);
  EXPECT_EQ(intf.intf_type, 0x12345u);
  // The record goes out with 2 in its status word, not with the caller's 7, so the caller's
  // starting value is not passed on. As the driver refuses the type, the 7 is still there
  // afterwards.
  EXPECT_EQ(intf.status, 2u);
  EXPECT_EQ(trace[3].answer, kIllegal);  // the driver judges the type
  EXPECT_EQ(status, 7u);
  auto l = record_of<mpi::vo_rgn_luma_info>(trace[4]);
  EXPECT_EQ(l.layer, 5u);
  EXPECT_EQ(l.chn, 9u);
  EXPECT_EQ(l.num, 2u);
  // The record carries the caller's own array addresses, here and for luma below, not copies of
  // the arrays. Both arrays must therefore stay alive until the call returns.
  EXPECT_EQ(l.rects, rects);
  EXPECT_EQ(l.milli_sec, 33);
  EXPECT_EQ(l.luma, luma);
  EXPECT_LT(offsetof(mpi::vo_rgn_luma_info, milli_sec), offsetof(mpi::vo_rgn_luma_info, luma));
  auto bind = record_of<mpi::VoWords2>(trace[5]);
  EXPECT_EQ(bind.id, 6u);
  EXPECT_EQ(bind.id2, 1u);
  EXPECT_EQ(sim::control::opens_of(kVo), 1);
}

TEST_F(VoTest, FrameRecordsAndWhatAGetCopiesBack) {
  qv_video_frame_info frame{};
  // Gives neighbouring words different contents, so that a shifted copy is noticed. Word 0 is all
  // 0x11 bytes, word 14 all 0xFF, and word 15 starts again at 0x11; the remainder keeps the factor
  // at 15 or below, the largest for which the product still fits 64 bits.
  for (size_t i = 0; i < 23; ++i) frame.word[i] = 0x1111111111111111ull * (i % 15 + 1);
  const qv_video_frame_info mine = frame;
  // No device, layer or channel has been set up, so the driver refuses all four calls. That leaves
  // the records sent down in the trace and lets the test check that a failed get writes nothing
  // back to the caller.
  EXPECT_NE(qv_mpi_vo_send_frame(1, 2, &frame, 77), 0);
  EXPECT_NE(qv_mpi_vo_get_screen_frame(3, &frame, 5), 0);
  EXPECT_NE(qv_mpi_vo_get_wbc_frame(0, &frame, 6), 0);
  EXPECT_NE(qv_mpi_vo_release_chn_frame(1, 2, &frame), 0);
  EXPECT_EQ(std::memcmp(&frame, &mine, sizeof frame), 0);  // untouched after refusals
  auto trace = sim::control::commands_of(kVo);
  ASSERT_EQ(trace.size(), 4u);
  auto send = record_of<mpi::vo_frame_info>(trace[0]);
  EXPECT_EQ(send.id, 1u);
  EXPECT_EQ(send.id2, 2u);
  EXPECT_EQ(std::memcmp(&send.frame, &mine, sizeof mine), 0);
  EXPECT_EQ(send.milli_sec, 77);
  auto screen = record_of<mpi::vo_frame_info>(trace[1]);
  EXPECT_EQ(screen.id, 3u);
  EXPECT_EQ(screen.id2, 0u);  // padding after a single word
  EXPECT_EQ(std::memcmp(&screen.frame, &mine, sizeof mine), 0);
  auto wbc = record_of<mpi::vo_frame_info>(trace[2]);
  EXPECT_EQ(wbc.milli_sec, 6);
  // Unlike the screen frame, whose record takes the caller's frame down with it, the write-back
  // get sends an all-zero frame.
  const qv_video_frame_info cleared{};
  EXPECT_EQ(std::memcmp(&wbc.frame, &cleared, sizeof mine), 0);
  // The size in this command is 0x0C0 = 192 bytes: two 4-byte words and the 184-byte frame (23
  // words of 8). Release thus sends the same layout as the other frame calls, but ends just before
  // milli_sec, whose offset the next line pins at 192.
  EXPECT_EQ(trace[3].cmd, 0x40C04F3Eu);
  EXPECT_EQ(offsetof(mpi::vo_frame_info, milli_sec), 192u);
}

TEST_F(VoTest, CloseBeforeOpenIsNothingAndAfterCloseTheNextCallOpensAgain) {
  EXPECT_EQ(qv_mpi_vo_close_fd(), 0);
  uint32_t rate;
  // Called only to make the library open the node; neither the answer nor the rate matters.
  // Together with the same call after the close it accounts for the two opens counted below.
  qv_mpi_vo_get_dev_frame_rate(0, &rate);
  EXPECT_EQ(qv_mpi_vo_close_fd(), 0);
  qv_mpi_vo_get_dev_frame_rate(0, &rate);
  EXPECT_EQ(sim::control::opens_of(kVo), 2);
  sim::control::fail_next_close(kVo);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_vo_close_fd(), kBusy);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("close vo fd fail"));
  // Even a close that fails leaves the library without a descriptor: the next call tries to open
  // the node afresh, and with the node gone it fails with the open error instead of reaching the
  // driver.
  sim::control::remove_node(kVo);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_vo_enable(0), kNotReady);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("open vo device error!"));
}

// What the output unit allows in which order.
TEST_F(VoTest, LifecycleRefusals) {
  // The steps form one sequence on one driver, so each expectation rests on the state left by the
  // steps before it; a step added or moved can change the answers further down. The lambdas refer
  // to these locals, which must outlive the loop.
  qv_vo_pub_attr pub{0x000000, QV_VO_INTF_HDMI, 1, {}};
  qv_vo_video_layer_attr layer = layer_attr(720, 480, 30);
  qv_vo_chn_attr chn{0, {0, 0, 360, 240}, 0};
  qv_vo_wbc_attr wbc{{360, 240}, QV_PIXEL_FORMAT_YUV_420, 30, 0, 0};
  qv_vo_wbc_src src{0, 0};
  // Layer 5 is refused its attributes for want of a binding, while layer 0 takes them without one.
  // Later, channel 0 of layer 1 gets kNotConfig because that layer never had attributes. Taking
  // down runs in reverse, channel, layer, device, since a device or layer in use refuses to go;
  // the write-back, still enabled at the end, does not hold the device back.
  struct Step {
    const char* name;
    std::function<qv_err_code()> call;
    qv_err_code expect;
  } steps[] = {
      {"enable_unconfigured", [] { return qv_mpi_vo_enable(0); }, kNotConfig},
      {"layer_attr_unbound", [&] { return qv_mpi_vo_set_video_layer_attr(5, &layer); }, kNotPerm},
      {"layer_attr", [&] { return qv_mpi_vo_set_video_layer_attr(0, &layer); }, 0},
      {"layer_before_device", [] { return qv_mpi_vo_enable_video_layer(0); }, kNotPerm},
      {"pub_attr", [&] { return qv_mpi_vo_set_pub_attr(0, &pub); }, 0},
      {"enable", [] { return qv_mpi_vo_enable(0); }, 0},
      {"pub_attr_while_enabled", [&] { return qv_mpi_vo_set_pub_attr(0, &pub); }, kNotPerm},
      {"chn_before_layer", [&] { return qv_mpi_vo_set_chn_attr(1, 0, &chn); }, kNotConfig},
      {"chn_attr", [&] { return qv_mpi_vo_set_chn_attr(0, 0, &chn); }, 0},
      {"chn_enable_layer_off", [] { return qv_mpi_vo_enable_chn(0, 0); }, kNotPerm},
      {"layer_enable", [] { return qv_mpi_vo_enable_video_layer(0); }, 0},
      {"bind_enabled_layer", [] { return qv_mpi_vo_bind_layer(0, 1); }, kNotPerm},
      {"chn_enable", [] { return qv_mpi_vo_enable_chn(0, 0); }, 0},
      {"pause", [] { return qv_mpi_vo_pause_chn(0, 0); }, 0},
      {"pause_disabled_chn", [] { return qv_mpi_vo_pause_chn(0, 1); }, kNotEnable},
      {"disable_device_in_use", [] { return qv_mpi_vo_disable(0); }, kNotPerm},
      {"disable_layer_in_use", [] { return qv_mpi_vo_disable_video_layer(0); }, kNotPerm},
      {"wbc_unconfigured", [] { return qv_mpi_vo_enable_wbc(0); }, kNotConfig},
      {"wbc_attr", [&] { return qv_mpi_vo_set_wbc_attr(0, &wbc); }, 0},
      {"wbc_src", [&] { return qv_mpi_vo_set_wbc_src(0, &src); }, 0},
      {"wbc_enable", [] { return qv_mpi_vo_enable_wbc(0); }, 0},
      {"wbc_attr_while_enabled", [&] { return qv_mpi_vo_set_wbc_attr(0, &wbc); }, kNotPerm},
      {"unknown_intf",
       [] {
         // Gives the call a valid pointer, so that the refusal comes from the driver judging the
         // type and not from the null check, which would answer kNullPtr.
         uint32_t s;
         return qv_mpi_vo_query_intf_status(0x30, &s);
       },
       kIllegal},
      {"chn_disable", [] { return qv_mpi_vo_disable_chn(0, 0); }, 0},
      {"layer_disable", [] { return qv_mpi_vo_disable_video_layer(0); }, 0},
      {"unbind_elsewhere", [] { return qv_mpi_vo_unbind_layer(0, 3); }, kIllegal},
      {"disable", [] { return qv_mpi_vo_disable(0); }, 0},
  };
  for (const Step& s : steps) EXPECT_EQ(s.call(), s.expect) << s.name;
}

TEST_F(VoTest, StoredSettingsComeBackAndFrameRatesHaveDefaults) {
  qv_vo_pub_attr pub{0x102030, QV_VO_INTF_HDMI, QV_VO_OUTPUT_1080P60, {}};
  ASSERT_EQ(qv_mpi_vo_set_pub_attr(0, &pub), 0);
  qv_vo_pub_attr pub_back{};
  ASSERT_EQ(qv_mpi_vo_get_pub_attr(0, &pub_back), 0);
  EXPECT_EQ(std::memcmp(&pub, &pub_back, sizeof pub), 0);
  qv_vo_video_layer_attr layer = layer_attr(1920, 1080, 60);
  ASSERT_EQ(qv_mpi_vo_set_video_layer_attr(0, &layer), 0);
  // Starts at 0 so that the 60 below can only have been written by the call.
  uint32_t rate = 0;
  ASSERT_EQ(qv_mpi_vo_get_chn_frame_rate(0, 0, &rate), 0);
  EXPECT_EQ(rate, 60u);  // the layer's display rate until the channel has its own
  // Any value other than 60 would tell the channel's own rate from the layer's default. 70 also
  // shows that a channel rate above the layer's display rate is accepted.
  ASSERT_EQ(qv_mpi_vo_set_chn_frame_rate(0, 0, rate + 10), 0);
  ASSERT_EQ(qv_mpi_vo_get_chn_frame_rate(0, 0, &rate), 0);
  EXPECT_EQ(rate, 70u);
  qv_vo_hdmi_param hdmi{{19, 1, 2, 3, 4, 5}};
  ASSERT_EQ(qv_mpi_vo_set_hdmi_param(0, &hdmi), 0);
  qv_vo_hdmi_param hdmi_back{};
  ASSERT_EQ(qv_mpi_vo_get_hdmi_param(0, &hdmi_back), 0);
  EXPECT_EQ(hdmi_back.words[5], 5u);
  qv_vo_mod_param mod{{1, 2, 3, 4}}, mod_back{};
  ASSERT_EQ(qv_mpi_vo_set_mod_param(&mod), 0);
  ASSERT_EQ(qv_mpi_vo_get_mod_param(&mod_back), 0);
  EXPECT_EQ(mod_back.words[3], 4u);
  uint32_t status = 0;
  ASSERT_EQ(qv_mpi_vo_query_intf_status(QV_VO_INTF_HDMI, &status), 0);
  EXPECT_EQ(status, static_cast<uint32_t>(QV_VO_INTF_STATUS_PLUG));
  // Changes the plug state behind the library's back; the next query must see it, so the status
  // has to be asked of the driver each time and not remembered.
  sim::control::driver<sim::VoDriver>(kVo).set_hdmi_plugged(false);
  ASSERT_EQ(qv_mpi_vo_query_intf_status(QV_VO_INTF_HDMI, &status), 0);
  EXPECT_EQ(status, static_cast<uint32_t>(QV_VO_INTF_STATUS_NO_PLUG));
}

// A frame in a pool block, drawn with the camera's test picture.
qv_video_frame_info test_frame(uint32_t w, uint32_t h, uint32_t index) {
  // Laid out twice: first at address 0, just to learn how many bytes the frame needs, then at the
  // physical address of the block obtained. Block and pts are set after the second layout because
  // it replaces the whole frame. The reference to the block passes to the caller along with the
  // record.
  sim::media::VideoFrame f = sim::media::planar_frame(w, h, 0);
  qv_vb_blk blk = qv_mpi_vb_get_blk(QV_VB_INVALID_POOL, f.bytes(), nullptr);
  EXPECT_NE(blk, QV_VB_INVALID_HANDLE);
  f = sim::media::planar_frame(w, h, qv_mpi_vb_handle_to_phys_addr(blk));
  f.block = blk;
  // An arbitrary time stamp that the channel must report once the frame is shown.
  f.pts = 4242;
  sim::media::Picture pic(static_cast<int>(w), static_cast<int>(h));
  sim::media::draw_test_picture(pic, index);
  sim::media::Planes planes;
  EXPECT_TRUE(sim::media::planes_of(f, sim::control::phys(), &planes));
  // Picture and frame have the same size, so this only moves the drawn planes into the block,
  // minding the frame's strides.
  sim::media::scale_planes(sim::media::picture_planes(pic), planes);
  return sim::media::record_of(f);
}

// The rows of a Picture follow each other without padding, so the width is the step from row to
// row: in a 720-wide output the point (64, 32) is byte 32 * 720 + 64 = 23104. The coordinates are
// not checked and must lie inside the picture.
uint8_t luma_at(const sim::media::Picture& p, int x, int y) {
  return p.y[static_cast<size_t>(y * p.width + x)];
}

// Starts each test with device 0, layer 0 and channel 3 enabled, the channel showing at kRect.
// Channel 3 rather than 0 makes a mixed-up index visible.
class VoShowTest : public SimTest {
 protected:
  static constexpr uint32_t kW = 720, kH = 480;
  // Covers columns 64 to 223 and rows 32 to 127, which leaves a margin of bare layer on all four
  // sides for the tests to look at.
  static constexpr qv_rect kRect{64, 32, 160, 96};

  void SetUp() override {
    // The base fixture goes first, as the pools and the unit are set up on the simulated chip it
    // prepares. A failed ASSERT in SetUp makes Google Test skip the test body, so the tests can
    // rely on the channel being enabled.
    SimTest::SetUp();
    qvtest::start_pools();
    qv_vo_pub_attr pub{0xFFFFFF, QV_VO_INTF_HDMI, 1, {}};  // 720x480, white
    ASSERT_EQ(qv_mpi_vo_set_pub_attr(0, &pub), 0);
    ASSERT_EQ(qv_mpi_vo_enable(0), 0);
    qv_vo_video_layer_attr layer = layer_attr(kW, kH, 30);
    ASSERT_EQ(qv_mpi_vo_set_video_layer_attr(0, &layer), 0);
    ASSERT_EQ(qv_mpi_vo_enable_video_layer(0), 0);
    qv_vo_chn_attr chn{0, kRect, 0};
    ASSERT_EQ(qv_mpi_vo_set_chn_attr(0, 3, &chn), 0);
    ASSERT_EQ(qv_mpi_vo_enable_chn(0, 3), 0);
  }
  sim::VoDriver& vo() { return sim::control::driver<sim::VoDriver>(kVo); }
};

// What was sent shows, unchanged, at the channel's rectangle; around it the layer is black and
// the rest of the device shows its background.
TEST_F(VoShowTest, ASentFrameAppearsAtItsRectangle) {
  const qv_video_frame_info frame = test_frame(kRect.width, kRect.height, 5);
  ASSERT_EQ(qv_mpi_vo_send_frame(0, 3, &frame, 0), 0);
  const sim::media::Picture out = vo().output(0);
  // The braces turn the unsigned constants into int, the type of the picture's sizes, and would
  // not compile if a value did not fit.
  ASSERT_EQ(out.width, int{kW});
  ASSERT_EQ(out.height, int{kH});
  const sim::media::VideoFrame f = sim::media::frame_of(&frame);
  const auto* y = sim::control::phys().at<uint8_t>(f.phys_addr[0]);
  // The frame has exactly the size of the rectangle, so nothing is scaled and each pixel must
  // match exactly. The source is stepped by its stride, which may be larger than its width.
  for (uint32_t row = 0; row < kRect.height; ++row) {
    for (uint32_t col = 0; col < kRect.width; ++col) {
      ASSERT_EQ(luma_at(out, kRect.x + static_cast<int>(col), kRect.y + static_cast<int>(row)),
                y[row * f.stride[0] + col])
          << row << "," << col;
    }
  }
  EXPECT_EQ(luma_at(out, 0, 0), 16);  // the layer's black
  uint64_t pts = 0;
  ASSERT_EQ(qv_mpi_vo_get_chn_pts(0, 3, &pts), 0);
  EXPECT_EQ(pts, 4242u);
  qv_vo_chn_status st{};
  ASSERT_EQ(qv_mpi_vo_query_chn_status(0, 3, &st), 0);
  EXPECT_EQ(st.chn_buf_used, 1u);
  // The output's block is the caller's: the unit holds a reference, not a copy.
  EXPECT_EQ(qv_mpi_vb_release_blk(f.block), 0);
  // The block is still shown after the caller has given up its reference, and its bytes can still
  // be read through y, because the unit's own reference keeps it in use.
  EXPECT_EQ(luma_at(vo().output(0), kRect.x, kRect.y), y[0]);
  // The region is counted from the channel's corner, not the layer's: (0, 0) here is the first
  // pixel of the frame, which the layer shows at (64, 32).
  qv_rect r = {0, 0, 16, 16};
  uint64_t luma = 0;
  ASSERT_EQ(qv_mpi_vo_get_chn_rgn_luma(0, 3, 1, &r, &luma, 0), 0);
  uint64_t sum = 0;
  for (uint32_t row = 0; row < 16; ++row) {
    for (uint32_t col = 0; col < 16; ++col) sum += y[row * f.stride[0] + col];
  }
  // The call gives the mean luma of the region: 16 x 16 = 256 pixels, with the fraction cut off by
  // integer division.
  EXPECT_EQ(luma, sum / 256);
  const std::string path = ::testing::TempDir() + "vo_output.ppm";
  ASSERT_TRUE(vo().save_output(0, path));
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // The PPM header checked here is 15 bytes long: 3 for "P6", 8 for "720 480" and 4 for "255",
  // each counted with its newline.
  char head[16] = {};
  ASSERT_EQ(std::fread(head, 1, 15, file), 15u);
  std::fclose(file);
  std::remove(path.c_str());
  EXPECT_EQ(std::string(head, 15), "P6\n720 480\n255\n");
}

TEST_F(VoShowTest, WriteBackAndTheScreenFrameReturnWhatIsShown) {
  const qv_video_frame_info frame = test_frame(kRect.width, kRect.height, 9);
  ASSERT_EQ(qv_mpi_vo_send_frame(0, 3, &frame, 0), 0);
  // Captures at the layer's full size, so that a pixel has the same coordinates in the write-back
  // as on the device and can be compared without scaling.
  qv_vo_wbc_attr attr{{kW, kH}, QV_PIXEL_FORMAT_YUV_420, 30, 0, 0};
  qv_vo_wbc_src src{0, 0};
  ASSERT_EQ(qv_mpi_vo_set_wbc_attr(0, &attr), 0);
  ASSERT_EQ(qv_mpi_vo_set_wbc_src(0, &src), 0);
  ASSERT_EQ(qv_mpi_vo_enable_wbc(0), 0);
  qv_video_frame_info got{};
  ASSERT_EQ(qv_mpi_vo_get_wbc_frame(0, &got, 0), 0);
  const sim::media::VideoFrame w = sim::media::frame_of(&got);
  ASSERT_EQ(w.width, kW);
  const sim::media::VideoFrame f = sim::media::frame_of(&frame);
  const auto* in = sim::control::phys().at<uint8_t>(f.phys_addr[0]);
  const auto* cap = sim::control::phys().at<uint8_t>(w.phys_addr[0]);
  // Compared row by row because the capture and the frame sent have strides of their own; kRect
  // shifts the place in the capture only.
  for (uint32_t row = 0; row < kRect.height; ++row) {
    ASSERT_EQ(std::memcmp(cap + (kRect.y + row) * w.stride[0] + kRect.x, in + row * f.stride[0],
                          kRect.width),
              0)
        << row;
  }
  EXPECT_EQ(cap[w.stride[0] * (kH - 1) + kW - 1], 16);
  // The refused get leaves `got` as it was, so the release below still names the first frame. Once
  // that is given back it is no longer outstanding, and a second release is refused.
  EXPECT_EQ(qv_mpi_vo_get_wbc_frame(0, &got, 0), kBusy);  // one at a time at depth 0
  ASSERT_EQ(qv_mpi_vo_release_wbc_frame(0, &got), 0);
  EXPECT_EQ(qv_mpi_vo_release_wbc_frame(0, &got), kIllegal);

  qv_video_frame_info screen{};
  ASSERT_EQ(qv_mpi_vo_get_screen_frame(0, &screen, 0), 0);
  const sim::media::VideoFrame s = sim::media::frame_of(&screen);
  const auto* shown = sim::control::phys().at<uint8_t>(s.phys_addr[0]);
  EXPECT_EQ(shown[kRect.y * s.stride[0] + kRect.x], in[0]);
  ASSERT_EQ(qv_mpi_vo_release_screen_frame(0, &screen), 0);

  qv_video_frame_info current{};
  ASSERT_EQ(qv_mpi_vo_get_chn_frame(0, 3, &current, 0), 0);
  // The same physical address means that the channel hands out the very block that was sent, not a
  // copy of it.
  EXPECT_EQ(sim::media::frame_of(&current).phys_addr[0], f.phys_addr[0]);
  ASSERT_EQ(qv_mpi_vo_release_chn_frame(0, 3, &current), 0);
}

// Paused, a channel keeps its picture; a step takes one more; hidden, it shows nothing.
TEST_F(VoShowTest, PauseStepAndHide) {
  const qv_video_frame_info first = test_frame(kRect.width, kRect.height, 1);
  const qv_video_frame_info second = test_frame(kRect.width, kRect.height, 2);
  ASSERT_EQ(qv_mpi_vo_send_frame(0, 3, &first, 0), 0);
  ASSERT_EQ(qv_mpi_vo_pause_chn(0, 3), 0);
  // A send to a paused channel succeeds, but the picture does not change: the current frame below
  // is still the first. The frames are told apart by their blocks, as each has its own.
  ASSERT_EQ(qv_mpi_vo_send_frame(0, 3, &second, 0), 0);
  qv_video_frame_info cur{};
  ASSERT_EQ(qv_mpi_vo_get_chn_frame(0, 3, &cur, 0), 0);
  EXPECT_EQ(sim::media::frame_of(&cur).block, sim::media::frame_of(&first).block);
  ASSERT_EQ(qv_mpi_vo_release_chn_frame(0, 3, &cur), 0);
  ASSERT_EQ(qv_mpi_vo_step_chn(0, 3), 0);
  // Two frames follow the step, in the order second, first. Finding the second as the current one
  // shows that the step let one picture through and that the pause then held again.
  ASSERT_EQ(qv_mpi_vo_send_frame(0, 3, &second, 0), 0);
  ASSERT_EQ(qv_mpi_vo_send_frame(0, 3, &first, 0), 0);  // still paused after the step
  ASSERT_EQ(qv_mpi_vo_get_chn_frame(0, 3, &cur, 0), 0);
  EXPECT_EQ(sim::media::frame_of(&cur).block, sim::media::frame_of(&second).block);
  ASSERT_EQ(qv_mpi_vo_release_chn_frame(0, 3, &cur), 0);
  ASSERT_EQ(qv_mpi_vo_hide_chn(0, 3), 0);
  // With the channel hidden, its corner shows the layer's black instead of the picture.
  EXPECT_EQ(luma_at(vo().output(0), kRect.x, kRect.y), 16);
  ASSERT_EQ(qv_mpi_vo_clear_chn_buf(0, 3, 1), 0);
  qv_vo_chn_status st{};
  ASSERT_EQ(qv_mpi_vo_query_chn_status(0, 3, &st), 0);
  EXPECT_EQ(st.chn_buf_used, 0u);
  // A record that names no block in use is refused.
  sim::media::VideoFrame bogus = sim::media::frame_of(&first);
  bogus.block = 0x7FFF;
  qv_video_frame_info rec = sim::media::record_of(bogus);
  EXPECT_EQ(qv_mpi_vo_send_frame(0, 3, &rec, 0), kIllegal);
  // So is one whose chroma lies outside its block.
  bogus = sim::media::frame_of(&second);
  // Handle and luma still belong to the second frame's block and only the last plane points into
  // the first's, so the check cannot stop at the first plane's address.
  bogus.phys_addr[2] = sim::media::frame_of(&first).phys_addr[2];
  rec = sim::media::record_of(bogus);
  EXPECT_EQ(qv_mpi_vo_send_frame(0, 3, &rec, 0), kIllegal);
}

}  // namespace
