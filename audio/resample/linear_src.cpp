/*
 * Converts interleaved PCM between sample rates by linear interpolation in integer arithmetic, and
 * scales samples by a fixed-point gain. The converter is created once and fed block after block;
 * its phase and last input frame carry over, so block borders do not break the signal. One
 * template does the conversion for both sample widths, with a small policy type turning the
 * weighted sum back into a sample. Equal rates bypass it with a plain copy. Changing settings
 * clears the carried state, and the gain routine needs no converter.
 */
#include "audio/resample/linear_src.h"

#include <algorithm>
#include <new>

#include "mpi/diag.h"
#include "platform/safe_mem.h"

namespace {

struct RateRecip {
  int32_t rate;
  uint32_t recip;
};

// The 8000, 11025 and 48000 rows are rounded down, while the formula in recip_of rounds to
// nearest: 2^30 / 48000 is 22369.6, stored as 22369 but computed as 22370. Dropping the table
// would therefore change output samples at those rates.
constexpr RateRecip res_linear_rate_table[] = {
    {8000, 134217}, {11025, 97391}, {12000, 89478}, {16000, 67109}, {22050, 48696}, {24000, 44739},
    {32000, 33554}, {44100, 24348}, {48000, 22369}, {88200, 12174}, {96000, 11185}, {192000, 5592},
};

uint32_t recip_of(int32_t out_rate) {
  for (const auto& row : res_linear_rate_table) {
    if (row.rate == out_rate) return row.recip;
  }
  constexpr uint64_t kOne = uint64_t{1} << 30;
  // Adding half the divisor rounds to nearest: 50000 gives 21475 from 21474.8. rate_ok has already
  // excluded zero.
  return static_cast<uint32_t>((kOne + static_cast<uint64_t>(out_rate) / 2) /
                               static_cast<uint64_t>(out_rate));
}

bool rate_ok(int32_t rate) { return rate >= 1 && rate <= RES_LINEAR_MAX_RATE; }
bool channels_ok(int32_t channels) { return channels >= 1 && channels <= RES_LINEAR_MAX_CHANNELS; }

// The upper word of a 32 x 32 bit product.
int64_t high_word(int64_t sample, uint32_t weight) {
  // A full weight of 2^30 leaves a quarter of the sample, 1000 becoming 250, which Path16::mix
  // multiplies back by 4. The shift rounds down, also for negative values.
  return (sample * static_cast<int64_t>(weight)) >> 32;
}

int16_t sat16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

// The 16-bit path: the two weights sum to 2^30 / 4, so the shift by 2 restores unit gain.
struct Path16 {
  using Sample = int16_t;
  // Saturation matters because the rounded reciprocal can push the weights just above 2^30: at
  // 16000 Hz output, -32768 gives -8193, and times 4 that is -32772.
  static Sample mix(int64_t y) { return sat16(y * 4); }
};

// The 32-bit path: the 16-bit sample sits in the upper half of each word.
struct Path32 {
  using Sample = int32_t;
  static Sample mix(int64_t y) {
    // 2^29 is 32768 << 14, the first sum too large for 16 bits. For a sample of 1000 the word 1000
    // << 16 yields 1000 << 14 at full weight, and the shift by 14 recovers 1000.
    constexpr int64_t kLimit = int64_t{1} << 29;
    // Out-of-range sums clamp to 0x7FFF with their sign.
    int64_t v = (y >= -kLimit && y < kLimit) ? (y >> 14) : (y < 0 ? -0x7FFF : 0x7FFF);
    return static_cast<Sample>(static_cast<uint32_t>(v) << 16);
  }
};

// Walks the input intervals, each out_rate units long, and places an output every in_rate units.
// At 8000 to 16000 Hz, l takes 0 and 8000 in each interval, giving two outputs; at 16000 to 8000
// Hz every second interval gives none. Needs frames of at least 1, and out must not overlap in,
// since earlier input is still read after output has been written.
template <typename Path>
int32_t convert(res_linear_src* c, const void* in_data, void* out_data, int32_t frames) {
  using Sample = typename Path::Sample;
  const auto* in = static_cast<const Sample*>(in_data);
  auto* out = static_cast<Sample*>(out_data);
  const int32_t ch = c->channels;
  const int64_t out_rate = c->out_rate;
  int64_t l = c->position;
  int32_t produced = 0;
  for (int32_t i = 0; i < frames; ++i) {
    const Sample* next = in + static_cast<ptrdiff_t>(i) * ch;
    const Sample* prev = i == 0 ? nullptr : next - ch;
    while (l < out_rate) {
      // The nearer frame weighs more: at l = 0 the output is the previous frame alone, so the
      // signal lags by one input frame. At 8000 to 16000 Hz and l = 8000 both weights are
      // 536872000, about half of 2^30 each.
      const auto w_next = static_cast<uint32_t>(l * c->recip);
      const auto w_prev = static_cast<uint32_t>((out_rate - l) * c->recip);
      Sample* dst = out + static_cast<ptrdiff_t>(produced) * ch;
      for (int32_t k = 0; k < ch; ++k) {
        // The first frame of a block has no predecessor in the buffer, so the one saved by the
        // previous call is used, or silence after a reset.
        int64_t p = prev ? prev[k] : c->last[k];
        dst[k] = Path::mix(high_word(next[k], w_next) + high_word(p, w_prev));
      }
      ++produced;
      l += c->in_rate;
    }
    // The remainder stays below in_rate, so it fits the 32-bit position field; it can exceed
    // out_rate when downsampling, and the next interval is then skipped.
    l -= out_rate;
  }
  c->position = static_cast<int32_t>(l);
  const Sample* final_frame = in + static_cast<ptrdiff_t>(frames - 1) * ch;
  for (int32_t k = 0; k < ch; ++k) c->last[k] = final_frame[k];
  return produced;
}

// Assigning a fresh value clears the phase, the first-call flag and the saved frame, so audio from
// before the reset cannot leak into the new stream.
void reset_state(res_linear_src* c, int32_t in_rate, int32_t out_rate, int32_t width,
                 int32_t channels) {
  *c = res_linear_src{};
  c->width = width;
  c->channels = channels;
  c->in_rate = in_rate;
  c->in_rate_est = in_rate;
  c->out_rate = out_rate;
  c->recip = recip_of(out_rate);
}

}  // namespace

void RES_linear_src_create(res_linear_src** conv, int32_t in_rate, int32_t out_rate, int32_t width,
                           int32_t channels) {
  if (conv == nullptr) return;
  *conv = nullptr;
  // The last-frame array holds ten channels; more would write past the state.
  if (!rate_ok(in_rate) || !rate_ok(out_rate) || !channels_ok(channels)) return;
  auto* c = new (std::nothrow) res_linear_src;
  if (c == nullptr) return;
  reset_state(c, in_rate, out_rate, width, channels);
  *conv = c;
}

int32_t RES_linear_src_process_frame(res_linear_src* conv, const void* in, void* out,
                                     int32_t frames) {
  if (conv == nullptr || in == nullptr || out == nullptr || frames <= 0) return 0;
  const size_t sample_bytes = conv->width == 16 ? sizeof(int16_t) : sizeof(int32_t);
  // The copy leaves phase and saved frame alone, which is harmless because the rates can only
  // change through a reset.
  if (conv->in_rate == conv->out_rate) {
    const size_t bytes =
        static_cast<size_t>(frames) * static_cast<size_t>(conv->channels) * sample_bytes;
    errno_t ret = memcpy_s(out, bytes, in, bytes);
    if (ret != QV_EOK) {
      QV_DIAG("memcpy_s fail, ret:0x%x\n", static_cast<unsigned>(ret));
      return 0;
    }
    return frames;
  }
  return conv->width == 16 ? convert<Path16>(conv, in, out, frames)
                           : convert<Path32>(conv, in, out, frames);
}

int32_t RES_linear_src_get_max_output_num(const res_linear_src* conv, int32_t frames) {
  if (conv == nullptr) {
    QV_DIAG("%s line[%d] null handle\n", __func__, __LINE__);
    return -1;
  }
  // Widened before multiplying, as frames x rate soon exceeds 32 bits. 100 frames from 44100 to
  // 48000 Hz give 108, and the extra one below makes 109; 160 frames from 8000 to 16000 Hz give
  // exactly 320.
  int64_t n = static_cast<int64_t>(frames) * conv->out_rate / conv->in_rate_est;
  if (conv->out_rate % conv->in_rate != 0) ++n;
  return static_cast<int32_t>(n);
}

int32_t RES_linear_src_check_update(const res_linear_src* conv, int32_t in_rate, int32_t out_rate,
                                    int32_t width, int32_t channels) {
  if (conv == nullptr) return -1;
  return (conv->in_rate != in_rate || conv->out_rate != out_rate || conv->width != width ||
          conv->channels != channels)
             ? 1
             : 0;
}

int32_t RES_linear_src_update_change(res_linear_src* conv, int32_t in_rate, int32_t out_rate,
                                     int32_t width, int32_t channels) {
  if (conv == nullptr) return -1;
  // Unchanged settings return before the reset, so this can be called ahead of every block without
  // breaking continuity. Refused settings leave the converter running with its old ones.
  if (RES_linear_src_check_update(conv, in_rate, out_rate, width, channels) == 0) return 0;
  if (!rate_ok(in_rate) || !rate_ok(out_rate) || !channels_ok(channels)) return -1;
  reset_state(conv, in_rate, out_rate, width, channels);
  return 0;
}

int32_t RES_linear_src_check_do_src(const res_linear_src* conv) {
  if (conv == nullptr) return 0;
  return (conv->in_rate != conv->out_rate || conv->first_call != 0) ? 1 : 0;
}

void RES_linear_src_destroy(res_linear_src* conv) { delete conv; }

void RES_volume_process_frame(void* samples, int32_t frames, int32_t width, int32_t channels,
                              int32_t gain) {
  if (samples == nullptr || frames <= 0 || channels <= 0) return;
  const int64_t count = static_cast<int64_t>(frames) * channels;
  if (width == 16) {
    auto* s = static_cast<int16_t*>(samples);
    // Only the low 16 bits of the gain count, as a signed value, so it must stay within -32768 to
    // 32767. 16384 is one half: 1000 gives 250 after the shift and 500 after doubling.
    const int64_t g = static_cast<int16_t>(gain);
    for (int64_t i = 0; i < count; ++i) s[i] = sat16(((g * s[i]) >> 16) * 2);
    return;
  }
  auto* s = static_cast<int32_t*>(samples);
  // Moving the gain to the upper half lets the same formula work on 32-bit words. The clamp acts
  // only when gain and sample are both at their negative limit, where the doubled product is 2^31.
  const int64_t g = static_cast<int32_t>(static_cast<uint32_t>(gain) << 16);
  for (int64_t i = 0; i < count; ++i) {
    s[i] = static_cast<int32_t>(std::clamp<int64_t>(((g * s[i]) >> 32) * 2, INT32_MIN, INT32_MAX));
  }
}
