/*
 * Converts sample rates upward with a polyphase FIR filter whose coefficient and next-phase tables
 * are picked by rate pair, and hands other pairs to a linear converter behind the same handle. A
 * process call appends the input behind the kept history, runs the kernel for the handle's taps,
 * channels and sample type, and moves the buffer's tail to the front for the next call. Phase,
 * carry and two coefficient pointers stay in the handle between calls, so a stream may be cut into
 * blocks of varying size. Nothing here takes a lock, so calls on one handle must not overlap.
 */
#include "audio/resample/new_resampler.h"

#include <algorithm>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "audio/resample/linear_src.h"
#include "audio/resample/res_tables.h"
#include "mpi/diag.h"
#include "platform/safe_mem.h"

// Pairs of the same ratio share tables: every table is designed relative to the input rate.
const res_filter_desc res_filter_desc_good[RES_FILTER_DESC_GOOD_ROWS] = {
    {8000, 12000, 2, 16, RES_g_res_8_12_good_nextphasetab, RES_g_res_8_12_good_filttab},
    {8000, 16000, 2, 16, RES_g_res_8_16_good_nextphasetab, RES_g_res_8_16_good_filttab},
    {8000, 24000, 2, 16, RES_g_res_8_24_good_nextphasetab, RES_g_res_8_24_good_filttab},
    {8000, 32000, 2, 16, RES_g_res_8_32_good_nextphasetab, RES_g_res_8_32_good_filttab},
    {8000, 48000, 2, 16, RES_g_res_8_48_good_nextphasetab, RES_g_res_8_48_good_filttab},
    {11025, 22050, 2, 16, RES_g_res_8_16_good_nextphasetab, RES_g_res_8_16_good_filttab},
    {11025, 44100, 2, 16, RES_g_res_8_32_good_nextphasetab, RES_g_res_8_32_good_filttab},
    {12000, 16000, 2, 16, RES_g_res_12_16_good_nextphasetab, RES_g_res_12_16_good_filttab},
    {12000, 24000, 2, 16, RES_g_res_8_16_good_nextphasetab, RES_g_res_8_16_good_filttab},
    {12000, 32000, 2, 16, RES_g_res_12_32_good_nextphasetab, RES_g_res_12_32_good_filttab},
    {12000, 48000, 2, 16, RES_g_res_8_32_good_nextphasetab, RES_g_res_8_32_good_filttab},
    {16000, 24000, 2, 16, RES_g_res_8_12_good_nextphasetab, RES_g_res_8_12_good_filttab},
    {16000, 32000, 2, 16, RES_g_res_8_16_good_nextphasetab, RES_g_res_8_16_good_filttab},
    {16000, 48000, 2, 16, RES_g_res_8_24_good_nextphasetab, RES_g_res_8_24_good_filttab},
    {22050, 44100, 2, 16, RES_g_res_8_16_good_nextphasetab, RES_g_res_8_16_good_filttab},
    {24000, 32000, 2, 16, RES_g_res_12_16_good_nextphasetab, RES_g_res_12_16_good_filttab},
    {24000, 48000, 2, 16, RES_g_res_8_16_good_nextphasetab, RES_g_res_8_16_good_filttab},
    {32000, 44100, 2, 16, RES_g_res_8_11_good_nextphasetab, RES_g_res_8_11_good_filttab},
    {32000, 48000, 2, 16, RES_g_res_8_12_good_nextphasetab, RES_g_res_8_12_good_filttab},
    {44100, 48000, 2, 16, RES_g_res_11_12_good_nextphasetab, RES_g_res_11_12_good_filttab},
    {48000, 48000, 2, 8, RES_g_res_48_48_nextphasetab, RES_g_res_48_48_good_filttab},
};

// These 8-tap rows are searched after the table above, and that order decides scaled pairs: 32000
// to 44100 would match 16000 to 22050 here by halving, but its 16-tap row is found first. Rows of
// either length can share a next-phase table because its entries hold row numbers, which the
// kernels multiply by the tap count.
const res_filter_desc res_filter_desc_mid[RES_FILTER_DESC_MID_ROWS] = {
    {8000, 11025, 2, 8, RES_g_res_8_11_good_nextphasetab, g_res_8_11_mid_filttab},
    {16000, 22050, 2, 8, RES_g_res_8_11_good_nextphasetab, g_res_8_11_mid_filttab},
    {8000, 22050, 2, 8, RES_g_res_8_22_good_nextphasetab, g_res_8_22_mid_filttab},
    {16000, 44100, 2, 8, RES_g_res_8_22_good_nextphasetab, g_res_8_22_mid_filttab},
    {8000, 44100, 2, 8, RES_g_res_8_44_good_nextphasetab, g_res_8_44_mid_filttab},
    {11025, 12000, 2, 8, RES_g_res_11_12_good_nextphasetab, g_res_11_12_mid_filttab},
    {22050, 24000, 2, 8, RES_g_res_11_12_good_nextphasetab, g_res_11_12_mid_filttab},
    {11025, 16000, 2, 8, RES_g_res_11_16_good_nextphasetab, g_res_11_16_mid_filttab},
    {22050, 32000, 2, 8, RES_g_res_11_16_good_nextphasetab, g_res_11_16_mid_filttab},
    {11025, 24000, 2, 8, RES_g_res_11_24_good_nextphasetab, g_res_11_24_mid_filttab},
    {22050, 48000, 2, 8, RES_g_res_11_24_good_nextphasetab, g_res_11_24_mid_filttab},
    {11025, 32000, 2, 8, RES_g_res_11_32_good_nextphasetab, g_res_11_32_mid_filttab},
    {11025, 48000, 2, 8, RES_g_res_11_48_good_nextphasetab, g_res_11_48_mid_filttab},
    {12000, 22050, 2, 8, RES_g_res_12_22_good_nextphasetab, g_res_12_22_mid_filttab},
    {24000, 44100, 2, 8, RES_g_res_12_22_good_nextphasetab, g_res_12_22_mid_filttab},
    {12000, 44100, 2, 8, RES_g_res_12_44_good_nextphasetab, g_res_12_44_mid_filttab},
};

namespace {

// No descriptor row may have more taps than this, as both history buffers are sized from it. A
// full stereo call with 16 taps uses 64 history samples plus 4096 new ones, which is the whole
// buffer of 4160.
constexpr int32_t kMaxTaps = 16;
// History of the longest filter in stereo, plus 2048 stereo frames.
constexpr int32_t kBufferSamples = 2 * kMaxTaps * 2 + 2 * RES_MAX_IN_SAMPLES;

bool width_ok(int32_t width) { return width == 16 || width == 18 || width == 20 || width == 24; }

// Takes the smaller from the larger until both are equal: 8000 and 12000 become 8000 and 4000,
// then 4000 twice. Zero or negative input must leave early, since subtracting it would never bring
// the two together; 0 reports it.
int32_t gcd_by_subtraction(int32_t a, int32_t b) {
  if (a <= 0 || b <= 0) return 0;
  while (a != b) {
    if (a > b) {
      a -= b;
    } else {
      b -= a;
    }
  }
  return a;
}

// Rounds up for positive operands: 3 over 2 gives 4 / 2 = 2, and 2 over 3 gives 4 / 3 = 1.
int32_t ceil_div(int32_t a, int32_t b) { return (a + b - 1) / b; }

// Allocation and the process dispatch both ask this, so width and width_flag must not change once
// the handle is made; only the chosen buffer exists.
bool uses_hist32(const res_handle* h) { return h->width != 16 || h->width_flag != 0; }

void reset_positions(res_handle* h) {
  h->phase = 0;
  h->carry = 0;
  h->coef_bwd = h->filttab;
  // The two half filters start at opposite ends of the table: for 8000 to 12000, up is 3, so the
  // backward half starts at row 0 and the forward half at row 2.
  h->coef_fwd = h->filttab + static_cast<ptrdiff_t>(h->up - 1) * h->taps;
  // New input goes directly behind the history, which after this reset is silence, so the first
  // outputs ramp up from zeros.
  h->wpos16 = h->hist_len;
  h->wpos32 = h->hist_len;
  if (h->hist16 != nullptr) std::fill_n(h->hist16, kBufferSamples, int16_t{0});
  if (h->hist32 != nullptr) std::fill_n(h->hist32, kBufferSamples, 0);
}

// Sets the pair's filter up; false when the pair has no polyphase form.
bool setup_pair(res_handle* h, int32_t in_rate, int32_t out_rate) {
  const int32_t g = gcd_by_subtraction(in_rate, out_rate);
  if (g <= 0) {
    QV_DIAG("divisor(%d) is wrong!\n", g);
    return false;
  }
  // For 44100 to 48000 the divisor is 300, which gives up 160 and down 147.
  const int32_t up = out_rate / g;
  const int32_t down = in_rate / g;
  // The limit itself is allowed: 11025 to 32000 has the divisor 25 and so exactly 1280 phases.
  if (up > RES_MAX_UP || h->channels * ceil_div(down, up) >= 256) return false;
  const res_filter_desc* desc = res_get_filter_desc(in_rate, out_rate);
  if (desc == nullptr) {
    QV_DIAG("srcinfoptr null, return.\n");
    return false;
  }
  // Fields are written only after every check has passed, so a refused pair leaves the handle with
  // its former filter, history and position.
  h->up = up;
  h->down = down;
  h->in_rate = in_rate;
  h->out_rate = out_rate;
  h->taps = desc->taps;
  // Two filter lengths of frames are kept, counted in samples: 16 taps in stereo give 2 * 16 * 2 =
  // 64.
  h->hist_len = h->channels * h->taps * 2;
  h->filttab = desc->filttab;
  h->nextphasetab = desc->nextphasetab;
  // Must come last, because it reads the table pointer, up, taps and hist_len set above.
  reset_positions(h);
  return true;
}

void free_buffers(res_handle* h) {
  delete[] h->hist16;
  delete[] h->hist32;
  h->hist16 = nullptr;
  h->hist32 = nullptr;
}

// Returns null both when memory runs out and when the pair has no filter; RES_new_resampler_create
// then tries the linear converter in either case.
res_handle* make_polyphase(int32_t in_rate, int32_t out_rate, int32_t channels, int32_t width,
                           int32_t width_flag) {
  auto* h = new (std::nothrow) res_handle{};
  if (h == nullptr) return nullptr;
  // The channel count and width must be stored first: the width picks the buffer to allocate, and
  // setup_pair computes the history length from the channels.
  h->channels = channels;
  h->width = width;
  h->width_flag = width_flag;
  if (uses_hist32(h)) {
    h->hist32 = new (std::nothrow) int32_t[kBufferSamples]();
  } else {
    h->hist16 = new (std::nothrow) int16_t[kBufferSamples]();
  }
  if ((h->hist16 != nullptr || h->hist32 != nullptr) && setup_pair(h, in_rate, out_rate)) {
    return h;
  }
  free_buffers(h);
  delete h;
  return nullptr;
}

res_handle* make_linear(int32_t in_rate, int32_t out_rate, int32_t channels, int32_t width) {
  res_linear_src* conv = nullptr;
  // The linear converter takes width before channels, the reverse of this function's own order.
  RES_linear_src_create(&conv, in_rate, out_rate, width, channels);
  if (conv == nullptr) return nullptr;
  auto* h = new (std::nothrow) res_handle{};
  if (h == nullptr) {
    // Until the handle exists nothing else owns the converter, so it has to be released here.
    RES_linear_src_destroy(conv);
    return nullptr;
  }
  h->in_rate = in_rate;
  h->out_rate = out_rate;
  h->channels = channels;
  h->width = width;
  h->is_linear = 1;
  h->linear = conv;
  return h;
}

int16_t round_sat16(int64_t acc) {
  // Coefficients carry 15 fraction bits, so half a unit is 0x4000: a sum of 16384 gives 1 and
  // 16383 gives 0. The clamp turns 32768 into 32767 instead of letting the cast wrap it.
  return static_cast<int16_t>(std::clamp<int64_t>((acc + 0x4000) >> 15, -32768, 32767));
}

// The 32-bit history holds samples as the upper bits of a word; the result is rounded and
// saturated to the handle's width and given back in the input's form.
struct Store16 {
  int16_t* out;
  void operator()(int32_t index, int64_t acc) const { out[index] = round_sat16(acc); }
};
struct StoreWide {
  void* out;
  int32_t width;
  void operator()(int32_t index, int64_t acc) const {
    // Removes the coefficients' 15 fraction bits first, leaving a value on the 32-bit scale of the
    // history.
    const int64_t q31 = (acc + 0x4000) >> 15;
    const int shift = 32 - width;
    const int64_t top = int64_t{1} << (width - 1);
    // Rounds to the width and clamps there. At width 24 the shift is 8, so 0x12345680 plus 0x80
    // becomes 0x123457, which is stored as 0x12345700.
    const int64_t v =
        std::clamp<int64_t>((q31 + (int64_t{1} << (shift - 1))) >> shift, -top, top - 1);
    if (width == 16) {
      static_cast<int16_t*>(out)[index] = static_cast<int16_t>(v);
    } else {
      static_cast<int32_t*>(out)[index] = static_cast<int32_t>(static_cast<uint32_t>(v) << shift);
    }
  }
};

// Sum of one half filter, for the wide samples and the kernels without a vector form.
// STEP is +1 for the samples ahead of the output point and -1 for those behind it.
template <int32_t TAPS, int CH, int STEP, typename Sample>
int64_t half_sum(const int16_t* coef, const Sample* x) {
  int64_t acc = 0;
  // The products are 64 bits wide because a 32-bit sample times a coefficient does not fit in 32.
  // For the backward half the caller passes x already moved back one frame.
  for (int32_t k = 0; k < TAPS; ++k) acc += int64_t{coef[k]} * x[k * STEP * CH];
  return acc;
}

// With 16-bit samples both halves of a phase sum in 32 bits, in any order: every phase's absolute
// coefficients sum below 65536 (the generator checks it), so no partial sum overflows and the
// result is the exact one.
template <int32_t TAPS, int CH, typename Sample>
int64_t phase_sum(const int16_t* fwd, const int16_t* bwd, const Sample* x) {
  if constexpr (sizeof(Sample) == 2) {
    int32_t acc = 0;
    for (int32_t k = 0; k < TAPS; ++k) {
      // The frame at x[0] belongs to the forward half and the backward half starts one frame
      // earlier, so no frame is counted twice.
      acc += int32_t{fwd[k]} * x[k * CH] + int32_t{bwd[k]} * x[(-1 - k) * CH];
    }
    return acc;
  } else {
    return half_sum<TAPS, CH, 1>(fwd, x) + half_sum<TAPS, CH, -1>(bwd, x - CH);
  }
}

// Where the processor has a vector unit, the 16-bit kernels work on eight products at a time and
// finish four outputs together.
#if defined(__SSE2__) || defined(__ARM_NEON)
#define RES_VECTOR_KERNEL 1
#if defined(__SSE2__)
using Acc4 = __m128i;  // four 32-bit sums
Acc4 zero4() { return _mm_setzero_si128(); }
// acc + sum of coef[i] x x[i] for i = 0..7, in pairs
Acc4 mac8(Acc4 acc, const int16_t* coef, __m128i x) {
  // Each lane receives the sum of two neighbouring products. The coefficient bound above rules out
  // two factors of -32768 side by side, the one case where that pair sum would overflow.
  return _mm_add_epi32(acc,
                       _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef)), x));
}
__m128i load8(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// v[7], v[6], ..., v[0]
__m128i reversed(__m128i v) {
  // The first two shuffles reverse each half and the last swaps the halves: 0 to 7 becomes 3 2 1 0
  // 7 6 5 4, then 7 down to 0.
  return _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x1B), 0x1B), 0x4E);
}
// The left and the right samples of the eight interleaved frames at p.
struct Stereo8 {
  __m128i left, right;
};
Stereo8 load8_stereo(const int16_t* p) {
  const __m128i a = load8(p), b = load8(p + 8);
  // The left sample sits in the low half of each 32-bit lane, so shifting up and arithmetically
  // down extends its sign. All values then fit 16 bits, and the saturating pack changes none.
  return {_mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                          _mm_srai_epi32(_mm_slli_epi32(b, 16), 16)),
          _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16))};
}
// The four sums of a, b, c and d, rounded, shifted and saturated into out[0..3].
void store4(int16_t* out, Acc4 a, Acc4 b, Acc4 c, Acc4 d) {
  // Interleaving the lanes transposes the sums: ab holds a0+a2, b0+b2, a1+a3, b1+b3, so the last
  // addition leaves the totals of a, b, c and d in that order.
  const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
  const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
  __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
  // The rounding term cannot overflow either: the largest sum is 65535 * 32768 = 2147450880, and
  // adding 16384 stays below 2147483647.
  sums = _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(0x4000)), 15);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(sums, sums));
}
int32_t total(Acc4 a) {
  // Folds the upper two lanes onto the lower two, then the second lane onto the first.
  a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0x4E));
  return _mm_cvtsi128_si32(_mm_add_epi32(a, _mm_shuffle_epi32(a, 0xB1)));
}
#else
using Acc4 = int32x4_t;
Acc4 zero4() { return vdupq_n_s32(0); }
// Adds eight products as two groups of four, so one lane collects products i and i + 4; only the
// sum over all lanes has meaning.
Acc4 mac8(Acc4 acc, const int16_t* coef, int16x8_t x) {
  const int16x8_t c = vld1q_s16(coef);
  acc = vmlal_s16(acc, vget_low_s16(c), vget_low_s16(x));
  return vmlal_s16(acc, vget_high_s16(c), vget_high_s16(x));
}
int16x8_t load8(const int16_t* p) { return vld1q_s16(p); }
int16x8_t reversed(int16x8_t v) {
  // Reverses within each half, and the combine then swaps the halves.
  v = vrev64q_s16(v);
  return vcombine_s16(vget_high_s16(v), vget_low_s16(v));
}
struct Stereo8 {
  int16x8_t left, right;
};
Stereo8 load8_stereo(const int16_t* p) {
  const int16x8x2_t v = vld2q_s16(p);
  return {v.val[0], v.val[1]};
}
void store4(int16_t* out, Acc4 a, Acc4 b, Acc4 c, Acc4 d) {
  // Two rounds of pairwise addition reduce each accumulator to its total, giving the pairs a, b
  // and c, d.
  const int32x2_t ab = vpadd_s32(vpadd_s32(vget_low_s32(a), vget_high_s32(a)),
                                 vpadd_s32(vget_low_s32(b), vget_high_s32(b)));
  const int32x2_t cd = vpadd_s32(vpadd_s32(vget_low_s32(c), vget_high_s32(c)),
                                 vpadd_s32(vget_low_s32(d), vget_high_s32(d)));
  // One instruction adds the rounding half, shifts by 15 and saturates, matching round_sat16.
  vst1_s16(out, vqrshrn_n_s32(vcombine_s32(ab, cd), 15));
}
int32_t total(Acc4 a) {
  const int32x2_t s = vpadd_s32(vget_low_s32(a), vget_high_s32(a));
  return vget_lane_s32(vpadd_s32(s, s), 0);
}
#endif

// Both halves of one phase against the frames around x[0], one sum per channel: bwd[k] meets
// the frame k + 1 before.
template <int32_t TAPS, int CH>
void phase_sums4(const int16_t* fwd, const int16_t* bwd, const int16_t* x, Acc4* acc) {
  for (int ch = 0; ch < CH; ++ch) acc[ch] = zero4();
  // Eight taps take one round and sixteen take two, so TAPS has to be a multiple of 8.
  for (int32_t j = 0; j < TAPS; j += 8) {
    if constexpr (CH == 1) {
      acc[0] = mac8(acc[0], fwd + j, load8(x + j));
      // Loads the frames from x[-j-8] to x[-j-1] and reverses them, so that bwd[j] meets x[-j-1],
      // the nearest one.
      acc[0] = mac8(acc[0], bwd + j, reversed(load8(x - j - 8)));
    } else {
      const Stereo8 ahead = load8_stereo(x + 2 * j);
      acc[0] = mac8(acc[0], fwd + j, ahead.left);
      acc[1] = mac8(acc[1], fwd + j, ahead.right);
      const Stereo8 behind = load8_stereo(x - 2 * (j + 8));
      acc[0] = mac8(acc[0], bwd + j, reversed(behind.left));
      acc[1] = mac8(acc[1], bwd + j, reversed(behind.right));
    }
  }
}

// The read position of a kernel: t is the first frame ahead of the output point, and fwd and bwd
// are the coefficient rows for the present phase.
struct PhaseWalk {
  const res_handle* h;
  int32_t taps;
  int32_t t, phase;
  const int16_t* fwd;
  const int16_t* bwd;
  void step() {
    // One entry packs the whole move. 0x00200102 would advance one frame (2 / 2), make row 2 the
    // next phase and backward row, and row 1 the next forward row.
    const uint32_t e = h->nextphasetab[phase];
    t += static_cast<int32_t>((e & 0xFF) / 2);
    phase = static_cast<int32_t>(e >> 20);
    bwd = h->filttab + static_cast<ptrdiff_t>(phase) * taps;
    fwd = h->filttab + static_cast<ptrdiff_t>((e >> 8) & 0xFFF) * taps;
  }
};

// The 16-bit kernels: outputs in fours (four mono steps, two stereo ones) while they fit before
// `end`, then one by one. Returns the steps taken.
template <int32_t TAPS, int CH>
int32_t vector_outputs(PhaseWalk& w, const int16_t* x, int32_t end, int16_t* out) {
  constexpr int32_t kSteps = 4 / CH;
  int32_t steps = 0;
  while (w.t < end) {
    Acc4 acc[4];
    int32_t got = 0;
    for (; got < kSteps && w.t < end; ++got) {
      // Each step fills CH accumulators, so four are in use after four mono or two stereo steps,
      // already in output order.
      phase_sums4<TAPS, CH>(w.fwd, w.bwd, x + w.t * CH, acc + got * CH);
      w.step();
    }
    int16_t* dst = out + steps * CH;
    if (got == kSteps) {
      store4(dst, acc[0], acc[1], acc[2], acc[3]);
    } else {
      // Fewer than four sums are left at the end of a block; storing them singly keeps the code
      // from writing past the last output.
      for (int32_t i = 0; i < got * CH; ++i) dst[i] = round_sat16(total(acc[i]));
    }
    steps += got;
  }
  return steps;
}
#endif

// Runs the filter over the history buffer x (wpos samples of history, then n frames of new
// input), then keeps the last hist_len samples as the next call's history.
template <int32_t TAPS, int CH, typename Sample, typename Store>
int32_t run_polyphase(res_handle* h, Sample* x, int32_t& wpos, int32_t n, Store store) {
  const int32_t write_frame = wpos / CH;
  // The forward half reads up to frame t + TAPS - 1, so the last usable t is write_frame + n -
  // TAPS, one below this bound.
  const int32_t end = write_frame + n - TAPS + 1;
  // The earliest start is frame TAPS + 1, since the history holds 2 * TAPS frames, so the backward
  // half reaches no lower than frame 1.
  int32_t t = write_frame - TAPS + 1 + h->carry;
  int32_t phase = h->phase;
  const int16_t* fwd = h->coef_fwd;
  const int16_t* bwd = h->coef_bwd;
  int32_t produced = 0;
#if defined(RES_VECTOR_KERNEL)
  if constexpr (std::is_same_v<Store, Store16>) {
    PhaseWalk w{h, TAPS, t, phase, fwd, bwd};
    produced = vector_outputs<TAPS, CH>(w, x, end, store.out);
    // The walk worked on copies, so its end state must come back before it is saved. With t now at
    // or past end, the scalar loop below does nothing for this store.
    t = w.t;
    phase = w.phase;
    fwd = w.fwd;
    bwd = w.bwd;
  }
#endif
  while (t < end) {
    for (int ch = 0; ch < CH; ++ch) {
      store(produced * CH + ch, phase_sum<TAPS, CH>(fwd, bwd, x + t * CH + ch));
    }
    ++produced;
    // The entry keeps twice the advance, so that a mono step moves (e & 0xFF) / 2 samples and a
    // stereo step e & 0xFF interleaved samples: one frame per unit of advance in both forms.
    const uint32_t e = h->nextphasetab[phase];
    t += static_cast<int32_t>((e & 0xFF) / 2);
    phase = static_cast<int32_t>(e >> 20);
    bwd = h->filttab + static_cast<ptrdiff_t>(phase) * TAPS;
    fwd = h->filttab + static_cast<ptrdiff_t>((e >> 8) & 0xFFF) * TAPS;
  }
  // The distance past the end is all the next call needs, because moving the history shifts the
  // buffer by the n frames just taken. With n at 0 the position stays where it was.
  h->carry = t - end;
  h->phase = phase;
  h->coef_fwd = fwd;
  h->coef_bwd = bwd;
  const int32_t filled = wpos + n * CH;
  // An overlapping move is needed: when a block is shorter than the history, source and
  // destination share samples.
  errno_t ret = memmove_s(x, kBufferSamples * sizeof(Sample), x + (filled - h->hist_len),
                          static_cast<size_t>(h->hist_len) * sizeof(Sample));
  if (ret != QV_EOK) {
    QV_DIAG("memmove_s fail, ret:0x%x\n", static_cast<unsigned>(ret));
    return 0;
  }
  wpos = h->hist_len;
  return produced;
}

// The tables have 16 or 8 taps; each count gets its own unrolled kernel.
template <int CH, typename Sample, typename Store>
int32_t run_polyphase(res_handle* h, Sample* x, int32_t& wpos, int32_t n, Store store) {
  return h->taps == 16 ? run_polyphase<16, CH>(h, x, wpos, n, store)
                       : run_polyphase<8, CH>(h, x, wpos, n, store);
}

template <typename In, typename Out, typename Widen>
void fill(Out* dst, const In* in, int32_t n, int32_t channels, int32_t interleaved, Widen widen) {
  // Turns separate blocks into frames: with n of 3, L0 L1 L2 R0 R1 R2 is stored as L0 R0 L1 R1 L2
  // R2. Mono ignores the flag.
  if (channels == 2 && interleaved == 0) {
    for (int32_t i = 0; i < n; ++i) {
      dst[2 * i] = widen(in[i]);
      dst[2 * i + 1] = widen(in[n + i]);
    }
    return;
  }
  for (int32_t i = 0; i < n * channels; ++i) dst[i] = widen(in[i]);
}

}  // namespace

const res_filter_desc* res_find_filter_desc(const res_filter_desc* table, int32_t rows,
                                            int32_t in_rate, int32_t out_rate) {
  for (int32_t i = 0; i < rows; ++i) {
    const res_filter_desc& d = table[i];
    // Halved and quartered rates let one row serve its multiples: 64000 to 96000 is found through
    // 32000 to 48000.
    const bool rates_match = (in_rate == d.in_rate && out_rate == d.out_rate) ||
                             (in_rate / 2 == d.in_rate && out_rate / 2 == d.out_rate) ||
                             (in_rate / 4 == d.in_rate && out_rate / 4 == d.out_rate);
    // A row reached through truncating division may stand for another ratio; its tables hold
    // the phases of its own ratio only.
    const bool same_ratio = int64_t{in_rate} * d.out_rate == int64_t{out_rate} * d.in_rate;
    if (rates_match && same_ratio) return &d;
  }
  return nullptr;
}

const res_filter_desc* res_get_filter_desc(int32_t in_rate, int32_t out_rate) {
  const res_filter_desc* d =
      res_find_filter_desc(res_filter_desc_good, RES_FILTER_DESC_GOOD_ROWS, in_rate, out_rate);
  if (d != nullptr) return d;
  return res_find_filter_desc(res_filter_desc_mid, RES_FILTER_DESC_MID_ROWS, in_rate, out_rate);
}

// Writes n frames at the write position without a bounds check; RES_new_resampler_process_frame
// limits n beforehand.
void res_fill_history16(res_handle* h, const int16_t* in, int32_t n, int32_t interleaved) {
  fill(h->hist16 + h->wpos16, in, n, h->channels, interleaved, [](int16_t s) { return s; });
}

void res_fill_history32(res_handle* h, const void* in, int32_t n, int32_t interleaved) {
  int32_t* dst = h->hist32 + h->wpos32;
  if (h->width == 16) {
    // Sixteen-bit samples move to the top of the word, so -2 becomes 0xFFFE0000 and StoreWide can
    // treat each width alike.
    fill(dst, static_cast<const int16_t*>(in), n, h->channels, interleaved,
         [](int16_t s) { return static_cast<int32_t>(static_cast<uint32_t>(s) << 16); });
  } else {
    fill(dst, static_cast<const int32_t*>(in), n, h->channels, interleaved,
         [](int32_t s) { return s; });
  }
}

int32_t RES_resampler_mono_process16(res_handle* h, const int16_t* in, int16_t* out, int32_t n) {
  res_fill_history16(h, in, n, 1);
  return run_polyphase<1>(h, h->hist16, h->wpos16, n, Store16{out});
}

int32_t RES_resampler_stereo_process16(res_handle* h, const int16_t* in, int16_t* out, int32_t n,
                                       int32_t interleaved) {
  res_fill_history16(h, in, n, interleaved);
  return run_polyphase<2>(h, h->hist16, h->wpos16, n, Store16{out});
}

int32_t RES_resampler_mono_process24(res_handle* h, const void* in, void* out, int32_t n) {
  res_fill_history32(h, in, n, 1);
  return run_polyphase<1>(h, h->hist32, h->wpos32, n, StoreWide{out, h->width});
}

int32_t RES_resampler_stereo_process24(res_handle* h, const void* in, void* out, int32_t n,
                                       int32_t interleaved) {
  res_fill_history32(h, in, n, interleaved);
  return run_polyphase<2>(h, h->hist32, h->wpos32, n, StoreWide{out, h->width});
}

res_handle* RES_new_resampler_create(int32_t in_rate, int32_t out_rate, int32_t channels,
                                     int32_t width, int32_t width_flag) {
  // Equal and downward rates go straight to the linear converter. An upward pair without a filter
  // row gets there as well, through the null result.
  if (in_rate < out_rate && (channels == 1 || channels == 2) && width_ok(width)) {
    res_handle* h = make_polyphase(in_rate, out_rate, channels, width, width_flag);
    if (h != nullptr) return h;
  }
  return make_linear(in_rate, out_rate, channels, width);
}

int32_t RES_new_resampler_process_frame(res_handle* h, const void* in, void* out,
                                        const res_process_request* req) {
  if (h == nullptr) return RES_ERR_NULL_HANDLE;
  if (in == nullptr || out == nullptr || req == nullptr) return RES_ERR_NULL_BUF;
  // The linear converter gets only the count; the range, parity and rate checks below apply to
  // polyphase handles.
  if (h->is_linear != 0) return RES_linear_src_process_frame(h->linear, in, out, req->count);
  const int32_t n = req->count;
  if (n < 0 || n > RES_MAX_IN_SAMPLES || (h->channels == 2 && n % 2 != 0)) return RES_ERR_SAMPLES;
  if (h->channels != 1 && h->channels != 2) return RES_ERR_CHANNELS;
  if (!width_ok(h->width)) return RES_ERR_WIDTH;
  // New rates in a request reconfigure the handle before the input is taken, which clears the
  // history, so the stream restarts from silence at that point.
  if ((req->in_rate != h->in_rate || req->out_rate != h->out_rate) &&
      RES_resample_config(h, req->in_rate, req->out_rate) != 0) {
    return RES_ERR_OUTPUT_NUM;
  }
  if (uses_hist32(h)) {
    return h->channels == 1 ? RES_resampler_mono_process24(h, in, out, n)
                            : RES_resampler_stereo_process24(h, in, out, n, req->interleaved);
  }
  const auto* in16 = static_cast<const int16_t*>(in);
  auto* out16 = static_cast<int16_t*>(out);
  return h->channels == 1 ? RES_resampler_mono_process16(h, in16, out16, n)
                          : RES_resampler_stereo_process16(h, in16, out16, n, req->interleaved);
}

int32_t RES_new_resampler_get_max_output_num(const res_handle* h, int32_t n) {
  if (h == nullptr) return RES_ERR_NULL_HANDLE;
  if (h->is_linear != 0) return RES_linear_src_get_max_output_num(h->linear, n);
  if (n > RES_MAX_IN_SAMPLES) {
    QV_DIAG("error in_samps(%d/%d)\n", n, RES_MAX_IN_SAMPLES);
    return RES_ERR_SAMPLES;
  }
  if (h->channels == 2 && n % 2 != 0) {
    QV_DIAG("error in_samps(%d) chans(%d)\n", n, h->channels);
    return RES_ERR_SAMPLES;
  }
  // An upper bound per channel. For 44100 to 48000 in mono, 441 samples give 480, and the ratio
  // being fractional adds one for the phase carried over: 481.
  int64_t count = int64_t{h->out_rate} * (n + h->channels - 1) / h->in_rate;
  if (h->out_rate % h->in_rate != 0) ++count;
  return static_cast<int32_t>(count);
}

void RES_new_resampler_free(res_handle* h) {
  if (h == nullptr) return;
  // A handle owns either a linear converter or history buffers. The filter tables are shared
  // constants and are not released.
  if (h->is_linear != 0) {
    RES_linear_src_destroy(h->linear);
  } else {
    free_buffers(h);
  }
  delete h;
}

void RES_new_resample_flush(res_handle* h) {
  if (h == nullptr || h->is_linear != 0) return;
  // Keeps the rates and the filter, and clears only history, phase and carry.
  reset_positions(h);
}

int32_t RES_new_resampler_check(const res_handle* h, int32_t in_rate, int32_t out_rate,
                                int32_t channels, int32_t width) {
  if (h == nullptr) return RES_ERR_NULL_HANDLE;
  if (h->is_linear != 0) {
    // Here too the linear converter expects width before channels.
    return RES_linear_src_check_update(h->linear, in_rate, out_rate, width, channels);
  }
  return (h->in_rate != in_rate || h->out_rate != out_rate || h->channels != channels ||
          h->width != width)
             ? 1
             : 0;
}

// Switches a polyphase handle to another pair without reallocating, since its buffer already fits
// the longest filter in stereo. Returns 0 on success and -1 otherwise, also for a linear handle.
int32_t RES_resample_config(res_handle* h, int32_t in_rate, int32_t out_rate) {
  if (h == nullptr || h->is_linear != 0) return -1;
  if (in_rate <= 0 || out_rate <= 0) {
    QV_DIAG("divisor(%d) is wrong\n", in_rate <= 0 ? in_rate : out_rate);
    return -1;
  }
  return setup_pair(h, in_rate, out_rate) ? 0 : -1;
}
