/*
 * Lays out a complex FFT setup in the caller's block and fills it: the twiddles go after the
 * header and buf after them, both kept as offsets from setup.
 */
#include "vocis/common/state_offset.h"
#include "vocis/fft/src_lib/src/fft_stages.h"

namespace vocis::fft {
namespace {

cpx table_entry(int j) {
  return {g_vocis_fft_twiddle_table[2 * j], g_vocis_fft_twiddle_table[2 * j + 1]};
}

// The floor(3N/4) twiddles -W_N^k from the eighth-circle table, by symmetry.
void fill_twiddles(cpx* tw, int order) {
  const int n = 1 << order;
  if (order == 1) {
    tw[0] = table_entry(0);
    return;
  }
  if (order == 2) {
    tw[0] = table_entry(0);
    tw[1] = {0, fx::kMax32};
    tw[2] = {fx::kMax32, 0};
    return;
  }
  // m * step is 512 at each order from 3 to 12, so the table is read from entry 0 to 512; above 12
  // the shift count would be negative.
  const int m = n / 8, step = 1 << (12 - order);
  const int32_t y0 = table_entry(0).im;
  tw[0] = table_entry(0);
  for (int i = 1; i <= m; ++i) {
    const auto [x, y] = table_entry(i * step);
    tw[i] = {x, y};
    tw[2 * m - i] = {-y, -x};
    tw[2 * m + i] = {y, -x};
    tw[4 * m - i] = {-x, y};
    tw[4 * m + i] = {-x, -y};
    tw[6 * m - i] = {y, x};
  }
  // The axis points need +1.0, which Q31 cannot hold, so the largest value is used.
  tw[2 * m] = {-y0, fx::kMax32};
  tw[4 * m] = {fx::kMax32, y0};
}

}  // namespace
}  // namespace vocis::fft

extern "C" int32_t vocis_fft_init_c_sc32(vocis_fft_spec_c_sc32* setup, int32_t order) {
  using namespace vocis;
  const int32_t n = int32_t{1} << order;
  setup->n = n;
  // One point needs no twiddles; the other fields stay unwritten.
  if (order == 0) return 0;
  const uint32_t twiddle = state_align(setup, sizeof *setup, 32);
  const uint32_t twiddle_bytes = static_cast<uint32_t>(3 * n / 4 * sizeof(fft::cpx));
  setup->reserved = 0;
  setup->twiddle = twiddle;
  setup->buf = state_align(setup, twiddle + twiddle_bytes, 32);
  fft::fill_twiddles(state_at<fft::cpx>(setup, twiddle), order);
  return 0;
}
