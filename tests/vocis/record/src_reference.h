// A plain rendering of the record sample-rate converters' steps, for the bit-exact checks of the
// converters and of the record pipeline at the 8 kHz and 44.1 kHz interfaces; it shares no code
// with the library. The filter tables are the implementer's designs beyond the rows that are
// stated: they are taken from the library, and the converters' own tests check their form.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/vocis/record/mc_reference.h"
#include "tests/vocis/record/record_reference.h"

namespace record_ref {

struct SrcTables {
  const int32_t* twice;   // 8 -> 16: odd tap, even tap per distance 1 .. 46
  const int32_t* phases;  // factor-2 stage: 81 + 80 taps
  const int32_t* q80;     // 88.2 -> 48: 80 phases of 20
  const int32_t* q147;    // 96 -> 44.1: 147 phases of 20
};

// One direction of one channel; the line is history followed by the new frame.
struct RefSrc {
  SrcTables t;
  std::vector<int32_t> x, z;  // input line and, for 44.1 / 48 kHz, the doubled-rate line

  enum Kind { k8to16, k16to8, k441to480, k480to441 };
  Kind kind;
  RefSrc(Kind k, const SrcTables& tables) : t(tables), kind(k) {
    const int hist[4] = {92, 31, 80, 80};
    x.assign(hist[k], 0);
    if (k >= k441to480) z.assign(19, 0);
  }

  std::vector<int16_t> frame(const int16_t* in) {
    const size_t keep = x.size();
    const int n_in[4] = {80, 160, 441, 480};
    x.insert(x.end(), in, in + n_in[kind]);
    std::vector<int16_t> out;
    if (kind == k8to16) {
      for (int n = 0; n < 80; ++n) {
        const int p = 46 + n;
        int64_t even = int64_t{x[p]} * 1015140646, odd = 0;
        for (int j = 1; j <= 46; ++j) {
          even += int64_t{t.twice[2 * j - 1]} * (x[p - j] + x[p + j]);
          odd += int64_t{t.twice[2 * j - 2]} * (x[p + 1 - j] + x[p + j]);
        }
        out.push_back(sat16((even + (1 << 29)) >> 30));
        out.push_back(sat16((odd + (1 << 29)) >> 30));
      }
    } else if (kind == k16to8) {
      for (int n = 0; n < 80; ++n) {
        const int q = 15 + 2 * n;
        int64_t sum = int64_t{x[q]} * kHalfBandCentre;
        for (int j = 1; j <= 15; ++j) sum += int64_t{kHalfBand[j - 1]} * (x[q - j] + x[q + j]);
        out.push_back(sat16((sum + (int64_t{1} << 30)) >> 31));
      }
    } else {
      const size_t keep_z = z.size();
      for (int i = 0; i < n_in[kind]; ++i) {
        int64_t even = 0, odd = 0;
        for (int k = 0; k <= 80; ++k) even += int64_t{x[i + k]} * t.phases[k];
        for (int k = 1; k <= 80; ++k) odd += int64_t{x[i + k]} * t.phases[80 + k];
        z.push_back(sat32((even + (1 << 13)) >> 14));
        z.push_back(sat32((odd + (1 << 13)) >> 14));
      }
      const bool up = kind == k441to480;
      const int32_t* q = up ? t.q80 : t.q147;
      for (int i = 0; i < (up ? 480 : 441); ++i) {
        const int s = up ? 147 * i / 80 : 320 * i / 147, phase = up ? 67 * i % 80 : 26 * i % 147;
        int64_t sum = 0;
        for (int k = 0; k < 20; ++k) sum += int64_t{z[s + k]} * q[20 * phase + k];
        out.push_back(sat16((sum + (int64_t{1} << 46)) >> 47));
      }
      z.erase(z.begin(), z.end() - keep_z);
    }
    x.erase(x.begin(), x.end() - keep);
    return out;
  }
};

}  // namespace record_ref
