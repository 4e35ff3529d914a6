// The dynamic-range control, every output sample and its state, against a plain rendering of its
// frame steps over a few seconds of varied input at both rates, one and two linked channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/vocis/record/record_reference.h"
#include "vocis/record/src_lib/src_drc/vocis_drc_api.h"

namespace {

using namespace record_ref;

struct Params {
  int detect_gain, fall, rise, attack, release;
  int16_t old_level[6], new_level[6], old_end, new_end;
};

// The record defaults, and a harder set: a detector gain, fast times and a steep curve whose
// last segment is extended below the closing point.
const Params kDefaults = {0, 20, 20, 24, 100, {0, -1, -472, -792, -960, -1280},
                          {-1, -1, -174, -528, -736, -1200}, 0, 0};
const Params kSteep = {24, 12, 40, 10, 126, {0, -96, -200, -200, -640, -900},
                       {-16, -60, -150, -160, -700, -1300}, -1100, -1440};
const Params kQuiet = {-40, 126, 10, 60, 10, {-10, -20, -320, -480, -800, -1440},
                       {-30, -30, -200, -400, -800, -1440}, 0, 0};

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

// The stage's frame, step by step.
struct RefDrc {
  Params p;
  int n;
  uint32_t frames = 0;
  int32_t envelope = 0, gain = 16, last = 0;

  int32_t level_of(int32_t m) const {
    const Log2 l = log2(m);
    const int64_t lg = int64_t{l.exponent} * 32768 + l.fraction;
    return static_cast<int32_t>(((2 * lg * 197263 + (int64_t{1} << 26)) >> 27) - 1445);
  }

  int32_t curve(int32_t level) const {
    int32_t slope[6];
    for (int i = 0; i < 5; ++i)
      slope[i] = divide(p.new_level[i] - p.new_level[i + 1], p.old_level[i] - p.old_level[i + 1], 15);
    slope[5] = divide(p.new_level[5] - p.new_end, p.old_level[5] - p.old_end, 15);
    const auto along = [](int32_t from, int32_t dx, int32_t s) {
      return sat32(int64_t{from} + sat32((2 * int64_t{dx} * s + 32768) >> 16));
    };
    for (int k = 1; k <= 5; ++k)
      if (p.old_level[k] <= level) return along(p.new_level[k], level - p.old_level[k], slope[k - 1]);
    return along(p.new_end, level - p.old_end, slope[5]);
  }

  void frame(const std::vector<const int32_t*>& in, const std::vector<int16_t*>& out) {
    // Detector: the channel of the largest sum of magnitudes, the first one on a tie.
    size_t loud = 0;
    int64_t best = -1;
    for (size_t c = 0; c < in.size(); ++c) {
      int64_t sum = 0;
      for (int i = 0; i < n; ++i) sum += abs32(in[c][i]);
      if (sum > best) best = sum, loud = c;
    }
    if (++frames > 0x0FFFFFFFu) frames = 10000;
    int32_t d = exp10_q15(divide(std::abs(p.detect_gain), 80, 15));
    if (p.detect_gain < 0) d = divide(32768, d, 15);
    const int32_t up = divide(10, p.rise, 20), down = divide(10, p.fall, 20);
    int32_t peak = 1;
    for (int i = 0; i < n; ++i) {
      const int32_t x = sat32((int64_t{in[loud][i]} * d + (1 << 14)) >> 15);
      const int32_t a = abs32(x);
      const int32_t c = a > envelope ? up : down;
      envelope = sat32(int64_t{envelope} + sat32((2 * int64_t{c} * (int64_t{a} - envelope) + (1 << 20)) >> 21));
      peak = std::max(peak, abs32(envelope));
    }
    const int32_t limit = divide(32768, peak, 15);
    const int32_t level = level_of(peak);
    int32_t target = sat32(int64_t{curve(level)} - level);
    if (frames > 1) {
      const int32_t c = divide(10, target <= gain ? p.attack : p.release, 20);
      target = sat32(int64_t{gain} + sat32((2 * int64_t{c} * (int64_t{target} - gain) + (1 << 20)) >> 21));
    }
    gain = target;
    int32_t f = exp10_q15(divide(std::min(abs32(gain), 1536), 320, 15));
    if (gain < 0) f = divide(32768, f, 15);
    int32_t slope = 0;
    if (f > limit) {
      gain = -level;
      slope = divide(sat32(int64_t{f} - limit), sat32(int64_t{n} * 32768), 15);
    }
    for (size_t c = 0; c < in.size(); ++c) {
      std::vector<int32_t> w(n);
      for (int i = 0; i < n; ++i) {
        const int32_t g = sat32(int64_t{f} - int64_t{i + 1} * slope);
        w[i] = sat32((2 * int64_t{in[c][i]} * g + 32768) >> 16);
      }
      if (frames > 1)
        for (int i = 0; i < 64; ++i) {
          const int32_t t = sat32((2 * int64_t{in[c][i]} * last + 32768) >> 16);
          w[i] = sat32((2 * int64_t{t} * (63 - i) + 2 * int64_t{w[i]} * (i + 1) + 64) >> 7);
        }
      for (const int h : {8, 4, 2}) {
        for (int i = h; i < n - h; ++i) {
          if (w[i] >= -32768 && w[i] <= 32767) continue;
          const int32_t q = divide(32760, abs32(w[i]), 15);
          const int32_t step = divide(32768 - q, h + 1, 0);
          const auto scale = [](int32_t v, int32_t g) { return sat32((2 * int64_t{v} * g) >> 16); };
          for (int k = 1; k <= h; ++k) {
            w[i - k] = scale(w[i - k], q + k * step);
            w[i + k] = scale(w[i + k], q + k * step);
          }
          w[i] = scale(w[i], q);
        }
      }
      for (int i = 0; i < n; ++i) out[c][i] = sat16(w[i]);
    }
    last = sat32(int64_t{f} - 4 * int64_t{slope} * (n / 4));
  }
};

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
        SCOPED_TRACE(testing::Message() << "rate " << rate << " channels " << channels
                                        << " set " << (p - &kDefaults));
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

}  // namespace
