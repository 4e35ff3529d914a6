// The public face of the resampling engines and the "res" enhancement module over it. Every call
// on a handle is serialised under one process-wide lock.
#include "qv_resample.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "audio/resample/new_resampler.h"
#include "audio/resample/resampler2x.h"
#include "mpi/diag.h"

namespace {

// This mutex is not recursive, so code that holds it must call the engines directly and not the
// qv_resample_ functions that take it.
std::mutex g_res_mutex;

// 64000 is accepted as an input rate only. It has no fixed-ratio row and lies above every output
// rate, so such streams use the linear converter.
constexpr std::array<int32_t, 10> kInRates = {8000,  11025, 12000, 16000, 22050,
                                              24000, 32000, 44100, 48000, 64000};
constexpr std::array<int32_t, 9> kOutRates = {8000,  11025, 12000, 16000, 22050,
                                              24000, 32000, 44100, 48000};

bool is_in_rate(int32_t rate) { return std::ranges::find(kInRates, rate) != kInRates.end(); }
bool is_out_rate(int32_t rate) { return std::ranges::find(kOutRates, rate) != kOutRates.end(); }

struct RatioPair {
  int32_t in_rate;
  int32_t out_rate;
  res_2x_mode mode;
};

// The integer ratios served by the fixed-ratio converters (the same rows for mono and stereo).
constexpr RatioPair res_ratio_pair_table[] = {
    {8000, 16000, RES_2X_UP2},    {8000, 32000, RES_2X_UP4},    {8000, 48000, RES_2X_UP6},
    {11025, 22050, RES_2X_UP2},   {11025, 44100, RES_2X_UP4},   {12000, 24000, RES_2X_UP2},
    {12000, 48000, RES_2X_UP4},   {16000, 32000, RES_2X_UP2},   {22050, 44100, RES_2X_UP2},
    {24000, 48000, RES_2X_UP2},   {16000, 8000, RES_2X_DOWN2},  {22050, 11025, RES_2X_DOWN2},
    {24000, 12000, RES_2X_DOWN2}, {32000, 8000, RES_2X_DOWN4},  {32000, 16000, RES_2X_DOWN2},
    {44100, 11025, RES_2X_DOWN4}, {44100, 22050, RES_2X_DOWN2}, {48000, 8000, RES_2X_DOWN6},
    {48000, 12000, RES_2X_DOWN4}, {48000, 24000, RES_2X_DOWN2},
};

// Null means only that no row lists the pair: 8000 to 24000 is an integer ratio too, but it is
// left to the polyphase converter.
const RatioPair* find_ratio_pair(int32_t in_rate, int32_t out_rate) {
  for (const RatioPair& pair : res_ratio_pair_table) {
    if (pair.in_rate == in_rate && pair.out_rate == out_rate) return &pair;
  }
  return nullptr;
}

res_handle* as_handle(void* handle) { return static_cast<res_handle*>(handle); }

void free_locked(res_handle* h) {
  // The flag tells which engine made the handle, and the same engine has to release it; linear
  // handles are sorted out inside RES_new_resampler_free.
  if (h->is_fixed_ratio != 0) {
    RES_resampler2x_free(h);
  } else {
    RES_new_resampler_free(h);
  }
}

int32_t max_output_locked(const res_handle* h, int32_t count) {
  if (h->is_linear != 0) return RES_new_resampler_get_max_output_num(h, count);
  if (count > QV_RESAMPLE_MAX_IN_SAMPLES) {
    QV_DIAG("error in_samps(%d/%d)\n", count, QV_RESAMPLE_MAX_IN_SAMPLES);
    return QV_RESAMPLE_ERR_SAMPLES;
  }
  if (h->channels == 2 && count % 2 != 0) {
    QV_DIAG("error in_samps(%d) chans(%d)\n", count, h->channels);
    return QV_RESAMPLE_ERR_SAMPLES;
  }
  // The count is per channel. Reducing 48000 to 8000 in mono, 960 samples give 160, plus one
  // because 8000 is no multiple of 48000; doubling 8000 to 16000 adds nothing.
  int64_t out = int64_t{h->out_rate} * (count + h->channels - 1) / h->in_rate;
  if (h->out_rate % h->in_rate != 0) ++out;
  return static_cast<int32_t>(out);
}

// The "res" module's instance.
struct ResInstance {
  // Owned by the instance and released in qv_resampler_deinit.
  void* handle;
  int32_t chunk;  // input samples per engine call
};

// Lets a caller of res_create name a ratio instead of an output rate; in_rates lists the inputs
// for which the result is a supported rate.
struct RatioCode {
  int32_t code;
  int32_t up;
  int32_t down;
  std::array<int32_t, 6> in_rates;  // zero-padded
};

constexpr RatioCode kRatioCodes[] = {
    {1, 2, 1, {8000, 11025, 12000, 16000, 22050, 24000}},
    {2, 1, 2, {16000, 22050, 24000, 32000, 44100, 48000}},
    {3, 4, 1, {8000, 11025, 12000}},
    {4, 1, 4, {32000, 44100, 48000}},
    {5, 6, 1, {8000}},
    {6, 1, 6, {48000}},
};

const RatioCode* find_ratio_code(int32_t code) {
  for (const RatioCode& row : kRatioCodes) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// Takes the same value as res_create, either an output rate or a ratio code below 8000. An unknown
// code leaves down at 1, and res_create refuses it afterwards.
int32_t chunk_for(int32_t in_rate, int32_t out_value) {
  int32_t down = 1;
  if (out_value < 8000) {
    const RatioCode* row = find_ratio_code(out_value);
    if (row != nullptr) down = row->down;
  } else if (in_rate % out_value == 0) {
    down = in_rate / out_value;
  }
  // Rounds the limit down to a multiple of the reduction, so each full chunk holds whole groups of
  // input: a limit of 2048 with down 6 would give 341 * 6 = 2046.
  return QV_RESAMPLE_MAX_IN_SAMPLES / down * down;
}

const vqe_module_handle g_audio_res_work_handle = {
    "res", 0, nullptr, qv_resampler_init, qv_resampler_frame_process, qv_resampler_deinit, 0};

}  // namespace

extern "C" {

void* qv_resample_create(int32_t in_rate, int32_t out_rate, int32_t channels) {
  if (!is_in_rate(in_rate) || !is_out_rate(out_rate) || (channels != 1 && channels != 2)) {
    return nullptr;
  }
  std::lock_guard lock(g_res_mutex);
  res_handle* h = nullptr;
  // Equal rates are copied, listed integer ratios use the fixed-ratio engine, and the rest go to
  // the polyphase or linear converter.
  if (in_rate == out_rate) {
    h = RES_resampler2x_create(in_rate, out_rate, RES_2X_COPY, channels);
  } else if (const RatioPair* pair = find_ratio_pair(in_rate, out_rate)) {
    h = RES_resampler2x_create(in_rate, out_rate, pair->mode, channels);
  } else {
    // Width 16 with flag 0 selects the 16-bit history, which matches the int16_t buffers of
    // qv_resample_process.
    h = RES_new_resampler_create(in_rate, out_rate, channels, 16, 0);
  }
  return h;
}

int32_t qv_resample_process(void* handle, const int16_t* in, int32_t count, int16_t* out) {
  if (handle == nullptr || in == nullptr || out == nullptr) return QV_RESAMPLE_ERR_NULL_ARG;
  if (count > QV_RESAMPLE_MAX_IN_SAMPLES) return QV_RESAMPLE_ERR_SAMPLES;
  std::lock_guard lock(g_res_mutex);
  res_handle* h = as_handle(handle);
  if (h->is_fixed_ratio != 0) return RES_resampler2x_process(h, in, count, out);
  // The request repeats the handle's own rates, so the engine never reconfigures itself here;
  // stereo is always taken as interleaved.
  res_process_request req{count, h->in_rate, h->out_rate, 1};
  return RES_new_resampler_process_frame(h, in, out, &req);
}

int32_t qv_resample_destroy(void* handle) {
  if (handle == nullptr) return 0;
  std::lock_guard lock(g_res_mutex);
  free_locked(as_handle(handle));
  return 0;
}

int32_t qv_resampler_free(void* handle) {
  if (handle != nullptr) free_locked(as_handle(handle));
  return 0;
}

int32_t qv_resample_get_max_output_num(void* handle, int32_t count) {
  if (handle == nullptr) return QV_RESAMPLE_ERR_NULL_HANDLE;
  std::lock_guard lock(g_res_mutex);
  return max_output_locked(as_handle(handle), count);
}

// The names do not select a ratio: each of these functions runs whatever conversion the handle was
// created for.
#define QV_RESAMPLE_FORWARD(name)                                              \
  int32_t name(void* handle, const int16_t* in, int32_t count, int16_t* out) { \
    return qv_resample_process(handle, in, count, out);                        \
  }
QV_RESAMPLE_FORWARD(resampler_mono1x2_process)
QV_RESAMPLE_FORWARD(resampler_mono2x1_process)
QV_RESAMPLE_FORWARD(resampler_mono4x1_process)
QV_RESAMPLE_FORWARD(resampler_mono1x4_process)
QV_RESAMPLE_FORWARD(resampler_mono6x1_process)
QV_RESAMPLE_FORWARD(resampler_mono1x6_process)
QV_RESAMPLE_FORWARD(resampler_frame_process)
#undef QV_RESAMPLE_FORWARD

int32_t resampler_get_max_output_num(void* handle, int32_t count) {
  return qv_resample_get_max_output_num(handle, count);
}

int32_t resampler_free(void* handle) { return qv_resampler_free(handle); }

void resample_flush(void* /*handle*/) {}

const vqe_module_handle* qv_vqe_resample_get_handle(void) { return &g_audio_res_work_handle; }

void* res_create(int32_t in_rate, int32_t out_rate, int32_t channels, int32_t /*reserved*/) {
  // No supported output rate lies below 8000, so codes and rates cannot be confused.
  const bool ratio_code = out_rate < 8000;
  if ((!ratio_code && !is_out_rate(out_rate)) ||
      (ratio_code && find_ratio_code(out_rate) == nullptr)) {
    QV_DIAG("invalid input param out_rate(%d).\n", out_rate);
    return nullptr;
  }
  if (channels != 1 && channels != 2) {
    QV_DIAG("invalid input param.\n");
    return nullptr;
  }
  if (!is_in_rate(in_rate)) {
    QV_DIAG("invalid input param in_rate(%d).\n", in_rate);
    return nullptr;
  }
  if (!ratio_code) return qv_resample_create(in_rate, out_rate, channels);
  // The code was looked up in the first check, so the row exists here.
  const RatioCode& row = *find_ratio_code(out_rate);
  // The zero padding of the list cannot match, because an input rate of 0 has already been
  // refused.
  if (std::ranges::find(row.in_rates, in_rate) == row.in_rates.end()) {
    QV_DIAG("invalid input param in_rate(%d) out_rate(%d).\n", in_rate, out_rate);
    return nullptr;
  }
  // Code 3 at 11025 gives 11025 * 4 / 1 = 44100. Every listed combination yields a pair in
  // res_ratio_pair_table, so a code always leads to the fixed-ratio engine.
  const int32_t rate = out_rate == 5 ? 48000 : out_rate == 6 ? 8000 : in_rate * row.up / row.down;
  return qv_resample_create(in_rate, rate, channels);
}

int32_t qv_resampler_init(void** instance, int32_t in_rate, const void* attr) {
  if (instance == nullptr || attr == nullptr) return -1;
  const auto& cfg = *static_cast<const res_attr*>(attr);
  // Allocated with calloc, so it has to be released with std::free, here on failure and in
  // qv_resampler_deinit.
  auto* inst = static_cast<ResInstance*>(std::calloc(1, sizeof(ResInstance)));
  if (inst == nullptr) return -1;
  // Uses the configured value unchanged, since it may be a ratio code and chunk_for decodes it
  // itself.
  inst->chunk = chunk_for(in_rate, cfg.out_rate);
  inst->handle = res_create(in_rate, cfg.out_rate, cfg.channels, cfg.reserved);
  if (inst->handle == nullptr) {
    std::free(inst);
    return -1;
  }
  *instance = inst;
  return 0;
}

int32_t qv_resampler_frame_process(void* instance, vqe_module_frame* in, vqe_module_frame* out) {
  if (instance == nullptr || in == nullptr || out == nullptr) return QV_RESAMPLE_ERR_NULL_ARG;
  auto* inst = static_cast<ResInstance*>(instance);
  const int32_t channels = as_handle(inst->handle)->channels;
  // Interleaved stereo counts frames, not samples: len / 2 samples are len / 4 frames.
  int32_t left = in->len / 2 / channels;
  const int16_t* src = in->data;
  int16_t* dst = out->data;
  int32_t produced = 0;
  while (left > 0) {
    // Input longer than the engine's limit is split; the handle keeps its history between the
    // pieces, so the output continues across them.
    const int32_t n = std::min(left, inst->chunk);
    const int32_t got = qv_resample_process(inst->handle, src, n, dst);
    // An error ends the call at once and replaces the count, although earlier pieces may already
    // be in the output buffer.
    if (got < 0) return got;
    src += n * channels;
    dst += got * channels;
    produced += got;
    left -= n;
  }
  // The result is in samples per channel; out->len is not written, so the caller has to take the
  // length from here.
  return produced;
}

int32_t qv_resampler_deinit(void* instance) {
  if (instance == nullptr) return 0;
  auto* inst = static_cast<ResInstance*>(instance);
  // The resampler goes first, because its pointer is stored in the instance freed next.
  qv_resampler_free(inst->handle);
  std::free(inst);
  return 0;
}

}  // extern "C"
