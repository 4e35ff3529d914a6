// The record equaliser's design and filtering.
#include <cmath>

#include "vocis/common/fixed_point.h"
#include "vocis/common/state_offset.h"
#include "vocis/record/src_lib/src_common/vocis_common_api.h"
#include "vocis/record/src_lib/src_common/vocis_common_basic_op.h"
#include "vocis/record/src_lib/src_eq/vocis_eq_fir_api.h"
#include "vocis/record/src_lib/src_eq/vocis_eq_fir_math.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"

using namespace vocis::fx;

const std::array<int32_t, RECORD_EQ_FIR_BANDS> record_record_g_vocis_eq_fir_band = {
    60,    100,   150,   200,   250,   350,   500,   800,   1200,  1600,  2000,  2400,  2500,
    2800,  3100,  3400,  3600,  3800,  3900,  4000,  4500,  5000,  5500,  6000,  6500,  7000,
    7300,  7600,  7800,  8000,  8800,  9600,  10400, 11200, 12000, 12800, 13600, 14400, 15200,
    16000, 16800, 17600, 18400, 19200, 20000, 20800, 21600, 22400, 23200, 24000};

namespace {

// I0 by its power series, to double precision.
double bessel_i0(double x) {
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

template <size_t H>
std::array<int16_t, H> kaiser_half() {
  std::array<int16_t, H> w{};
  const double beta = 8.0, centre = H - 1.0;
  for (size_t k = 0; k < H; ++k) {
    const double r = (double(k) - centre) / centre;
    w[k] = static_cast<int16_t>(
        std::lround(16384.0 * bessel_i0(beta * std::sqrt(1.0 - r * r)) / bessel_i0(beta)));
  }
  return w;
}

constexpr int32_t kPiQ22 = 13176795;

struct EqView {
  record_eq_fir_head* head;
  int32_t* taps;       // 2H: 2H - 1 taps and a zero
  int32_t* mid_guard;  // after the taps
  int32_t* history;    // three histories of L samples
  int32_t* tail_guard;
};

EqView view(void* state) {
  auto* head = static_cast<record_eq_fir_head*>(state);
  const uint32_t taps = sizeof(record_eq_fir_head), mid = taps + 8 * uint32_t(head->half_len);
  const uint32_t history = mid + 4, tail = history + 12 * uint32_t(head->frame_len);
  return {head, vocis::state_at<int32_t>(state, taps), vocis::state_at<int32_t>(state, mid),
          vocis::state_at<int32_t>(state, history), vocis::state_at<int32_t>(state, tail)};
}

// sin(2 pi c |n| / fs) / (pi |n|), or 2c / fs at n = 0, in Q30.
int32_t low_pass(int32_t fs, int32_t c, int32_t n) {
  if (n == 0) return record_record_vocis_common_l_divide_q(2 * c, fs, 30);
  const int32_t an = n < 0 ? -n : n;
  const uint32_t k = fs == 16000 ? 268435u : 89478u;
  const uint32_t phase = static_cast<uint32_t>((c * an) % fs) * k;
  return record_record_vocis_common_l_divide_q(record_record_vocis_eq_fir_sincos(phase, nullptr),
                                               an * kPiQ22, 21);
}

struct Breakpoints {
  int count = 0;
  std::array<int32_t, RECORD_EQ_FIR_BANDS> freq{};
  std::array<int32_t, RECORD_EQ_FIR_BANDS> amplitude{};  // Q24, the full linear gain
};

Breakpoints breakpoints(const record_eq_fir_head& h) {
  Breakpoints bp;
  auto append = [&](int k) {
    const int32_t db = h.global_gain_db + h.gain_db[k];
    bp.freq[bp.count] = record_record_g_vocis_eq_fir_band[k];
    bp.amplitude[bp.count] = shl_wrap32(record_record_vocis_eq_fir_exp10(db * 4096 / 20, 12), 12);
    ++bp.count;
  };
  for (int k = 0; k + 1 < h.bands; ++k)
    if (h.gain_db[k] != h.gain_db[k + 1]) append(k);
  append(h.bands - 1);
  return bp;
}

bool guards_intact(const EqView& v) {
  return v.head->guard == RECORD_EQ_FIR_GUARD && *v.mid_guard == RECORD_EQ_FIR_GUARD &&
         *v.tail_guard == RECORD_EQ_FIR_GUARD;
}

// out[n] = round(sum of h_k x[L - 2H + 2 + n + k] / 2^19), x the history then the input. The sum
// runs over all 2H stored taps (the last is 0, so the count is a multiple of eight); x holds zeros
// past its 2L samples for that last tap and the vector form's last load.
void filter_frame(const int32_t* taps, int32_t half, const int32_t* x, int32_t* out,
                  int32_t frame) {
  const int32_t count = 2 * half;
  const int32_t* first = x + frame - count + 2;
  vocis::record::portable::eq_filter(
      taps, count, first, out, RECORD_VECTOR_PART(eq_filter(taps, count, first, out, frame)), frame);
}

}  // namespace

// Two outputs share each tap load.
void vocis::record::portable::eq_filter(const int32_t* taps, int32_t count, const int32_t* first,
                                        int32_t* out, int32_t from, int32_t to) {
  for (int32_t n = from; n < to; n += 2) {
    const int32_t* p = first + n;
    int64_t y0 = 0, y1 = 0;
    for (int32_t k = 0; k < count; ++k) {
      y0 = add_wrap64(y0, mul64(taps[k], p[k]));
      y1 = add_wrap64(y1, mul64(taps[k], p[k + 1]));
    }
    out[n] = sat32(add_wrap64(y0, 1 << 18) >> 19);
    out[n + 1] = sat32(add_wrap64(y1, 1 << 18) >> 19);
  }
}

const std::array<int16_t, 80>& record_record_g_vocis_eq_fir_swin_16k() {
  static const std::array<int16_t, 80> w = kaiser_half<80>();
  return w;
}
const std::array<int16_t, 160>& record_record_g_vocis_eq_fir_swin_48k() {
  static const std::array<int16_t, 160> w = kaiser_half<160>();
  return w;
}

// The segment products are summed in 64 bits before the one shift to Q27: pieces that cancel
// exactly (a flat response) then leave no rounding residue in the side taps.
extern "C" int32_t record_record_vocis_eq_fir_init_coe(void* state) {
  const EqView v = view(state);
  const record_eq_fir_head& h = *v.head;
  const Breakpoints bp = breakpoints(h);
  const int16_t* window = h.fs == 16000 ? record_record_g_vocis_eq_fir_swin_16k().data()
                                        : record_record_g_vocis_eq_fir_swin_48k().data();
  const int32_t last = bp.count - 1, half = h.half_len;
  for (int32_t k = 0; k < half; ++k) {
    const int32_t n = k + 1 - half;
    int32_t prev = low_pass(h.fs, bp.freq[0], n);
    int64_t sum = mul64(bp.amplitude[0], prev);
    for (int32_t m = 1; m < last; ++m) {
      const int32_t lp = low_pass(h.fs, bp.freq[m], n);
      sum = add_wrap64(sum, mul64(bp.amplitude[m], sub_wrap32(lp, prev)));
      prev = lp;
    }
    const int32_t delta = n == 0 ? (int32_t{1} << 30) : 0;
    sum = add_wrap64(sum, mul64(bp.amplitude[last], sub_wrap32(delta, prev)));
    const int32_t u = wrap32(sum >> 27);
    v.taps[k] = wrap32(mul64(u, window[k]) >> 22);
  }
  for (int32_t m = 1; m < half; ++m) v.taps[half - 1 + m] = v.taps[half - 1 - m];
  v.taps[2 * half - 1] = 0;
  return 0;
}

extern "C" int32_t record_record_vocis_eq_fir_check_mem(const void* state) {
  return guards_intact(view(const_cast<void*>(state))) ? 0 : -2;
}

extern "C" int32_t record_record_vocis_eq_fir_process(void* state, const int32_t* in, int32_t* out,
                                                      int32_t enable, int32_t channel) {
  const EqView v = view(state);
  if (!guards_intact(v)) return -2;
  const int32_t frame = v.head->frame_len;
  int32_t* history = v.history + (channel - 1) * frame;
  // The history and the input are gathered first, so out may be the input's own buffer.
  int32_t x[2 * 480 + 4];
  record_record_vocis_common_vec_copy_int32(history, frame, x);
  record_record_vocis_common_vec_copy_int32(in, frame, x + frame);
  x[2 * frame] = x[2 * frame + 1] = 0;
  record_record_vocis_common_vec_copy_int32(in, frame, history);
  if (enable == 1)
    filter_frame(v.taps, v.head->half_len, x, out, frame);
  else
    record_record_vocis_common_vec_copy_int32(x, frame, out);
  return guards_intact(v) ? 0 : -2;
}
