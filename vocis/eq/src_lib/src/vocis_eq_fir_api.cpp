/*
 * Checks, stores and applies the settings of a filter equaliser whose whole state lives in one
 * memory block provided by the caller. A caller asks for the block size, gives the memory to init
 * and passes the resulting handle to the later calls, which refuse it unless the magic word is in
 * place. Each apply call reads 2 * frame samples and yields frame samples; mode 1 filters them
 * between a forward and an inverse transform, while mode 0 goes straight to the window step.
 * Success is 0, and the first rule broken decides the error code.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "vocis/common/fixed_point.h"
#include "vocis/eq/src_lib/inc/vocis_eq_fir.h"
#include "vocis/eq/src_lib/src/neon/eq_neon_basic_op.h"
#include "vocis/eq/src_lib/src/vocis_eq_fir_state.h"

using namespace vocis;
using namespace vocis::eq;

extern "C" {

// The first 20 entries end at 4000 and all 30 at 8000, matching the band counts checked for rate
// index 0 and 1.
const int32_t g_vocis_eq_fir_band[VOCIS_EQ_FIR_BANDS] = {
    60,   100,  150,  200,  250,  350,  500,  800,  1200, 1600, 2000, 2400, 2500, 2800, 3100,
    3400, 3600, 3800, 3900, 4000, 4500, 5000, 5500, 6000, 6500, 7000, 7300, 7600, 7800, 8000};

// The values are positional, so their order must follow the record's declaration. The record
// passes the check at either rate index: its highest edge is 39, within the limit of 40 for index
// 0.
const vocis_eq_fir_params g_vocis_eq_fir_params = {
    1,
    0,
    5,
    {-50, -1, -1, -1, -1, -1, -1, -1, -1, 1,  1,  1,  -2, -2, -2,
     -1,  -1, -1, 0,  0,  0,  -1, -2, -3, -4, -5, -6, -6, -6, -20},
    {20, 0},
    {38, 0},
    {-20, 0},
    {20, 0},
    {39, 0},
    {35, 0},
    {20, 0},
    {-50, 0},
    {10, 0},
    0,
    1500,
    -40,
    {0, 0, 0, 0, 0, 0, 0, 0}};

const vocis_version_info g_vocis_eq_fir_version = {"DS-5_RVDS4.0", "VOCIS IPC V1.0.0 EQ_FIR",
                                                   __DATE__ " " __TIME__};

}  // extern "C"

namespace {

constexpr int32_t kMemSize[2] = {VOCIS_EQ_FIR_MEM_SIZE_8K, VOCIS_EQ_FIR_MEM_SIZE_16K};
constexpr int32_t kStateSize[2] = {VOCIS_EQ_FIR_STATE_SIZE_8K, VOCIS_EQ_FIR_STATE_SIZE_16K};

bool aligned8(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; }

bool edge_ok(int8_t edge, int32_t limit) { return edge >= 0 && edge <= limit; }

// The percentages are unsigned, so only their upper bound and their order need a test. Equal
// values pass, and so does a range that is all zeros.
int32_t check_balance_range(const vocis_eq_fir_params& p, int i, int32_t limit) {
  if (!edge_ok(p.balance_band_low[i], limit) || !edge_ok(p.balance_band_high[i], limit))
    return VOCIS_EQ_FIR_ERR_BALANCE_EDGE;
  if (p.balance_upper_pct[i] >= 100 || p.balance_lower_pct[i] >= 100 ||
      p.balance_upper_pct[i] < p.balance_lower_pct[i])
    return VOCIS_EQ_FIR_ERR_BALANCE_PCT;
  if (p.balance_max_adjust_db[i] < 0) return VOCIS_EQ_FIR_ERR_BALANCE_ADJUST;
  return 0;
}

// The head is copied as raw bytes, so the record's layout must match the byte positions that
// Stored reads. The two 16-bit settings have fields of their own behind it.
void store_params(EqState& s, const vocis_eq_fir_params& p, int8_t rate_index) {
  std::memcpy(s.head, &p, kStoredHead);
  s.head[0] = rate_index;
  s.balance_period_ms = p.balance_period_ms;
  s.total_floor_db = p.total_floor_db;
}

}  // namespace

extern "C" {

int32_t vocis_eq_fir_get_size(int32_t* size, const int8_t* rate_index) {
  if (size == nullptr) return VOCIS_EQ_FIR_ERR_SIZE_NULL;
  if (rate_index == nullptr) return VOCIS_EQ_FIR_ERR_INDEX_NULL;
  if (*rate_index != 0 && *rate_index != 1) return VOCIS_EQ_FIR_ERR_RATE;
  *size = kMemSize[*rate_index];
  return 0;
}

int32_t vocis_eq_fir_check(const vocis_eq_fir_params* params) {
  if (params == nullptr) return VOCIS_EQ_FIR_ERR_PARAMS_NULL;
  const vocis_eq_fir_params& p = *params;
  if (p.rate_index != 0 && p.rate_index != 1) return VOCIS_EQ_FIR_ERR_RATE;
  const int bands = p.rate_index == 0 ? 20 : 30;
  const int32_t limit = p.rate_index == 0 ? 40 : 80;
  for (int k = 0; k < bands; ++k) {
    // The sum is formed in 32 bits so that it cannot wrap: 100 + 100 gives 200 and is refused,
    // where an int8 would hold -56 and pass. At rate index 0 the gains from band 20 on are not
    // looked at.
    const int32_t g = p.gain_db[k] + p.global_gain_db;
    if (g < -100 || g > 20) return VOCIS_EQ_FIR_ERR_GAIN;
  }
  for (int i = 0; i < 2; ++i)
    if (!edge_ok(p.limit_band_low[i], limit) || !edge_ok(p.limit_band_high[i], limit))
      return VOCIS_EQ_FIR_ERR_LIMIT_EDGE;
  for (int i = 0; i < 2; ++i)
    if (const int32_t r = check_balance_range(p, i, limit); r != 0) return r;
  if (p.balance_period_ms < 0 || p.balance_period_ms > 30000)
    return VOCIS_EQ_FIR_ERR_BALANCE_PERIOD;
  if (p.overlap_ms < 0 || p.overlap_ms > 5) return VOCIS_EQ_FIR_ERR_OVERLAP;
  if (p.total_floor_db > 0) return VOCIS_EQ_FIR_ERR_TOTAL_FLOOR;
  return 0;
}

int32_t vocis_eq_fir_init(void** handle, void* mem, int32_t mem_size,
                          const vocis_eq_fir_params* params) {
  if (handle == nullptr) return VOCIS_EQ_FIR_ERR_HANDLE_NULL;
  if (mem == nullptr) return VOCIS_EQ_FIR_ERR_MEM_NULL;
  if (params == nullptr) return VOCIS_EQ_FIR_ERR_PARAMS_NULL;
  if (const int32_t r = vocis_eq_fir_check(params); r != 0) return r;
  // The check above has limited the rate index to 0 or 1, so it can be used as a table subscript
  // from here on.
  if (mem_size < kMemSize[params->rate_index]) return VOCIS_EQ_FIR_ERR_MEM_SIZE;
  // The state begins at an 8-byte boundary inside mem, so the handle can differ from mem; whoever
  // allocated the block must keep mem itself to free it.
  auto* s = state_at<EqState>(mem, state_align(mem, 0, 8));
  std::memset(s, 0, static_cast<size_t>(kStateSize[params->rate_index]));
  s->guard0 = kGuard;
  store_params(*s, *params, params->rate_index);
  // The position of guard1 depends on bins, and that of guard2 on half and frame as well, so the
  // two words can be written only after setup has filled those fields.
  if (const int32_t r = vocis_eq_fir_setup(s); r != 0) return r;
  *guard1(*s) = kGuard;
  *guard2(*s) = kGuard;
  // Written only once setup has succeeded, so a failed init neither marks the block as ready nor
  // touches *handle.
  s->magic = VOCIS_EQ_FIR_MAGIC;
  *handle = s;
  return 0;
}

int32_t vocis_eq_fir_apply(void* handle, const int32_t* in, int32_t out_wide, int16_t* out16,
                           int32_t* out32, int32_t mode, void* scratch) {
  if (handle == nullptr) return VOCIS_EQ_FIR_ERR_HANDLE_NULL;
  if (!aligned8(handle)) return VOCIS_EQ_FIR_ERR_ALIGN;
  if (in == nullptr) return VOCIS_EQ_FIR_ERR_IN_NULL;
  // An out_wide other than 0 or 1 matches neither case here and gets the width error below.
  if ((out_wide == 0 && out16 == nullptr) || (out_wide == 1 && out32 == nullptr))
    return VOCIS_EQ_FIR_ERR_OUT_NULL;
  if (out_wide != 0 && out_wide != 1) return VOCIS_EQ_FIR_ERR_WIDTH;
  if (mode != 0 && mode != 1) return VOCIS_EQ_FIR_ERR_MODE;
  auto& s = *static_cast<EqState*>(handle);
  if (s.magic != VOCIS_EQ_FIR_MAGIC) return VOCIS_EQ_FIR_ERR_MAGIC;
  if (scratch == nullptr) return VOCIS_EQ_FIR_ERR_IN_NULL;
  auto* work = state_at<int32_t>(scratch, state_align(scratch, 0, 8));
  std::copy_n(in, 2 * s.frame, work);
  // The transform takes n values, more than the input supplies: at 16 kHz 320 samples are followed
  // by 192 zeros, at 8 kHz 160 by 96. Scratch must therefore hold n 32-bit values plus the bytes
  // lost to alignment.
  std::fill(work + 2 * s.frame, work + s.n, 0);
  std::array<int32_t, kMaxN + 2> spectrum;
  const int32_t* block = work;
  int32_t shift = 0;
  if (mode == 1) {
    // The level step and the inverse transform must get the same e - 5, since both work on the
    // same scaled spectrum. The 5 held back here reaches the window step as shift.
    const int32_t e = vocis_eq_fir_fftpro(work, spectrum.data(), fft_spec(s), s.n);
    vocis_eq_fir_filter(spectrum.data(), &s);
    vocis_eq_fir_dynamic(spectrum.data(), e - 5, &s);
    vocis_eq_fir_ifftpro(spectrum.data(), fft_spec(s), s.n, e - 5);
    block = spectrum.data();
    shift = 5;
  }
  std::array<int32_t, kMaxN / 2> out;
  vocis_eq_fir_win(block, out.data(), shift, &s);
  if (out_wide == 0)
    narrow_sat16(out.data(), out16, s.frame);
  else
    std::copy_n(out.data(), s.frame, out32);
  return 0;
}

int32_t vocis_eq_fir_set_params(void* handle, const vocis_eq_fir_params* params) {
  if (handle == nullptr) return VOCIS_EQ_FIR_ERR_HANDLE_NULL;
  if (!aligned8(handle)) return VOCIS_EQ_FIR_ERR_ALIGN;
  if (params == nullptr) return VOCIS_EQ_FIR_ERR_PARAMS_NULL;
  auto& s = *static_cast<EqState*>(handle);
  if (s.magic != VOCIS_EQ_FIR_MAGIC) return VOCIS_EQ_FIR_ERR_MAGIC;
  // The state is sized for its creation rate; the record is checked as it would then be used.
  if (const int32_t r = vocis_eq_fir_check(params); r != 0) return r;
  vocis_eq_fir_params p = *params;
  p.rate_index = stored(s).rate_index();
  // A record can be valid for its own rate and not for this state's: a band edge of 60 passes at
  // index 1, where the limit is 80, but fails at index 0, where it is 40.
  if (const int32_t r = vocis_eq_fir_check(&p); r != 0) return r;
  store_params(s, p, p.rate_index);
  return vocis_eq_fir_setup(&s);
}

int32_t vocis_eq_fir_get_params(void* handle, vocis_eq_fir_params* params) {
  if (handle == nullptr) return VOCIS_EQ_FIR_ERR_HANDLE_NULL;
  if (params == nullptr) return VOCIS_EQ_FIR_ERR_PARAMS_NULL;
  auto& s = *static_cast<EqState*>(handle);
  if (s.magic != VOCIS_EQ_FIR_MAGIC) return VOCIS_EQ_FIR_ERR_MAGIC;
  // Only the stored settings are written; the remaining bytes of *params keep what the caller had
  // there. The rate index returned is the one the state was created with.
  std::memcpy(params, s.head, kStoredHead);
  params->balance_period_ms = s.balance_period_ms;
  params->total_floor_db = s.total_floor_db;
  return 0;
}

int32_t vocis_eq_fir_get_version(const vocis_version_info** version) {
  if (version == nullptr) return VOCIS_EQ_FIR_ERR_VERSION_NULL;
  *version = &g_vocis_eq_fir_version;
  return 0;
}

}  // extern "C"
