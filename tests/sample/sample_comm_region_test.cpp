/*
 * Runs the region helpers of the sample layer against a simulated /dev/rgn and checks the result
 * from outside: attributes read back through wz_mpi_rgn calls, the driver's command log and the
 * canvas memory itself. Regions have to be created before they can be attached, given a bitmap or
 * drawn on. Handles follow from the type: overlays start at 0, extended overlays at 20, covers at
 * 40, extended covers at 60, lines at 80 and extended mosaics at 120, and the literal handles in
 * the tests rest on this. Pictures are generated in memory and handed over as temporary files.
 */
#include "sample/common/sample_comm_region.h"

#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "mpi/rgn_records.h"
#include "sim/nodes/rgn.h"
#include "support/bmp_writer.h"
#include "support/sim_test.h"

namespace {

using qvtest::BmpSpec;
using qvtest::Rgb;
using qvtest::SimTest;
using qvtest::TempFile;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The driver's answer both for a region that does not exist and for one that is not attached to
// the channel asked about.
constexpr qv_err_code kUnexist = static_cast<qv_err_code>(0xA0038009u);
constexpr qv_chn_addr kVenc1{QV_MOD_ID_VENC, 0, 1};

class SampleRegionTest : public SimTest {};

uint32_t format_of(qv_rgn_handle h) {
  qv_rgn_attr a{};
  // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
  EXPECT_EQ(wz_mpi_rgn_get_attr(h, &a), 0) << "handle " << h;
  return a.pixel_format;
}

// Follows the driver's region count through the whole test, because some calls return 0 without
// creating anything and the return value alone would not show it.
TEST_F(SampleRegionTest, CreateMakesEachTypesGroupWithItsAttributes) {
  ASSERT_EQ(sample_comm_region_create(8, QV_RGN_OVERLAY), 0);
  // Overlay formats change with every second handle. Other tests depend on this: handles 0 and 1
  // take CLUT2 pictures, 4 and 5 take ARGB1555.
  const uint32_t formats[] = {13, 13, 14, 14, 8, 8, 9, 9};
  for (qv_rgn_handle h = 0; h < 8; ++h) EXPECT_EQ(format_of(h), formats[h]) << h;
  qv_rgn_attr a{};
  ASSERT_EQ(wz_mpi_rgn_get_attr(4, &a), 0);
  EXPECT_EQ(a.bg_color, 0xFFFFu);
  EXPECT_EQ(a.width, 200u);
  EXPECT_EQ(a.canvas_num, 2u);
  EXPECT_EQ(a.palette[0], 0xFF0FFF0Fu);
  // 16 * 0xFFF0F is 0xFFF0F0, and the top byte makes it 0xFFFFF0F0. Entry 0 is the same pattern
  // times 1: 0xFF0FFF0F.
  EXPECT_EQ(a.palette[3], ((16u * 0xFFF0Fu) | 0xFF000000u));
  ASSERT_EQ(wz_mpi_rgn_get_attr(1, &a), 0);
  EXPECT_EQ(a.bg_color, 1u);

  auto& rgn = sim::control::driver<sim::RgnDriver>("/dev/rgn");
  EXPECT_EQ(sample_comm_region_create(3, QV_RGN_OVERLAY), 0);  // no group of three overlays
  EXPECT_EQ(rgn.region_count(), 8u);
  ASSERT_EQ(sample_comm_region_create(16, QV_RGN_MOSAICEX), 0);
  // Sixteen extended mosaics fill 120 to 135, so 135 is the last of the group and shows that the
  // loop ran to its end.
  ASSERT_EQ(wz_mpi_rgn_get_attr(135, &a), 0);
  EXPECT_EQ(a.type, static_cast<uint32_t>(QV_RGN_MOSAICEX));
  ASSERT_EQ(sample_comm_region_create(2, QV_RGN_OVERLAYEX), 0);
  EXPECT_EQ(format_of(21), 8u);
  EXPECT_EQ(sample_comm_region_create(1, QV_RGN_BUTT), 0);
  // 8 overlays, 16 extended mosaics and 2 extended overlays make 26; the QV_RGN_BUTT call returned
  // 0 but added none.
  EXPECT_EQ(rgn.region_count(), 26u);

  CaptureStdout();
  // The count must lie in 1 to 16: 16 was accepted above, 0 and 17 are the nearest values outside.
  // Type 8 is refused, while QV_RGN_BUTT gets past the check.
  EXPECT_EQ(sample_comm_region_create(0, QV_RGN_COVER), -1);
  EXPECT_EQ(sample_comm_region_create(17, QV_RGN_COVER), -1);
  EXPECT_EQ(sample_comm_region_create(1, 8), -1);
  const std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("handle_num is illegal 0!\n"));
  EXPECT_THAT(out, HasSubstr("handle_num is illegal 17!\n"));
  EXPECT_THAT(out, HasSubstr("]-"));
  EXPECT_THAT(out, HasSubstr("type is illegal 8!\n"));

  ASSERT_EQ(sample_comm_region_destroy(8, QV_RGN_OVERLAY), 0);
  ASSERT_EQ(sample_comm_region_destroy(16, QV_RGN_MOSAICEX), 0);
  // 26 less 8 and 16 leaves the two extended overlays, so destroying one type does not touch
  // another.
  EXPECT_EQ(rgn.region_count(), 2u);
}

// Every creation is checked, not only the last: a taken first handle fails the group.
TEST_F(SampleRegionTest, AFailedCreationAnywhereInTheGroupFailsIt) {
  qv_rgn_attr taken{};
  taken.type = QV_RGN_COVER;
  // Handles 0 and 40 are the first of the overlay and cover groups. With them taken, the first
  // creation of each group fails, and a later success must not hide that.
  ASSERT_EQ(wz_mpi_rgn_create(0, &taken), 0);
  ASSERT_EQ(wz_mpi_rgn_create(40, &taken), 0);
  CaptureStdout();
  EXPECT_EQ(sample_comm_region_create(2, QV_RGN_OVERLAY), -1);
  EXPECT_EQ(sample_comm_region_create(3, QV_RGN_COVER), -1);
  const std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("wz_mpi_rgn_create failed with 0xa0038008!\n"));
  EXPECT_THAT(out, HasSubstr("sample_comm_region_create failed! handle_num2,entype:0!\n"));
  // Destroy goes on past a failure.
  CaptureStdout();
  // The result is 0 although one destroy failed, so a caller learns of the failure from the
  // printed text alone.
  EXPECT_EQ(sample_comm_region_destroy(3, QV_RGN_COVER), 0);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("sample_comm_region_destroy failed!"));
}

// Each type has its own layout, so one handle of each is read back from the driver, and for
// overlays all six attached.
TEST_F(SampleRegionTest, AttachPlacesEachTypeAsLaidOut) {
  ASSERT_EQ(sample_comm_region_create(8, QV_RGN_OVERLAY), 0);
  ASSERT_EQ(sample_comm_region_attach_to_chn(6, QV_RGN_OVERLAY, &kVenc1), 0);
  // Handles 0 to 3 go down the diagonal in steps of 160. From handle 4 on, y starts again at 0
  // while x is 200, then 400.
  const qv_rgn_point expected[] = {{0, 0},     {160, 160}, {320, 320},
                                   {480, 480}, {200, 0},   {400, 160}};
  for (qv_rgn_handle h = 0; h < 6; ++h) {
    qv_rgn_chn_attr a{};
    ASSERT_EQ(wz_mpi_rgn_get_display_attr(h, &kVenc1, &a), 0);
    EXPECT_EQ(a.show, 1u);
    EXPECT_EQ(a.attr.overlay.point.x, expected[h].x) << h;
    EXPECT_EQ(a.attr.overlay.point.y, expected[h].y) << h;
    EXPECT_EQ(a.attr.overlay.layer, h);
    EXPECT_EQ(a.attr.overlay.fg_alpha, 128u);
    // The record has two words before attr, so word[n] here is word n + 2 of the record.
    EXPECT_EQ(a.attr.word[5], 1u);  // words 7 and 8 of the record
    EXPECT_EQ(a.attr.word[6], 1u);
  }

  ASSERT_EQ(sample_comm_region_create(4, QV_RGN_LINE), 0);
  ASSERT_EQ(sample_comm_region_attach_to_chn(4, QV_RGN_LINE, &kVenc1), 0);
  qv_rgn_chn_attr line{};
  ASSERT_EQ(wz_mpi_rgn_get_display_attr(83, &kVenc1, &line), 0);
  // Four lines take handles 80 to 83; 83 % 7 is 6, as 7 * 11 is 77.
  EXPECT_EQ(line.attr.line.thick, 83u % 7);
  EXPECT_EQ(line.attr.line.start.x, 500);
  EXPECT_EQ(line.attr.line.end.y, 350);

  ASSERT_EQ(sample_comm_region_create(2, QV_RGN_MOSAICEX), 0);
  ASSERT_EQ(sample_comm_region_attach_to_chn(2, QV_RGN_MOSAICEX, &kVenc1), 0);
  qv_rgn_chn_attr mosaic{};
  ASSERT_EQ(wz_mpi_rgn_get_display_attr(121, &kVenc1, &mosaic), 0);
  EXPECT_EQ(mosaic.attr.mosaic.blk_size, 2u);
  EXPECT_EQ(mosaic.attr.mosaic.rect.x, 200);

  ASSERT_EQ(sample_comm_region_create(2, QV_RGN_COVEREX), 0);
  ASSERT_EQ(sample_comm_region_attach_to_chn(2, QV_RGN_COVEREX, &kVenc1), 0);
  qv_rgn_chn_attr cover{};
  ASSERT_EQ(wz_mpi_rgn_get_display_attr(61, &kVenc1, &cover), 0);
  EXPECT_EQ(cover.attr.word[11], 255u);  // word 13: the colour
  EXPECT_EQ(cover.attr.cover.rect.width, 200u);

  EXPECT_EQ(sample_comm_region_detach_frm_chn(6, QV_RGN_OVERLAY, &kVenc1), 0);
  qv_rgn_chn_attr gone{};
  // The region itself still exists, as it was detached and not destroyed; what is gone is its
  // display attribute on this channel.
  EXPECT_EQ(wz_mpi_rgn_get_display_attr(0, &kVenc1, &gone), kUnexist);
  CaptureStdout();
  EXPECT_EQ(sample_comm_region_attach_to_chn(1, QV_RGN_COVER, nullptr), -1);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("kvr_chn is NULL !"));
}

// The third of three extended overlays does not exist: the first two are detached again.
TEST_F(SampleRegionTest, AFailedAttachDetachesTheGroupUpToIt) {
  ASSERT_EQ(sample_comm_region_create(2, QV_RGN_OVERLAYEX), 0);
  // Drops the creation commands, so the log holds what the attach call itself sent.
  sim::control::clear_trace();
  CaptureStdout();
  EXPECT_EQ(sample_comm_region_attach_to_chn(3, QV_RGN_OVERLAYEX, &kVenc1), -1);
  const std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("wz_mpi_rgn_attach_to_chn failed with 0xa0038009!"));
  // The clean-up also tries the handle whose attach failed, hence a detach error for 22 and three
  // detaches in the list below.
  EXPECT_THAT(out, HasSubstr("sample_region_detach_from_chn failed! handle:22\n"));
  std::vector<uint32_t> detached;
  for (auto& e : sim::control::commands_of("/dev/rgn")) {
    if (e.cmd != mpi::rgn_cmd::detach) continue;
    uint32_t h;
    // The handle is the first four bytes of the detach command's input; memcpy reads it without
    // assuming any alignment.
    std::memcpy(&h, e.in.data(), 4);
    detached.push_back(h);
  }
  EXPECT_EQ(detached, (std::vector<uint32_t>{20, 21, 22}));
  qv_rgn_chn_attr a{};
  EXPECT_EQ(wz_mpi_rgn_get_display_attr(20, &kVenc1, &a), kUnexist);
}

// 24-bit pictures of white and black become ARGB1555 0xFFFF and 0x8000, then index bytes.
TEST_F(SampleRegionTest, BitmapsAreConvertedToTheRegionsIndexFormats) {
  BmpSpec bmp;
  bmp.width = 8;
  bmp.height = 2;
  // The left four pixels are white and the right four black. At 2 bits a pixel each half fills one
  // byte, at 4 bits two bytes, which gives the rows expected below.
  bmp.color = [](int x, int) { return x < 4 ? Rgb{255, 255, 255} : Rgb{0, 0, 0}; };
  TempFile file(qvtest::make_bmp(bmp));
  struct Case {
    uint32_t format;
    std::vector<uint8_t> row;
  } cases[] = {{QV_RGN_PIXEL_FORMAT_CLUT2, {0xFF, 0x00}},
               {QV_RGN_PIXEL_FORMAT_CLUT4, {0xFF, 0xFF, 0x00, 0x00}}};
  for (const Case& c : cases) {
    region_load_info info{};
    info.file_name = file.path();
    info.pixel_format = c.format;
    ASSERT_EQ(region_mst_load_bmp(&info), 0);
    EXPECT_EQ(info.bmp.width, 8u);
    EXPECT_EQ(info.bmp.height, 2u);
    EXPECT_EQ(info.bmp.pixel_format, c.format);
    const auto* px = static_cast<const uint8_t*>(info.bmp.data);
    for (size_t row = 0; row < 2; ++row) {
      // Converted rows are packed without padding: row 1 starts at byte 2 for CLUT2 and at byte 4
      // for CLUT4.
      EXPECT_EQ(std::vector<uint8_t>(px + row * c.row.size(), px + (row + 1) * c.row.size()),
                c.row);
    }
    // The loader allocates the pixels and the caller owns them after a successful load, so each
    // one needs its own free.
    std::free(info.bmp.data);
  }
  region_load_info keyed{};
  keyed.file_name = file.path();
  keyed.pixel_format = QV_RGN_PIXEL_FORMAT_ARGB1555;
  keyed.color_key_enable = 1;
  keyed.color_key_value = 0x8000;  // black loses its alpha bit
  ASSERT_EQ(region_mst_load_bmp(&keyed), 0);
  const auto* px = static_cast<const uint8_t*>(keyed.bmp.data);
  EXPECT_EQ(px[0] | (px[1] << 8), 0xFFFF);
  // A pixel takes two bytes, low byte first, so bytes 8 and 9 are pixel 4, the first black one. It
  // matches the key 0x8000 and becomes 0x0000; white does not match and stays 0xFFFF.
  EXPECT_EQ(px[8] | (px[9] << 8), 0x0000);
  std::free(keyed.bmp.data);

  region_load_info other{};
  other.file_name = file.path();
  other.pixel_format = 12;
  CaptureStdout();
  EXPECT_EQ(region_mst_load_bmp(&other), -1);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("pixel format is not support!"));
}

// Loading the file sends nothing to the driver, so a good call shows up as a single command and a
// failed load as none.
TEST_F(SampleRegionTest, SetBitMapHandsTheLoadedBitmapOverAndNothingAfterAFailedLoad) {
  ASSERT_EQ(sample_comm_region_create(8, QV_RGN_OVERLAY), 0);
  BmpSpec bmp;
  bmp.width = 20;
  bmp.height = 10;
  TempFile file(qvtest::make_bmp(bmp));
  // Without this the eight creations would be counted too, and cmds[0] would not be the bitmap.
  sim::control::clear_trace();
  ASSERT_EQ(sample_comm_region_set_bit_map(5, file.path()), 0);
  auto cmds = sim::control::commands_of("/dev/rgn");
  ASSERT_EQ(cmds.size(), 1u);
  mpi::rgn_bmp_info sent;
  std::memcpy(&sent, cmds[0].in.data(), sizeof sent);
  EXPECT_EQ(sent.handle, 5u);
  EXPECT_EQ(sent.bmp.pixel_format, static_cast<uint32_t>(QV_RGN_PIXEL_FORMAT_ARGB1555));
  EXPECT_EQ(sent.bmp.width, 20u);
  EXPECT_EQ(sent.bmp.height, 10u);
  // The overlay group ends at handle 7. A handle outside it returns 0 and not an error.
  EXPECT_EQ(sample_comm_region_set_bit_map(9, file.path()), 0);  // not an overlay of the group

  sim::control::clear_trace();
  CaptureStdout();
  EXPECT_EQ(sample_comm_region_set_bit_map(1, "/nonexistent/pic.bmp"), -1);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("region_mst_load_bmp failed!handle"));
  EXPECT_TRUE(sim::control::commands_of("/dev/rgn").empty());
}

// The file is drawn straight into the canvas the driver lends, then shown.
TEST_F(SampleRegionTest, GetUpCanvasDrawsTheFileIntoTheCanvas) {
  ASSERT_EQ(sample_comm_region_create(8, QV_RGN_OVERLAY), 0);
  BmpSpec bmp;
  bmp.width = 50;
  bmp.height = 40;
  TempFile file(qvtest::make_bmp(bmp));
  ASSERT_EQ(sample_comm_region_get_up_canvas(4, file.path()), 0);
  auto cmds = sim::control::commands_of("/dev/rgn");
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds.back().cmd, mpi::rgn_cmd::update_canvas);
  mpi::rgn_canvas_answer answer;
  // The last command shows the canvas, so the one before it is the request that lent it. Its
  // answer holds the physical address and stride needed to find the pixels.
  std::memcpy(&answer, cmds[cmds.size() - 2].out.data(), sizeof answer);
  const auto* canvas = sim::control::phys().at<uint8_t>(answer.info.phys_addr);
  for (int y = 0; y < bmp.height; ++y) {
    for (int x = 0; x < bmp.width; ++x) {
      // The stride counts bytes and may be wider than the picture, so rows step by stride and
      // pixels by 2: pixel (3, 1) is at stride + 6.
      const size_t at = y * answer.info.stride + 2 * x;
      ASSERT_EQ(canvas[at] | (canvas[at + 1] << 8), qvtest::argb1555_of(bmp.color(x, y)))
          << x << "," << y;
    }
  }
  // A 2-bit canvas takes a 2-bit picture's packed rows.
  BmpSpec two_bit;
  two_bit.width = 10;
  two_bit.height = 3;
  two_bit.bit_count = 2;
  two_bit.palette_entries = 4;
  two_bit.color = [](int x, int y) { return Rgb{static_cast<uint8_t>((x + y) % 4), 0, 0}; };
  const auto two_bit_bytes = qvtest::make_bmp(two_bit);
  TempFile two_bit_file(two_bit_bytes);
  ASSERT_EQ(sample_comm_region_get_up_canvas(0, two_bit_file.path()), 0);
  cmds = sim::control::commands_of("/dev/rgn");
  std::memcpy(&answer, cmds[cmds.size() - 2].out.data(), sizeof answer);
  EXPECT_EQ(answer.info.pixel_format, static_cast<uint32_t>(QV_RGN_PIXEL_FORMAT_CLUT2));
  const auto* clut = sim::control::phys().at<uint8_t>(answer.info.phys_addr);
  for (int y = 0; y < two_bit.height; ++y) {
    // BMP pixels start at 14 + 40 + 4 * 4 = 70, after the two headers and four palette entries.
    // Rows are stored bottom up and padded to 4 bytes, so row 0 of three is at 70 + 2 * 4 = 78.
    // Ten 2-bit pixels need 20 bits, hence the 3 bytes compared.
    const uint8_t* file_row = two_bit_bytes.data() + 70 + (two_bit.height - 1 - y) * 4;
    EXPECT_EQ(std::memcmp(clut + y * answer.info.stride, file_row, 3), 0) << "row " << y;
  }

  // A picture larger than the canvas is refused and the canvas is not shown.
  BmpSpec big;
  // The canvas of handle 4 is 200 wide, so 201 is the smallest width that does not fit.
  big.width = 201;
  big.height = 10;
  TempFile too_big(qvtest::make_bmp(big));
  CaptureStdout();
  EXPECT_EQ(sample_comm_region_get_up_canvas(4, too_big.path()), -1);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("region_mst_update_canvas failed with"));
  // The log was not cleared and ended with update_canvas after the 2-bit picture. A different last
  // command shows that the refused call did borrow the canvas and then stopped before showing it.
  EXPECT_NE(sim::control::commands_of("/dev/rgn").back().cmd, mpi::rgn_cmd::update_canvas);
}

}  // namespace
