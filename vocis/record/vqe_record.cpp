/*
 * Adapts the record library to the module interface of init, process and deinit. Init copies the
 * built-in defaults, patches them with the user's configuration, and creates the library state and
 * a scratch buffer in a context that it hands to the caller. Process then feeds that context whole
 * library frames and reports gain changes, and deinit frees everything. The context carries all
 * state between calls, so init must succeed before process runs.
 */
#include "vocis/record/vqe_record.h"

#include <cstdlib>
#include <cstring>

#include "mpi/diag.h"
#include "vocis/record/src_lib/inc/vocis_record.h"

namespace {

constexpr int32_t kScratchBytes = 4096;

vocis_record_params make_defaults() {
  // Value initialisation matters: fields not set below, such as the first 19 equaliser bands, stay
  // zero.
  vocis_record_params p{};
  // patch_params replaces the rate, the channel counts and the stage switches on every init; the
  // tuning values further down stay in force unless the user's configuration overrides them.
  p.rate_index = 2;
  p.mic_num = 2;
  p.out_chn_num = 2;
  p.hdr_init_gain_db = 20;
  p.delay_frames = 1;
  p.hdr_switch = p.drc_switch = p.agc_switch = p.eq_switch = p.hlpf_switch = p.rnr_switch = 1;
  p.mc = {50, 18, -40, -58, {0x88, 0x88, 0x88}, {0xAA, 0x66, 0x66}, 0x07, {64, 32}, 0x07, 0};
  p.hdr = {6, 20, 2, 26, 600, {0, 0, 0}};
  p.drc.detect_fall_time = 20;
  p.drc.detect_rise_time = 20;
  p.drc.attack_time = 24;
  p.drc.release_time = 100;
  const int16_t old_level[6] = {0, -1, -472, -792, -960, -1280};
  const int16_t new_level[6] = {-1, -1, -174, -528, -736, -1200};
  std::memcpy(p.drc.old_level, old_level, sizeof old_level);
  std::memcpy(p.drc.new_level, new_level, sizeof new_level);
  p.agc.target_level = -3;
  p.agc.noise_floor = -50;
  p.agc.max_gain = 2;
  p.agc.min_gain = -1;
  p.agc.improve_snr = 2;
  p.agc.speech_level_floor = -40;
  p.agc.gain_step_up = 1024;
  p.agc.gain_step_down = 3072;
  p.agc.fixed_gain = 2048;
  p.agc.suppress_depth = 512;
  p.agc.quiet_frame_limit = 50;
  p.rnr = {12, -45, 1, 50, -2250, 0};
  const int8_t upper[31] = {-3,  -3,  -4,  -6,  -6,  -6,  -3,  -6,  -6,  -6,  -4,
                            -3,  -4,  -6,  -8,  -8,  -9,  -9,  -10, -11, -12, -12,
                            -12, -12, -12, -12, -12, -12, -12, -12, -12};
  // The 31 values fill bands 19 to 49, the end of the 50-band curve.
  std::memcpy(p.eq.gain_db + 19, upper, sizeof upper);
  p.hlpf.type = 1;
  p.hlpf.level = -6000;
  return p;
}

const vocis_record_params g_record_params = make_defaults();

// Wraps instead of clamping: 200 becomes -56 and 256 becomes 0.
int8_t low_byte(int32_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF)); }

// Ten user gains spread over the 50 bands, the top bands falling toward -40 dB; every result is
// kept as a byte.
void spread_eq(const int8_t* g, int8_t* band) {
  // Integer steps between neighbouring user gains, truncated toward zero. With g[5] = 0 and g[6] =
  // 6, d is 1, so the bands between get 1, 2 and 3 and the next put jumps to 6; the user's own
  // gains are written exactly and the rounding error does not build up.
  const int d = (g[6] - g[5]) / 4, c = (g[7] - g[6]) / 6, f = (g[8] - g[7]) / 7;
  const int k = (g[9] - g[8]) / 9, m = (-40 - g[9]) / 9;
  int i = 0;
  // Each call fills the next band, so the order of the puts is the band layout. The runs must add
  // up to 50: 1 + 3 + 5 + 3 + 1 + 5 + 3 + 6 + 4 + 8 + 3 + 8.
  auto put = [&](int v) { band[i++] = low_byte(v); };
  put(-50);
  for (int j = 0; j < 3; ++j) put(g[0]);
  for (int j = 1; j <= 5; ++j) put(g[j]);
  for (int j = 1; j <= 3; ++j) put(g[5] + j * d);
  put(g[6]);
  for (int j = 1; j <= 5; ++j) put(g[6] + j * c);
  for (int j = 0; j < 3; ++j) put(g[7]);
  for (int j = 1; j <= 6; ++j) put(g[7] + j * f);
  for (int j = 0; j < 4; ++j) put(g[8]);
  for (int j = 1; j <= 8; ++j) put(g[8] + j * k);
  for (int j = 0; j < 3; ++j) put(g[9]);
  // Eight of nine steps are written, so the curve stops short of -40: g[9] = 5 gives m = -5 and a
  // last band of -35.
  for (int j = 1; j <= 8; ++j) put(g[9] + j * m);
}

int32_t record_init_vocis(record_module_ctx& ctx, const vocis_record_params& params) {
  int32_t size = 0;
  if (const int32_t ret = vocis_record_get_size(&size, 0); ret != 0) {
    QV_DIAG("vocis_record_get_size fail! ERROR ID: %d.\n", ret);
    return -1;
  }
  // The 8 spare bytes leave room for rounding the start up to a multiple of 8, which moves it by
  // at most 7. On a later failure the block stays in ctx, and the caller releases it through
  // vqe_record_deinit.
  ctx.state_mem = std::calloc(1, static_cast<size_t>(size) + 8);
  if (ctx.state_mem == nullptr) {
    QV_DIAG("malloc fail!\n");
    return -1;
  }
  const auto at = (reinterpret_cast<uintptr_t>(ctx.state_mem) + 7) & ~uintptr_t{7};
  if (const int32_t ret =
          vocis_record_init(&ctx.handle, reinterpret_cast<void*>(at), size, &params);
      ret < 0) {
    // Only negative results count as failure here, while the size query above fails on any nonzero
    // result.
    QV_DIAG("vocis_record_init fail, ret = %d!\n", ret);
    return -1;
  }
  return 0;
}

}  // namespace

namespace vocis::record {

const vocis_record_params& default_params() { return g_record_params; }

// Expects p to hold the defaults already: a stage that is closed, or open without usr_mode, mostly
// keeps its tuning from there. The switches are set either way.
void patch_params(vocis_record_params& p, const vqe_record_cfg& cfg, int8_t rate_index) {
  p.rate_index = rate_index;
  p.mic_num = low_byte(cfg.in_chn_num);
  p.out_chn_num = low_byte(cfg.out_chn_num);
  p.delay_frames = 1;
  p.mode = 0;
  p.mc_switch = 0;
  p.hdr_switch = low_byte(cfg.hdr_open);
  p.drc_switch = low_byte(cfg.drc_open);
  p.agc_switch = low_byte(cfg.agc_open);
  p.eq_switch = low_byte(cfg.eq_open);
  p.hlpf_switch = low_byte(cfg.hpf_open);
  p.rnr_switch = low_byte(cfg.rnr_open);
  if (cfg.hdr_open != 0) {
    if (cfg.hdr_cfg.usr_mode != 0) {
      p.hdr.min_gain_db = cfg.hdr_cfg.min_gain_db;
      p.hdr.max_gain_db = cfg.hdr_cfg.max_gain_db;
      p.hdr.gain_step_db = cfg.hdr_cfg.mic_gain_step_db;
    }
    // The starting gain is taken whenever HDR is open, even without usr_mode; only the gain limits
    // and the step depend on that mode.
    p.hdr_init_gain_db = low_byte(cfg.hdr_cfg.mic_gain_db);
  }
  // The high-pass stage always runs its lowest cut-off row; hpf_freq is not read.
  if (cfg.hpf_open != 0 && cfg.hpf_cfg.usr_mode != 0) p.hlpf.hpf_cutoff_index = 0;
  if (cfg.rnr_open != 0 && cfg.rnr_cfg.usr_mode != 0) {
    p.rnr.nr_depth = cfg.rnr_cfg.max_nr_level;
    p.rnr.noise_threshold_db = cfg.rnr_cfg.noise_threshold;
  }
  // Fields not copied here, such as min_gain and the gain steps, keep their defaults even in user
  // mode.
  if (cfg.agc_open != 0 && cfg.agc_cfg.usr_mode != 0) {
    const qv_agc_cfg& a = cfg.agc_cfg;
    p.agc.target_level = a.target_level;
    p.agc.noise_floor = a.noise_floor;
    p.agc.max_gain = a.max_gain;
    p.agc.adjust_speed = a.adjust_speed;
    p.agc.improve_snr = a.improve_snr;
    p.agc.use_hpf = a.use_hpf;
    p.agc.output_mode = a.output_mode;
    p.agc.noise_suppress_switch = a.noise_suppress_switch;
  }
  // The equaliser has no usr_mode test: opening it replaces the whole default curve with the
  // spread user gains.
  if (cfg.eq_open != 0) {
    spread_eq(cfg.eq_cfg.gain_db, p.eq.gain_db);
    p.eq.global_gain_db = 0;
  }
  if (cfg.drc_open != 0 && cfg.drc_cfg.usr_mode != 0) {
    const qv_drc_cfg& d = cfg.drc_cfg;
    p.drc.attack_time = low_byte(d.attack_time);
    p.drc.release_time = low_byte(d.release_time);
    // The user gives five level pairs and the library takes six, so a first pair is added at input
    // level 0 that reuses the first output level. User pairs -10 to -5 and -20 to -12 become 0 to
    // -5, -10 to -5, -20 to -12 and so on.
    p.drc.old_level[0] = 0;
    p.drc.new_level[0] = d.new_level_db[0];
    for (int i = 0; i < 5; ++i) {
      p.drc.old_level[i + 1] = d.old_level_db[i];
      p.drc.new_level[i + 1] = d.new_level_db[i];
    }
  }
}

}  // namespace vocis::record

extern "C" {

const vqe_module_handle g_audio_record_work_handle = {
    "record", 0, nullptr, vqe_record_init, vqe_record_process, vqe_record_deinit, 0};

const vqe_module_handle* qv_vqe_record_get_handle(void) { return &g_audio_record_work_handle; }

// Writes *instance only after every step has succeeded; on failure it returns -1, leaves *instance
// untouched and frees what was built.
int32_t vqe_record_init(void** instance, int32_t sample_rate, const void* config) {
  const auto* module = static_cast<const vqe_module_config*>(config);
  if (instance == nullptr || module == nullptr || module->module_cfg == nullptr) {
    QV_DIAG("record_handle or record_config is NULL!\n");
    return -1;
  }
  const auto& cfg = *static_cast<const vqe_record_cfg*>(module->module_cfg);
  // Zeroed memory lets vqe_record_deinit run on a half-built context, because pointers not yet set
  // are null.
  auto* ctx = static_cast<record_module_ctx*>(std::calloc(1, sizeof(record_module_ctx)));
  if (ctx == nullptr) {
    QV_DIAG("malloc fail!\n");
    return -1;
  }
  int8_t rate_index = 0;
  if (sample_rate == 16000) {
    ctx->frame_len = 160;
    rate_index = VOCIS_RECORD_RATE_16K;
  } else if (sample_rate == 48000) {
    ctx->frame_len = 480;
    rate_index = VOCIS_RECORD_RATE_48K;
  } else {
    QV_DIAG("RECORD not support samplerate(%d)!\n", sample_rate);
    vqe_record_deinit(ctx);
    return -1;
  }
  // Patches a local copy, so one instance's settings never reach the shared defaults.
  vocis_record_params params = g_record_params;
  vocis::record::patch_params(params, cfg, rate_index);
  if (cfg.hdr_open != 0) {
    // Starts from the same value that patch_params gives the library as its initial gain, so the
    // steps added later give the actual total. With HDR closed the callback stays null.
    ctx->gain_total = low_byte(cfg.hdr_cfg.mic_gain_db);
    ctx->gain_callback = cfg.hdr_cfg.callback;
  }
  ctx->mic_num = low_byte(cfg.in_chn_num);
  if (record_init_vocis(*ctx, params) != 0) {
    vqe_record_deinit(ctx);
    return -1;
  }
  ctx->scratch_buf = std::calloc(1, kScratchBytes);
  if (ctx->scratch_buf == nullptr) {
    QV_DIAG("malloc scratch_buf fail!\n");
    vqe_record_deinit(ctx);
    return -1;
  }
  *instance = ctx;
  return 0;
}

// Lengths are in bytes per channel at two bytes a sample: at 48 kHz a len of 1920 is 960 samples,
// or two library frames. A library error ends the call at once with the library's code, and frames
// converted before it remain in out.
int32_t vqe_record_process(void* instance, vqe_module_frame* in, vqe_module_frame* out) {
  if (instance == nullptr || in == nullptr || out == nullptr) {
    QV_DIAG("record param is null.\n");
    return -1;
  }
  auto& ctx = *static_cast<record_module_ctx*>(instance);
  out->len = in->len;
  out->ref = in->ref;
  const int32_t samples = in->len / 2;
  // An empty frame succeeds without reaching the library; its len and ref have already been passed
  // on.
  if (samples <= 0) return 0;
  // Only whole library frames: a remainder would be read and written past the chain's frame.
  if (samples % ctx.frame_len != 0) {
    QV_DIAG("frame of %d samples is not a whole number of %d-sample frames!\n", samples,
            ctx.frame_len);
    return -1;
  }
  // Any count other than 2 runs as one microphone, with the second channel's pointers null.
  const bool two = ctx.mic_num == 2;
  vocis_record_input lib_in{in->data, nullptr, nullptr, two ? in->data_r : nullptr,
                            ctx.scratch_buf};
  vocis_record_output lib_out{{out->data, two ? out->data_r : nullptr, nullptr}, nullptr, 0, 0};
  for (int32_t done = 0; done < samples; done += ctx.frame_len) {
    if (const int32_t r = vocis_record_apply(ctx.handle, &lib_in, &lib_out); r != 0) {
      QV_DIAG("vocis_record_apply fail! ERROR ID: %d.\n", r);
      return r;
    }
    if (lib_out.hdr_gain_step != 0) {
      ctx.gain_total += lib_out.hdr_gain_step;
      // The callback receives the new total, not the step: a total of 20 with a step of -2 reports
      // 18. It can run several times in one process call, once for each library frame that changes
      // the gain.
      if (ctx.gain_callback != nullptr) ctx.gain_callback(ctx.gain_total);
    }
    lib_in.mic0 += ctx.frame_len;
    lib_out.out[0] += ctx.frame_len;
    // With one microphone these pointers are null and must stay so, hence no advance.
    if (two) {
      lib_in.mic1 += ctx.frame_len;
      lib_out.out[1] += ctx.frame_len;
    }
  }
  return 0;
}

// Accepts null and contexts that init left incomplete. The block is freed through state_mem
// because handle may point a few bytes into it.
int32_t vqe_record_deinit(void* instance) {
  auto* ctx = static_cast<record_module_ctx*>(instance);
  if (ctx == nullptr) return 0;
  std::free(ctx->state_mem);
  ctx->state_mem = nullptr;
  std::free(ctx->scratch_buf);
  std::free(ctx);
  return 0;
}

}  // extern "C"
