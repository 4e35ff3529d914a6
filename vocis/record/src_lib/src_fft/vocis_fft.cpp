/*
 * Computes real FFTs of n points through complex transforms of n/2 points, taking even samples as
 * real parts and odd ones as imaginary parts. The set-up builder lays the tables and the work area
 * out in the owner's memory, and a transform call resolves the offsets to pointers first. The
 * forward path transforms into the work area and then splits; the inverse merges into the work
 * area and then transforms. The block wrappers measure the peak, shift the input, run unscaled and
 * turn the shift into the exponent. Calls that overlap in time must not share a set-up, because
 * they write its work area.
 */
#include "vocis/record/src_lib/src_fft/vocis_fft.h"

#include <algorithm>
#include <bit>

#include "vocis/common/fixed_point.h"
#include "vocis/common/state_offset.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"
#include "vocis/record/src_lib/src_neon/rnr_vector.h"

using namespace vocis::fx;
using vocis::state_at;
using vocis::record_fft::mul_hi;
using cpx = record_fft_cpx_int32;

namespace {

constexpr int32_t kLongestFft = 1 << 24;

bool supported_length(int32_t n) {
  return n == 32 || (n >= 64 && n <= kLongestFft && std::has_single_bit(static_cast<uint32_t>(n)));
}

// Summed in 64 bits so that the carry survives, then floored: halve(-3, 0) is -2, not -1.
int32_t halve(int32_t a, int32_t b) { return static_cast<int32_t>((int64_t{a} + b) >> 1); }
int32_t halve_diff(int32_t a, int32_t b) { return static_cast<int32_t>((int64_t{a} - b) >> 1); }

struct View {
  int32_t ncfft;
  const int32_t* factors;
  const cpx* twiddles;
  const cpx* super_twiddles;
  cpx* buffer;
  // The complex transform's plan: its work area is the second half of the buffer.
  vocis::record_fft::Plan plan() const { return {ncfft, factors, twiddles, buffer + ncfft}; }
};

View view_of(record_fft_r2c_cfg_int32* cfg) {
  return {cfg->ncfft, state_at<int32_t>(cfg, cfg->factors), state_at<cpx>(cfg, cfg->twiddles),
          state_at<cpx>(cfg, cfg->super_twiddles),
          state_at<cpx>(static_cast<void*>(cfg), cfg->buffer)};
}

// The complex transform's twiddles from single-precision phases, three blocks of m per stage.
void real_setup_twiddles(cpx* cursor, const int32_t* factors, int32_t ncfft) {
  // factors[1] is ncfft over the last radix, and each step down divides the strides by 4. For
  // ncfft = 16 they go from 4, 8, 12 to 1, 2, 3 with m = 4, giving 12 entries; for 32 the stages
  // have m = 2 and then 8, giving 30.
  int32_t strides[3] = {factors[1], 2 * factors[1], 3 * factors[1]};
  for (int s = factors[0] - 1; s >= 1; --s) {
    for (int32_t& f : strides) f >>= 2;
    const int32_t m = factors[2 * s + 1];
    for (int32_t j = 0; j < m; ++j)
      for (int q = 0; q < 3; ++q)
        cursor[q * m + j] =
            vocis::record_fft::twiddle_of((static_cast<float>(strides[q]) * -6.2831855f) *
                                          static_cast<float>(j) / static_cast<float>(ncfft));
    cursor += 3 * m;
  }
}

// Entry k - 1 is -i * e^(-pi i k / ncfft): the half in the phase supplies the -i that split needs
// on the odd samples' part. Bin 0 needs no factor and has no entry.
void super_twiddles(cpx* s, int32_t ncfft) {
  for (int32_t i = 0; i < ncfft / 2; ++i)
    s[i] = vocis::record_fft::twiddle_of(
        (static_cast<float>(i + 1) / static_cast<float>(ncfft) + 0.5f) * -3.1415927f);
}

struct SumAndDifference {
  cpx sum, difference;
};

// Bin k and the conjugate of bin n - k added and subtracted: wrapping, or halving when scaled.
SumAndDifference mirrored_pair(const cpx* bins, int32_t k, int32_t n, bool scaled) {
  const cpx p = bins[k], q = {bins[n - k].r, neg_wrap32(bins[n - k].i)};
  if (scaled)
    return {{halve(p.r, q.r), halve(p.i, q.i)}, {halve_diff(p.r, q.r), halve_diff(p.i, q.i)}};
  return {{add_wrap32(p.r, q.r), add_wrap32(p.i, q.i)},
          {sub_wrap32(p.r, q.r), sub_wrap32(p.i, q.i)}};
}

// The half-length transform Z of the even and odd samples into the half spectrum.
void split(cpx* out, const cpx* z, const cpx* s, int32_t n, bool scaled) {
  if (scaled) {
    // Halving each part before adding keeps the sum and the difference inside 32 bits.
    const int32_t r = z[0].r / 2, i = z[0].i / 2;
    out[0] = {r + i, 0};
    out[n] = {r - i, 0};
  } else {
    out[0] = {add_wrap32(z[0].r, z[0].i), 0};
    out[n] = {sub_wrap32(z[0].r, z[0].i), 0};
  }
  // The vector part returns how many bin pairs it has done; adding 1 for bin 0, set above, gives
  // the pair where the portable loop resumes.
  vocis::record::portable::fft_split(out, z, s, n, scaled,
                                     1 + RECORD_VECTOR_PART(fft_split(out, z, s, n, scaled)));
}

// The half spectrum into the half-length spectrum whose inverse interleaves the real samples.
void merge(cpx* z, const cpx* x, const cpx* s, int32_t n, bool scaled) {
  if (scaled)
    z[0] = {static_cast<int32_t>((int64_t{x[0].r} + x[n].r) / 2),
            static_cast<int32_t>((int64_t{x[0].r} - x[n].r) / 2)};
  else
    z[0] = {add_wrap32(x[0].r, x[n].r), sub_wrap32(x[0].r, x[n].r)};
  vocis::record::portable::fft_merge(z, x, s, n, scaled,
                                     1 + RECORD_VECTOR_PART(fft_merge(z, x, s, n, scaled)));
}

// ---- block floating point

int32_t log2_of_length(int32_t n) { return sat16(30 - cls(n)); }

// The shift c that leaves the block's largest magnitude at most 2^(31 - L).
int32_t block_shift(const int32_t* words, int32_t count, int32_t stride, int32_t n) {
  // For n = 1024 and a peak of 5, cls is 28, so c = 10 - 28 = -18 and the peak becomes 5 * 2^18 =
  // 1310720, below 2^21. A peak of 2^30 gives c = 10 and becomes 2^20.
  int32_t peak = 0;
  const int32_t done = RECORD_VECTOR_PART(block_peak(words, count, stride, &peak));
  vocis::record::portable::block_peak(words, stride, &peak, done, count);
  return sat16(log2_of_length(n) - cls(peak));
}

// dst[i] = src[stride i] scaled by c, in place where dst is src.
void scale_words(const int32_t* src, int32_t stride, int32_t* dst, int32_t count, int32_t c) {
  vocis::record::portable::scale_words(
      src, stride, dst, c, RECORD_VECTOR_PART(scale_words(src, stride, dst, count, c)), count);
}

void scale_block(int32_t* words, int32_t count, int32_t c) {
  scale_words(words, 1, words, count, c);
}

void mirror_bins(cpx* bins, int32_t n) {
  vocis::record::portable::fft_mirror(
      bins, n, 1 + RECORD_VECTOR_PART(fft_mirror(bins, n, n / 2 - 1)), n / 2);
}

int32_t low16(int32_t v) { return static_cast<int16_t>(v); }

}  // namespace

extern "C" {

record_fft_r2c_cfg_int32* record_record_vocis_fft_fft_alloc_r2c_int32(int32_t n, void* memory) {
  if (memory == nullptr || !supported_length(n)) return nullptr;
  auto* cfg = static_cast<record_fft_r2c_cfg_int32*>(memory);
  const int32_t ncfft = n >> 1;
  cfg->ncfft = ncfft;
  // The parts add up to RECORD_FFT_R2C_BYTES: 24 for the record, up to 7 for alignment, 256 for
  // the factors, 4n and 2n for the two twiddle tables, and 8n for the buffer.
  cfg->factors = vocis::state_align(memory, sizeof(record_fft_r2c_cfg_int32), 8);
  cfg->twiddles = cfg->factors + RECORD_FFT_FACTOR_WORDS * sizeof(int32_t);
  cfg->super_twiddles = cfg->twiddles + static_cast<uint32_t>(ncfft) * sizeof(cpx);
  cfg->buffer = cfg->super_twiddles + static_cast<uint32_t>(ncfft / 2) * sizeof(cpx);
  auto* factors = state_at<int32_t>(memory, cfg->factors);
  if (record_fft_factor(ncfft, factors, 0) != 0) return cfg;
  real_setup_twiddles(state_at<cpx>(memory, cfg->twiddles), factors, ncfft);
  super_twiddles(state_at<cpx>(memory, cfg->super_twiddles), ncfft);
  return cfg;
}

void record_record_vocis_fft_fft_r2c_1d_int32_neon(cpx* out, const int32_t* in,
                                                   record_fft_r2c_cfg_int32* cfg, int32_t scaled) {
  const View v = view_of(cfg);
  vocis::record_fft::transform(v.buffer, reinterpret_cast<const cpx*>(in), v.plan(), false,
                               scaled != 0);
  split(out, v.buffer, v.super_twiddles, v.ncfft, scaled != 0);
}

void record_record_vocis_fft_fft_c2r_1d_int32_neon(int32_t* out, const cpx* in,
                                                   record_fft_r2c_cfg_int32* cfg, int32_t scaled) {
  const View v = view_of(cfg);
  merge(v.buffer, in, v.super_twiddles, v.ncfft, scaled != 0);
  vocis::record_fft::transform(reinterpret_cast<cpx*>(out), v.buffer, v.plan(), true, scaled != 0);
}

int32_t record_record_vocis_common_fft_ne10(record_fft_r2c_cfg_int32* cfg, int32_t n, int32_t* in,
                                            int32_t* out) {
  // Stride 2 measures the real parts alone, so the imaginary words have no say in c; the scaling
  // then packs the real parts into the first n words.
  const int32_t c = block_shift(in, n, 2, n);
  scale_words(in, 2, in, n, c);
  auto* bins = reinterpret_cast<cpx*>(out);
  record_record_vocis_fft_fft_r2c_1d_int32_neon(bins, in, cfg, 0);
  mirror_bins(bins, n);
  return sat16(15 - c);
}

int32_t record_record_vocis_common_ifft_ne10(record_fft_r2c_cfg_int32* cfg, int32_t n, int32_t* in,
                                             int32_t* out) {
  const int32_t c = block_shift(in, n + 2, 1, n);
  scale_block(in, 2 * n, c);
  record_record_vocis_fft_fft_c2r_1d_int32_neon(out, reinterpret_cast<const cpx*>(in), cfg, 0);
  vocis::record::portable::fft_spread(out, 0, n - RECORD_VECTOR_PART(fft_spread(out, n)));
  // The unscaled inverse is n times too large and its input carries 2^-c, hence log2(n) - c.
  return low16(log2_of_length(n) - c);
}

int32_t record_record_vocis_common_fft_ne10_real(record_fft_r2c_cfg_int32* cfg, int32_t n,
                                                 int32_t* in, int32_t* out) {
  const int32_t c = block_shift(in, n, 1, n);
  scale_block(in, n, c);
  record_record_vocis_fft_fft_r2c_1d_int32_neon(reinterpret_cast<cpx*>(out), in, cfg, 0);
  return sat16(16 - c);
}

int32_t record_record_vocis_common_ifft_ne10_real(record_fft_r2c_cfg_int32* cfg, int32_t n,
                                                  int32_t* in, int32_t* out) {
  const int32_t c = block_shift(in, n + 2, 1, n);
  scale_block(in, n + 2, c);
  // Writes bins n/2 + 1 .. n - 1 of the input, so the buffer needs all 2n words although the
  // transform reads the first n + 2.
  mirror_bins(reinterpret_cast<cpx*>(in), n);
  record_record_vocis_fft_fft_c2r_1d_int32_neon(out, reinterpret_cast<const cpx*>(in), cfg, 0);
  return low16(log2_of_length(n) - c);
}

}  // extern "C"

namespace vocis::record::portable {

void fft_mirror(cpx* bins, int32_t n, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    // The most negative value has no positive counterpart, so it moves up by one first, which
    // keeps the two bins exact conjugates.
    if (bins[k].i == kMin32) bins[k].i = -kMax32;
    bins[n - k] = {bins[k].r, -bins[k].i};
  }
}

void fft_spread(int32_t* words, int32_t from, int32_t to) {
  // Runs from the top down because word 2t lies at or above word t: going upward would overwrite
  // samples not yet moved.
  for (int32_t t = to - 1; t >= from; --t) {
    words[2 * t] = words[t];
    words[2 * t + 1] = 0;
  }
}

void fft_split(cpx* out, const cpx* z, const cpx* s, int32_t n, bool scaled, int32_t from) {
  for (int32_t k = from; k <= n / 2; ++k) {
    // Unscaled, f1 is twice the even samples' spectrum and t, f2 turned by w, twice the odd
    // samples' share. Half their sum is bin k, and half their difference, conjugated, is bin n -
    // k. At k = n/2 both writes go to the same bin.
    const auto [f1, f2] = mirrored_pair(z, k, n, scaled);
    const cpx w = s[k - 1];
    const cpx t = {sub_wrap32(mul_hi(f2.r, w.r), mul_hi(f2.i, w.i)),
                   add_wrap32(mul_hi(f2.r, w.i), mul_hi(f2.i, w.r))};
    out[k] = {halve(f1.r, t.r), halve(f1.i, t.i)};
    out[n - k] = {halve_diff(f1.r, t.r), halve_diff(t.i, f1.i)};
  }
}

void fft_merge(cpx* z, const cpx* x, const cpx* s, int32_t n, bool scaled, int32_t from) {
  for (int32_t k = from; k <= n / 2; ++k) {
    const auto [e, d] = mirrored_pair(x, k, n, scaled);
    const cpx w = s[k - 1];
    // Multiplies d by the conjugate of w, undoing split's rotation. The unscaled sums are not
    // halved, and this 2 times the n/2 of the complex inverse makes the factor n.
    const cpx o = {add_wrap32(mul_hi(d.r, w.r), mul_hi(d.i, w.i)),
                   sub_wrap32(mul_hi(d.i, w.r), mul_hi(d.r, w.i))};
    z[k] = {add_wrap32(e.r, o.r), add_wrap32(e.i, o.i)};
    z[n - k] = {sub_wrap32(e.r, o.r), sub_wrap32(o.i, e.i)};
  }
}

void block_peak(const int32_t* words, int32_t stride, int32_t* peak, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) *peak = std::max(*peak, abs_sat32(words[i * stride]));
}

// Right by c rounding half up, or left by -c with saturation.
void scale_words(const int32_t* src, int32_t stride, int32_t* dst, int32_t c, int32_t from,
                 int32_t to) {
  // Ascending order is what makes packing in place work: word i is written once word stride * i
  // has been read, and later reads lie above it.
  for (int32_t i = from; i < to; ++i) {
    const int32_t v = src[stride * i];
    // Adding the last bit shifted out does the rounding: 7 with c = 2 gives 1 + 1 = 2, and -6
    // gives -2 + 1 = -1. c = 0 goes to the left branch, since c - 1 would be no valid shift count.
    dst[i] = c > 0 ? add_wrap32(shr32(v, c), shr32(v, c - 1) & 1) : shl_sat32(v, -c);
  }
}

}  // namespace vocis::record::portable
