// The dynamic-range control, every output sample and its state, against a plain rendering of its
// frame steps over a few seconds of varied input at both rates, one and two linked channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "tests/vocis/record/stage_reference.h"
#include "vocis/record/src_lib/src_drc/vocis_drc_api.h"

namespace {

using namespace record_ref;
using Params = DrcParams;

// The record defaults, and a harder set: a detector gain, fast times and a steep curve whose
// last segment is extended below the closing point.
const Params kDefaults = {
    0, 20, 20, 24, 100, {0, -1, -472, -792, -960, -1280}, {-1, -1, -174, -528, -736, -1200}, 0, 0};
const Params kSteep = {
    24,    12,   40, 10, 126, {0, -96, -200, -200, -640, -900}, {-16, -60, -150, -160, -700, -1300},
    -1100, -1440};
const Params kQuiet = {
    -40, 126, 10, 60, 10, {-10, -20, -320, -480, -800, -1440}, {-30, -30, -200, -400, -800, -1440},
    0,   0};

record_drc_params to_record(const Params& p) {
  record_drc_params r{};
  r.detect_gain = static_cast<int8_t>(p.detect_gain);
  r.detect_fall_time = static_cast<int8_t>(p.fall);
  r.detect_rise_time = static_cast<int8_t>(p.rise);
  r.attack_time = static_cast<int8_t>(p.attack);
  r.release_time = static_cast<int8_t>(p.release);
  std::memcpy(r.old_level, p.old_level, sizeof(r.old_level));
  std::memcpy(r.new_level, p.new_level, sizeof(r.new_level));
  r.old_level_end = p.old_end;
  r.new_level_end = p.new_end;
  return r;
}

TEST(RecordDrcExact, EveryOutputSampleAndStateMatchThePlainRendering) {
  const Params* sets[] = {&kDefaults, &kSteep, &kQuiet};
  for (const int rate_index : {1, 2}) {
    const int rate = rate_index == 1 ? 16000 : 48000, n = rate_index == 1 ? 160 : 480;
    const std::vector<int16_t> a = varied_input(rate, n, 4.0, 101);
    std::vector<int16_t> b = varied_input(rate, n, 4.0, 202);
    // The second channel a little quieter and half a part behind, so the louder one changes.
    std::rotate(b.begin(), b.begin() + b.size() / 10, b.end());
    for (int channels = 1; channels <= 2; ++channels) {
      for (const Params* p : sets) {
        SCOPED_TRACE(testing::Message()
                     << "rate " << rate << " channels " << channels << " set " << (p - &kDefaults));
        record_drc_state st;
        ASSERT_EQ(record_record_vocis_drc_init(&st, rate_index, channels), 0);
        const record_drc_params rp = to_record(*p);
        ASSERT_EQ(record_record_vocis_drc_set_params(&st, &rp), 0);
        RefDrc ref{*p, n};
        std::vector<int32_t> x0(n), x1(n);
        std::vector<int16_t> y0(n), y1(n), r0(n), r1(n);
        int mismatched = 0;
        for (size_t k = 0; k + n <= a.size() && mismatched < 3; k += n) {
          for (int i = 0; i < n; ++i) x0[i] = a[k + i], x1[i] = (b[k + i] * 3) / 4;
          ASSERT_EQ(record_record_vocis_drc_apply(&st, 0, x0.data(), x1.data(), nullptr, nullptr,
                                                  y0.data(), y1.data(), nullptr, nullptr),
                    0);
          std::vector<const int32_t*> in = {x0.data()};
          std::vector<int16_t*> out = {r0.data()};
          if (channels == 2) in.push_back(x1.data()), out.push_back(r1.data());
          ref.frame(in, out);
          const bool same = y0 == r0 && (channels == 1 || y1 == r1) &&
                            st.envelope == ref.envelope && st.gain_db16 == ref.gain &&
                            st.last_gain == ref.last && st.frame_count == ref.frames;
          if (!same) {
            ++mismatched;
            ADD_FAILURE() << "frame " << k / n << ": envelope " << st.envelope << " vs "
                          << ref.envelope << ", gain " << st.gain_db16 << " vs " << ref.gain
                          << ", last " << st.last_gain << " vs " << ref.last;
          }
        }
      }
    }
  }
}

// Times the parameter check refuses and envelopes it never leaves, written into the state
// directly: coefficients above 1 overshoot, negative ones run away, and the follower still
// steps as the rendering does.
TEST(RecordDrcExact, TheEnvelopeFollowsTheRenderingOutsideTheCheckedRanges) {
  constexpr int n = 480;
  const std::vector<int16_t> a = varied_input(48000, n, 1.0, 303);
  struct Case {
    int rise, fall;
    int32_t envelope;
  };
  for (const Case& c : {Case{1, 10, 0}, Case{9, 3, 0}, Case{10, 9, 0}, Case{-5, 20, 0},
                        Case{20, -128, 0}, Case{20, 20, -1000}, Case{10, 10, INT32_MIN},
                        Case{127, 127, INT32_MAX}}) {
    SCOPED_TRACE(testing::Message() << "rise " << c.rise << " fall " << c.fall << " envelope "
                                    << c.envelope);
    Params p = kDefaults;
    p.rise = c.rise, p.fall = c.fall;
    record_drc_state st;
    ASSERT_EQ(record_record_vocis_drc_init(&st, 2, 1), 0);
    const record_drc_params checked = to_record(kDefaults);
    ASSERT_EQ(record_record_vocis_drc_set_params(&st, &checked), 0);
    st.params = to_record(p);
    st.envelope = c.envelope;
    RefDrc ref{p, n};
    ref.envelope = c.envelope;
    std::vector<int32_t> x(n);
    std::vector<int16_t> y(n), r(n);
    for (size_t k = 0; k + n <= a.size(); k += n) {
      for (int i = 0; i < n; ++i) x[i] = a[k + i];
      ASSERT_EQ(record_record_vocis_drc_apply(&st, 0, x.data(), nullptr, nullptr, nullptr,
                                              y.data(), nullptr, nullptr, nullptr),
                0);
      ref.frame({x.data()}, {r.data()});
      ASSERT_EQ(st.envelope, ref.envelope) << "frame " << k / n;
      ASSERT_EQ(st.gain_db16, ref.gain) << "frame " << k / n;
      ASSERT_EQ(y, r) << "frame " << k / n;
    }
  }
}

}  // namespace
