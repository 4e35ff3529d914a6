// The microphone-gain steering, its step and state every frame, against a plain rendering of its
// frame steps at both rates: varied input, a long quiet stretch that lets the gain rise, clipping
// and loud tones that bring it down, and a start outside the range.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/vocis/record/stage_reference.h"
#include "vocis/record/src_lib/src_hdr/vocis_hdr_api.h"

namespace {

TEST(RecordHdrExact, EveryStepAndStateMatchThePlainRendering) {
  struct Setting {
    int32_t lo, hi, step, attack, release, start;
  };
  const Setting settings[] = {{6, 20, 2, 26, 600, 20},
                              {0, 30, 3, 0, 40, 12},
                              {-6, 10, 1, 100, 0, 16},
                              {-6, 10, 1, 10, 300, 0}};
  for (const int rate_index : {1, 2}) {
    const int rate = rate_index == 1 ? 16000 : 48000, n = rate_index == 1 ? 160 : 480;
    // Six seconds of a faint hiss, then the varied input, then a loud tone rising from half to
    // full scale.
    const std::vector<int16_t> hiss = record_ref::varied_input(rate, n, 7.5, 52);
    std::vector<int16_t> x;
    for (int k = 0; k < 4; ++k)
      x.insert(x.end(), hiss.begin() + hiss.size() * 3 / 5, hiss.begin() + hiss.size() * 4 / 5);
    const std::vector<int16_t> varied = record_ref::varied_input(rate, n, 4.0, 51);
    x.insert(x.end(), varied.begin(), varied.end());
    for (int i = 0; i < rate; ++i)
      x.push_back(static_cast<int16_t>(
          std::lround((16000.0 + 16700.0 * i / rate) * std::sin(2 * M_PI * 700.0 * i / rate))));
    for (const Setting& s : settings) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << " start " << s.start);
      record_hdr_state st;
      ASSERT_EQ(record_record_vocis_hdr_init(&st, rate_index, s.start), 0);
      record_hdr_params p{s.lo, s.hi, s.step, s.attack, s.release, {}};
      ASSERT_EQ(record_record_vocis_hdr_set_params(&st, &p), 0);
      record_ref::RefHdr ref(rate_index, s.start);
      ref.set(s.lo, s.hi, s.step, s.attack, s.release);
      int bad = 0, ups = 0, downs = 0;
      for (size_t f = 0; f + n <= x.size() && bad < 3; f += n) {
        int8_t step = 99;
        ASSERT_EQ(record_record_vocis_hdr_apply(&st, &x[f], &step), 0);
        const int32_t want = ref.frame(&x[f]);
        ups += want > 0, downs += want < 0;
        if (step != want || st.cur_gain_db != ref.gain || st.level != ref.level ||
            st.sum5 != ref.sum5 || st.loud_count != ref.loud || st.quiet_count != ref.quiet ||
            st.calm_count != ref.calm)
          ++bad, ADD_FAILURE() << "frame " << f / n << ": step " << int(step) << " vs " << want
                               << ", level " << st.level << " vs " << ref.level;
      }
      if (s.start < s.hi) {
        EXPECT_GT(ups, 0);
      }
      EXPECT_GT(downs, 0);
    }
  }
}

}  // namespace
