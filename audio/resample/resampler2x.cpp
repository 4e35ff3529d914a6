/*
 * Converts 16-bit PCM by a fixed factor of 1, 2, 4 or 6 with FIR filters, carrying filter history
 * between calls in a buffer the handle owns. Creation fills that buffer with silence, and
 * processing picks a kernel from the mono or stereo table by mode. A filtering kernel appends the
 * input at wpos16, filters from the start of the buffer, then moves the tail to the front so the
 * next block continues the signal. Copy mode leaves the buffer alone. Blocks must arrive in stream
 * order, and a flush separates two streams.
 */
#include "audio/resample/resampler2x.h"

#include <algorithm>
#include <new>

#include "audio/resample/res_tables.h"
#include "mpi/diag.h"
#include "platform/safe_mem.h"

// The history holds twice this many frames: 32 for the factor 2 modes, 8 for modes 3 and 5, 30 for
// mode 4 and 48 for mode 6. An interpolator needs only the length of one phase, which is why its
// history can be short.
const int32_t res_2x_delay_table[RES_2X_SLOTS] = {0, 16, 16, 4, 15, 4, 24, 0, 0};

namespace {

// Input room per channel beyond the history. Inputs left pending by a decimator occupy part of it,
// so a block must fit in what they leave.
constexpr int32_t kAreaPerChannel = 8192;

// Every phase's absolute coefficients sum below 65536 (the generator checks it), so a 32-bit sum
// of products with 16-bit samples cannot overflow.
int16_t round_sat16(int32_t acc) {
  // Coefficients are in Q15, so half of 32768 is added before the shift: 49152 (1.5) gives 2 and
  // -49152 gives -1, halves going upward. The clamp is needed because a sum just under 65536 times
  // a full-scale sample is about twice the 16-bit range.
  return static_cast<int16_t>(std::clamp<int64_t>((int64_t{acc} + 0x4000) >> 15, -32768, 32767));
}

int32_t buffer_samples(const res_handle* h) { return h->hist_len + h->channels * kAreaPerChannel; }

// Writes n interleaved frames at wpos16 without moving it; keep_history sets the position once
// filtering is done. A block larger than the remaining room makes memcpy_s fail, and the kernel
// then returns 0. An empty block succeeds without a copy.
bool append_input(res_handle* h, const int16_t* in, int32_t n) {
  const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(h->channels) * sizeof(int16_t);
  const size_t room = static_cast<size_t>(buffer_samples(h) - h->wpos16) * sizeof(int16_t);
  return bytes == 0 || memcpy_s(h->hist16 + h->wpos16, room, in, bytes) == QV_EOK;
}

// Keeps the last `keep` samples that end at `end` as the history of the next call.
bool keep_history(res_handle* h, int32_t end, int32_t keep, const char* kernel) {
  const size_t room = static_cast<size_t>(buffer_samples(h)) * sizeof(int16_t);
  // The two ranges overlap when the block is shorter than the history, so this has to be a move
  // and not a plain copy.
  errno_t ret = memmove_s(h->hist16, room, h->hist16 + (end - keep),
                          static_cast<size_t>(keep) * sizeof(int16_t));
  if (ret != QV_EOK) {
    QV_DIAG("%s: memmove_s fail, ret:0x%x\n", kernel, static_cast<unsigned>(ret));
    return false;
  }
  h->wpos16 = keep;
  return true;
}

// out[L i + p] = sum over k of coef[p][k] x[i + k]; the newest sample waits for the next call.
template <int L, int F, int CH>
int32_t interpolate(res_handle* h, const int16_t* in, int32_t n, int16_t* out, const int16_t* coef,
                    const char* kernel) {
  // The input is read only here; the loops below work on the joined history and block.
  if (!append_input(h, in, n)) return 0;
  const int16_t* x = h->hist16;
  for (int32_t i = 0; i < n; ++i) {
    for (int p = 0; p < L; ++p) {
      // Coefficients are stored phase by phase, F in a row. With L = 4, input 2 and phase 3 give
      // output frame 11.
      const int16_t* c = coef + p * F;
      for (int ch = 0; ch < CH; ++ch) {
        int32_t acc = 0;
        for (int k = 0; k < F; ++k) acc += int32_t{c[k]} * x[(i + k) * CH + ch];
        out[(L * i + p) * CH + ch] = round_sat16(acc);
      }
    }
  }
  if (!keep_history(h, h->wpos16 + n * CH, h->hist_len, kernel)) return 0;
  return L * n;
}

// out[j] = sum over k of coef[k] x[M j + k]. Only whole groups of M inputs produce output; the
// inputs of a partial group stay in the buffer and complete a group on the next call, so the
// count returned is exactly the count written.
template <int M, int F, int CH>
int32_t decimate(res_handle* h, const int16_t* in, int32_t n, int16_t* out, const int16_t* coef,
                 const char* kernel) {
  // Stereo takes whole groups only: 5 frames at M = 2 return 0 before anything is stored. Only the
  // mono form can therefore carry pending inputs.
  if (CH == 2 && n % M != 0) return 0;
  if (!append_input(h, in, n)) return 0;
  // Counts samples over all channels, including those an earlier call left beyond the history.
  // Mono with M = 2 and 5 inputs gives 2 groups and 1 pending; 3 more inputs then make 4 available
  // and 2 groups.
  const int32_t available = h->wpos16 - h->hist_len + n * CH;
  const int32_t groups = available / (M * CH);
  const int16_t* x = h->hist16;
  for (int32_t j = 0; j < groups; ++j) {
    for (int ch = 0; ch < CH; ++ch) {
      int32_t acc = 0;
      for (int k = 0; k < F; ++k) acc += int32_t{coef[k]} * x[(M * j + k) * CH + ch];
      out[j * CH + ch] = round_sat16(acc);
    }
  }
  const int32_t pending = available - groups * M * CH;
  // The kept part starts at sample groups * M * CH, the first input not yet consumed as a group,
  // preceded by nothing older. Forgetting the pending count here would shift the filter phase of
  // the next call.
  if (!keep_history(h, h->wpos16 + n * CH, h->hist_len + pending, kernel)) return 0;
  return groups;
}

int32_t copy(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(h->channels) * sizeof(int16_t);
  if (bytes == 0) return 0;
  // The capacity of out is not known here, so the copy size serves as the limit and the caller
  // must provide room for n frames.
  errno_t ret = memcpy_s(out, bytes, in, bytes);
  if (ret != QV_EOK) {
    QV_DIAG("memcpy_s fail, ret:0x%x\n", static_cast<unsigned>(ret));
    return 0;
  }
  return n;
}

}  // namespace

int32_t RES_resampler2x_mono1x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  return copy(h, in, n, out);
}
int32_t RES_resampler2x_mono1x2_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  // The template arguments are factor, coefficients per phase and channels. __func__ is passed
  // down so that a diagnostic names this kernel and not the shared template.
  return interpolate<2, 32, 1>(h, in, n, out, res_2x_coef_x2, __func__);
}
int32_t RES_resampler2x_mono2x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  return decimate<2, 32, 1>(h, in, n, out, res_2x_coef_d2, __func__);
}
int32_t RES_resampler2x_mono1x4_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  return interpolate<4, 8, 1>(h, in, n, out, res_2x_coef_x4, __func__);
}
// The /4 filter has 30 taps and two zeros after them, so its kernels read 32.
int32_t RES_resampler2x_mono4x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  return decimate<4, 32, 1>(h, in, n, out, res_2x_coef_d4, __func__);
}
int32_t RES_resampler2x_mono1x6_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  return interpolate<6, 8, 1>(h, in, n, out, res_2x_coef_x6, __func__);
}
int32_t RES_resampler2x_mono6x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  return decimate<6, 48, 1>(h, in, n, out, res_2x_coef_d6, __func__);
}
int32_t RES_resampler_stereo1x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  return copy(h, in, n, out);
}
int32_t RES_resampler_stereo1x2_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  return interpolate<2, 32, 2>(h, in, n, out, res_2x_coef_x2, __func__);
}
int32_t RES_resampler_stereo2x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  return decimate<2, 32, 2>(h, in, n, out, res_2x_coef_d2, __func__);
}
int32_t RES_resampler_stereo1x4_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  return interpolate<4, 8, 2>(h, in, n, out, res_2x_coef_x4, __func__);
}
int32_t RES_resampler_stereo4x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  return decimate<4, 32, 2>(h, in, n, out, res_2x_coef_d4, __func__);
}
int32_t RES_resampler_stereo1x6_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  return interpolate<6, 8, 2>(h, in, n, out, res_2x_coef_x6, __func__);
}
int32_t RES_resampler_stereo6x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  return decimate<6, 48, 2>(h, in, n, out, res_2x_coef_d6, __func__);
}

// Indexed by res_2x_mode, so the order must match the enum, the delay table and the stereo table.
// The last two slots are null, and processing answers 0 for them.
const res_2x_kernel res_2x_mono_funcs[RES_2X_SLOTS] = {RES_resampler2x_mono1x1_process,
                                                       RES_resampler2x_mono1x2_process,
                                                       RES_resampler2x_mono2x1_process,
                                                       RES_resampler2x_mono1x4_process,
                                                       RES_resampler2x_mono4x1_process,
                                                       RES_resampler2x_mono1x6_process,
                                                       RES_resampler2x_mono6x1_process,
                                                       nullptr,
                                                       nullptr};
const res_2x_kernel res_2x_stereo_funcs[RES_2X_SLOTS] = {RES_resampler_stereo1x1_process,
                                                         RES_resampler_stereo1x2_process,
                                                         RES_resampler_stereo2x1_process,
                                                         RES_resampler_stereo1x4_process,
                                                         RES_resampler_stereo4x1_process,
                                                         RES_resampler_stereo1x6_process,
                                                         RES_resampler_stereo6x1_process,
                                                         nullptr,
                                                         nullptr};

// The mode alone selects the conversion; the rates are stored for the count estimates and are not
// checked against it. The caller owns the result and releases it with RES_resampler2x_free.
res_handle* RES_resampler2x_create(int32_t in_rate, int32_t out_rate, int32_t mode,
                                   int32_t channels) {
  if (channels != 1 && channels != 2) return nullptr;
  if (mode < 0 || mode >= RES_2X_SLOTS) return nullptr;
  auto* h = new (std::nothrow) res_handle{};
  if (h == nullptr) return nullptr;
  h->in_rate = in_rate;
  h->out_rate = out_rate;
  h->mode = mode;
  h->channels = channels;
  h->taps = res_2x_delay_table[mode];
  // Counted in samples, not frames: mode 4 in stereo gives 2 * 2 * 15 = 60.
  h->hist_len = channels * 2 * h->taps;
  h->width = 16;
  h->is_fixed_ratio = 1;
  // buffer_samples reads channels and hist_len, so both must be set first. The trailing
  // parentheses zero the buffer, which makes the first block filter against silence.
  h->hist16 = new (std::nothrow) int16_t[static_cast<size_t>(buffer_samples(h))]();
  if (h->hist16 == nullptr) {
    delete h;
    return nullptr;
  }
  h->wpos16 = h->hist_len;
  return h;
}

int32_t RES_resampler2x_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out) {
  // The checks run before the table lookup because mode is used as an index. Zero frames are
  // accepted and yield 0, so a result of 0 alone does not tell an empty block from a failure.
  if (h == nullptr || in == nullptr || out == nullptr || h->hist16 == nullptr) return 0;
  if (n < 0 || n > RES_MAX_IN_SAMPLES) return 0;
  if (h->mode < 0 || h->mode >= RES_2X_SLOTS) return 0;
  if (h->channels != 1 && h->channels != 2) return 0;
  res_2x_kernel kernel = (h->channels == 1 ? res_2x_mono_funcs : res_2x_stereo_funcs)[h->mode];
  if (kernel == nullptr) return 0;
  return kernel(h, in, n, out);
}

void RES_resampler2x_free(res_handle* h) {
  if (h == nullptr) return;
  delete[] h->hist16;
  delete h;
}

void RES_resample2x_flush(res_handle* h) {
  if (h == nullptr || h->hist16 == nullptr) return;
  std::fill_n(h->hist16, buffer_samples(h), int16_t{0});
  // Returning to hist_len also drops inputs still waiting for a complete decimation group.
  h->wpos16 = h->hist_len;
}

int32_t RES_resampler2x_get_max_output_num(const res_handle* h, int32_t n) {
  if (h == nullptr || h->in_rate <= 0) return 0;
  // Working in double keeps the product with the rate from overflowing 32 bits. In mono, 480
  // inputs from 16000 to 8000 give 240, and the added 1 makes 241.
  double frames = static_cast<double>(h->channels + n - 1);
  return static_cast<int32_t>(frames * h->out_rate / h->in_rate) + 1;
}

int32_t RES_resampler2x_get_min_input_num(const res_handle* h, int32_t n) {
  if (h == nullptr || h->out_rate <= 0) return 0;
  double frames = static_cast<double>(h->channels + n - 1);
  return static_cast<int32_t>(frames * h->in_rate / h->out_rate);
}
