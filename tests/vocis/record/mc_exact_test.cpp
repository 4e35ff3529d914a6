// The multi-microphone check, its result, 8 kHz frames and detector state every frame, against a
// plain rendering of its frame steps at both rates with two, three and four microphones:
// microphones that go silent, faint or noise-only in turn under voiced speech, noise, tones and
// full scale, with the band detector and threshold adaptation switched on and off.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tests/vocis/common/bit_exact.h"
#include "tests/vocis/record/mc_reference.h"
#include "vocis/record/src_lib/src_mc/vocis_mc_api.h"
#include "vocis/record/src_lib/src_mc/vocis_mc_tab.h"

namespace {

using record_ref::McParams;
using record_ref::RefMc;

// The stated values of the 48 -> 16 kHz low-pass the rendering takes from the library.
TEST(RecordMcExact, DecimatorTapsHaveTheirStatedForm) {
  const int16_t* h = record_record_g_vocis_mc_down_sample_48k_to16k_tab;
  EXPECT_EQ(std::vector<int16_t>(h, h + 5), (std::vector<int16_t>{39, 79, 86, 33, -57}));
  EXPECT_EQ(h[30], 5006);
  for (int j = 0; j <= 60; ++j) EXPECT_EQ(h[j], h[60 - j]) << j;
  EXPECT_EQ(h[61] | h[62] | h[63], 0);
  EXPECT_EQ(std::accumulate(h, h + 64, 0), 16614);
}

// What each microphone hears in each half second: the same as microphone 0 (a little quieter,
// with its own hiss), nothing, a faint copy, a hiss alone, or a signal of its own. Microphone 0
// hisses, louder than the others' hiss and half a second later, until speech starts at 1.2 s
// and then falls silent: its fault pends and is cancelled, its hiss being far above its silence.
enum Kind { kSame, kSilent, kFaint, kHiss, kOwn };

std::vector<std::vector<int16_t>> microphones(int rate, int mics, unsigned seed) {
  const std::vector<int16_t> base = bit_exact::make_input(rate, seed);
  const std::vector<int16_t> other = bit_exact::make_input(rate, seed + 100);
  constexpr Kind S = kSame, Z = kSilent, F = kFaint, H = kHiss, O = kOwn;
  static const Kind kPlan[4][18] = {{H, H, H, Z, Z, Z, S, S, S, S, S, S, S, S, S, F, S, S},
                                    {S, S, S, S, S, S, Z, Z, S, S, H, O, S, S, S, Z, Z, S},
                                    {O, S, H, Z, S, S, S, S, F, F, S, S, Z, S, S, S, S, S},
                                    {S, F, S, S, O, Z, S, S, S, S, H, S, S, S, S, S, Z, S}};
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 20);
  std::vector<std::vector<int16_t>> x(mics, std::vector<int16_t>(base.size()));
  for (int m = 0; m < mics; ++m)
    for (size_t i = 0; i < base.size(); ++i) {
      const size_t late = m == 0 ? size_t(rate) * 3 / 10 : 0;
      const Kind k = kPlan[m][std::min<size_t>((i + late) / (rate / 2), 17)];
      const double hiss = (m == 0 ? 5 : 1) * g(rng);
      double v = base[i];
      if (k == kSilent) v = 0;
      if (k == kFaint) v = base[i] / 300.0;
      if (k == kHiss) v = hiss;
      if (k == kOwn) v = other[i];
      if (k == kSame && m > 0) v = 0.8 * base[i] + hiss;
      x[m][i] = bit_exact::sat16(std::lround(v));
    }
  return x;
}

TEST(RecordMcExact, EveryResultAndStateMatchThePlainRendering) {
  const McParams defaults{50, 18, -40, -58, {0x88, 0x88, 0x88}, {0xAA, 0x66, 0x66}, 0x07, 0x07};
  McParams quick = defaults;
  quick.hold = 20, quick.detectors = 0x77, quick.adapt = 0x05;
  quick.pair_level[1] = 0x9A, quick.pair_diff[2] = 0x47, quick.level_diff = 15;
  quick.loud = -45, quick.quiet = -45;
  McParams bands = defaults;
  bands.detectors = 0x50, bands.adapt = 0x02, bands.pair_level[0] = 0xCC, bands.pair_diff[0] = 0x33;
  McParams slow = quick;
  slow.hold = 120, slow.detectors = 0x35, slow.quiet = -70, slow.loud = -20, slow.level_diff = 60;
  const McParams settings[] = {defaults, quick, bands, slow};
  RefMc::Seen seen;
  for (const int rate_index : {1, 2}) {
    const int rate = rate_index == 1 ? 16000 : 48000, n = rate_index == 1 ? 160 : 480;
    for (int mics = 2; mics <= 4; ++mics) {
      // At 48 kHz only the decimation differs: fewer cases keep the check quick under emulation.
      if (rate_index == 2 && mics == 3) continue;
      const auto x = microphones(rate, mics, 70 + mics);
      for (size_t s = rate_index == 2 ? 1 : 0; s < std::size(settings); ++s) {
        SCOPED_TRACE(testing::Message() << "rate " << rate << " mics " << mics << " setting " << s);
        const McParams& q = settings[s];
        record_mc_params p{static_cast<int16_t>(q.hold),
                           static_cast<int8_t>(q.level_diff),
                           static_cast<int8_t>(q.loud),
                           static_cast<int8_t>(q.quiet),
                           {q.pair_level[0], q.pair_level[1], q.pair_level[2]},
                           {q.pair_diff[0], q.pair_diff[1], q.pair_diff[2]},
                           q.detectors,
                           {64, 32},
                           q.adapt,
                           0};
        auto st = std::make_unique<record_mc_state>();
        ASSERT_EQ(record_record_vocis_mc_init(st.get(), rate_index), 0);
        ASSERT_EQ(record_record_vocis_mc_set_params(st.get(), &p), 0);
        RefMc ref(rate_index, record_record_g_vocis_mc_down_sample_48k_to16k_tab);
        ref.set(q);
        std::vector<int16_t> work(RECORD_MC_WORK_BYTES / 2);
        const int judged = mics == 4 ? 4 : 3;
        int bad = 0;
        for (size_t f = 0; f < x[0].size() / n && bad < 3; ++f) {
          std::vector<const int16_t*> in;
          const int16_t* frames[4] = {};
          for (int m = 0; m < mics; ++m) in.push_back(frames[m] = x[m].data() + f * n);
          int16_t got = 0x5555;
          ASSERT_EQ(record_record_vocis_mc_apply(st.get(), frames, 1, mics, &got, 0, work.data()),
                    0);
          const int16_t want = ref.apply(in);
          EXPECT_EQ(got, want) << "frame " << f;
          for (int m = 0; m < mics; ++m) {
            const std::vector<int16_t> at8(work.begin() + 80 * m, work.begin() + 80 * (m + 1));
            EXPECT_EQ(at8, ref.at8[m]) << "8 kHz frame of microphone " << m << " frame " << f;
          }
          for (int k = 0; k < judged; ++k) {
            bit_exact::same(st->band_level[k], ref.level[k], 4, "band level", f);
            bit_exact::same(st->smooth_level[k], ref.smooth[k], 4, "smoothed level", f);
            EXPECT_EQ(st->periodicity[k], ref.period[k]) << "frame " << f;
          }
          for (int k = 0; k < 3; ++k) {
            bit_exact::same(st->noise_floor[k], ref.floor[k], 4, "noise floor", f);
            bit_exact::same(st->level_thr[k] + 2, ref.used_level[k] + 2, 2, "level threshold", f);
            bit_exact::same(st->diff_thr[k] + 2, ref.used_diff[k] + 2, 2, "difference threshold", f);
          }
          bit_exact::same(st->smooth_band0, ref.band0, 3, "smoothed band 0", f);
          bit_exact::same(st->noise_ref, ref.noise_ref, 4, "noise reference", f);
          bit_exact::same(st->suspicion, ref.suspicion, 3, "suspicion", f);
          bit_exact::same(st->slot_ref, ref.slot_ref, 3, "slot reference", f);
          bit_exact::same(st->suspect_level, ref.suspect, 3, "suspect level", f);
          bit_exact::same(st->band_count, ref.band_count, 3, "band counter", f);
          const int32_t lib[] = {st->code,          st->countdown, st->active,
                                 st->confirmations, st->last_code, st->band_result,
                                 st->smooth_periodicity};
          const int32_t mine[] = {ref.code,          ref.countdown, ref.active,
                                  ref.confirmations, ref.last,      ref.band_result,
                                  ref.smooth_period};
          bit_exact::same(lib, mine, 7, "detector state", f);
          bad += testing::Test::HasFailure();
        }
        const RefMc::Seen& k = ref.seen;
        seen.pending += k.pending, seen.confirmed += k.confirmed, seen.cancelled += k.cancelled;
        seen.released += k.released, seen.latched += k.latched, seen.band += k.band;
        seen.adapted += k.adapted;
      }
    }
  }
  // The input reaches every branch of the detectors.
  EXPECT_GT(seen.pending, 0);
  EXPECT_GT(seen.confirmed, 0);
  EXPECT_GT(seen.cancelled, 0);
  EXPECT_GT(seen.released, 0);
  EXPECT_GT(seen.latched, 0);
  EXPECT_GT(seen.band, 0);
  EXPECT_GT(seen.adapted, 0);
}

}  // namespace
