/*
 * Tests the region calls from the command record up to the drawn picture, against a simulated
 * /dev/rgn driver. The first tests cover the command words, the order of argument checks and the
 * driver's refusals by state. The canvas tests follow the library's table of mapped canvases,
 * which must stay in step with the driver through updates, resizes, failed mappings and exit. The
 * drawing tests attach regions to a channel, let the driver paint a grey picture and compare
 * pixels; the last one sends a camera frame through a processing group.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mpi/rgn_records.h"
#include "qv_rgn.h"
#include "qv_sys.h"
#include "qv_vb.h"
#include "qv_vpss.h"
#include "sim/nodes/rgn.h"
#include "support/sim_test.h"
#include "support/video_support.h"

namespace {

using qvtest::bytes_of;
using qvtest::SimTest;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
namespace cmd = mpi::rgn_cmd;

constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA0038007u);
constexpr qv_err_code kExist = static_cast<qv_err_code>(0xA0038008u);
constexpr qv_err_code kUnexist = static_cast<qv_err_code>(0xA0038009u);
constexpr qv_err_code kNullPtr = static_cast<qv_err_code>(0xA003800Au);
constexpr qv_err_code kNotPerm = static_cast<qv_err_code>(0xA003800Du);
constexpr qv_err_code kNoMem = static_cast<qv_err_code>(0xA0038014u);
constexpr qv_err_code kNoBuf = static_cast<qv_err_code>(0xA0038015u);
constexpr qv_err_code kNotReady = static_cast<qv_err_code>(0xA0038018u);
constexpr qv_err_code kBusy = static_cast<qv_err_code>(0xA0038022u);
constexpr const char* kRgn = "/dev/rgn";
constexpr qv_chn_addr kVenc0{QV_MOD_ID_VENC, 0, 0};

// An overlay with two canvases, the number the canvas tests rely on when they switch between them.
// The palette is an opaque grey ramp: entry k has k * 0x11 in each colour byte, so entry 2 is
// 0xFF222222. Starting from a zeroed record also keeps the byte comparisons below meaningful.
qv_rgn_attr overlay_attr(uint32_t width = 64, uint32_t height = 32,
                         uint32_t format = QV_RGN_PIXEL_FORMAT_ARGB1555) {
  qv_rgn_attr a{};
  a.type = QV_RGN_OVERLAY;
  a.pixel_format = format;
  a.width = width;
  a.height = height;
  a.canvas_num = 2;
  for (uint32_t k = 0; k < QV_RGN_PALETTE_NUM; ++k) a.palette[k] = 0xFF000000u | (k * 0x111111u);
  return a;
}

qv_rgn_attr typed_attr(uint32_t type) {
  qv_rgn_attr a{};
  a.type = type;
  return a;
}

// A visible overlay placement at the given point with full foreground alpha; the remaining fields
// stay zero.
qv_rgn_chn_attr overlay_chn(int32_t x, int32_t y) {
  qv_rgn_chn_attr c{};
  c.show = 1;
  c.type = QV_RGN_OVERLAY;
  c.attr.overlay.point = {x, y};
  c.attr.overlay.fg_alpha = QV_RGN_ALPHA_MAX;
  return c;
}

template <class Record>
std::vector<uint8_t> record_bytes(const Record& r) {
  return bytes_of(r);
}

std::vector<sim::TraceEntry> commands() { return sim::control::commands_of(kRgn); }

class RgnTest : public SimTest {};

// Each call puts the handle (and channel) in front of the caller's record and sends one command.
TEST_F(RgnTest, EveryCallSendsItsWordWithTheHandleInFront) {
  // The rows run in order and build on each other: create comes first and destroy last, so the
  // calls between them find region 7 in place.
  const qv_rgn_attr attr = overlay_attr();
  const qv_rgn_chn_attr chn_attr = overlay_chn(16, 8);
  // ARGB1555 takes two bytes a pixel, hence the factor 2. The bitmap sent uses just 4 by 2 pixels
  // of it.
  uint8_t pixels[64 * 32 * 2] = {};
  const qv_rgn_bmp bmp{QV_RGN_PIXEL_FORMAT_ARGB1555, 4, 2, pixels};
  qv_rgn_attr got{};
  qv_rgn_chn_attr got_chn{};
  struct Case {
    const char* name;
    std::function<qv_err_code()> call;
    uint32_t cmd;
    std::vector<uint8_t> in;
  } cases[] = {
      {"create", [&] { return qv_mpi_rgn_create(7, &attr); }, cmd::create,
       record_bytes(mpi::rgn_attr_info{7, attr})},
      {"set_attr", [&] { return qv_mpi_rgn_set_attr(7, &attr); }, cmd::set_attr,
       record_bytes(mpi::rgn_attr_info{7, attr})},
      {"get_attr", [&] { return qv_mpi_rgn_get_attr(7, &got); }, cmd::get_attr,
       record_bytes(mpi::rgn_attr_info{7, {}})},
      {"set_bmp", [&] { return qv_mpi_rgn_set_bmp(7, &bmp); }, cmd::set_bmp,
       record_bytes(mpi::rgn_bmp_record(7, bmp))},
      {"attach", [&] { return qv_mpi_rgn_attach_to_chn(7, &kVenc0, &chn_attr); }, cmd::attach,
       record_bytes(mpi::rgn_chn_attr_info{7, kVenc0, chn_attr})},
      {"set_display_attr", [&] { return qv_mpi_rgn_set_display_attr(7, &kVenc0, &chn_attr); },
       cmd::set_display_attr, record_bytes(mpi::rgn_chn_attr_info{7, kVenc0, chn_attr})},
      {"get_display_attr", [&] { return qv_mpi_rgn_get_display_attr(7, &kVenc0, &got_chn); },
       cmd::get_display_attr, record_bytes(mpi::rgn_chn_attr_info{7, kVenc0, {}})},
      {"detach", [&] { return qv_mpi_rgn_detach_from_chn(7, &kVenc0); }, cmd::detach,
       record_bytes(mpi::rgn_chn_info{7, kVenc0})},
      {"update_canvas", [] { return qv_mpi_rgn_update_canvas(7); }, cmd::update_canvas,
       record_bytes(mpi::rgn_handle_info{7})},
      {"batch_end", [] { return qv_mpi_rgn_batch_end(0x1234); }, cmd::batch_end,
       record_bytes(mpi::rgn_batch_end_info{0x1234})},
      {"destroy", [] { return qv_mpi_rgn_destroy(7); }, cmd::destroy,
       record_bytes(mpi::rgn_handle_info{7})},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::control::clear_trace();
    // The answer is ignored on purpose, since only the command sent matters here. Batch 0x1234,
    // for one, was never begun.
    c.call();
    auto cmds = commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].cmd, c.cmd);
    EXPECT_EQ(cmds[0].in, c.in);
    EXPECT_EQ(sim::control::opens_of(kRgn), first ? 1 : 0);  // one descriptor for every call
    first = false;
  }
  // The fixed words of the 32-bit build, from the record sizes.
  EXPECT_EQ(cmd::create, 0x405C5200u);
  EXPECT_EQ(cmd::get_attr, 0xC05C5203u);
  EXPECT_EQ(cmd::set_display_attr, 0x40505206u);
  EXPECT_EQ(cmd::get_display_attr, 0xC0505207u);
  EXPECT_EQ(cmd::detach, 0x40105209u);
  EXPECT_EQ(cmd::put_canvas, 0x4004520Bu);
  EXPECT_EQ(cmd::batch_end, 0x4004520Eu);
  // These three records contain a pointer, so their sizes, and with them the words, hold for
  // 32-bit builds alone.
  if (sizeof(void*) == 4) {
    EXPECT_EQ(cmd::set_bmp, 0x40145204u);
    EXPECT_EQ(cmd::get_canvas, 0xC024520Au);
    EXPECT_EQ(cmd::batch_begin, 0xC00C520Du);
  }
}

// Handle, then pointers, then the node; a refused check opens nothing.
TEST_F(RgnTest, ChecksComeBeforeTheOpenEachWithItsLine) {
  qv_rgn_attr attr = overlay_attr();
  qv_rgn_chn_attr chn_attr = overlay_chn(0, 0);
  uint32_t group = 0;
  // 24 handles is one more than a batch may take, and the array really has that many, so the
  // refusal is about the number and not the memory.
  const qv_rgn_handle handles[24] = {};
  struct Case {
    const char* name;
    std::function<qv_err_code()> call;
    qv_err_code code;
    const char* line;
  } cases[] = {
      {"handle 1024", [&] { return qv_mpi_rgn_create(1024, &attr); }, kIllegal,
       "[Func]:mpi_rgn_check_handle [Line]:"},
      {"handle before pointer", [] { return qv_mpi_rgn_get_attr(4096, nullptr); }, kIllegal,
       "[Info]:handle: 4096 is error!\n"},
      {"destroy 1024", [] { return qv_mpi_rgn_destroy(1024); }, kIllegal, "is error!"},
      {"null attr", [] { return qv_mpi_rgn_set_attr(1, nullptr); }, kNullPtr,
       "[Func]:mpi_rgn_check_null [Line]:"},
      {"null canvas", [] { return qv_mpi_rgn_get_canvas_info(1, nullptr); }, kNullPtr,
       "[Info]:NULL pointer detected.\n"},
      {"null chn", [&] { return qv_mpi_rgn_attach_to_chn(1, nullptr, &chn_attr); }, kNullPtr,
       "NULL pointer detected."},
      {"null group", [&] { return qv_mpi_rgn_batch_begin(nullptr, 1, nullptr); }, kNullPtr,
       "NULL pointer detected."},
      {"one handle", [&] { return qv_mpi_rgn_batch_begin(&group, 1, handles); }, kIllegal,
       "[Func]:mpi_rgn_check_handle_num [Line]:"},
      {"24 handles", [&] { return qv_mpi_rgn_batch_begin(&group, 24, handles); }, kIllegal,
       "[Info]:handle_num: 24 is error!\n"},
      {"null handles", [&] { return qv_mpi_rgn_batch_begin(&group, 2, nullptr); }, kNullPtr,
       "NULL pointer detected."},
  };
  // The rows pin the order of the checks as well as their codes: handle 4096 with a null pointer
  // must be reported as a bad handle. The expected text stops at the line number, so moving the
  // library's source does not break the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr();
    EXPECT_EQ(c.call(), c.code);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr(c.line));
  }
  EXPECT_EQ(sim::control::opens_of(kRgn), 0);

  // Both pointers null: the attribute is tested first, and one line is printed.
  CaptureStderr();
  EXPECT_EQ(qv_mpi_rgn_attach_to_chn(3, nullptr, nullptr), kNullPtr);
  const std::string err = GetCapturedStderr();
  // The first and the last occurrence are at the same place, so the message was printed once.
  EXPECT_EQ(err.find("NULL pointer detected."), err.rfind("NULL pointer detected."));
  EXPECT_NE(err.find("NULL pointer detected."), std::string::npos);

  // The last handle is accepted and reaches the driver.
  EXPECT_EQ(qv_mpi_rgn_destroy(1023), kUnexist);
  EXPECT_EQ(sim::control::opens_of(kRgn), 1);
}

TEST_F(RgnTest, MissingNodeGivesNotReadyWithTheOpenLine) {
  sim::control::remove_node(kRgn);
  qv_rgn_attr attr = overlay_attr();
  CaptureStdout();
  // Each call tries the open again and prints its own line, so a missing node is not remembered.
  EXPECT_EQ(qv_mpi_rgn_create(0, &attr), kNotReady);
  EXPECT_EQ(qv_mpi_rgn_destroy(0), kNotReady);
  EXPECT_EQ(qv_mpi_rgn_batch_end(0), kNotReady);
  EXPECT_EQ(GetCapturedStdout(),
            "open /dev/rgn error.\nopen /dev/rgn error.\nopen /dev/rgn error.\n");
}

TEST_F(RgnTest, BatchSendsTwoToTwentyThreeHandlesThroughTheCallersArray) {
  qv_rgn_handle handles[23];
  for (qv_rgn_handle h = 0; h < 23; ++h) {
    handles[h] = h;
    qv_rgn_attr a = typed_attr(QV_RGN_COVER);
    ASSERT_EQ(qv_mpi_rgn_create(h, &a), 0);
  }
  // Both ids start at the same value, so they can only differ later if the driver wrote them.
  uint32_t first = 99, second = 99;
  ASSERT_EQ(qv_mpi_rgn_batch_begin(&first, 2, handles), 0);
  // A handle in an open batch cannot join another or go away.
  EXPECT_EQ(qv_mpi_rgn_batch_begin(&second, 23, handles), kBusy);
  EXPECT_EQ(qv_mpi_rgn_destroy(0), kBusy);
  ASSERT_EQ(qv_mpi_rgn_batch_begin(&second, 21, handles + 2), 0);
  EXPECT_NE(first, second);
  auto cmds = commands();
  const auto& begin = cmds[cmds.size() - 1];
  EXPECT_EQ(begin.cmd, cmd::batch_begin);
  mpi::rgn_batch_begin_info sent;
  std::memcpy(&sent, begin.in.data(), sizeof sent);
  EXPECT_EQ(sent.handle_num, 21u);
  // The record carries the caller's own pointer, handles + 2, and not the address of a copy.
  EXPECT_EQ(sent.handles, handles + 2);
  EXPECT_EQ(qv_mpi_rgn_batch_end(first), 0);
  // Ending a batch retires its id, so a second end finds nothing. It also releases handles 0 and
  // 1, which is why the destroy that was busy before now works.
  EXPECT_EQ(qv_mpi_rgn_batch_end(first), kUnexist);
  EXPECT_EQ(qv_mpi_rgn_batch_end(second), 0);
  EXPECT_EQ(qv_mpi_rgn_destroy(0), 0);

  // Region 1 exists and 500 does not; one missing handle is enough to refuse the whole batch.
  const qv_rgn_handle missing[2] = {1, 500};
  EXPECT_EQ(qv_mpi_rgn_batch_begin(&first, 2, missing), kUnexist);
  const qv_rgn_handle twice[2] = {1, 1};
  EXPECT_EQ(qv_mpi_rgn_batch_begin(&first, 2, twice), kIllegal);
}

// Lifecycle and the driver's refusals, one row each.
TEST_F(RgnTest, TheDriverRefusesWhatItsStateForbids) {
  qv_rgn_attr overlay = overlay_attr();
  qv_rgn_attr cover = typed_attr(QV_RGN_COVER);
  // The rows below start from this state: region 1 is an overlay attached to encoder channel 0,
  // region 2 a cover that is attached nowhere. Since the driver refuses each row, the state stays
  // the same from row to row and their order does not matter.
  ASSERT_EQ(qv_mpi_rgn_create(1, &overlay), 0);
  ASSERT_EQ(qv_mpi_rgn_create(2, &cover), 0);
  qv_rgn_chn_attr on_venc = overlay_chn(0, 0);
  ASSERT_EQ(qv_mpi_rgn_attach_to_chn(1, &kVenc0, &on_venc), 0);
  uint8_t pixels[8] = {};
  qv_rgn_bmp bmp{QV_RGN_PIXEL_FORMAT_ARGB1555, 2, 2, pixels};
  qv_rgn_chn_attr cover_chn{};
  cover_chn.show = 1;
  cover_chn.type = QV_RGN_COVER;
  const qv_chn_addr vo{QV_MOD_ID_VO, 0, 0};
  qv_rgn_attr bad_format = overlay_attr(64, 32, 10);
  qv_rgn_attr cover_typed = typed_attr(QV_RGN_COVER);
  // The region is 64 pixels wide, so 65 is the first width that no longer fits.
  qv_rgn_bmp too_wide{QV_RGN_PIXEL_FORMAT_ARGB1555, 65, 2, pixels};
  qv_rgn_bmp other_format{QV_RGN_PIXEL_FORMAT_ARGB8888, 2, 2, pixels};
  qv_rgn_chn_attr got{};
  struct Case {
    const char* name;
    std::function<qv_err_code()> call;
    qv_err_code code;
  } cases[] = {
      {"create again", [&] { return qv_mpi_rgn_create(1, &overlay); }, kExist},
      {"unknown format", [&] { return qv_mpi_rgn_create(3, &bad_format); }, kIllegal},
      {"destroy missing", [] { return qv_mpi_rgn_destroy(9); }, kUnexist},
      {"attr of missing", [&] { return qv_mpi_rgn_get_attr(9, &overlay); }, kUnexist},
      {"bitmap of missing", [&] { return qv_mpi_rgn_set_bmp(9, &bmp); }, kUnexist},
      {"attach missing", [&] { return qv_mpi_rgn_attach_to_chn(9, &kVenc0, &on_venc); }, kUnexist},
      {"attach twice", [&] { return qv_mpi_rgn_attach_to_chn(1, &kVenc0, &on_venc); }, kExist},
      {"attach of another type", [&] { return qv_mpi_rgn_attach_to_chn(2, &kVenc0, &on_venc); },
       kIllegal},
      {"attach to a unit without pictures",
       [&] { return qv_mpi_rgn_attach_to_chn(2, &vo, &cover_chn); }, kIllegal},
      {"detach not attached", [] { return qv_mpi_rgn_detach_from_chn(2, &kVenc0); }, kUnexist},
      {"display attr not attached", [&] { return qv_mpi_rgn_get_display_attr(2, &kVenc0, &got); },
       kUnexist},
      {"type change", [&] { return qv_mpi_rgn_set_attr(1, &cover_typed); }, kNotPerm},
      {"bitmap of a cover", [&] { return qv_mpi_rgn_set_bmp(2, &bmp); }, kNotPerm},
      {"bitmap wider than the region", [&] { return qv_mpi_rgn_set_bmp(1, &too_wide); }, kIllegal},
      {"bitmap of another format", [&] { return qv_mpi_rgn_set_bmp(1, &other_format); }, kIllegal},
      {"update without a canvas", [] { return qv_mpi_rgn_update_canvas(1); }, kNotPerm},
      {"canvas of a cover",
       [] {
         qv_rgn_canvas_info info;
         return qv_mpi_rgn_get_canvas_info(2, &info);
       },
       kNotPerm},
  };
  // One row passes the overlay attributes as the output of a read that is refused. They must
  // survive it, because the stored attributes of region 1 are compared with them afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.code);
  }
  // A refused read leaves the caller's record as it was.
  got.show = 77;
  EXPECT_EQ(qv_mpi_rgn_get_display_attr(2, &kVenc0, &got), kUnexist);
  EXPECT_EQ(got.show, 77u);

  // What was stored reads back.
  qv_rgn_attr attr{};
  ASSERT_EQ(qv_mpi_rgn_get_attr(1, &attr), 0);
  EXPECT_EQ(std::memcmp(&attr, &overlay, sizeof attr), 0);
  qv_rgn_chn_attr moved = overlay_chn(40, 20);
  ASSERT_EQ(qv_mpi_rgn_set_display_attr(1, &kVenc0, &moved), 0);
  ASSERT_EQ(qv_mpi_rgn_get_display_attr(1, &kVenc0, &got), 0);
  EXPECT_EQ(std::memcmp(&got, &moved, sizeof got), 0);
  // The same bitmap that a cover and a missing region refused is accepted by the overlay, whose
  // format and size it fits.
  EXPECT_EQ(qv_mpi_rgn_set_bmp(1, &bmp), 0);
  EXPECT_EQ(qv_mpi_rgn_detach_from_chn(1, &kVenc0), 0);
  EXPECT_EQ(qv_mpi_rgn_destroy(1), 0);
  EXPECT_EQ(qv_mpi_rgn_destroy(1), kUnexist);
}

// Starts with region 5, a 64 by 32 overlay with two canvases. The library maps a canvas when it is
// first asked for and keeps the mapping for later calls, so the tests count mmap events and ask
// the simulated memory whether an old address is still mapped.
class RgnCanvasTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    const qv_rgn_attr attr = overlay_attr(64, 32);
    ASSERT_EQ(qv_mpi_rgn_create(5, &attr), 0);
  }
  // Canvases are chip memory, so they are mapped through the memory node and not through /dev/rgn.
  // A failed mmap leaves an event too and is counted.
  static std::vector<sim::TraceEntry> mmaps() {
    std::vector<sim::TraceEntry> out;
    for (auto& e : sim::control::trace_of("/dev/mmz_userdev")) {
      if (e.event == sim::Event::mmap) out.push_back(e);
    }
    return out;
  }
  static bool mapped(const void* p) { return sim::control::phys().lookup(p).has_value(); }
};

TEST_F(RgnCanvasTest, EachCanvasIsMappedOnceAndReused) {
  qv_rgn_canvas_info a{}, b{}, c{};
  ASSERT_EQ(qv_mpi_rgn_get_canvas_info(5, &a), 0);
  ASSERT_EQ(qv_mpi_rgn_get_canvas_info(5, &b), 0);  // the same canvas, not yet drawn
  EXPECT_EQ(mmaps().size(), 1u);
  EXPECT_EQ(a.user_addr, b.user_addr);
  EXPECT_EQ(a.width, 64u);
  EXPECT_EQ(a.height, 32u);
  // 64 pixels of two bytes make at least 128 bytes a row. The driver may pad rows, so sizes below
  // use the stride and not the width.
  EXPECT_GE(a.stride, 128u);
  EXPECT_EQ(a.pixel_format, static_cast<uint32_t>(QV_RGN_PIXEL_FORMAT_ARGB1555));
  // What the process draws is what the chip holds.
  std::memset(a.user_addr, 0xA5, a.stride * a.height);
  // The last byte of the canvas, so a mapping that is too short or at the wrong address would show
  // here.
  EXPECT_EQ(*sim::control::phys().at<uint8_t>(a.phys_addr + a.stride * a.height - 1), 0xA5);

  // An update shows the drawn canvas and makes the other one next. After the second update the
  // first canvas comes round again at its old address, with the count of mappings still at two.
  ASSERT_EQ(qv_mpi_rgn_update_canvas(5), 0);
  ASSERT_EQ(qv_mpi_rgn_get_canvas_info(5, &c), 0);  // the other canvas
  EXPECT_EQ(mmaps().size(), 2u);
  EXPECT_NE(c.user_addr, a.user_addr);
  EXPECT_NE(c.phys_addr, a.phys_addr);
  ASSERT_EQ(qv_mpi_rgn_update_canvas(5), 0);
  ASSERT_EQ(qv_mpi_rgn_get_canvas_info(5, &b), 0);
  EXPECT_EQ(b.user_addr, a.user_addr);
  EXPECT_EQ(mmaps().size(), 2u);

  // Destroy drops both mappings.
  ASSERT_EQ(qv_mpi_rgn_destroy(5), 0);
  EXPECT_FALSE(mapped(a.user_addr));
  EXPECT_FALSE(mapped(c.user_addr));
}

TEST_F(RgnCanvasTest, AFailedMappingGivesTheCanvasBackAndTheNextCallMapsAgain) {
  // The driver has already lent the canvas when the mapping fails. If the library did not return
  // it with put_canvas, the driver would go on counting it as lent.
  sim::control::fail_next_mmap("/dev/mmz_userdev");
  qv_rgn_canvas_info info{};
  EXPECT_EQ(qv_mpi_rgn_get_canvas_info(5, &info), kNoMem);
  auto cmds = commands();
  EXPECT_EQ(cmds.back().cmd, cmd::put_canvas);
  EXPECT_EQ(cmds.back().in, record_bytes(mpi::rgn_handle_info{5}));
  EXPECT_EQ(cmds.back().answer, 0);  // the canvas was lent and goes back
  ASSERT_EQ(qv_mpi_rgn_get_canvas_info(5, &info), 0);
  EXPECT_NE(info.user_addr, nullptr);
  // One failed attempt and one that worked: the failure left no entry in the table that the second
  // call could have reused.
  EXPECT_EQ(mmaps().size(), 2u);
}

TEST_F(RgnCanvasTest, ReplacedCanvasesAreMappedAgainAndOtherAnswersKeepTheMappings) {
  qv_rgn_canvas_info before{}, after{};
  ASSERT_EQ(qv_mpi_rgn_get_canvas_info(5, &before), 0);
  // Another answer (here a refused palette change) keeps the mapping.
  qv_rgn_attr same = overlay_attr(64, 32);
  // The injected refusal replaces the driver's answer, so the canvases behind the mapping have not
  // changed and it must stay usable.
  sim::control::inject(kRgn, cmd::set_attr, kIllegal);
  EXPECT_EQ(qv_mpi_rgn_set_attr(5, &same), kIllegal);
  EXPECT_TRUE(mapped(before.user_addr));
  // A new size makes the driver replace the canvases; the library reports success.
  qv_rgn_attr bigger = overlay_attr(128, 64);
  EXPECT_EQ(qv_mpi_rgn_set_attr(5, &bigger), 0);
  // The driver answers with the no-buffer code to say that the canvases were replaced. The library
  // takes it as the signal to drop its mappings and returns 0 to the caller.
  EXPECT_EQ(commands().back().answer, kNoBuf);
  EXPECT_FALSE(mapped(before.user_addr));
  ASSERT_EQ(qv_mpi_rgn_get_canvas_info(5, &after), 0);
  EXPECT_EQ(after.width, 128u);
  EXPECT_EQ(mmaps().size(), 2u);
  // Fills the whole of the larger canvas, which would run past a mapping still sized for 64 by 32.
  std::memset(after.user_addr, 1, after.stride * after.height);
}

// A canvas the driver moves without the replacement answer is mapped afresh, the old mapping
// unmapped with its own size; an index the table has no slot for is given back.
TEST_F(RgnCanvasTest, DriverAnswersThatWouldBreakTheTableAreHandled) {
  qv_rgn_canvas_info first{};
  ASSERT_EQ(qv_mpi_rgn_get_canvas_info(5, &first), 0);
  // The second region supplies real chip memory of another address and a larger size, so the
  // forged answer below points at something that can be mapped.
  const qv_rgn_attr big = overlay_attr(256, 128);
  ASSERT_EQ(qv_mpi_rgn_create(6, &big), 0);
  qv_rgn_canvas_info other{};
  ASSERT_EQ(qv_mpi_rgn_get_canvas_info(6, &other), 0);

  // Claims that canvas 0 of region 5 now lies where region 6 has its canvas. The table still holds
  // the old address for that index, so reusing the entry by index alone would return the wrong
  // memory.
  mpi::rgn_canvas_answer moved{};
  moved.handle = 5;
  moved.index = 0;
  moved.size = other.stride * other.height;
  moved.info = other;
  moved.info.user_addr = nullptr;
  sim::control::inject(kRgn, cmd::get_canvas, 0, 1, bytes_of(moved));
  qv_rgn_canvas_info info{};
  ASSERT_EQ(qv_mpi_rgn_get_canvas_info(5, &info), 0);
  EXPECT_FALSE(mapped(first.user_addr));
  ASSERT_TRUE(mapped(info.user_addr));
  EXPECT_EQ(sim::control::phys().lookup(info.user_addr)->phys, other.phys_addr);
  // Touches every byte of the new size, more than the old mapping held.
  std::memset(info.user_addr, 2, moved.size);

  mpi::rgn_canvas_answer bad = moved;
  // With two canvases the valid indexes are 0 and 1, so 2 is the first one out of range.
  bad.index = 2;
  sim::control::inject(kRgn, cmd::get_canvas, 0, 1, bytes_of(bad));
  const size_t maps = mmaps().size();
  CaptureStderr();
  EXPECT_EQ(qv_mpi_rgn_get_canvas_info(5, &info), kIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("canvas index: 2 is error!"));
  EXPECT_EQ(commands().back().cmd, cmd::put_canvas);
  // The bad index is caught before any mapping is made, so there is nothing to unmap; the canvas
  // just goes back to the driver.
  EXPECT_EQ(mmaps().size(), maps);
}

TEST_F(RgnCanvasTest, SystemExitUnmapsEveryCanvas) {
  qv_rgn_canvas_info a{}, b{};
  ASSERT_EQ(qv_mpi_rgn_get_canvas_info(5, &a), 0);
  // The update between the two reads makes the second one return the other canvas, so two mappings
  // exist when the system exits.
  ASSERT_EQ(qv_mpi_rgn_update_canvas(5), 0);
  ASSERT_EQ(qv_mpi_rgn_get_canvas_info(5, &b), 0);
  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  EXPECT_FALSE(mapped(a.user_addr));
  EXPECT_FALSE(mapped(b.user_addr));
  EXPECT_EQ(mpi_rgn_exit(), 0);  // nothing left to drop
}

TEST_F(RgnTest, CloseFdClosesAndReportsAFailedClose) {
  qv_rgn_attr attr = typed_attr(QV_RGN_LINE);
  ASSERT_EQ(qv_mpi_rgn_create(0, &attr), 0);
  EXPECT_EQ(qv_mpi_rgn_close_fd(), 0);
  ASSERT_EQ(qv_mpi_rgn_destroy(0), 0);
  // The destroy after the close had to open the node again, and region 0 was still known to the
  // driver at that point.
  EXPECT_EQ(sim::control::opens_of(kRgn), 2);
  sim::control::fail_next_close(kRgn);
  CaptureStderr();
  // A failed close is passed on to the caller here, unlike in the log module, where the same
  // failure gives 0.
  EXPECT_EQ(qv_mpi_rgn_close_fd(), -1);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("close region fail."));
}

// Paints regions with the driver's own draw call on a 64 by 48 picture, without running an
// encoder. Regions are still created and attached through the library, so the drawing uses the
// records that the calls sent.
class RgnDrawTest : public SimTest {
 protected:
  // The planes point into the picture's own vectors, so the picture must outlive them. Rows are
  // packed, one width apart, which luma() relies on as well.
  static sim::media::Planes planes_of(sim::media::Picture& p) {
    return {p.y.data(),
            p.u.data(),
            p.v.data(),
            static_cast<uint32_t>(p.width),
            static_cast<uint32_t>(p.height),
            static_cast<uint32_t>(p.width),
            static_cast<uint32_t>(p.chroma_width())};
  }
  // Luma 100 lies clear of both 16 for black and 235 for white, so a painted pixel can't be taken
  // for background. Chroma 128 is neutral.
  static sim::media::Picture grey() {
    sim::media::Picture p(64, 48);
    std::fill(p.y.begin(), p.y.end(), 100);
    std::fill(p.u.begin(), p.u.end(), 128);
    std::fill(p.v.begin(), p.v.end(), 128);
    return p;
  }
  static uint8_t luma(const sim::media::Picture& p, int x, int y) {
    return p.y[static_cast<size_t>(y) * p.width + x];
  }
  sim::RgnDriver& rgn() { return sim::control::driver<sim::RgnDriver>(kRgn); }
  sim::media::Picture drawn() {
    sim::media::Picture p = grey();
    rgn().draw(kVenc0, planes_of(p));
    return p;
  }
  // Creates a region of the type and attaches it to encoder channel 0. The visible flag and the
  // type are set before fill runs, so fill has just the type's own fields to add.
  void attach(qv_rgn_handle h, uint32_t type, const std::function<void(qv_rgn_chn_attr&)>& fill) {
    qv_rgn_attr a = typed_attr(type);
    ASSERT_EQ(qv_mpi_rgn_create(h, &a), 0);
    qv_rgn_chn_attr c{};
    c.show = 1;
    c.type = type;
    fill(c);
    ASSERT_EQ(qv_mpi_rgn_attach_to_chn(h, &kVenc0, &c), 0);
  }
};

// Covers fill, lines run between their points, mosaics even out their blocks, in layer order.
TEST_F(RgnDrawTest, CoversLinesAndMosaicsChangeOnlyTheirArea) {
  // The rectangle starts at 4,4 and is 8 by 6, so it covers columns 4 to 11 and rows 4 to 9. The
  // checks below take both corners and the first pixel outside on the left and right.
  attach(40, QV_RGN_COVER, [](qv_rgn_chn_attr& c) {
    c.attr.cover.rect = {4, 4, 8, 6};
    c.attr.cover.color = 0x000000;
    c.attr.cover.layer = 1;
  });
  attach(80, QV_RGN_LINE, [](qv_rgn_chn_attr& c) {
    c.attr.line = {1, 0xFFFFFF, {20, 40}, {40, 40}, {}};
  });
  EXPECT_TRUE(rgn().shows_on(kVenc0));
  EXPECT_FALSE(rgn().shows_on({QV_MOD_ID_VENC, 0, 1}));
  sim::media::Picture p = drawn();
  // Black and white come out as luma 16 and 235, the limits of video range, and not as 0 and 255.
  EXPECT_EQ(luma(p, 4, 4), 16);
  EXPECT_EQ(luma(p, 11, 9), 16);
  EXPECT_EQ(luma(p, 12, 9), 100);
  EXPECT_EQ(luma(p, 3, 4), 100);
  EXPECT_EQ(luma(p, 20, 40), 235);
  EXPECT_EQ(luma(p, 40, 40), 235);
  EXPECT_EQ(luma(p, 30, 41), 100);

  // A mosaic over a ramp makes each 8x8 block flat at the block's mean.
  sim::media::Picture ramp = grey();
  for (int y = 0; y < ramp.height; ++y) {
    // Luma is twice the column; the largest, 63 * 2 = 126, still fits a byte.
    for (int x = 0; x < ramp.width; ++x) ramp.y[y * ramp.width + x] = static_cast<uint8_t>(x * 2);
  }
  // The display attributes are read, changed and written back, because a write replaces the whole
  // record and would otherwise lose the rectangle.
  qv_rgn_chn_attr hidden{};
  ASSERT_EQ(qv_mpi_rgn_get_display_attr(40, &kVenc0, &hidden), 0);
  hidden.show = 0;
  ASSERT_EQ(qv_mpi_rgn_set_display_attr(40, &kVenc0, &hidden), 0);
  ASSERT_EQ(qv_mpi_rgn_detach_from_chn(80, &kVenc0), 0);
  attach(100, QV_RGN_MOSAIC, [](qv_rgn_chn_attr& c) {
    c.attr.mosaic.rect = {16, 0, 16, 8};
    c.attr.mosaic.blk_size = QV_RGN_MOSAIC_BLK_8;
  });
  rgn().draw(kVenc0, planes_of(ramp));
  // Columns 16 to 23 hold 32, 34 and so on to 46, whose mean is 39. The next block holds 48 to 62,
  // mean 55. Column 15 and row 8 lie just outside the mosaic and keep their ramp values.
  for (int x = 16; x < 24; ++x) EXPECT_EQ(luma(ramp, x, 3), 39);  // mean of 32..46
  for (int x = 24; x < 32; ++x) EXPECT_EQ(luma(ramp, x, 7), 55);
  EXPECT_EQ(luma(ramp, 15, 0), 30);
  EXPECT_EQ(luma(ramp, 16, 8), 32);
  EXPECT_EQ(luma(ramp, 4, 4), 8);  // the hidden cover
}

// The error-term walk from one point to the other, not clipped, each point a square of thick
// pixels: what a line region should draw.
sim::media::Picture walked_line(sim::media::Picture p, const qv_rgn_line_chn_attr& a) {
  // Thickness is held to 1 to 64, so 0 acts as 1. The square runs from x - half for thick pixels:
  // thickness 5 covers x - 2 to x + 2, thickness 2 covers x - 1 and x.
  const int64_t thick = std::clamp<int64_t>(a.thick, 1, 64), half = thick / 2;
  int64_t x = a.start.x, y = a.start.y;
  // dy is kept negative so that a single error term serves both axes. The 64-bit type keeps the
  // differences and the doubled error from overflowing for any pair of 32-bit coordinates.
  const int64_t dx = std::abs(int64_t{a.end.x} - x), dy = -std::abs(int64_t{a.end.y} - y);
  const int64_t sx = x < a.end.x ? 1 : -1, sy = y < a.end.y ? 1 : -1;
  int64_t err = dx + dy;
  for (;;) {
    // Squares wholly outside the picture are skipped at once, which matters for lines that take
    // millions of steps outside; the loops then clip the squares that cross an edge.
    if (x - half < p.width && x - half + thick > 0 && y - half < p.height && y - half + thick > 0) {
      for (int64_t py = std::max<int64_t>(0, y - half);
           py < std::min<int64_t>(p.height, y - half + thick); ++py) {
        for (int64_t px = std::max<int64_t>(0, x - half);
             px < std::min<int64_t>(p.width, x - half + thick); ++px) {
          p.y[static_cast<size_t>(py) * p.width + static_cast<size_t>(px)] = 235;
        }
      }
    }
    // The end test comes after the drawing and before the step, so the end point is drawn too, and
    // a line whose points coincide draws one square.
    if (x == a.end.x && y == a.end.y) break;
    // Both tests use the doubled error from before the step, since the first one changes err. From
    // 0,0 to 2,1: err starts at 1 and e2 = 2 passes both tests, giving 1,1; then e2 = 4 moves x
    // alone, giving 2,1.
    const int64_t e2 = 2 * err;
    if (e2 >= dy) err += dy, x += sx;
    if (e2 <= dx) err += dx, y += sy;
  }
  return p;
}

// Lines from points inside and outside the picture to a grid of end points around it (every
// octant, both axes, single points), and lines that run millions of pixels outside, draw what the
// walk between their points gives.
TEST_F(RgnDrawTest, LinesInEveryDirectionDrawTheWalkBetweenTheirPoints) {
  // One region is attached and then changed for each line through its display attributes, which
  // saves creating and destroying a region for each of about a thousand lines.
  attach(7, QV_RGN_LINE, [](qv_rgn_chn_attr& c) { c.attr.line = {1, 0xFFFFFF, {}, {}, {}}; });
  qv_rgn_chn_attr c{};
  ASSERT_EQ(qv_mpi_rgn_get_display_attr(7, &kVenc0, &c), 0);
  std::vector<qv_rgn_line_chn_attr> lines;
  const qv_rgn_point starts[] = {{30, 20}, {0, 47}, {-9, -5}, {70, 55}};
  for (qv_rgn_point s : starts) {
    // The picture is 64 by 48, so end points from -20 to 84 and from -20 to 68 go 20 pixels past
    // each side, and the last two starting points lie outside it as well.
    for (int32_t ey = -20; ey <= 68; ey += 11) {
      for (int32_t ex = -20; ex <= 84; ex += 13) {
        for (uint32_t thick : {1u, 2u, 5u}) lines.push_back({thick, 0xFFFFFF, s, {ex, ey}, {}});
      }
    }
    for (int32_t d = -3; d <= 3; ++d) {  // near-axis slopes and the point itself
      lines.push_back({1, 0xFFFFFF, s, {s.x + 40, s.y + d}, {}});
      lines.push_back({1, 0xFFFFFF, s, {s.x + d, s.y - 40}, {}});
    }
  }
  // These reach far outside so that the driver's way of entering the picture is compared with a
  // full walk. The error term at the edge must be the same as if all steps before it had been
  // taken.
  const qv_rgn_line_chn_attr far[] = {
      {64, 0xFFFFFF, {10, 20}, {2000000, 20}, {}},
      {3, 0xFFFFFF, {-1500000, -1000000}, {1500000, 1000037}, {}},
      {2, 0xFFFFFF, {1999999, -7}, {-1000000, 35}, {}},
      {64, 0xFFFFFF, {40, -2000000}, {7, 1999999}, {}},
      {9, 0xFFFFFF, {-2000000, 2000000}, {2000000, -2000000}, {}},
      {0, 0xFFFFFF, {-2000000, 70}, {2000000, -30}, {}},  // thickness 0 draws as 1
  };
  lines.insert(lines.end(), std::begin(far), std::end(far));
  for (const qv_rgn_line_chn_attr& line : lines) {
    SCOPED_TRACE(testing::Message() << "{" << line.start.x << "," << line.start.y << "}->{"
                                    << line.end.x << "," << line.end.y << "} x" << line.thick);
    c.attr.line = line;
    ASSERT_EQ(qv_mpi_rgn_set_display_attr(7, &kVenc0, &c), 0);
    const sim::media::Picture p = drawn();
    const sim::media::Picture want = walked_line(grey(), line);
    ASSERT_EQ(p.y, want.y);
    // White has neutral chroma, so the U plane has to equal that of the untouched grey picture.
    ASSERT_EQ(p.u, want.u);
  }

  // End points at the limits of their words: a diagonal through the origin, a horizontal band
  // and a steep line that crosses x = 0.5 just above row 0.
  struct Extreme {
    qv_rgn_line_chn_attr line;
    std::function<bool(int, int)> on;
  };
  constexpr int32_t kMin = INT32_MIN, kMax = INT32_MAX;
  // The third line goes from column 0 to 1 over all rows of the 32-bit range. Row 0 lies
  // 2147483648 rows from its start, just over half of 4294967295, so column 1 is already reached
  // in each row of the picture.
  const Extreme extremes[] = {
      {{1, 0xFFFFFF, {kMin, kMin}, {kMax, kMax}, {}}, [](int x, int y) { return x == y; }},
      {{3, 0xFFFFFF, {kMax, 10}, {kMin, 10}, {}}, [](int, int y) { return y >= 9 && y <= 11; }},
      {{1, 0xFFFFFF, {0, kMin}, {1, kMax}, {}}, [](int x, int) { return x == 1; }},
  };
  for (const Extreme& e : extremes) {
    c.attr.line = e.line;
    ASSERT_EQ(qv_mpi_rgn_set_display_attr(7, &kVenc0, &c), 0);
    const sim::media::Picture p = drawn();
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x)
        ASSERT_EQ(luma(p, x, y), e.on(x, y) ? 235 : 100) << x << "," << y;
    }
  }
}

// An index overlay takes its colours from the palette; a region in an open batch keeps showing
// what it showed when the batch began.
TEST_F(RgnDrawTest, OverlaysUseTheirPaletteAndBatchesHoldTheirRegions) {
  qv_rgn_attr a = overlay_attr(4, 2, QV_RGN_PIXEL_FORMAT_CLUT4);
  a.palette[1] = 0xFFFFFFFF;  // opaque white
  a.palette[2] = 0x00FFFFFF;  // transparent white
  ASSERT_EQ(qv_mpi_rgn_create(3, &a), 0);
  // Byte 0x12 is entry 1 then entry 2, so the first pixel is white and the second lets the grey
  // through. The top row reads 1, 2, 1, 1 and the bottom row 2, 1, 2, 2, which gives the luma
  // values checked below from point 10,20.
  uint8_t pixels[4] = {0x12, 0x11, 0x21, 0x22};  // rows of two bytes, the first pixel high
  qv_rgn_bmp bmp{QV_RGN_PIXEL_FORMAT_CLUT4, 4, 2, pixels};
  ASSERT_EQ(qv_mpi_rgn_set_bmp(3, &bmp), 0);
  qv_rgn_chn_attr c = overlay_chn(10, 20);
  ASSERT_EQ(qv_mpi_rgn_attach_to_chn(3, &kVenc0, &c), 0);
  sim::media::Picture p = drawn();
  EXPECT_EQ(luma(p, 10, 20), 235);
  EXPECT_EQ(luma(p, 11, 20), 100);
  EXPECT_EQ(luma(p, 13, 20), 235);
  EXPECT_EQ(luma(p, 10, 21), 100);
  EXPECT_EQ(luma(p, 14, 20), 100);  // beyond the region

  const qv_rgn_handle handles[2] = {3, 4};
  // A batch needs at least two handles. This cover is attached to no channel and so leaves the
  // picture alone.
  qv_rgn_attr cover = typed_attr(QV_RGN_COVER);
  ASSERT_EQ(qv_mpi_rgn_create(4, &cover), 0);
  uint32_t group;
  ASSERT_EQ(qv_mpi_rgn_batch_begin(&group, 2, handles), 0);
  // The move is accepted while the batch is open but stays out of sight until the batch ends; then
  // the old place turns grey and the new one white in the same picture.
  c.attr.overlay.point = {30, 30};
  ASSERT_EQ(qv_mpi_rgn_set_display_attr(3, &kVenc0, &c), 0);
  p = drawn();
  EXPECT_EQ(luma(p, 10, 20), 235);
  EXPECT_EQ(luma(p, 30, 30), 100);
  ASSERT_EQ(qv_mpi_rgn_batch_end(group), 0);
  p = drawn();
  EXPECT_EQ(luma(p, 10, 20), 100);
  EXPECT_EQ(luma(p, 30, 30), 235);
}

// A processing channel with a region gets a picture of its own with the region in it; the input
// and a channel without regions keep the camera's picture.
TEST_F(RgnDrawTest, ProcessingChannelsShowTheirRegions) {
  // With the clock under the test's control one frame can be sent, after the regions are in place.
  sim::control::use_manual_clock();
  qvtest::start_pools(24);
  qvtest::start_vi(0, 1280, 720);
  qv_vpss_grp_attr g = qvtest::vpss_grp_attr(1280, 720);
  ASSERT_EQ(qv_mpi_vpss_create_grp(0, &g), 0);
  ASSERT_EQ(qv_mpi_vpss_start_grp(0), 0);
  // Both channels have the size of the input and differ only in their regions, so channel 0 serves
  // as the comparison for channel 1.
  for (qv_vpss_chn chn : {0, 1}) {
    qv_vpss_chn_attr a = qvtest::vpss_chn_attr(1280, 720, 1);
    ASSERT_EQ(qv_mpi_vpss_set_chn_attr(0, chn, &a), 0);
    ASSERT_EQ(qv_mpi_vpss_enable_chn(0, chn), 0);
  }
  const qv_chn_addr vi{QV_MOD_ID_VI, 0, 0}, grp{QV_MOD_ID_VPSS, 0, 0}, chn1{QV_MOD_ID_VPSS, 0, 1};
  qv_rgn_attr cover = typed_attr(QV_RGN_COVEREX);
  ASSERT_EQ(qv_mpi_rgn_create(60, &cover), 0);
  qv_rgn_chn_attr c{};
  c.show = 1;
  c.type = QV_RGN_COVEREX;
  c.attr.cover.rect = {0, 192, 64, 32};  // over the white bar on the left
  c.attr.cover.color = 0x000000;
  ASSERT_EQ(qv_mpi_rgn_attach_to_chn(60, &chn1, &c), 0);
  qv_rgn_attr line = typed_attr(QV_RGN_LINE);
  ASSERT_EQ(qv_mpi_rgn_create(61, &line), 0);
  qv_rgn_chn_attr l{};
  l.show = 1;
  l.type = QV_RGN_LINE;
  l.attr.line = {2, 0xFFFFFF, {10, 10}, {30, 20}, {}};  // its fifth point is {14, 12}
  ASSERT_EQ(qv_mpi_rgn_attach_to_chn(61, &chn1, &l), 0);
  // The camera is bound last, so the first frame through the group already meets both regions.
  ASSERT_EQ(qv_mpi_sys_bind(&vi, &grp), 0);
  qvtest::advance_frames(1);

  // Columns 8 to 23 and rows 200 to 215 lie wholly inside the cover, which spans columns 0 to 63
  // and rows 192 to 223, so the mean is plain black.
  const qv_rect rect{8, 200, 16, 16};
  uint64_t luma[1] = {};
  ASSERT_EQ(qv_mpi_vpss_get_chn_rgn_luma(0, 1, 1, &rect, luma, 0), 0);
  EXPECT_EQ(luma[0], 16u);
  // The line passes through 14,12 and is 2 thick, so its square there covers columns 13 to 14 and
  // rows 11 to 12, exactly this rectangle. Any pixel left unpainted would show in the mean.
  const qv_rect on_line{13, 11, 2, 2};
  ASSERT_EQ(qv_mpi_vpss_get_chn_rgn_luma(0, 1, 1, &on_line, luma, 0), 0);
  EXPECT_EQ(luma[0], 235u);
  ASSERT_EQ(qv_mpi_vpss_get_chn_rgn_luma(0, 0, 1, &rect, luma, 0), 0);
  EXPECT_EQ(luma[0], 235u);
  // Reads the group's input through the same rectangle. If channel 1 had painted its cover into
  // the shared picture and not into one of its own, black would appear here and in channel 0.
  qv_vpss_grp_luma_result result{0, 0, luma};
  ASSERT_EQ(qv_mpi_vpss_get_grp_rgn_luma(0, 1, &rect, &result, 0), 0);
  EXPECT_EQ(luma[0], 235u);
}

}  // namespace
