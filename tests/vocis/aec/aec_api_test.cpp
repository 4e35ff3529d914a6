// The library interface: the parameter check, the refusals of every call, the state set-up and
// the four-phase schedule over a pass-through block processor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "vocis/aec/src_lib/inc/vocis_aec.h"
#include "vocis/aec/src_lib/src/common/aec_schedule.h"
#include "vocis/aec/src_lib/src/common/aec_state.h"
#include "vocis/aec/src_lib/src/common/aec_sub_api.h"

namespace {

using vocis::aec::FrameState;
using vocis::aec::SubState;

// The block comes from aligned_alloc, so it has to go back through free; the default deleter would
// call delete on it.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// An 8-byte aligned block with room for an offset start.
struct Memory {
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects. The 16 spare
  // bytes let a test start the state at +4 or +8 without running off the end.
  explicit Memory(size_t bytes = VOCIS_AEC_STATE_SIZE + 16)
      : block(static_cast<uint8_t*>(std::aligned_alloc(16, (bytes + 15) / 16 * 16))) {
    // Filled with a non-zero pattern so that set-up cannot pass by luck on memory that was already
    // zero.
    std::memset(block.get(), 0xA7, bytes);
  }
  std::unique_ptr<uint8_t, FreeDeleter> block;
};

// Starts from the library's default table and changes only what the rate needs. The lower second
// band limit is set at 16 kHz as well, to keep one set valid at both rates.
vocis_aec_params params_at(uint8_t rate_index) {
  vocis_aec_params p = g_vocis_aec_params;
  p.rate_index = rate_index;
  p.echo_band_high2 = 60;  // the table's 72 lies beyond the last bin at 8 kHz
  return p;
}

// An initialised canceller together with the memory its handle points into. frame() and sub()
// return references into the live state, so a test can read what a call left behind or damage a
// marker before the next call.
struct Canceller {
  explicit Canceller(uint8_t rate_index) : params(params_at(rate_index)) {
    EXPECT_EQ(vocis_aec_init(&handle, memory.block.get(), VOCIS_AEC_STATE_SIZE, &params), 0);
  }
  FrameState& frame() { return *static_cast<FrameState*>(handle); }
  SubState& sub() { return *vocis::aec::sub_state(handle); }
  Memory memory;
  vocis_aec_params params;
  void* handle = nullptr;
};

// Samples in a 10 ms frame: 80 at 8 kHz, 160 at 16 kHz.
int frame_of(uint8_t rate_index) { return rate_index == 0 ? 80 : 160; }

// The total is the block processor's offset plus its size: 3880 + 58184 = 62064. The layout is
// pinned at compile time, so a member added or moved stops the build before any test runs.
TEST(AecSize, IsTheDefinedSizeOnEveryBuild) {
  uint32_t size = 0;
  EXPECT_EQ(vocis_aec_get_size(&size, &g_vocis_aec_params), 0);
  EXPECT_EQ(size, 62064u);
  EXPECT_EQ(vocis_aec_get_size(nullptr, &g_vocis_aec_params), -60);
  EXPECT_EQ(vocis_aec_get_size(&size, nullptr), -61);
  static_assert(sizeof(SubState) == 58184);
  static_assert(offsetof(FrameState, sub_offset) == 3840);
  static_assert(offsetof(FrameState, phase) == 3846);
  static_assert(offsetof(FrameState, marker) == 3848);
}

// `change` is applied to an otherwise valid set, so `code` is what that change alone brings about.
// The lambdas capture nothing, which is what lets them convert to a plain function pointer.
struct CheckCase {
  const char* what;
  uint8_t rate_index;
  void (*change)(vocis_aec_params&);
  int32_t code;
};

// Band limits are bounded by the last bin (64 at 8 kHz, 128 at 16 kHz), voice_protect_freq_l1
// too, and erl by 0..26; every configuration the media interface accepts passes.
const CheckCase kCheckCases[] = {
    {"16 kHz defaults", 1, [](vocis_aec_params&) {}, 0},
    {"8 kHz with the table's second band", 0, [](vocis_aec_params& p) { p.echo_band_high2 = 72; },
     -210},
    {"first partition 7", 1, [](vocis_aec_params& p) { p.first_partition = 7; }, -21},
    {"first partition 6", 1, [](vocis_aec_params& p) { p.first_partition = 6; }, 0},
    {"all-pass energy 3", 1, [](vocis_aec_params& p) { p.near_all_pass_energy = 3; }, -22},
    {"post-processing 2", 1, [](vocis_aec_params& p) { p.post_process_switch = 2; }, -23},
    {"rate index 2", 1, [](vocis_aec_params& p) { p.rate_index = 2; }, -25},
    {"double talk -1", 1, [](vocis_aec_params& p) { p.double_talk_threshold = -1; }, -26},
    {"low above high", 1, [](vocis_aec_params& p) { p.echo_band_low = 39; }, -27},
    {"low negative", 1, [](vocis_aec_params& p) { p.echo_band_low = -1; }, -27},
    {"high 129 at 16 kHz", 1, [](vocis_aec_params& p) { p.echo_band_high = 129; }, -28},
    {"high 128 at 16 kHz", 1, [](vocis_aec_params& p) { p.echo_band_high = 128; }, 0},
    {"high 65 at 8 kHz", 0, [](vocis_aec_params& p) { p.echo_band_high = 65; }, -28},
    {"low2 above high2", 1, [](vocis_aec_params& p) { p.echo_band_low2 = 73; }, -29},
    {"high2 129", 1, [](vocis_aec_params& p) { p.echo_band_high2 = 129; }, -210},
    {"last erl band 129", 1, [](vocis_aec_params& p) { p.erl_band[5] = 129; }, -24},
    {"erl band decreasing", 1, [](vocis_aec_params& p) { p.erl_band[2] = 50; }, -24},
    {"erl band negative", 1, [](vocis_aec_params& p) { p.erl_band[0] = -1; }, -24},
    {"l above l1", 1, [](vocis_aec_params& p) { p.voice_protect_freq_l = 7; }, -211},
    {"l1 129", 1, [](vocis_aec_params& p) { p.voice_protect_freq_l1 = 129; }, -212},
    {"l and l1 65 at 8 kHz", 0,
     [](vocis_aec_params& p) { p.voice_protect_freq_l = p.voice_protect_freq_l1 = 65; }, -212},
    {"erl 27", 1, [](vocis_aec_params& p) { p.erl[6] = 27; }, -213},
    {"erl -1", 1, [](vocis_aec_params& p) { p.erl[0] = -1; }, -213},
    {"erl 26", 1, [](vocis_aec_params& p) { p.erl[3] = 26; }, 0},
    {"the last failing test wins", 1,
     [](vocis_aec_params& p) {
       // Two faults at once: 300 lies beyond bin 128 (-28), and 2 is below erl_band[0], which is 4
       // (-24). The -24 that comes back shows that the order of the tests decides, not the size of
       // the code.
       p.echo_band_high = 300;
       p.erl_band[1] = 2;
     },
     -24},
    {"the last of many", 1,
     [](vocis_aec_params& p) {
       // Each of these alone has its own code: -21, -25 and -211. Only the one tested last is
       // reported.
       p.first_partition = 9;
       p.rate_index = 5;
       p.voice_protect_freq_l = -3;
     },
     -211},
    {"the media interface's widest at 8 kHz", 0,
     [](vocis_aec_params& p) {
       // The limits crowd up to 63, one short of the last bin, and the erl bands still do not
       // decrease.
       p.echo_band_low = p.echo_band_low2 = 62;
       p.echo_band_high = p.echo_band_high2 = 63;
       const int16_t bands[] = {58, 59, 60, 61, 62, 63};
       std::copy(bands, bands + 6, p.erl_band);
       p.voice_protect_freq_l = 62;
       p.voice_protect_freq_l1 = 63;
       std::fill(p.erl, p.erl + 7, 18);
     },
     0},
    {"the media interface's widest at 16 kHz", 1,
     [](vocis_aec_params& p) {
       // The lower limits keep the table's values while the upper ones go to 127. The first five
       // erl bands are one bin apart and the sixth takes the remaining span.
       p.echo_band_high = p.echo_band_high2 = 127;
       const int16_t bands[] = {1, 2, 3, 4, 5, 127};
       std::copy(bands, bands + 6, p.erl_band);
       p.voice_protect_freq_l = 126;
       p.voice_protect_freq_l1 = 127;
       std::fill(p.erl, p.erl + 7, 0);
     },
     0},
};

TEST(AecCheck, Cases) {
  EXPECT_EQ(vocis_aec_check(nullptr), -20);
  for (const CheckCase& c : kCheckCases) {
    vocis_aec_params p = params_at(c.rate_index);
    // Puts the table's 72 back at 16 kHz, since cases such as "low2 above high2" (73) sit just
    // past it. It has to come before the change, or it would undo the cases that set this field.
    if (c.rate_index == 1) p.echo_band_high2 = g_vocis_aec_params.echo_band_high2;
    c.change(p);
    EXPECT_EQ(vocis_aec_check(&p), c.code) << c.what;
  }
}

// Each call spoils one argument and leaves the others valid, so each code can be tied to its
// cause.
TEST(AecInit, Refusals) {
  Memory m;
  void* handle = nullptr;
  const vocis_aec_params p = params_at(1);
  uint8_t* mem = m.block.get();
  EXPECT_EQ(vocis_aec_init(nullptr, mem, VOCIS_AEC_STATE_SIZE, &p), -1);
  EXPECT_EQ(vocis_aec_init(&handle, nullptr, VOCIS_AEC_STATE_SIZE, &p), -2);
  EXPECT_EQ(vocis_aec_init(&handle, mem + 4, VOCIS_AEC_STATE_SIZE, &p), -3);
  EXPECT_EQ(vocis_aec_init(&handle, mem, VOCIS_AEC_STATE_SIZE - 1, &p), -4);
  EXPECT_EQ(vocis_aec_init(&handle, mem, VOCIS_AEC_STATE_SIZE, nullptr), -5);
  vocis_aec_params bad = p;
  // A fault found by the parameter check comes out of init under the check's own code.
  bad.erl_band[5] = 200;
  EXPECT_EQ(vocis_aec_init(&handle, mem, VOCIS_AEC_STATE_SIZE, &bad), -24);
  // None of the refusals may have written the handle. The call that follows shows that 8-byte
  // alignment is enough and that the handle is the given address itself.
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(vocis_aec_init(&handle, mem + 8, VOCIS_AEC_STATE_SIZE, &p), 0);
  EXPECT_EQ(handle, mem + 8);
}

// What set-up leaves for the block stages: the rate's constants, the starting values, the
// echo-return-loss table per bin and the markers and guards.
TEST(AecInit, SetsTheBlockProcessorUp) {
  for (uint8_t rate : {0, 1}) {
    Canceller c(rate);
    const SubState& s = c.sub();
    // The block length, also the number of the last bin. The transform is twice as long: 128 = 2^7
    // points at 8 kHz and 256 = 2^8 at 16 kHz, hence the orders 7 and 8.
    const int h = rate == 0 ? 64 : 128;
    EXPECT_EQ(s.block, h);
    EXPECT_EQ(s.fft_len, 2 * h);
    EXPECT_EQ(s.last_bin, h);
    EXPECT_EQ(s.input_shift, rate == 0 ? 8 : 7);
    EXPECT_EQ(s.fft_order, rate == 0 ? 7 : 8);
    EXPECT_EQ(s.rate_factor, rate + 1);
    EXPECT_EQ(s.echo_state, 1);
    EXPECT_EQ(s.over_drive, 1024);
    EXPECT_EQ(s.seed, 0x5555);
    EXPECT_EQ(s.min_tracker2, 0x7FFF);
    EXPECT_EQ(s.target_suppression[2], 603609);
    EXPECT_EQ(s.q_xx[128], 5);
    EXPECT_EQ(s.band_limit[6], h);
    EXPECT_EQ(s.marker, 0x5A5A);
    EXPECT_EQ(s.params.marker, 0xA5A5);
    EXPECT_EQ(s.guard_end, 0x5A5A5A5Au);
    EXPECT_EQ(c.frame().sub_offset, 3880);
    EXPECT_EQ(c.frame().marker, 0x5A5A);
    // erl_band {4, 6, 36, 49, 49, 49}, erl {7, 10, 16, 10, 18, 18, 18}: band 4 and 5 are empty.
    const int32_t expected[][2] = {{0, 4 << 7},   {3, 4 << 7},   {4, 4 << 10},  {5, 4 << 10},
                                   {6, 4 << 16},  {35, 4 << 16}, {36, 4 << 10}, {48, 4 << 10},
                                   {49, 4 << 18}, {h, 4 << 18}};
    // A band runs from the limit before it up to, but not including, its own, and its gain is 4
    // shifted left by its erl. Bin 3 still has erl 7 (4 << 7 = 512), while bin 4 starts the next
    // band with erl 10 (4 << 10 = 4096). The last band reaches bin h inclusive.
    for (const auto& [bin, gain] : expected) EXPECT_EQ(s.erl_gain[bin], gain) << bin;
    // The memory held a non-zero pattern before init, so this zero was written by set-up and is
    // not left over.
    EXPECT_EQ(s.erl_gain[h + 1], 0);
  }
}

TEST(AecSubInit, Refusals) {
  const vocis_aec_params p = params_at(1);
  // The 8 extra bytes give room for the misaligned start at +4.
  alignas(8) static uint8_t state[sizeof(SubState) + 8];
  EXPECT_EQ(vocis_aec_sub_init(nullptr, &p, 0), -99);
  EXPECT_EQ(vocis_aec_sub_init(state + 4, &p, 0), -100);
  std::memset(state, 0, sizeof state);
  // With 1 as the last argument, a zeroed state is refused. It carries no parameter marker, and
  // -101 is also what vocis_aec_set_params answers once that marker is cleared.
  EXPECT_EQ(vocis_aec_sub_init(state, &p, 1), -101);
}

// Runs at 8 kHz, where a frame is 80 samples. The buffers are twice that, so a write past the
// frame lands in memory the test can inspect.
struct ApplyFixture : ::testing::Test {
  Canceller c{0};
  int16_t near[160] = {}, far[160] = {}, out[160] = {};
};

TEST_F(ApplyFixture, Refusals) {
  // One byte past an aligned buffer, hence misaligned for 16-bit samples. It serves for all three
  // buffer arguments.
  auto* odd = reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(near) + 1);
  EXPECT_EQ(vocis_aec_apply(nullptr, near, far, out), -10);
  EXPECT_EQ(vocis_aec_apply(static_cast<uint8_t*>(c.handle) + 4, near, far, out), -11);
  EXPECT_EQ(vocis_aec_apply(c.handle, nullptr, far, out), -12);
  EXPECT_EQ(vocis_aec_apply(c.handle, odd, far, out), -13);
  EXPECT_EQ(vocis_aec_apply(c.handle, near, nullptr, out), -14);
  EXPECT_EQ(vocis_aec_apply(c.handle, near, odd, out), -15);
  EXPECT_EQ(vocis_aec_apply(c.handle, near, far, nullptr), -16);
  EXPECT_EQ(vocis_aec_apply(c.handle, near, far, odd), -17);
  // From here the arguments are good and the state itself is damaged. The rate index is restored
  // before the marker is cleared, so each code has one cause.
  c.frame().rate_index = 2;
  EXPECT_EQ(vocis_aec_apply(c.handle, near, far, out), -25);
  c.frame().rate_index = 0;
  c.frame().marker = 0;
  EXPECT_EQ(vocis_aec_apply(c.handle, near, far, out), -51);
  // None of the refused calls may have moved the four-phase schedule on.
  EXPECT_EQ(c.frame().phase, 0);
}

TEST_F(ApplyFixture, ABrokenGuardStopsTheBlockProcessor) {
  uint32_t SubState::*guards[] = {&SubState::guard_far_power, &SubState::guard_params,
                                  &SubState::guard_end};
  for (auto guard : guards) {
    // Differs from the intact guard in the lowest bit only, so a comparison of just part of the
    // word would miss it.
    c.sub().*guard = 0x5A5A5A5B;
    EXPECT_EQ(vocis_aec_apply(c.handle, near, far, out), -18);
    EXPECT_EQ(c.frame().phase, 0) << "a failed frame keeps its phase";
    // Repaired before the next round so that each guard is tested alone, and so that the call
    // after the loop can succeed and advance the phase.
    c.sub().*guard = 0x5A5A5A5A;
  }
  EXPECT_EQ(vocis_aec_apply(c.handle, near, far, out), 0);
  EXPECT_EQ(c.frame().phase, 1);
}

// The output runs one frame behind the input, so the first frame has nothing to deliver even
// though the near end is loud. The 77 left at index 80 shows that exactly one frame is written.
TEST_F(ApplyFixture, TheFirstFrameIsSilence) {
  for (int16_t& v : near) v = 1000;
  std::fill(std::begin(out), std::end(out), 77);
  EXPECT_EQ(vocis_aec_apply(c.handle, near, far, out), 0);
  for (int k = 0; k < 80; ++k) EXPECT_EQ(out[k], 0) << k;
  EXPECT_EQ(out[80], 77);
}

TEST(AecParams, SetAndGet) {
  Canceller c(1);
  vocis_aec_params p = c.params;
  // This field does not come back as given: 9 goes in and 1 is read out below.
  p.cozy_noisy_mode = 9;
  p.double_talk_threshold = 1234;
  p.erl_band[0] = 2;
  p.erl[6] = 3;
  p.voice_protect_freq_l1 = 100;
  EXPECT_EQ(vocis_aec_set_params(c.handle, &p), 0);
  vocis_aec_params got;
  // A known pattern, so that fields which get_params does not write can be told from fields it
  // sets to zero.
  std::memset(&got, 0xEE, sizeof got);
  EXPECT_EQ(vocis_aec_get_params(c.handle, &got), 0);
  EXPECT_EQ(got.cozy_noisy_mode, 1);
  EXPECT_EQ(got.reserved0, 0xEE) << "left as it was";
  EXPECT_EQ(static_cast<uint16_t>(got.reserved1), 0xEEEE) << "left as it was";
  // Evens out the three fields that are meant to differ, so that one memcmp can cover all the
  // others.
  got.cozy_noisy_mode = 9;
  got.reserved0 = p.reserved0;
  got.reserved1 = p.reserved1;
  EXPECT_EQ(std::memcmp(&got, &p, sizeof p), 0);
  // The gain table is rebuilt from the new values as well. Bin 0 is still in the first band, now
  // only two bins wide, and bin 128 is in the last band with erl 3, so 4 << 3 = 32.
  EXPECT_EQ(c.sub().erl_gain[0], 4 << 7);
  EXPECT_EQ(c.sub().erl_gain[128], 4 << 3);
}

TEST(AecParams, Refusals) {
  Canceller c(1);
  vocis_aec_params p = c.params;
  EXPECT_EQ(vocis_aec_set_params(nullptr, &p), -30);
  EXPECT_EQ(vocis_aec_set_params(c.handle, nullptr), -31);
  EXPECT_EQ(vocis_aec_get_params(nullptr, &p), -40);
  EXPECT_EQ(vocis_aec_get_params(c.handle, nullptr), -41);
  p.double_talk_threshold = -5;
  EXPECT_EQ(vocis_aec_set_params(c.handle, &p), -26);
  // A valid set in itself, refused only because its rate differs from that of init.
  p = params_at(0);
  EXPECT_EQ(vocis_aec_set_params(c.handle, &p), -25) << "the rate stays that of init";
  p = c.params;
  // The order matters: this marker stays cleared for the calls below, where -51 then shows that
  // the state's own marker is tested before it.
  c.sub().params.marker = 0;
  EXPECT_EQ(vocis_aec_set_params(c.handle, &p), -101);
  c.sub().marker = 0;
  EXPECT_EQ(vocis_aec_set_params(c.handle, &p), -51);
  EXPECT_EQ(vocis_aec_get_params(c.handle, &p), -51);
}

TEST(AecVersion, RecordAndAlignment) {
  const vocis_aec_version_info* v = nullptr;
  EXPECT_EQ(vocis_aec_get_version(nullptr), -50);
  EXPECT_EQ(vocis_aec_get_version(&v), 0);
  // The call hands out the address of the library's own record, so there is nothing for the caller
  // to free.
  EXPECT_EQ(v, &g_vocis_aec_gast_aec_version_tab);
  const std::string version(v->version);
  EXPECT_EQ(version.substr(version.size() - 7), "ARM AEC");
  // The length is below the array size, so the text is terminated inside its field.
  EXPECT_LT(std::strlen(v->compiler), sizeof v->compiler);
  alignas(8) char bytes[16];
  EXPECT_EQ(vocis_aec_check8_align(bytes), 1);
  EXPECT_EQ(vocis_aec_check8_align(bytes + 4), 0);
  EXPECT_EQ(vocis_aec_check8_align(bytes + 1), 0);
}

// ---- the schedule over a pass-through block processor that records what it is given

struct Recorder {
  // Blocks are appended in call order, so the vectors end up as the continuous streams the block
  // processor saw. `fail_at` counts calls from 0, and -1 matches none.
  std::vector<int16_t> near, far;
  int calls = 0;
  int fail_at = -1;
};
// The block processor is a plain function with no argument for test data, so it finds its recorder
// here. It must be set before apply_frame is called with pass_through.
Recorder* g_recorder = nullptr;

int32_t pass_through(void* state, const int16_t* near, const int16_t* far, int16_t* out) {
  const int block = static_cast<SubState*>(state)->block;
  // The failing call is counted but records nothing and leaves `out` unwritten.
  if (g_recorder->calls++ == g_recorder->fail_at) return -77;
  g_recorder->near.insert(g_recorder->near.end(), near, near + block);
  g_recorder->far.insert(g_recorder->far.end(), far, far + block);
  std::copy(near, near + block, out);
  return 0;
}

struct Schedule : ::testing::TestWithParam<std::tuple<int, bool>> {
  void SetUp() override { g_recorder = &recorder; }
  // The recorder dies with the fixture, so the global must not go on pointing at it.
  void TearDown() override { g_recorder = nullptr; }
  Recorder recorder;
};

// Every frame size at both rates: 4 frames make 5 blocks, the blocks are the input streams cut
// at B, and the output is the near stream one frame later, sample for sample; also with out
// being the near buffer itself.
TEST_P(Schedule, FourFramesMakeFiveBlocksAndTheOutputIsOneFrameLate) {
  const auto [rate, in_place] = GetParam();
  Canceller c(static_cast<uint8_t>(rate));
  // A block is four fifths of a frame: 64 of 80 samples at 8 kHz, 128 of 160 at 16 kHz. Five
  // blocks therefore use up exactly four frames.
  const int frame = frame_of(static_cast<uint8_t>(rate)), block = frame * 4 / 5;
  // Three full rounds of the four phases, so what is carried from one round into the next is
  // covered too.
  const int frames = 12;
  std::mt19937 rng(static_cast<unsigned>(rate + 40));
  std::vector<int16_t> near(frame * frames), far(frame * frames), out(frame * frames);
  for (size_t k = 0; k < near.size(); ++k) {
    near[k] = static_cast<int16_t>(rng());
    far[k] = static_cast<int16_t>(rng());
  }
  // The in-place case overwrites its input, so the calls work on a copy and `near` stays intact
  // for the comparison.
  std::vector<int16_t> near_in(near);
  for (int i = 0; i < frames; ++i) {
    int16_t* target = in_place ? near_in.data() + i * frame : out.data() + i * frame;
    ASSERT_EQ(vocis::aec::apply_frame(c.handle, near_in.data() + i * frame, far.data() + i * frame,
                                      target, pass_through),
              0);
    // One block per frame and a second one in every fourth: the count is 1, 2, 3, then 5 after
    // frame 3, and 15 after all twelve.
    EXPECT_EQ(recorder.calls, (i + 1) + (i + 1) / 4) << "frame " << i;
  }
  if (in_place) out = near_in;
  const int blocks = frames * 5 / 4;
  ASSERT_EQ(recorder.near.size(), static_cast<size_t>(blocks * block));
  EXPECT_TRUE(std::equal(recorder.near.begin(), recorder.near.end(), near.begin()));
  EXPECT_TRUE(std::equal(recorder.far.begin(), recorder.far.end(), far.begin()));
  for (int k = 0; k < frame; ++k) ASSERT_EQ(out[k], 0) << k;
  // The delay is a whole frame although blocks are shorter, because output samples have to wait
  // until the block that holds them is complete.
  for (size_t k = frame; k < out.size(); ++k) ASSERT_EQ(out[k], near[k - frame]) << k;
}

// Two rates, each with a separate output buffer and in place: four runs.
INSTANTIATE_TEST_SUITE_P(RatesAndBuffers, Schedule,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Bool()));

TEST(ScheduleFailure, ABlockErrorIsReturnedAndThePhaseStays) {
  Recorder recorder;
  g_recorder = &recorder;
  Canceller c(0);
  int16_t near[80] = {}, far[80] = {}, out[80] = {};
  // These frames make calls 0 to 2, one block each. The next frame makes calls 3 and 4, so the
  // error strikes after its first block has already succeeded.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(vocis::aec::apply_frame(c.handle, near, far, out, pass_through), 0);
  recorder.fail_at = 4;  // the second block of phase 3
  EXPECT_EQ(vocis::aec::apply_frame(c.handle, near, far, out, pass_through), -77);
  // The phase stays at 3 and does not wrap to 0, although half of the frame's work was done.
  EXPECT_EQ(c.frame().phase, 3);
  g_recorder = nullptr;
}

}  // namespace
