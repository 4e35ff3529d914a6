// The HDMI interface's constant tables and record layouts, entry by entry, against the values the
// interface is defined with: the format and timing tables, the sample-rate, bit-depth and
// deep-colour numbers, the infoframe value maps, and every word of the attribute and infoframe
// records. The expected values are held here, and first-match searches are done here over them.
#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "mpi/hdmi_records.h"
#include "qv_hdmi.h"
#include "sim/nodes/hdmi.h"
#include "support/sim_test.h"

namespace {

using namespace mpi::hdmi;

constexpr const char* kNode = "/dev/hdmi";
// One past the last format, 41. The interface gives it for a timing or code it cannot place, and
// the searches here use it for no match.
constexpr uint32_t kNone = 42;

// Row order is part of the expectation. Codes, sizes and formats repeat, and a lookup takes the
// first row that fits: nine rows have code 0, so looking up code 0 gives format 19.
struct Row {
  uint32_t code, clk, width, height, rate, format;
};
// {capability code, pixel clock kHz, width, height, rate x100, format}
constexpr Row kRows[] = {
    {0, 106500, 1440, 900, 6000, 19},      {0, 121750, 1400, 1050, 6000, 20},
    {0, 83500, 1280, 800, 6000, 16},       {0, 146250, 1680, 1050, 6000, 22},
    {0, 162000, 1600, 1200, 6000, 21},     {0, 268500, 2560, 1600, 6000, 26},
    {0, 119375, 2560, 1440, 3000, 24},     {0, 238750, 2560, 1440, 6000, 25},
    {0, 148500, 1920, 2160, 3000, 27},     {1, 25175, 640, 480, 6000, 13},
    {2, 27000, 720, 480, 6000, 10},        {3, 27000, 720, 480, 6000, 10},
    {4, 74250, 1280, 720, 6000, 7},        {5, 74250, 1920, 1080, 6000, 5},
    {6, 27000, 720, 480, 6000, 12},        {7, 27000, 720, 480, 6000, 12},
    {16, 148500, 1920, 1080, 6000, 0},     {17, 27000, 720, 576, 5000, 9},
    {18, 27000, 720, 576, 5000, 9},        {19, 74250, 1280, 720, 5000, 8},
    {20, 74250, 1920, 1080, 5000, 6},      {21, 27000, 1440, 576, 5000, 11},
    {22, 27000, 1440, 576, 5000, 11},      {31, 148500, 1920, 1080, 5000, 1},
    {32, 74250, 1920, 1080, 2400, 4},      {33, 74250, 1920, 1080, 2500, 3},
    {34, 74250, 1920, 1080, 3000, 2},      {93, 297000, 3840, 2160, 2400, 28},
    {94, 297000, 3840, 2160, 2500, 29},    {95, 297000, 3840, 2160, 3000, 30},
    {96, 594000, 3840, 2160, 5000, 31},    {97, 594000, 3840, 2160, 6000, 32},
    {98, 297000, 4096, 2160, 2400, 33},    {99, 297000, 4096, 2160, 2500, 34},
    {100, 297000, 4096, 2160, 3000, 35},   {101, 594000, 4096, 2160, 5000, 36},
    {102, 594000, 4096, 2160, 6000, 37},   {103, 297000, 3840, 2160, 2400, 28},
    {104, 297000, 3840, 2160, 2500, 29},   {105, 297000, 3840, 2160, 3000, 30},
    {106, 594000, 3840, 2160, 5000, 31},   {107, 594000, 3840, 2160, 6000, 32},
    {118, 1188000, 3840, 2160, 12000, 38}, {219, 1188000, 4096, 2160, 12000, 39},
    {196, 1188000, 7680, 4320, 3000, 40},  {520, 40000, 800, 600, 6000, 14},
    {524, 65000, 1024, 768, 6000, 15},     {529, 162000, 1600, 1200, 6000, 21},
    {536, 108000, 1280, 1024, 6000, 17},   {539, 85500, 1360, 768, 6000, 18},
    {552, 154000, 1920, 1200, 6000, 23},   {256, 297000, 3840, 2160, 3000, 30},
    {257, 297000, 3840, 2160, 2500, 29},   {258, 297000, 3840, 2160, 2400, 28},
    {259, 297000, 4096, 2160, 2400, 33},
};
// The tests loop over whatever is in the table, so a lost row would otherwise just shrink the
// coverage without failing.
static_assert(std::size(kRows) == 55);

// {format, driver timing}
constexpr uint32_t kTimingOf[42][2] = {
    {0, 50},   {1, 52},   {2, 55},   {3, 54},   {4, 53},   {5, 49},   {6, 51},
    {7, 13},   {8, 12},   {9, 5},    {10, 2},   {11, 22},  {12, 18},  {13, 1},
    {14, 102}, {15, 104}, {16, 108}, {17, 111}, {18, 138}, {19, 115}, {20, 114},
    {21, 120}, {22, 121}, {23, 126}, {24, 135}, {25, 136}, {26, 131}, {27, 134},
    {28, 61},  {29, 62},  {30, 63},  {31, 65},  {32, 66},  {33, 69},  {34, 70},
    {35, 71},  {36, 73},  {37, 74},  {38, 68},  {39, 76},  {40, 87},  {41, 133}};

// The index is the interface's sample-rate number: 8 stands for 44100 and 9 for 48000.
constexpr uint32_t kRateHz[14] = {0,     8000,  11025, 12000, 16000, 22050,  24000,
                                  32000, 44100, 48000, 88200, 96000, 176400, 192000};

// Driver bits back to the interface's number: 0..33 by the byte table, above it 7.
uint32_t bits_number(uint32_t bits) {
  // Only exact widths have a number: 24 gives 5, while 17 and 33 both end at 7.
  static const uint32_t kKnown[][2] = {{0, 0}, {8, 1}, {16, 2}, {18, 3}, {20, 4}, {24, 5}, {32, 6}};
  for (const auto& k : kKnown) {
    if (k[0] == bits) return k[1];
  }
  return 7;
}

// Rates outside the table give 15, not 14, so the result for an unknown rate is not simply the
// next index.
uint32_t rate_number(uint32_t hz) {
  for (uint32_t n = 0; n < 14; ++n) {
    if (kRateHz[n] == hz) return n;
  }
  return 15;
}

// Returns at the first match, which need not be the row a test started from. Searching 720x480 at
// 6000 for the row with code 6, whose own format is 12, stops earlier at code 2 and gives 10.
template <class Match>
uint32_t first_row_format(Match match) {
  for (const Row& r : kRows) {
    if (match(r)) return r.format;
  }
  return kNone;
}

// Writes one word at a byte offset in host order; memcpy avoids any alignment demand on the byte
// array. The caller keeps off + 4 within the record.
void put(CapabilityRecord& c, uint32_t off, uint32_t v) { std::memcpy(c.bytes + off, &v, 4); }

// Matches on both command and record size and keeps the last hit. With no match the result is
// empty, so a comparison with a full record fails.
template <class Record>
std::vector<uint8_t> last_sent(uint32_t cmd) {
  std::vector<uint8_t> r;
  for (auto& e : sim::control::commands_of(kNode)) {
    if (e.cmd == cmd && e.in.size() == sizeof(Record)) r = e.in;
  }
  return r;
}

// A trailing part shorter than four bytes would be dropped by the division, so this suits records
// made wholly of 32-bit words.
std::vector<uint32_t> words_of(const std::vector<uint8_t>& b) {
  std::vector<uint32_t> w(b.size() / 4);
  std::memcpy(w.data(), b.data(), w.size() * 4);
  return w;
}

// Lists every format whose flag is set, so comparing the result also catches flags that should
// have stayed clear.
std::vector<uint32_t> flagged(const uint32_t* flags) {
  std::vector<uint32_t> out;
  for (uint32_t f = 0; f < QV_HDMI_FORMAT_COUNT; ++f) {
    if (flags[f]) out.push_back(f);
  }
  return out;
}

// Gives the expected result in the shape flagged returns: one format, or an empty list for kNone.
std::vector<uint32_t> flag_of(uint32_t format) {
  return format == kNone ? std::vector<uint32_t>{} : std::vector<uint32_t>{format};
}

// Holds the round trips shared by the tests. The sent_ helpers return the record that the driver
// was given, and the _back helpers plant a driver record and return what the public call makes of
// it.
class HdmiTableTest : public qvtest::SimTest {
 protected:
  // The interface must be initialised before a device is opened, and both come after the base
  // fixture's own set-up.
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_EQ(qv_mpi_hdmi_init(), 0);
    ASSERT_EQ(qv_mpi_hdmi_open(0), 0);
  }
  void TearDown() override {
    // Runs before the base tear-down, the reverse of the order in SetUp.
    qv_mpi_hdmi_deinit();
    SimTest::TearDown();
  }
  static sim::HdmiDriver& drv() { return sim::control::driver<sim::HdmiDriver>(kNode); }

  // Gives the simulated driver the whole capability record, then reads it through the public call.
  // Each use replaces the record, so a case starts from its own zeroed one.
  static qv_hdmi_sink_capability sink(const CapabilityRecord& c) {
    drv().set_capability(c);
    qv_hdmi_sink_capability u{};
    EXPECT_EQ(qv_mpi_hdmi_get_sink_capability(0, &u), 0);
    return u;
  }
  static std::vector<uint8_t> sent_attr(qv_hdmi_attr a) {
    // Without clearing first, a call that sent nothing would return the record left by the
    // previous one.
    sim::control::clear_trace();
    EXPECT_EQ(qv_mpi_hdmi_set_attr(0, &a), 0);
    return last_sent<AttrRecord>(kSetAttr);
  }
  static std::vector<uint8_t> sent_infoframe(const qv_hdmi_infoframe& f) {
    sim::control::clear_trace();
    EXPECT_EQ(qv_mpi_hdmi_set_infoframe(0, &f), 0);
    return last_sent<InfoframeRecord>(kSetInfoframe);
  }
  static qv_hdmi_avi_infoframe avi_back(const std::vector<uint8_t>& record) {
    // The injected record stands in for whatever the driver holds, so values that the setter would
    // not accept can be read back as well.
    sim::control::inject(kNode, kGetInfoframe, 0, 1, record);
    qv_hdmi_infoframe f{};
    EXPECT_EQ(qv_mpi_hdmi_get_infoframe(0, QV_HDMI_INFOFRAME_TYPE_AVI, &f), 0);
    return f.infoframe_unit.avi_infoframe;
  }
  static qv_hdmi_attr attr_back(const AttrRecord& r) {
    // The record is given as the driver's answer, so rates and depths outside the tables can be
    // tried without setting them first.
    sim::control::inject(kNode, kGetAttr, 0, 1, qvtest::bytes_of(r));
    qv_hdmi_attr a{};
    EXPECT_EQ(qv_mpi_hdmi_get_attr(0, &a), 0);
    return a;
  }
};

// Only the format varies. The 9 and the 2 are table numbers, sent as 48000 and 16, and the last
// field is a pixel clock of zero.
qv_hdmi_attr attr_of(uint32_t format) { return {1, format, 0, 1, 9, 2, 0, 0, 0}; }

qv_hdmi_infoframe avi_of(uint32_t timing_mode) {
  qv_hdmi_infoframe f{};
  f.infoframe_type = QV_HDMI_INFOFRAME_TYPE_AVI;
  // Everything but the timing is zero except the ninth field, the active aspect ratio. Its
  // accepted values run from 2 to 15, so zero would not do there and 8 is used.
  f.infoframe_unit.avi_infoframe = {timing_mode, 0, 0, 0, 0, 0, 0, 0, 8, 0,
                                    0,           0, 0, 0, 0, 0, 0, 0, 0};
  return f;
}

// Zeroes all but the type and the one word under test, so the field read back depends on that word
// alone. The offset counts from the start of the record.
std::vector<uint8_t> avi_record(uint32_t off, uint32_t value) {
  InfoframeRecord r{};
  r.type = kInfoframeAvi;
  std::vector<uint8_t> b = qvtest::bytes_of(r);
  std::memcpy(b.data() + off, &value, 4);
  return b;
}

uint32_t word(const std::vector<uint8_t>& b, uint32_t off) {
  uint32_t v = 0;
  // Reads past the end give 0 instead of touching memory beyond the vector, as happens when no
  // record was found.
  if (off + 4 <= b.size()) std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST_F(HdmiTableTest, EveryFormatAndDriverTimingPairBothWays) {
  ::testing::internal::CaptureStderr();
  // The table holds formats 0 to 41 once each, so both directions are checked from the same pair.
  // Format 7, for example, must go out as 13, and 13 must come back as 7.
  for (const auto& [format, timing] : kTimingOf) {
    SCOPED_TRACE(format);
    // The driver's timing back to the format.
    EXPECT_EQ(avi_back(avi_record(64, timing)).timing_mode, format);
    // And out: every format an infoframe may carry, and the user-defined one in the attributes.
    if (format <= 40 && format != 31 && format != 32 && format != 36 && format != 37) {
      // The four formats left out, 31, 32, 36 and 37, are those with a 594000 kHz clock in kRows.
      // For them only the reading direction is checked.
      EXPECT_EQ(word(sent_infoframe(avi_of(format)), 64), timing);
    }
    if (format == 41) {
      // Format 41 has no row in kRows and goes out through the attributes instead, where the
      // timing sits at byte 16.
      EXPECT_EQ(word(sent_attr(attr_of(format)), 16), timing);
    }
  }
  // Values that no pair uses, including 0 and a gap between used ones such as 64, must come back
  // as no format.
  for (uint32_t stray : {0u, 3u, 64u, 200u})
    EXPECT_EQ(avi_back(avi_record(64, stray)).timing_mode, kNone);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(HdmiTableTest, AttributesCarryTheFirstTimingRowsPixelClock) {
  for (uint32_t format = 0; format <= 35; ++format) {
    if (format == 31 || format == 32) continue;  // refused as HDMI 2.0
    SCOPED_TRACE(format);
    const auto sent = sent_attr(attr_of(format));
    EXPECT_EQ(word(sent, 16), kTimingOf[format][1]);
    // A value no row has, so a format without a row could not pass by chance.
    uint32_t clk = 0xFFFFFFFFu;
    // Walking backwards lets each earlier row overwrite a later one, which leaves the clock of the
    // first row with this format.
    for (auto r = std::rbegin(kRows); r != std::rend(kRows); ++r) {
      if (r->format == format) clk = r->clk;
    }
    // attr_of passes a pixel clock of 0, so the value at byte 20 must have come from the table.
    EXPECT_EQ(word(sent, 20), clk);
  }
}

TEST_F(HdmiTableTest, EveryTimingRowIsFoundByCodeStandardAndDetailedTiming) {
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    SCOPED_TRACE(i);
    // The expected format is that of the first row with this code, not of row i. The second row
    // has format 20 but code 0, so 19 is expected.
    const uint32_t by_code = first_row_format([&](const Row& r) { return r.code == row.code; });
    CapabilityRecord c{};
    // The same code goes into the native field and all three lists, so a single search gives the
    // answer for four outputs.
    put(c, cap::kNative, row.code);
    put(c, cap::kCodeCount, 1);
    put(c, cap::kCodes, row.code);
    put(c, cap::kSecondCount, 1);
    put(c, cap::kSecond, row.code);
    put(c, cap::kThirdCount, 1);
    put(c, cap::kThird, row.code);
    auto u = sink(c);
    EXPECT_EQ(u.native_video_format, by_code);
    EXPECT_EQ(flagged(u.video_format_supported), flag_of(by_code));
    EXPECT_EQ(flagged(u.y420_format_supported), flag_of(by_code));
    EXPECT_EQ(flagged(u.only_y420_format_supported), flag_of(by_code));

    // A standard timing names its refresh rate in hertz; a rate up to half a hertz above it
    // matches.
    const uint32_t hz = row.rate / 100;
    // Row rates are in hundredths of a hertz, hence 100 * hz. All of them are whole hertz, so with
    // a 50-unit window only equal rates match here: 60 Hz fits 6000 and no other rate in the
    // table.
    const uint32_t by_standard = first_row_format([&](const Row& r) {
      return r.width == row.width && r.height == row.height && r.rate - 50 <= 100 * hz &&
             100 * hz <= r.rate;
    });
    c = {};
    // Each standard timing takes 12 bytes, three words. Using slot i % 8 moves the cases through
    // eight slots, and the zeroed ones must add no format.
    put(c, cap::kStdTimings + 12 * (i % 8), row.width);
    put(c, cap::kStdTimings + 12 * (i % 8) + 4, row.height);
    put(c, cap::kStdTimings + 12 * (i % 8) + 8, hz);
    EXPECT_EQ(flagged(sink(c).video_format_supported), flag_of(by_standard));

    // A detailed timing matches up to 100 kHz below a row's clock.
    for (uint32_t clk : {row.clk, row.clk - 100, row.clk - 101, row.clk + 1}) {
      SCOPED_TRACE(clk);
      // The four clocks sit on and just beyond both edges: for 74250, 74150 still matches while
      // 74149 and 74251 do not. The refresh rate plays no part, so the 1280x720 row at 5000 yields
      // format 7 from the earlier row at 6000.
      const uint32_t by_detailed = first_row_format([&](const Row& r) {
        return r.width == row.width && r.height == row.height && r.clk - 100 <= clk && clk <= r.clk;
      });
      c = {};
      // The count makes slot i % 10 the last one in use, so the reader has to pass over the empty
      // entries before it. With i = 13 the count is 4 and the data is in slot 3.
      put(c, cap::kDetailedCount, 1 + i % 10);
      const uint32_t t = cap::kDetailed + 68 * (i % 10);
      // Within a 68-byte entry the height is at 8, the width at 20 and the clock at 64.
      put(c, t + 20, row.width), put(c, t + 8, row.height), put(c, t + 64, clk);
      EXPECT_EQ(flagged(sink(c).video_format_supported), flag_of(by_detailed));
    }
  }
}

TEST_F(HdmiTableTest, EstablishedTimingCodes) {
  for (uint32_t code = 0; code < 17; ++code) {
    SCOPED_TRACE(code);
    CapabilityRecord c{};
    put(c, cap::kEstCount, 1);
    put(c, cap::kEstCodes, code);
    // Three codes map to a format, and 0 and 5 share format 14. The others in 0..16 must set no
    // flag at all.
    const uint32_t format = code == 0 || code == 5 ? 14 : code == 11 ? 15 : kNone;
    EXPECT_EQ(flagged(sink(c).video_format_supported), flag_of(format));
  }
}

TEST_F(HdmiTableTest, SampleRatesBitDepthsAndDeepColourFromTheDriver) {
  std::vector<uint32_t> rates(kRateHz, kRateHz + 14);
  // Adds values below, between and above the known rates, up to the largest 32-bit number; for
  // each of them 15 is expected.
  for (uint32_t odd : {1u, 7999u, 44000u, 64000u, 384000u, 0xFFFFFFFFu}) rates.push_back(odd);
  for (uint32_t hz : rates) {
    SCOPED_TRACE(hz);
    AttrRecord r{};
    r.sample_rate = hz;
    EXPECT_EQ(attr_back(r).sample_rate, rate_number(hz));
  }
  // Going to 40 passes the last known width, 32, and so covers values beyond the end of a table as
  // well as its gaps.
  for (uint32_t bits = 0; bits <= 40; ++bits) {
    SCOPED_TRACE(bits);
    AttrRecord r{};
    r.bit_depth = bits;
    EXPECT_EQ(attr_back(r).bit_depth, bits_number(bits));
  }
  for (uint32_t deep : {0u, 1u, 2u, 3u, 4u, 254u, 255u, 256u}) {
    SCOPED_TRACE(deep);
    AttrRecord r{};
    r.deep_color = deep;
    // 255 reads as 0, while its neighbours 254 and 256 read as 3 like other values above 2.
    EXPECT_EQ(attr_back(r).deep_color_mode, deep == 255 ? 0 : deep <= 2 ? deep : 3);
  }

  // The sink's audio entries: every rate and every bit count, in the entries' slots.
  CapabilityRecord c{};
  // Each of the 16 entries has eight rates starting at byte 4. The 20 test rates repeat over the
  // 128 slots, and since 20 is no multiple of 8, a rate moves to other positions within an entry.
  for (size_t k = 0; k < 16 * 8; ++k) {
    put(c, cap::kAudio + cap::kAudioEntry * (k / 8) + 4 + 4 * (k % 8), rates[k % rates.size()]);
  }
  // The six bit counts start at byte 36, straight after the eight rate words. The 96 slots take 0
  // to 40 in turn, so each value occurs at least twice.
  for (size_t k = 0; k < 16 * 6; ++k) {
    put(c, cap::kAudio + cap::kAudioEntry * (k / 6) + 36 + 4 * (k % 6),
        static_cast<uint32_t>(k % 41));
  }
  // Both sets are in place before the single read, so rates and bit counts that overlapped would
  // spoil each other.
  const auto u = sink(c);
  for (size_t k = 0; k < 16 * 8; ++k) {
    EXPECT_EQ(u.audio_info[k / 8].sample_rate[k % 8], rate_number(rates[k % rates.size()])) << k;
  }
  for (size_t k = 0; k < 16 * 6; ++k) {
    EXPECT_EQ(u.audio_info[k / 6].bit_depth[k % 6], bits_number(static_cast<uint32_t>(k % 41)))
        << k;
  }
}

TEST_F(HdmiTableTest, AttributeRecordWordByWord) {
  struct Case {
    qv_hdmi_attr attr;
    std::vector<uint32_t> words;
  };
  // The pixel clock comes from the table unless the format is 41: the first case passes 5 and
  // sends 146250, the second passes 12345 and sends it as given. The seventh and eighth attributes
  // swap places, landing in the last and the second-to-last word.
  const Case cases[] = {
      {{1, 22, 1, 1, 8, 2, 1, 0, 5},
       {0, 1, 1, 22, 121, 146250, 0, 0, 1, 0, 1, 44100, 16, 1, 1, 0, 0, 0, 1}},
      {{0, 41, 0, 0, 7, 2, 0, 1, 12345},
       {0, 0, 1, 41, 133, 12345, 0, 0, 0, 0, 0, 32000, 16, 1, 1, 0, 0, 1, 0}},
      {{1, 13, 2, 1, 9, 2, 1, 1, 0},
       {0, 1, 1, 13, 1, 25175, 0, 0, 2, 0, 1, 48000, 16, 1, 1, 0, 0, 1, 1}},
  };
  ::testing::internal::CaptureStderr();  // the DVI warning
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attr.video_format);
    EXPECT_EQ(words_of(sent_attr(c.attr)), c.words);
  }
  ::testing::internal::GetCapturedStderr();
}

// Offsets into the 92-byte driver infoframe record, each a byte, a 16-bit or a 32-bit field.
struct Field {
  // The width is in bytes: 1, 2 or 4.
  uint32_t off, width, value;
};

std::vector<uint8_t> record_of(std::initializer_list<Field> fields) {
  // Starts from zeros at full record size, so comparing with a sent record also requires each byte
  // not named in the list to be zero.
  std::vector<uint8_t> b(sizeof(InfoframeRecord), 0);
  // Copies the first width bytes of a 32-bit value, which are its low bytes on a little-endian
  // host. The caller keeps off + width inside the record.
  for (const Field& f : fields) std::memcpy(b.data() + f.off, &f.value, f.width);
  return b;
}

TEST_F(HdmiTableTest, InfoframeRecordsByteByByte) {
  qv_hdmi_infoframe avi{};
  avi.infoframe_type = QV_HDMI_INFOFRAME_TYPE_AVI;
  // The last four values differ from one another, so swapped 16-bit fields would be noticed. The
  // leading 7 is a format and is expected as driver timing 13 at byte 64.
  avi.infoframe_unit.avi_infoframe = {7, 2, 1, 2, 1, 3,      5,      4,      9,     2,
                                      1, 1, 4, 3, 1, 0x1111, 0x2222, 0x3333, 0x4444};
  EXPECT_EQ(
      sent_infoframe(avi),
      record_of({{4, 4, 0x82},   {16, 4, 2}, {20, 4, 1},      {24, 4, 1},      {28, 4, 0},
                 {32, 4, 1},     {36, 4, 3}, {40, 4, 4},      {44, 4, 9},      {48, 4, 1},
                 {52, 4, 5},     {56, 4, 1}, {60, 4, 2},      {64, 4, 13},     {72, 4, 1},
                 {76, 4, 3},     {80, 1, 5}, {82, 2, 0x1111}, {84, 2, 0x2222}, {86, 2, 0x3333},
                 {88, 2, 0x4444}}));
  qv_hdmi_infoframe audio{};
  audio.infoframe_type = QV_HDMI_INFOFRAME_TYPE_AUDIO;
  // The order changes on the way out: 11 precedes 2 here, but goes to byte 40 while 2 goes to byte
  // 36.
  audio.infoframe_unit.audio_infoframe = {5, 14, 3, 6, 0x1F, 11, 2, 1};
  EXPECT_EQ(sent_infoframe(audio), record_of({{4, 4, 0x84},
                                              {14, 1, 5},
                                              {16, 4, 14},
                                              {20, 4, 3},
                                              {24, 4, 6},
                                              {32, 1, 0x1F},
                                              {36, 4, 2},
                                              {40, 1, 11},
                                              {44, 4, 1}}));
  qv_hdmi_infoframe vendor{};
  vendor.infoframe_type = QV_HDMI_INFOFRAME_TYPE_VENDORSPEC;
  // The length occupies one byte at 33 and the data follows directly from 34. The bytes after the
  // third must stay zero.
  vendor.infoframe_unit.vendorspec_infoframe.data_len = 3;
  std::memcpy(vendor.infoframe_unit.vendorspec_infoframe.data, "\x7A\x7B\x7C", 3);
  EXPECT_EQ(sent_infoframe(vendor),
            record_of({{4, 4, 0x81}, {33, 1, 3}, {34, 1, 0x7A}, {35, 1, 0x7B}, {36, 1, 0x7C}}));
}

// One AVI field both ways: each value the interface accepts goes out as `out`, and each driver
// value from 0 to 20 comes back as `back` gives it.
struct AviMap {
  const char* name;
  // A pointer to member lets one loop set and read whichever field the entry names.
  uint32_t qv_hdmi_avi_infoframe::*field;
  uint32_t off;
  uint32_t first, last;  // the accepted values
  // Called only with values from first to last, so it may index a table without a range check.
  uint32_t (*out)(uint32_t);
  // Called with 0 to 20 whatever the accepted range is, so it must have an answer for values
  // outside it.
  uint32_t (*back)(uint32_t);
};

// Indexed by value minus 2. The values 5, 6, 7 and 12 are accepted but sent as 16; 12, for
// instance, reads index 10. The others go out unchanged.
constexpr uint32_t kActiveAspect[14] = {2, 3, 4, 16, 16, 16, 8, 9, 10, 11, 16, 13, 14, 15};

// Most fields turn an unknown driver value into the number after the last known one, such as 3 for
// scan_info. The exceptions are color_space, which falls back to 0 and still lets 3 through, and
// the last three, which return whatever the driver gave.
const AviMap kAviMaps[] = {
    {"color_space", &qv_hdmi_avi_infoframe::color_space, 16, 0, 2, [](uint32_t v) { return v; },
     [](uint32_t v) { return v >= 1 && v <= 3 ? v : 0u; }},
    {"scan_info", &qv_hdmi_avi_infoframe::scan_info, 32, 0, 2, [](uint32_t v) { return v; },
     [](uint32_t v) { return v <= 2 ? v : 3u; }},
    {"ex_colorimetry", &qv_hdmi_avi_infoframe::ex_colorimetry, 52, 0, 6,
     [](uint32_t v) { return v; }, [](uint32_t v) { return v <= 6 ? v : 7u; }},
    {"aspect_ratio", &qv_hdmi_avi_infoframe::aspect_ratio, 40, 0, 4, [](uint32_t v) { return v; },
     [](uint32_t v) { return v <= 4 ? v : 5u; }},
    {"rgb_quant", &qv_hdmi_avi_infoframe::rgb_quant, 56, 0, 2, [](uint32_t v) { return v; },
     [](uint32_t v) { return v <= 2 ? v : 3u; }},
    {"ycc_quant", &qv_hdmi_avi_infoframe::ycc_quant, 72, 0, 1, [](uint32_t v) { return v; },
     [](uint32_t v) { return v <= 1 ? v : 2u; }},
    {"active_aspect_ratio", &qv_hdmi_avi_infoframe::active_aspect_ratio, 44, 2, 15,
     [](uint32_t v) { return kActiveAspect[v - 2]; },
     [](uint32_t v) { return v >= 2 && v <= 15 ? kActiveAspect[v - 2] : 16u; }},
    {"colorimetry", &qv_hdmi_avi_infoframe::colorimetry, 36, 0, 3, [](uint32_t v) { return v; },
     [](uint32_t v) { return v; }},
    {"pic_scaling", &qv_hdmi_avi_infoframe::pic_scaling, 60, 0, 3, [](uint32_t v) { return v; },
     [](uint32_t v) { return v; }},
    {"content_type", &qv_hdmi_avi_infoframe::content_type, 76, 0, 3, [](uint32_t v) { return v; },
     [](uint32_t v) { return v; }},
};

TEST_F(HdmiTableTest, AviValueMapsBothWays) {
  for (const AviMap& m : kAviMaps) {
    SCOPED_TRACE(m.name);
    for (uint32_t v = m.first; v <= m.last; ++v) {
      // Starting from a fresh infoframe for each value keeps earlier settings out of the record.
      qv_hdmi_infoframe f = avi_of(0);
      f.infoframe_unit.avi_infoframe.*m.field = v;
      EXPECT_EQ(word(sent_infoframe(f), m.off), m.out(v)) << v;
    }
    // The upper limit of 20 lies beyond the accepted range of every field, so the fallback of each
    // map is exercised too.
    for (uint32_t v = 0; v <= 20; ++v) {
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(avi_back(avi_record(m.off, v)).*m.field, m.back(v)) << v;
      ::testing::internal::GetCapturedStderr();
    }
  }
}

}  // namespace
