// The detectors that steer the noise estimate: a spectral-flatness test for the first frames,
// then per-band floor and envelope tracking that lists the noise-like bands and decides noise or
// speech with a short hangover.
#include <algorithm>

#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_basicop.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_state.h"

using namespace vocis::fx;

namespace vocis::record::rnr {
namespace {

constexpr int32_t kRisingRate = 197;
constexpr int32_t kFloorMin = 50;
constexpr int kFastBands = 24;

int32_t abs_diff_sum(const int32_t* v, int from, int to) {
  int32_t sum = 0;
  for (int b = from; b <= to; ++b) sum = add_sat32(sum, abs_sat32(sub_sat32(v[b], v[b + 1])));
  return sum;
}

// (2 x w + 2^9) >> 9, saturated: x scaled by w / 512.
int32_t weighted(int32_t x, int32_t w) { return sat32((2 * mul64(x, w) + 0x200) >> 9); }

void push_decision(record_rnr_channel& c, bool speech) {
  c.decisions = static_cast<uint16_t>((c.decisions << 1) | (speech ? 1 : 0));
}

// Floors rise slowly toward the band values (faster for the rest of the frame once many bands
// have long runs), fall at once, and never go below 50; envelopes fall by half the gap.
void track_floors(record_rnr_channel& c, const int32_t* v) {
  int exceeding = 0;
  for (int b = 0; b < kBands; ++b) {
    c.run[b] = c.floor[b] < v[b] ? std::min(c.run[b] + 1, 31) : 0;
    exceeding += c.run[b] > record_record_g_i_min_update_coe[b];
  }
  int32_t rate = kRisingRate;
  for (int b = 0; b < kBands; ++b) {
    if (c.floor[b] < v[b]) {
      if (c.run[b] >= record_record_g_i_min_update_coe[b] && exceeding > kFastBands)
        rate = record_record_g_i_min_alpha_fast[b];
      const int64_t step = mul2_sat64(sub_sat32(v[b], c.floor[b]), rate);
      c.floor[b] = add_sat32(c.floor[b], static_cast<int32_t>((step + 0x8000) >> 16));
    } else {
      c.floor[b] = v[b];
    }
    c.floor[b] = std::max(c.floor[b], kFloorMin);
    if (v[b] < c.envelope[b])
      c.envelope[b] = add_sat32(c.envelope[b], sub_sat32(v[b], c.envelope[b]) >> 1);
    else
      c.envelope[b] = v[b];
  }
}

int32_t mean_floor(const record_rnr_channel& c) {
  int count = 0;
  for (int b = 0; b < kBands; ++b) count += c.floor[b] > 40;
  if (count == 0) return 0;
  const int32_t inverse = record_record_fnr_l_divide_q(1, count, 15);
  int64_t sum = 0;
  for (int b = 0; b < kBands; ++b)
    if (c.floor[b] > 40) sum = add_sat64(sum, mul64(c.floor[b], inverse));
  return sat32(sum >> 15);
}

void list_high_bands(state_block& s, const record_rnr_channel& c, int32_t m) {
  const auto& ratio =
      s.rate_index == 2 ? record_record_g_i_ratio_in_sp_48k : record_record_g_i_ratio_in_sp_16k;
  s.high_band_count = 0;
  for (int b = 0; b < kBands; ++b)
    if (c.envelope[b] < weighted(c.floor[b], ratio[b]) &&
        c.envelope[b] < add_sat32(c.floor[b], weighted(m, ratio[b])))
      s.high_bands[s.high_band_count++] = static_cast<int16_t>(b);
}

}  // namespace

int32_t record_record_first_frm_vad1(record_rnr_channel& c, const int32_t* v, int32_t frame) {
  const bool noise = abs_diff_sum(v, 2, 17) < 32001 && abs_diff_sum(v, 18, 49) < 64001;
  for (int b = 0; b < kBands; ++b) {
    c.envelope[b] = frame == 1 ? v[b] : std::max(c.envelope[b], v[b]);
    c.floor[b] = frame == 1 ? v[b] : std::min(c.floor[b], v[b]);
  }
  push_decision(c, !noise);
  return noise ? 0 : 1;
}

// Three ranges with their own weights; a band is noise-like when its envelope stays close to
// its floor, and whenever the envelope is below a small bound.
void record_record_fnr_mark_noise_bands(record_rnr_channel& c, int32_t m) {
  struct Range {
    int first, last;
    int32_t w;
  };
  constexpr Range kRanges[] = {{0, 15, 461}, {16, 55, 512}, {56, 72, 512}};
  c.noise_band_count = 0;
  for (const Range& r : kRanges) {
    const int32_t t = weighted(m, r.w);
    const bool odd_count = (r.last - r.first + 1) % 2 == 1;
    for (int b = r.first; b <= r.last; ++b) {
      const bool odd = (b - r.first) % 2 == 1 || (odd_count && b == r.last);
      const int32_t bound = odd ? 101 : 40;
      const bool near_floor =
          c.envelope[b] < weighted(c.floor[b], r.w) && c.envelope[b] < add_sat32(c.floor[b], t);
      if (near_floor || c.envelope[b] < bound)
        c.noise_bands[c.noise_band_count++] = static_cast<int16_t>(b);
    }
  }
}

int32_t record_record_fnr_frame_vad(state_block& s, record_rnr_channel& c, const int32_t* v) {
  track_floors(c, v);
  const int32_t m = mean_floor(c);
  record_record_fnr_mark_noise_bands(c, m);
  list_high_bands(s, c, m);
  c.decisions = static_cast<uint16_t>(c.decisions << 1);
  if (c.noise_band_count <= s.noise_band_limit) {
    c.decisions |= 1;
    return 1;
  }
  if (c.speech_frames > 30) {
    c.detector_count = 0;
    c.speech_frames = 0;
  } else if (c.detector_count > 6) {
    return (c.decisions & 0x1E) == 0x1E ? 1 : 0;
  }
  c.decisions |= 1;
  ++c.detector_count;
  return 1;
}

}  // namespace vocis::record::rnr
