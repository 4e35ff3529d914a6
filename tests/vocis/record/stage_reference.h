// Plain renderings of the record stages' frame steps, written from their stated steps for the
// bit-exact checks of the stages and of the record pipeline; they share no code with the library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/vocis/eq/eq_math_reference.h"
#include "tests/vocis/record/record_reference.h"

namespace record_ref {

// ---- dynamic-range control

struct DrcParams {
  // detect_gain enters as 10^(g / 80), that is in quarters of a dB; the four rates are divisors in
  // 10 / value, so they must not be zero.
  int detect_gain, fall, rise, attack, release;
  // Points of the level curve in 1/16 dB, highest old level first and ending in the old_end,
  // new_end pair; neighbouring old levels must differ, since their difference is a divisor.
  int16_t old_level[6], new_level[6], old_end, new_end;
};

// The stage's frame, step by step.
struct RefDrc {
  DrcParams p;
  // Frame length. It must be at least 64, as the crossfade covers 64 samples whatever n is, and a
  // multiple of 4 for the stored end gain to be that of the last sample.
  int n;
  uint32_t frames = 0;
  // gain is in 1/16 dB and last is a linear Q15 factor. The first frame replaces both before they
  // are used.
  int32_t envelope = 0, gain = 16, last = 0;

  int32_t level_of(int32_t m) const {
    const Log2 l = log2(m);
    const int64_t lg = int64_t{l.exponent} * 32768 + l.fraction;
    // Turns log2 in Q15 into 1/16 dB relative to 32768. With a log2 of 15, lg is 491520, the
    // scaled value rounds to 1445 and the level is 0.
    return static_cast<int32_t>(((2 * lg * 197263 + (int64_t{1} << 26)) >> 27) - 1445);
  }

  int32_t curve(int32_t level) const {
    int32_t slope[6];
    for (int i = 0; i < 5; ++i)
      slope[i] =
          divide(p.new_level[i] - p.new_level[i + 1], p.old_level[i] - p.old_level[i + 1], 15);
    slope[5] = divide(p.new_level[5] - p.new_end, p.old_level[5] - p.old_end, 15);
    const auto along = [](int32_t from, int32_t dx, int32_t s) {
      return sat32(int64_t{from} + sat32((2 * int64_t{dx} * s + 32768) >> 16));
    };
    // Takes the first point at or below the level, which relies on the descending order. Levels
    // above old_level[0] extend the top segment, and those below old_level[5] are measured from
    // the end point.
    for (int k = 1; k <= 5; ++k)
      if (p.old_level[k] <= level)
        return along(p.new_level[k], level - p.old_level[k], slope[k - 1]);
    return along(p.new_end, level - p.old_end, slope[5]);
  }

  void frame(const std::vector<const int32_t*>& in, const std::vector<int16_t*>& out) {
    // Detector: the channel of the largest sum of magnitudes, the first one on a tie.
    size_t loud = 0;
    // Starts at -1 so that an all-zero first channel is still chosen.
    int64_t best = -1;
    for (size_t c = 0; c < in.size(); ++c) {
      int64_t sum = 0;
      for (int i = 0; i < n; ++i) sum += abs32(in[c][i]);
      if (sum > best) best = sum, loud = c;
    }
    // Goes back to 10000 rather than 0, so the first-frame cases below never come round again.
    if (++frames > 0x0FFFFFFFu) frames = 10000;
    int32_t d = exp10_q15(divide(std::abs(p.detect_gain), 80, 15));
    // A negative gain is the reciprocal of the positive one: 80 gives a factor of 10, -80 a tenth.
    if (p.detect_gain < 0) d = divide(32768, d, 15);
    // Q20 fractions of the remaining distance covered per sample; a rise of 100 closes a tenth of
    // the gap each time.
    const int32_t up = divide(10, p.rise, 20), down = divide(10, p.fall, 20);
    // Starts at 1 so that silence gives neither a zero divisor nor the log of zero.
    int32_t peak = 1;
    for (int i = 0; i < n; ++i) {
      const int32_t x = sat32((int64_t{in[loud][i]} * d + (1 << 14)) >> 15);
      const int32_t a = abs32(x);
      const int32_t c = a > envelope ? up : down;
      envelope = sat32(int64_t{envelope} +
                       sat32((2 * int64_t{c} * (int64_t{a} - envelope) + (1 << 20)) >> 21));
      peak = std::max(peak, abs32(envelope));
    }
    // The Q15 factor that brings the peak to 32768: a peak of 65536 gives 16384, or 0.5.
    const int32_t limit = divide(32768, peak, 15);
    const int32_t level = level_of(peak);
    int32_t target = sat32(int64_t{curve(level)} - level);
    // The first frame takes its target at once; later ones approach it, at the attack rate when
    // the gain falls and the release rate when it rises.
    if (frames > 1) {
      const int32_t c = divide(10, target <= gain ? p.attack : p.release, 20);
      target = sat32(int64_t{gain} +
                     sat32((2 * int64_t{c} * (int64_t{target} - gain) + (1 << 20)) >> 21));
    }
    gain = target;
    // 320 units of 1/16 dB are 20 dB, a factor of 10. The cap of 1536 holds the factor to 10^4.8,
    // about 63096, which still fits int32_t in Q15.
    int32_t f = exp10_q15(divide(std::min(abs32(gain), 1536), 320, 15));
    if (gain < 0) f = divide(32768, f, 15);
    int32_t slope = 0;
    // When the factor would push the peak past full scale, it ramps down to the limit by the end
    // of the frame, and the stored gain becomes -level so the next frame smooths from there. From
    // 32768 to 16384 over 480 samples is about 34 per sample.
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
      // Fades from the previous frame's end gain to the new one. The weights 63 - i and i + 1
      // always add to 64, and sample 63 is wholly new.
      if (frames > 1)
        for (int i = 0; i < 64; ++i) {
          const int32_t t = sat32((2 * int64_t{in[c][i]} * last + 32768) >> 16);
          w[i] = sat32((2 * int64_t{t} * (63 - i) + 2 * int64_t{w[i]} * (i + 1) + 64) >> 7);
        }
      for (const int h : {8, 4, 2}) {
        // Keeps w[i - k] and w[i + k] inside the frame. Narrower passes reach nearer the edges,
        // and the final sat16 catches what remains.
        for (int i = h; i < n - h; ++i) {
          if (w[i] >= -32768 && w[i] <= 32767) continue;
          const int32_t q = divide(32760, abs32(w[i]), 15);
          // Neighbours are scaled less with distance, reaching unity at h + 1. For 65520 and h =
          // 8, q is 16384 and step 1820, so the nearest neighbours get 18204. Scaling is in place,
          // so later samples see the reduced values.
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
    // Set after the channel loop because every channel fades from the same old value.
    last = sat32(int64_t{f} - 4 * int64_t{slope} * (n / 4));
  }
};

// ---- equaliser

// The design's taps h[0 .. 2H - 2] in Q19 from the band gains in dB.
inline const int kEqBand[50] = {
    60,    100,   150,   200,   250,   350,   500,   800,   1200,  1600,  2000,  2400,  2500,
    2800,  3100,  3400,  3600,  3800,  3900,  4000,  4500,  5000,  5500,  6000,  6500,  7000,
    7300,  7600,  7800,  8000,  8800,  9600,  10400, 11200, 12000, 12800, 13600, 14400, 15200,
    16000, 16800, 17600, 18400, 19200, 20000, 20800, 21600, 22400, 23200, 24000};

// Index 1 uses the first 30 bands, which end at 8000 Hz, half of its 16 kHz rate; other indices
// use all 50, up to 24000 Hz.
inline std::vector<int32_t> eq_design(const int8_t* gain_db, int global_gain_db, int rate_index) {
  const bool wide = rate_index != 1;
  // Q24 amplitudes of the full band gains (dB / 20), products summed to Q27 before the shift.
  return eq_ref::fir_taps(kEqBand, gain_db, wide ? 50 : 30, global_gain_db, 20,
                          wide ? 48000 : 16000, wide ? 160 : 80, wide ? 89478 : 268435, 27);
}

// The filter over channels of frames of l samples, each against its previous frame.
struct RefEq {
  int rate_index, l, h;
  std::vector<int32_t> taps;
  std::vector<std::vector<int32_t>> history;
  RefEq(int rate, int channels)
      : rate_index(rate),
        l(rate == 1 ? 160 : 480),
        h(rate == 1 ? 80 : 160),
        history(channels, std::vector<int32_t>(l, 0)) {}
  // Must be called before the first frame, as taps starts empty. The histories are kept, so gains
  // can change between frames.
  void set(const int8_t* gain_db, int global_gain_db) {
    taps = eq_design(gain_db, global_gain_db, rate_index);
  }
  void frame(int c, const int32_t* x, int32_t* out) {
    std::vector<int32_t> both(history[c]);
    both.insert(both.end(), x, x + l);
    for (int n = 0; n < l; ++n) {
      int64_t sum = 0;
      // The last tap meets x[n]: at 48 kHz with n = 0, k = 318 gives 480 - 320 + 2 + 318 = 480,
      // the first new sample.
      for (int k = 0; k < 2 * h - 1; ++k) sum += int64_t{taps[k]} * both[l - 2 * h + 2 + n + k];
      out[n] = sat32((sum + (1 << 18)) >> 19);
    }
    // x is read again after out has been written, so the two buffers must not overlap.
    history[c].assign(x, x + l);
  }
};

// ---- high/low-pass filter

struct RefHlpf {
  struct Section {
    int16_t b0, b1, b2, a1, a2;
  };
  // Rows per (rate, type, index): b0, b1, b2, a1, a2 in Q12.
  static Section row(int rate_index, int type, int index) {
    static const Section kHpf16[4] = {{4006, -8012, 4006, 8010, -3918},
                                      {3984, -7968, 3984, 7965, -3875},
                                      {3962, -7924, 3962, 7919, -3832},
                                      {3929, -7858, 3929, 7851, -3769}};
    // Feedback terms are added in frame(), so a1 and a2 carry that sign. Row 0 has unity gain at
    // DC: 4 * 3101 = 12404 and 4096 + 5957 + 2351 = 12404.
    static const Section kLpf16[4] = {{3101, 6202, 3101, -5957, -2351},
                                      {3279, 6558, 3279, -6394, -2627},
                                      {3565, 7130, 3565, -7061, -3103},
                                      {3875, 7750, 3875, -7738, -3665}};
    static const Section kHpf48[4] = {{4066, -8132, 4066, 8131, -4036},
                                      {4058, -8116, 4058, 8116, -4021},
                                      {4051, -8102, 4051, 8101, -4006},
                                      {4040, -8080, 4040, 8078, -3984}};
    static const Section kLpf48[4] = {{1808, 3616, 1808, -2217, -917},
                                      {1905, 3810, 1905, -2540, -985},
                                      {2006, 4013, 2006, -2866, -1063},
                                      {2111, 4222, 2111, -3195, -1152}};
    if (rate_index == 1) return type == 1 ? kHpf16[index] : kLpf16[index];
    return type == 1 ? kHpf48[index] : kLpf48[index];
  }
  struct Memory {
    int16_t x1 = 0, x2 = 0;
    // Past outputs keep 15 fractional bits, so the feedback does not work on rounded samples.
    int32_t y1 = 0, y2 = 0;
  };
  Section s{};
  // Below any level a frame can compute, the lowest being -2890 for silence, so the tiny-noise
  // mapping is off until set() raises it.
  int32_t level = -6000;
  Memory mem[2];

  void set(int rate_index, int type, int hpf_index, int lpf_index, int32_t lv) {
    s = row(rate_index, type, type == 1 ? hpf_index : lpf_index);
    level = lv;
  }
  // One frame of one channel; the tiny-noise mapping rewrites the input as the stage does.
  void frame(int c, int16_t* x, int32_t* out, int n) {
    int32_t lane[4] = {0, 0, 0, 0};
    // The inner sat32 matters for -32768, whose doubled square is 2^31, one past the range.
    for (int i = 0; i < n; ++i)
      lane[i % 4] = sat32(int64_t{lane[i % 4]} + sat32(2 * int64_t{x[i]} * x[i]));
    const int32_t e = sat32(int64_t{lane[0]} + lane[1] + lane[2] + lane[3]);
    const int32_t p = e < 1 ? 0 : sat32((2 * int64_t{log2_q15(e)} * 24660) >> 14);
    // p is 10 log10 of the energy in Q15, so lv is in 1/32 dB.
    const int32_t lv = static_cast<int32_t>((int64_t{p} - 2958950 + 512) >> 10);
    static const int16_t kTiny[19] = {-10, -10, -9, -9, -8, -8, -6, -4, -2, 0,
                                      2,   4,   6,  8,  8,  9,  9,  10, 10};
    if (level > lv)
      for (int i = 0; i < n; ++i)
        if (x[i] >= -9 && x[i] <= 9) x[i] = kTiny[x[i] + 9];
    Memory& m = mem[c];
    const auto dbl = [](int32_t b, int32_t v) { return sat32(2 * int64_t{b} * v); };
    for (int i = 0; i < n; ++i) {
      // With the rows above this stays within int32_t: the largest |a1| + |a2| is 12167, giving at
      // most about 1.59e9.
      const int32_t t = static_cast<int32_t>(
          static_cast<uint32_t>((int64_t{s.a1} * m.y1 + int64_t{s.a2} * m.y2 + 8192) >> 14));
      // Each addition saturates, so their order can change a clipped result.
      int32_t acc = sat32(int64_t{t} + dbl(s.b2, m.x2));
      acc = sat32(int64_t{acc} + dbl(s.b1, m.x1));
      acc = sat32(int64_t{acc} + dbl(s.b0, x[i]));
      const int32_t y = sat32(int64_t{acc} * 4);
      // Rounds by adding bit 14 after the shift, which cannot overflow: 49152, or 1.5, gives 2.
      // The result may exceed 16 bits.
      out[i] = (y >> 15) + ((y >> 14) & 1);
      m.x2 = m.x1, m.x1 = x[i], m.y2 = m.y1, m.y1 = y;
    }
  }
};

// ---- microphone-gain steering

struct RefHdr {
  int l;  // block length: a tenth of the frame
  // These have no initial values; set() must run before frame().
  int32_t min_gain, max_gain, step_db, hold[4];
  int32_t gain, sum5 = 0, level = 6774853, t_top, t_loud, t_quiet, t_bottom;
  int32_t loud = 0, quiet = 0, calm = 0, energy[5] = {0, 0, 0, 0, 0}, oldest = 0;

  RefHdr(int rate_index, int32_t initial_gain) : l(rate_index == 2 ? 48 : 16), gain(initial_gain) {
    const bool wide = rate_index == 2;
    t_top = wide ? 63812340 : 17017661, t_loud = wide ? 50687940 : 10737418;
    t_quiet = wide ? 13452820 : 4274643, t_bottom = wide ? 10685960 : 2142397;
  }
  void set(int32_t lo, int32_t hi, int32_t step, int32_t attack, int32_t release) {
    min_gain = lo, max_gain = hi, step_db = step;
    // Counters grow by 2 per block of 2l samples, which is 2 ms, so holds are in milliseconds. The
    // milder threshold of each pair waits half as long again: 100 becomes 150.
    hold[0] = attack, hold[1] = (3 * attack) >> 1, hold[2] = release, hold[3] = (3 * release) >> 1;
  }
  int32_t frame(const int16_t* x) {
    int c_hi = 0, c_lo = 0;
    for (int i = 0; i < 10 * l; ++i) {
      const int32_t sq = x[i] * x[i];
      // Magnitudes from 30936 count as c_hi and from 29205 as c_lo.
      c_hi += sq > 957006175, c_lo += sq > 852903447;
    }
    const int32_t g = step_db;
    int32_t step = 0;
    for (int b = 0; b < 5; ++b) {
      int64_t sum = 0;
      for (int i = 2 * l * b; i < 2 * l * (b + 1); ++i) sum += int64_t{x[i]} * x[i];
      const auto e = static_cast<int32_t>(sum / (2 * l));
      // Uses the energy from five blocks ago, so it must come before that slot is overwritten. A
      // steady energy of 8000 settles sum5 at 5000.
      sum5 += (e - energy[oldest]) >> 3;
      energy[oldest] = e;
      oldest = (oldest + 1) % 5;
      level += (sum5 - level) >> 10;
      if (level > t_top || level > t_loud) {
        // From -4000 the quiet count needs 2000 blocks, 4 s, to return to zero before its hold
        // even starts.
        loud += 2, quiet = -4000, calm = 0;
        if (loud > hold[level > t_top ? 0 : 1]) loud = 0, step -= g;
      } else if (level < t_bottom || level < t_quiet) {
        quiet += 2, calm = 0;
        if (quiet > hold[level < t_bottom ? 2 : 3]) loud = 0, quiet = 0, step += g;
      } else {
        if (calm <= 4000) calm += 2;
        loud = 0, quiet = -4000;
      }
    }
    // Near-clipping samples ask for a step down without waiting for a hold, and loud = -50 delays
    // the next level-driven one by 50 ms.
    if (c_hi > 3 || (c_lo > 5 && level > t_quiet)) loud = -50, quiet = -4000, step -= g;
    // Several blocks and the clipping check may each have asked for a step; one frame moves by at
    // most one.
    step = std::clamp(step, -g, g);
    // A step that would leave the range is dropped: 19 + 3 with a maximum of 20 stays at 19. The
    // next two lines come after it so that a gain already outside, as when set() narrows the
    // range, still moves back one step per frame.
    if (gain + step < min_gain || gain + step > max_gain) step = 0;
    if (gain > max_gain) step = -g;
    if (gain < min_gain) step = g;
    gain += step;
    return step;
  }
};

}  // namespace record_ref
