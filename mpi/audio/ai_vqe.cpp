// Enhancement configuration of the audio input channels: the recording and talk setters with
// their checks, the getters, and enabling and disabling, each of which rebuilds the channel's
// capture chain.
#include "mpi/audio/ai_vqe.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/ioc.h"
#include "qv_ai_vqe.h"

namespace mpi {
namespace {

// The size of the channel space used here: index_of maps dev and chn onto one flat index from 0 to
// 39, which selects the mutex, the state and the slot of a channel.
constexpr int kAiDevs = 2;
constexpr int kAiChns = 20;
constexpr int kAoDevs = 2;
constexpr int kAoChns = 9;

// Puts the reason code into the low bits of the audio input module's base value, so that 0x07
// becomes 0xA0158007. A result of 0 means success throughout this file.
constexpr qv_err_code ai_err(uint32_t code) { return static_cast<qv_err_code>(0xA0158000u | code); }
constexpr qv_err_code kErrDev = ai_err(0x01);
constexpr qv_err_code kErrChn = ai_err(0x03);
constexpr qv_err_code kErrParam = ai_err(0x07);
constexpr qv_err_code kErrNull = ai_err(0x0A);
constexpr qv_err_code kErrNotConfig = ai_err(0x0B);
constexpr qv_err_code kErrRefFrame = ai_err(0x0C);
constexpr qv_err_code kErrNotPerm = ai_err(0x0D);
constexpr qv_err_code kErrNotEnabled = ai_err(0x10);
constexpr qv_err_code kErrChain = ai_err(0x41);
// A bad far-end output device or channel is reported with the audio output base 0xA016, so a
// caller can tell it from a bad input channel, whose errors start with 0xA015.
constexpr qv_err_code kErrAoDev = static_cast<qv_err_code>(0xA0168001u);
constexpr qv_err_code kErrAoChn = static_cast<qv_err_code>(0xA0168003u);

// The setter a channel's configuration came from, kept in AiVqeState::vqe_kind. It is separate
// from the vqe_type field of upvqe_config. The getters refuse a configured channel of the other
// kind, and enabling uses it to allow stereo for recording alone.
constexpr int kKindTalk = 2;
constexpr int kKindRecord = 4;

struct ai_aec_ref_chn {
  int32_t ao_dev;
  int32_t ao_chn;
};
// The layout has to agree with the record of the same name in ai_records.h, because its size is
// part of the command word. The 32-bit size is asserted below; it depends on the pointer width,
// since the configuration holds the HDR callback.
struct ai_vqe_dbg_info {
  int32_t enabled;
  upvqe_config cfg;
};
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(ai_vqe_dbg_info) == 556);
#endif

constexpr char kAiType = 'Z';
constexpr uint32_t kAiEnableAec = ioc_w<ai_aec_ref_chn>(kAiType, 10);
constexpr uint32_t kAiDisableAec = ioc_none(kAiType, 11);
constexpr uint32_t kAiSetVqeDbg = ioc_w<ai_vqe_dbg_info>(kAiType, 19);
// Reading the first word apart: 0x4 in the top digit marks a write, 0x008 is the size of
// ai_aec_ref_chn, 0x5A is 'Z' and 0x0A is command 10. Changing the struct therefore changes the
// command.
static_assert(kAiEnableAec == 0x40085A0A && kAiDisableAec == 0x00005A0B);
#if UINTPTR_MAX == 0xFFFFFFFF
// The size field here is 0x22C, which is 556, the 32-bit size of ai_vqe_dbg_info.
static_assert(kAiSetVqeDbg == 0x422C5A13);
#endif
// Offsets in the debug record: the echo canceller's part and its cozy_noisy_mode byte.
constexpr size_t kAecPartOffset = offsetof(ai_vqe_dbg_info, cfg) + offsetof(upvqe_config, aec_cfg);
constexpr size_t kCozyNoisyByte = kAecPartOffset + offsetof(qv_aec_cfg, cozy_noisy_mode);
#if UINTPTR_MAX == 0xFFFFFFFF
// With cfg starting at 4, behind the enabled word, the echo canceller's part begins at 80 and its
// cozy_noisy_mode byte lies 4 bytes further in, at 84.
static_assert(kAecPartOffset == 80 && kCozyNoisyByte == 84);
#endif

// Gives access to the channel states, mutexes, slots, device attributes and driver commands. It is
// null until ai_vqe_set_host is called, and check_open turns that into an error before an exported
// function uses it.
AiVqeHost* g_host = nullptr;

// A macro rather than a function, so that __LINE__ is the line of the failing check and not of a
// helper. The first variadic argument has to be the format string.
#define STEP_DIAG(step, ...) ::mpi::diag(step, __LINE__, __VA_ARGS__)

// Device 1, channel 3 gives 1 * 20 + 3 = 23. The result is unique only for arguments that passed
// check_common: channel 20 of device 0 would share its index with channel 0 of device 1.
int index_of(int dev, int chn) { return dev * kAiChns + chn; }

// Device, channel and descriptor checks common to every function.
qv_err_code check_common(const char* step, int dev, int chn) {
  if (dev < 0 || dev >= kAiDevs) {
    STEP_DIAG(step, "ai dev %d is invalid\n", dev);
    return kErrDev;
  }
  if (chn < 0 || chn >= kAiChns) {
    STEP_DIAG(step, "ai chnid %d is invalid\n", chn);
    return kErrChn;
  }
  return 0;
}

// Call this after check_common, because it forms the index from dev and chn, and before any other
// use of g_host, because it is the one place that tests the pointer.
qv_err_code check_open(int dev, int chn) {
  if (g_host == nullptr) return ai_err(0x18);
  return g_host->check_open(index_of(dev, chn));
}

}  // namespace

qv_err_code mpi_ai_get_vqe_attr(int32_t dev, int32_t chn, upvqe_config* cfg) {
  if (qv_err_code ret = check_common("mpi_ai_get_vqe_attr", dev, chn); ret != 0) return ret;
  if (qv_err_code ret = check_open(dev, chn); ret != 0) return ret;
  const int index = index_of(dev, chn);
  // The mutex is taken in here, so callers such as new_rates and the enable and disable functions
  // release it before the call and check the channel's state again afterwards.
  std::lock_guard lock(g_host->channel_mutex(index));
  const AiVqeState& s = g_host->state(index);
  // Either use gives a channel a chain: enhancement that has been configured, or resampling alone.
  // A channel whose last rebuild failed has a null chain and ends in the same error as one that
  // was never configured.
  if ((s.vqe_configured == 1 || s.resample_enabled == 1) && s.chain != nullptr) {
    if (int32_t ret = audio_upvqe_get_config(s.chain, cfg); ret != 0) {
      STEP_DIAG("mpi_ai_get_vqe_attr", "ai dev: %d, ai chn:%d, get vqe attr fail, ret: 0x%x.\n",
                dev, chn, static_cast<unsigned>(ret));
      return kErrChain;
    }
    return 0;
  }
  STEP_DIAG("mpi_ai_get_vqe_attr", "AI chn %d is not config vqe and resmp!\n", index);
  return kErrNotPerm;
}

namespace {

// get_samplerate_from_ai, with the channel mutex held.
qv_err_code samplerate_from_ai(int dev, int32_t* in_rate, int32_t* out_rate) {
  // Used for a channel that has no configuration to inherit rates from. Input and output rate both
  // become the device's, so the new chain does not resample.
  qv_aio_attr attr{};
  if (!g_host->device_attr(dev, &attr)) {
    STEP_DIAG("get_samplerate_from_ai", "ai_dev: %d haven't set attr!\n", dev);
    return kErrNotConfig;
  }
  // These two device rates are refused for enhancement altogether, whatever working rate the
  // caller asked for.
  if (attr.sample_rate == 96000 || attr.sample_rate == 64000) {
    STEP_DIAG("get_samplerate_from_ai", "vqe is not permit when ai sample_rate is %d!\n",
              attr.sample_rate);
    return kErrNotPerm;
  }
  *in_rate = *out_rate = attr.sample_rate;
  return 0;
}

// Both ends are inclusive. Narrow fields widen to int32_t without loss, so negative bytes and
// shorts compare as expected.
bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// ---- module checks ----

bool check_usr_mode(const char* step, int32_t usr_mode, const char* fmt = "usr_mode: %d error!\n") {
  // Shared by the module checks. A value of 1 means that the module's own fields count, and most
  // checks below look at those fields only then. fmt lets a caller word the message differently,
  // but it must take exactly one integer.
  if (in_range(usr_mode, 0, 1)) return true;
  STEP_DIAG(step, fmt, usr_mode);
  return false;
}

// Recording accepts 80 as the only cut-off frequency, while check_talk_hpf also takes 120 and 150.
// With usr_mode 0 the frequency is ignored.
bool check_record_hpf(const qv_hpf_cfg& c, int chn) {
  if (!check_usr_mode("ai_check_record_hpf", c.usr_mode)) return false;
  if (c.usr_mode == 1 && c.hpf_freq != 80) {
    STEP_DIAG("ai_check_record_hpf", "hpf freq: %d is invalid, ai chn:%d.\n", c.hpf_freq, chn);
    return false;
  }
  return true;
}

// work_rate is the rate the enhancement runs at, taken from the caller's attributes, and not the
// rate of the device.
bool check_rnr(const qv_rnr_cfg& c, int32_t work_rate, int chn) {
  const char* step = "ai_check_rnr";
  if (!check_usr_mode(step, c.usr_mode)) return false;
  if (c.usr_mode != 1) return true;
  if (!in_range(c.max_nr_level, 2, 20)) {
    STEP_DIAG(step, "rnr max_nr_level: %d is invalid, ai chn:%d.\n", c.max_nr_level, chn);
    return false;
  }
  if (!in_range(c.noise_threshold, -80, -20)) {
    STEP_DIAG(step, "rnr noise_threshold: %d is invalid, ai chn:%d.\n", c.noise_threshold, chn);
    return false;
  }
  if (!in_range(c.nr_mode, 0, 1)) {
    STEP_DIAG(step, "rnr nr_mode: %d is invalid, ai chn:%d.\n", c.nr_mode, chn);
    return false;
  }
  // Of the two working rates that check_record_attr lets through, 16000 and 48000, mode 1 is left
  // with 16000.
  if (c.nr_mode == 1 && work_rate == 48000) {
    STEP_DIAG(step, "rnr nr_mode: %d NOT support work_sample_rate(48000), ai chn:%d.\n", c.nr_mode,
              chn);
    return false;
  }
  return true;
}

bool check_record_hdr(const qv_hdr_cfg& c, int dev, int chn) {
  const char* step = "ai_check_record_hdr";
  if (!check_usr_mode(step, c.usr_mode)) return false;
  // Unlike the other modules, HDR cannot fall back on defaults here: the caller has to supply the
  // gain range and a callback, so usr_mode 0 is an error.
  if (c.usr_mode == 0) {
    STEP_DIAG(step, "usr_mode of hdr cannot be FALSE without ACODEC!\n");
    return false;
  }
  // mic_gain_db must lie between the caller's own limits, which also rules out a minimum above the
  // maximum. With limits 10 and 40, a gain of 40 passes and 41 fails.
  const bool ok = in_range(c.max_gain_db, 0, 120) && in_range(c.min_gain_db, 0, 120) &&
                  in_range(c.mic_gain_step_db, 1, 3) && c.mic_gain_db <= c.max_gain_db &&
                  c.mic_gain_db >= c.min_gain_db && c.callback != nullptr;
  if (ok) return true;
  STEP_DIAG(step, "ai dev: %d, ai chn:%d, enable hdr failed because of wrong param!\n", dev, chn);
  STEP_DIAG(step, "max_gain_db: %d [%d,%d]\n", c.max_gain_db, 0, 120);
  STEP_DIAG(step, "min_gain_db: %d [%d,%d]\n", c.min_gain_db, 0, 120);
  STEP_DIAG(step, "mic_gain_step_db: %d [1,3]\n", c.mic_gain_step_db);
  STEP_DIAG(step, "mic_gain_db: %d [%d,%d]\n", c.mic_gain_db, c.min_gain_db,
            c.max_gain_db < 120 ? c.max_gain_db : 120);
  STEP_DIAG(step, "callback: null\n");
  return false;
}

// Checks the curve in two passes: first the range of each point and that the new level is not
// below the old one, then that neither curve rises from one point to the next. The second pass can
// rely on all values being in range.
bool check_drc_levels(const qv_drc_cfg& c, int dev, int chn) {
  const char* step = "ai_check_record_drc_level";
  auto fail = [&] {
    STEP_DIAG(step, "ai dev: %d, ai chn:%d, enable drc failed because of wrong param!\n", dev, chn);
  };
  const int16_t* o = c.old_level_db;
  const int16_t* n = c.new_level_db;
  for (int i = 0; i < QV_VQE_DRC_CURVE_POINTS; ++i) {
    if (!in_range(o[i], -1440, 0)) {
      fail();
      STEP_DIAG(step, "old_level_db[%d]: %d ,[%d,%d]\n", i, o[i], -1440, 0);
      return false;
    }
    if (!in_range(n[i], -1440, 0)) {
      fail();
      STEP_DIAG(step, "new_level_db[%d]: %d ,[%d,%d]\n", i, n[i], -1440, 0);
      return false;
    }
    // The curve may raise a level or leave it alone, but not lower it: old -300 with new -200
    // passes, old -200 with new -300 fails.
    if (n[i] < o[i]) {
      fail();
      STEP_DIAG(step,
                "new_level_db[%d] should not be smaller than old_level_db[%d], but, "
                "new_level_db[%d]: %d ,old_level_db[%d]: %d \n",
                i, i, i, n[i], i, o[i]);
      return false;
    }
  }
  // Points run from the loudest down, and equal neighbours are allowed: 0, -100, -100 passes while
  // -100, -50 fails. The loop stops one short because it reads entry i + 1.
  for (int i = 0; i + 1 < QV_VQE_DRC_CURVE_POINTS; ++i) {
    if (o[i + 1] > o[i]) {
      fail();
      STEP_DIAG(step,
                "old_level_db[%d] should not be smaller than old_level_db[%d], but, "
                "old_level_db[%d]: %d ,old_level_db[%d]: %d \n",
                i, i + 1, i, o[i], i + 1, o[i + 1]);
      return false;
    }
    if (n[i + 1] > n[i]) {
      fail();
      STEP_DIAG(step,
                "new_level_db[%d] should not be smaller than new_level_db[%d], but, "
                "new_level_db[%d]: %d ,new_level_db[%d]: %d \n",
                i, i + 1, i, n[i], i + 1, n[i + 1]);
      return false;
    }
  }
  return true;
}

bool check_record_drc(const qv_drc_cfg& c, int dev, int chn) {
  const char* step = "ai_check_record_drc";
  if (!check_usr_mode(step, c.usr_mode)) return false;
  if (c.usr_mode == 1) {
    // As unsigned values, negative times turn into large numbers and fail the upper limit; -1
    // becomes 65535. The messages below then show the converted value.
    const auto attack = static_cast<uint16_t>(c.attack_time);
    const auto release = static_cast<uint16_t>(c.release_time);
    if (!in_range(attack, 10, 126) || !in_range(release, 10, 126)) {
      STEP_DIAG(step, "ai dev: %d, ai chn:%d, enable drc failed because of wrong param!\n", dev,
                chn);
      STEP_DIAG(step, "attack_time: %d [%d,%d]\n", attack, 10, 126);
      STEP_DIAG(step, "release_time: %d [%d,%d]\n", release, 10, 126);
      return false;
    }
  }
  // The curve is checked for usr_mode 0 as well, so a caller that sets the DRC bit has to fill in
  // valid levels in either mode.
  return check_drc_levels(c, dev, chn);
}

// lo is -50 for recording and -100 for talk, with 20 as the upper end for both. The check stops at
// the first bad band; record chooses the wording that goes with the caller.
bool check_eq_gains(const char* step, const qv_eq_cfg& c, int32_t lo, int chn, bool record) {
  for (int i = 0; i < QV_VQE_EQ_BAND_NUM; ++i) {
    if (in_range(c.gain_db[i], lo, 20)) continue;
    if (record) {
      STEP_DIAG(step, "eq gain_db[%d]: %d[%d,%d] is invalid, ai chn:%d.\n", i, c.gain_db[i], lo, 20,
                chn);
    } else {
      STEP_DIAG(step, "eq gain_db[%d]: %d[-100,20] is invalid, ai chn:%d.\n", i, c.gain_db[i], chn);
    }
    return false;
  }
  return true;
}

// The byte fields as unsigned bytes, the two signed ranges by offsetting.
bool agc_in_range(const qv_agc_cfg& c, int32_t floor_lo) {
  // One comparison covers both ends once a signed byte is read as unsigned, because a negative
  // value becomes at least 128: -1 turns into 255 and fails every limit here.
  auto u8 = [](int8_t v) { return static_cast<uint8_t>(v); };
  // The signed ranges are shifted to start at 0. With floor_lo -50 the limit is 30, so -50 gives 0
  // and -20 gives 30, while -51 wraps to 255 and fails. target_level works alike: -40 gives 0, -1
  // gives 39, and 0 gives 40, which is too much.
  return in_range(c.noise_suppress_switch, 0, 1) && u8(c.improve_snr) <= 2 &&
         u8(c.adjust_speed) <= 10 && u8(c.max_gain) <= 30 &&
         static_cast<uint8_t>(c.noise_floor - floor_lo) <= -20 - floor_lo &&
         u8(c.output_mode) <= 1 && static_cast<uint8_t>(c.target_level + 40) <= 39 &&
         u8(c.use_hpf) <= 5;
}

bool check_agc(const char* step, const qv_agc_cfg& c, int dev, int chn, int32_t floor_lo,
               const char* usr_fmt) {
  // floor_lo is the lowest noise floor allowed, -50 for recording and -65 for talk. When a field
  // is out of range, all fields are printed with their limits instead of just the bad one.
  if (!check_usr_mode(step, c.usr_mode, usr_fmt)) return false;
  if (c.usr_mode != 1 || agc_in_range(c, floor_lo)) return true;
  STEP_DIAG(step, "ai dev: %d, ai chn:%d, enable agc failed because of wrong param!\n", dev, chn);
  STEP_DIAG(step, "noise_suppress_switch: %d [0,1]\n", c.noise_suppress_switch);
  STEP_DIAG(step, "improve_snr: %d [0,2]\n", c.improve_snr);
  STEP_DIAG(step, "adjust_speed: %d [0,10]\n", c.adjust_speed);
  STEP_DIAG(step, "max_gain: %d[0,30]\n", c.max_gain);
  STEP_DIAG(step, "noise_floor: %d[%d,-20]\n", c.noise_floor, floor_lo);
  STEP_DIAG(step, "output_mode: %d [0,1]\n", c.output_mode);
  STEP_DIAG(step, "target_level: %d [-40,-1]\n", c.target_level);
  STEP_DIAG(step, "use_hpf: %d [0,5]\n", c.use_hpf);
  return false;
}

bool check_talk_hpf(const qv_hpf_cfg& c, int chn) {
  if (!check_usr_mode("ai_check_hpf", c.usr_mode)) return false;
  if (c.usr_mode == 1 && c.hpf_freq != 80 && c.hpf_freq != 120 && c.hpf_freq != 150) {
    STEP_DIAG("ai_check_hpf", "hpf freq: %d is invalid, ai chn:%d.\n", c.hpf_freq, chn);
    return false;
  }
  return true;
}

// Talk's noise reduction, with its fields looked at only for usr_mode 1. Recording uses the
// separate check_rnr, whose fields and limits differ.
bool check_anr(const qv_anr_cfg& c, int chn) {
  const char* step = "ai_check_anr";
  if (!check_usr_mode(step, c.usr_mode)) return false;
  if (c.usr_mode != 1) return true;
  if (!in_range(c.nr_intensity, 0, 25)) {
    STEP_DIAG(step, "anr nr_intensity: %d is invalid, ai chn:%d.\n", c.nr_intensity, chn);
    return false;
  }
  if (!in_range(c.noise_db_threshold, 30, 60)) {
    STEP_DIAG(step, "anr noise_db_threshold: %d is invalid, ai chn:%d.\n", c.noise_db_threshold,
              chn);
    return false;
  }
  if (!in_range(c.music_probe_switch, 0, 1)) {
    STEP_DIAG(step, "anr music_probe_switch: %d is invalid, ai chn:%d.\n", c.music_probe_switch,
              chn);
    return false;
  }
  return true;
}

// The band limits of the echo canceller at 8 kHz (63) or 16 kHz (127).
bool check_aec_bands(const qv_aec_cfg& c, int dev, int chn, int32_t top) {
  // top alone identifies the variant, so it has to be exactly 63 or 127. It selects the step name
  // and the small differences in message text between the two rates.
  const bool wide = top == 127;
  const char* step = wide ? "ai_check_vqe_aec_param_16k" : "ai_check_vqe_aec_param_8k";
  auto first = [&](bool bang) {
    STEP_DIAG(step,
              bang ? "ai dev: %d, ai chn:%d, enable aec failed because of wrong param!\n"
                   : "ai dev: %d, ai chn:%d, enable aec failed because of wrong param.\n",
              dev, chn);
  };
  // The upper member of each pair may reach top, the lower one only top - 1, since check_aec_param
  // has already required the upper to be greater. At 8 kHz the extreme pair is thus 63 over 62.
  if (!in_range(c.echo_band_high, 1, top) || !in_range(c.echo_band_high2, 1, top) ||
      !in_range(c.voice_protect_freq_l1, 1, top) || !in_range(c.echo_band_low, 1, top - 1) ||
      !in_range(c.echo_band_low2, 1, top - 1) || !in_range(c.voice_protect_freq_l, 1, top - 1)) {
    first(true);
    STEP_DIAG(step, "echo_band_high: %d [1,%d]\n", c.echo_band_high, top);
    STEP_DIAG(step, "echo_band_low: %d [1,%d]\n", c.echo_band_low, top);
    STEP_DIAG(step, "echo_band_high2: %d [1,%d]\n", c.echo_band_high2, top);
    STEP_DIAG(step, "echo_band_low2: %d [1,%d]\n", c.echo_band_low2, top);
    STEP_DIAG(step, "voice_protect_freq_l1: %d [1,%d]\n", c.voice_protect_freq_l1, top);
    STEP_DIAG(step, "voice_protect_freq_l: %d [1,%d]\n", c.voice_protect_freq_l, top);
    return false;
  }
  for (int i = 0; i < QV_VQE_AEC_ERL_BAND_NUM; ++i) {
    if (!in_range(c.erl_band[i], 1, top)) {
      first(true);
      STEP_DIAG(step, "erl_band[%d]: %d [1,%d]\n", i, c.erl_band[i], top);
      return false;
    }
    // The bands have to rise strictly, as they mark successive limits: 10, 20, 30 passes, 10, 20,
    // 20 fails at index 2. The first entry has no predecessor and is only checked for range.
    if (i > 0 && c.erl_band[i] <= c.erl_band[i - 1]) {
      first(wide);
      STEP_DIAG(step,
                wide ? "erl_band[%d]: %d <= erl_band[%d]: %d!\n"
                     : "erl_band[%d]: %d <= erl_band[%d]: %d\n",
                i, c.erl_band[i], i - 1, c.erl_band[i - 1]);
      return false;
    }
  }
  return true;
}

// Runs the checks that do not depend on the rate first, then the order within each band pair, and
// finally hands over to check_aec_bands for the limits that do depend on it.
bool check_aec_param(const qv_aec_cfg& c, int32_t work_rate, int dev, int chn) {
  const char* step = "ai_check_vqe_aec_param";
  auto first = [&] {
    STEP_DIAG(step, "ai dev: %d, ai chn:%d, enable aec failed because of wrong param!\n", dev, chn);
  };
  if (!in_range(c.cozy_noisy_mode, 0, 1) || c.double_talk_threshold < 0 ||
      !in_range(c.near_all_pass_energy, 0, 2) || !in_range(c.near_clean_sup_energy, 0, 2)) {
    first();
    STEP_DIAG(step, "cozy_noisy_mode: %d [0,1]\n", c.cozy_noisy_mode);
    STEP_DIAG(step, "double_talk_threshold: %d [0,32767]\n", c.double_talk_threshold);
    STEP_DIAG(step, "near_all_pass_energy: %d [0,2]\n", c.near_all_pass_energy);
    STEP_DIAG(step, "near_clean_sup_energy: %d [0,2]\n", c.near_clean_sup_energy);
    return false;
  }
  for (int i = 0; i < QV_VQE_AEC_ERL_NUM; ++i) {
    if (!in_range(c.erl[i], 0, 18)) {
      first();
      STEP_DIAG(step, "erl[%d]: %d [0,18]\n", i, c.erl[i]);
      return false;
    }
  }
  // Pairs each upper limit with its lower one and the message for it, so that one loop can check
  // all three. The text needs two integer conversions, upper first.
  struct Pair {
    int16_t high, low;
    const char* text;
  };
  const Pair pairs[] = {
      {c.echo_band_high, c.echo_band_low, "echo_band_high: %d <= echo_band_low: %d\n"},
      {c.echo_band_high2, c.echo_band_low2, "echo_band_high2: %d <= echo_band_low2: %d\n"},
      {c.voice_protect_freq_l1, c.voice_protect_freq_l,
       "voice_protect_freq_l1: %d <= voice_protect_freq_l: %d\n"},
  };
  for (const Pair& p : pairs) {
    // Equal limits fail too, because the band between them would be empty.
    if (p.high <= p.low) {
      first();
      STEP_DIAG(step, p.text, p.high, p.low);
      return false;
    }
  }
  // The talk setter accepts only 8000 and 16000 as working rate before it gets here, so any rate
  // other than 8000 means 16000.
  return check_aec_bands(c, dev, chn, work_rate == 8000 ? 63 : 127);
}

// ai_check_vqe_aec: also stores the far-end output channel once the echo canceller's part passed.
qv_err_code check_talk_aec(const qv_aec_cfg& c, int32_t work_rate, int dev, int chn, int ao_dev,
                           int ao_chn, AiVqeState& s) {
  const char* step = "ai_check_vqe_aec";
  // Echo cancellation and the reference frame exclude each other on a channel.
  // qv_mpi_ai_enable_vqe tests this again, because the reference frame may be switched on after
  // the configuration was set.
  if (s.ref_frame_enabled == 1) {
    STEP_DIAG(step, "aec do not support open when aec reference frame is enable, ai chn:%d\n", chn);
    return kErrRefFrame;
  }
  if (ao_dev < 0 || ao_dev >= kAoDevs) {
    STEP_DIAG(step, "ao dev %d is invalid\n", ao_dev);
    return kErrAoDev;
  }
  if (ao_chn < 0 || ao_chn >= kAoChns) {
    STEP_DIAG(step, "ao chnid %d is invalid\n", ao_chn);
    return kErrAoChn;
  }
  if (!check_usr_mode("ai_check_vqe_aec_inner", c.usr_mode) ||
      (c.usr_mode == 1 && !check_aec_param(c, work_rate, dev, chn))) {
    STEP_DIAG(step, "AI chn %d check vqe aec parameter failed!\n", chn);
    return kErrParam;
  }
  // qv_mpi_ai_enable_vqe passes these two to the driver with kAiEnableAec. They are stored before
  // the configurations are compared, so a call that changes nothing but the output channel takes
  // effect at the next enable without a new chain.
  s.ao_dev = ao_dev;
  s.ao_chn = ao_chn;
  return 0;
}

// ---- record setter ----

qv_err_code check_record_attr(const qv_ai_record_vqe_attr& a, int chn) {
  // Checks the general attributes in a fixed order and reports the first failure; all failing
  // branches meet at the common message and kErrParam below. The modules' own fields are left to
  // check_record_modules.
  const char* step = "ai_check_record_vqe";
  if (!in_range(a.frame_sample, 80, 4096)) {
    STEP_DIAG(step, "frame length: %d is invalid, ai chn:%d.\n", a.frame_sample, chn);
  } else if (!in_range(a.work_mode, 0, 2)) {
    STEP_DIAG(step, "work mode: %d is invalid, ai chn:%d.\n", a.work_mode, chn);
  } else if (a.work_sample_rate != 16000 && a.work_sample_rate != 48000) {
    STEP_DIAG(step, "work sample rate: %d is invalid, ai chn:%d.\n", a.work_sample_rate, chn);
  } else if (a.in_chn_num != a.out_chn_num) {
    // With both counts known to be equal, the range check in the next branch covers the output
    // count as well.
    STEP_DIAG(step,
              "only support input_ch equal to output_ch now,  input_ch: %d, output_ch: %d, ai "
              "chn:%d.\n",
              a.in_chn_num, a.out_chn_num, chn);
  } else if (!in_range(a.in_chn_num, 1, 2)) {
    STEP_DIAG(step, "input_ch: %d is invalid, ai chn:%d.\n", a.in_chn_num, chn);
  } else if (a.record_type != 0) {
    STEP_DIAG(step, "record_type: %d is invalid, ai chn:%d.\n", a.record_type, chn);
  } else if (a.open_mask == 0) {
    STEP_DIAG(step, "open mask(0x%x) param err! HPF,HDR,RNR,DRC,EQ,AGC all not open, ai chn:%d\n",
              a.open_mask, chn);
  } else if (a.open_mask > 63) {
    // Six modules occupy bits 0 to 5, so 63 has all of them open and 0x40 is the first mask with a
    // foreign bit.
    STEP_DIAG(step,
              "open mask(0x%x) param err! open effect exclude HPF,HDR,RNR,DRC,EQ,AGC ai chn:%d\n",
              a.open_mask, chn);
  } else {
    return 0;
  }
  STEP_DIAG("mpi_ai_check_record_vqe", "AI chn %d check vqe parameter failed!\n", chn);
  return kErrParam;
}

// Only modules in the mask are checked, and the chain of conditions ends at the first failure.
// Fields of a module left out may hold anything: they are copied into the configuration, but the
// module's open flag stays 0.
qv_err_code check_record_modules(const qv_ai_record_vqe_attr& a, int dev, int chn) {
  const char* step = "ai_check_record_vqe_module";
  const uint32_t m = a.open_mask;
  const char* failed = nullptr;
  if ((m & QV_AI_RECORD_VQE_HPF) && !check_record_hpf(a.hpf_cfg, chn)) {
    failed = "hpf";
  } else if ((m & QV_AI_RECORD_VQE_RNR) && !check_rnr(a.rnr_cfg, a.work_sample_rate, chn)) {
    failed = "rnr";
  } else if ((m & QV_AI_RECORD_VQE_HDR) && !check_record_hdr(a.hdr_cfg, dev, chn)) {
    failed = "hdr";
  } else if ((m & QV_AI_RECORD_VQE_DRC) && !check_record_drc(a.drc_cfg, dev, chn)) {
    failed = "drc";
  } else if ((m & QV_AI_RECORD_VQE_EQ) &&
             !check_eq_gains("ai_check_record_eq", a.eq_cfg, -50, chn, true)) {
    failed = "eq";
  } else if ((m & QV_AI_RECORD_VQE_AGC) &&
             !check_agc("ai_check_record_agc", a.agc_cfg, dev, chn, -50, "usr_mode(%d) error!\n")) {
    failed = "agc";
  }
  if (failed == nullptr) return 0;
  STEP_DIAG(step, "AI chn %d check vqe %s parameter failed!\n", chn, failed);
  return kErrParam;
}

// With usr_mode other than 1 the remaining fields have no effect on the checks, so two such
// configurations count as equal whatever those fields hold. The other comparisons that look at
// usr_mode follow the same rule.
bool same_agc(const qv_agc_cfg& a, const qv_agc_cfg& b) {
  if (a.usr_mode != b.usr_mode) return false;
  if (a.usr_mode != 1) return true;
  return a.target_level == b.target_level && a.noise_floor == b.noise_floor &&
         a.max_gain == b.max_gain && a.adjust_speed == b.adjust_speed &&
         a.improve_snr == b.improve_snr && a.use_hpf == b.use_hpf &&
         a.output_mode == b.output_mode && a.noise_suppress_switch == b.noise_suppress_switch;
}

bool same_hpf(const qv_hpf_cfg& a, const qv_hpf_cfg& b) {
  return a.usr_mode == b.usr_mode && (a.usr_mode != 1 || a.hpf_freq == b.hpf_freq);
}

// The gains have no usr_mode beside them, so the whole array is always compared.
bool same_eq(const qv_eq_cfg& a, const qv_eq_cfg& b) {
  return std::memcmp(a.gain_db, b.gain_db, sizeof a.gain_db) == 0;
}

// Decides whether a setter may keep the present chain. The open flags come from the state and not
// from old, because a setter creates its chain with the flags still 0 and only enabling copies
// them in.
bool same_record(const upvqe_config& old, const AiVqeState& s, const qv_ai_record_vqe_attr& a) {
  if (old.work_sample_rate != a.work_sample_rate || old.frame_sample != a.frame_sample ||
      old.work_mode != a.work_mode || old.in_chn != a.in_chn_num || old.out_chn != a.out_chn_num ||
      old.vqe_type != a.record_type) {
    return false;
  }
  const uint32_t m = a.open_mask;
  // Listed in the order of the mask bits, so that bit n belongs to entry n. A mask of 0x21 expects
  // the HPF and AGC flags to be 1 and the other four to be 0.
  const int flags[] = {kOpenHpf, kOpenRnr, kOpenHdr, kOpenDrc, kOpenEq, kOpenAgc};
  for (int bit = 0; bit < 6; ++bit) {
    if (s.open[flags[bit]] != static_cast<int32_t>((m >> bit) & 1u)) return false;
  }
  if ((m & QV_AI_RECORD_VQE_HPF) && !same_hpf(old.hpf_cfg, a.hpf_cfg)) return false;
  if (m & QV_AI_RECORD_VQE_RNR) {
    const qv_rnr_cfg &x = old.rnr_cfg, &y = a.rnr_cfg;
    if (x.usr_mode != y.usr_mode ||
        (x.usr_mode == 1 && (x.max_nr_level != y.max_nr_level ||
                             x.noise_threshold != y.noise_threshold || x.nr_mode != y.nr_mode))) {
      return false;
    }
  }
  if (m & QV_AI_RECORD_VQE_HDR) {
    const qv_hdr_cfg &x = old.hdr_cfg, &y = a.hdr_cfg;
    if (x.usr_mode != y.usr_mode ||
        (x.usr_mode == 1 &&
         (x.max_gain_db != y.max_gain_db || x.mic_gain_db != y.mic_gain_db ||
          x.min_gain_db != y.min_gain_db || x.mic_gain_step_db != y.mic_gain_step_db ||
          x.callback != y.callback))) {
      return false;
    }
  }
  if (m & QV_AI_RECORD_VQE_DRC) {
    const qv_drc_cfg &x = old.drc_cfg, &y = a.drc_cfg;
    if (x.usr_mode != y.usr_mode ||
        (x.usr_mode == 1 &&
         (x.attack_time != y.attack_time || x.release_time != y.release_time ||
          std::memcmp(x.old_level_db, y.old_level_db, sizeof x.old_level_db) != 0 ||
          std::memcmp(x.new_level_db, y.new_level_db, sizeof x.new_level_db) != 0))) {
      return false;
    }
  }
  if ((m & QV_AI_RECORD_VQE_EQ) && !same_eq(old.eq_cfg, a.eq_cfg)) return false;
  if ((m & QV_AI_RECORD_VQE_AGC) && !same_agc(old.agc_cfg, a.agc_cfg)) return false;
  return true;
}

bool same_talk(const upvqe_config& old, const AiVqeState& s, const qv_ai_talk_vqe_attr& a,
               int ao_dev, int ao_chn) {
  // Channel counts and type are not compared: the talk setter always writes 1, 1 and
  // UPVQE_TYPE_TALK, and new_rates calls this only if the stored kind is talk.
  if (old.work_sample_rate != a.work_sample_rate || old.frame_sample != a.frame_sample ||
      old.work_mode != a.work_mode) {
    return false;
  }
  const uint32_t m = a.open_mask;
  // Reduces a mask bit to 0 or 1, the form in which the state holds its flags; comparing with m &
  // b directly would fail for every bit above the lowest.
  auto bit = [&](uint32_t b) { return static_cast<int32_t>((m & b) != 0); };
  if (s.open[kOpenAnr] != bit(QV_AI_TALK_VQE_ANR) || s.open[kOpenAec] != bit(QV_AI_TALK_VQE_AEC) ||
      s.open[kOpenAgc] != bit(QV_AI_TALK_VQE_AGC) || s.open[kOpenHpf] != bit(QV_AI_TALK_VQE_HPF) ||
      s.open[kOpenEq] != bit(QV_AI_TALK_VQE_EQ) || s.open[kOpenHdr] != 0) {
    return false;
  }
  if (m & QV_AI_TALK_VQE_AEC) {
    const qv_aec_cfg &x = old.aec_cfg, &y = a.aec_cfg;
    if (x.usr_mode != y.usr_mode) return false;
    if (x.usr_mode == 1 &&
        (x.cozy_noisy_mode != y.cozy_noisy_mode ||
         x.near_all_pass_energy != y.near_all_pass_energy ||
         x.near_clean_sup_energy != y.near_clean_sup_energy ||
         x.double_talk_threshold != y.double_talk_threshold || x.echo_band_low != y.echo_band_low ||
         x.echo_band_high != y.echo_band_high || x.echo_band_low2 != y.echo_band_low2 ||
         x.echo_band_high2 != y.echo_band_high2 ||
         std::memcmp(x.erl_band, y.erl_band, sizeof x.erl_band) != 0 ||
         std::memcmp(x.erl, y.erl, sizeof x.erl) != 0 ||
         x.voice_protect_freq_l != y.voice_protect_freq_l ||
         x.voice_protect_freq_l1 != y.voice_protect_freq_l1)) {
      return false;
    }
  }
  if ((m & QV_AI_TALK_VQE_AGC) && !same_agc(old.agc_cfg, a.agc_cfg)) return false;
  if ((m & QV_AI_TALK_VQE_HPF) && !same_hpf(old.hpf_cfg, a.hpf_cfg)) return false;
  if ((m & QV_AI_TALK_VQE_EQ) && !same_eq(old.eq_cfg, a.eq_cfg)) return false;
  if (m & QV_AI_TALK_VQE_ANR) {
    const qv_anr_cfg &x = old.anr_cfg, &y = a.anr_cfg;
    if (x.usr_mode != y.usr_mode ||
        (x.usr_mode == 1 &&
         (x.nr_intensity != y.nr_intensity || x.noise_db_threshold != y.noise_db_threshold ||
          x.music_probe_switch != y.music_probe_switch))) {
      return false;
    }
  }
  if ((m & QV_AI_TALK_VQE_AEC) && (s.ao_dev != ao_dev || s.ao_chn != ao_chn)) return false;
  return true;
}

// Destroys the channel's chain and creates one from cfg under the slot mutex (channel mutex
// held). On success the slot publishes the new chain; on failure the channel has none.
bool rebuild_chain(int index, AiVqeState& s, const upvqe_config& cfg, int32_t slot_enabled) {
  // The slot is locked over the whole exchange, so whoever reads it under that lock never sees the
  // destroyed chain. The order is channel mutex first, then slot; taking them the other way round
  // elsewhere could deadlock.
  g_host->lock_slot(index);
  // The old chain goes before the new one is made, so a failed creation cannot fall back on it.
  // Anything needed from it, such as its rates, has to be read beforehand.
  audio_upvqe_destroy(s.chain);
  s.chain = nullptr;
  // Withdraws the old pointer at once. If creation fails, this is what remains published, along
  // with slot_enabled.
  g_host->publish(index, nullptr, slot_enabled);
  void* chain = nullptr;
  const bool made = audio_upvqe_create(&chain, &cfg) == 0;
  if (made) {
    s.chain = chain;
    g_host->publish(index, chain, slot_enabled);
  }
  g_host->unlock_slot(index);
  return made;
}

// Rates of a new configuration: kept from the current chain (so resampling survives), or the
// device's. `unchanged` tells whether the stored configuration is of the same kind and equals
// the new one.
template <class Same>
qv_err_code new_rates(const char* step, int dev, int chn, int kind, upvqe_config& cfg, Same same,
                      bool* unchanged) {
  const int index = index_of(dev, chn);
  AiVqeState& s = g_host->state(index);
  int32_t configured = 0, resampling = 0;
  {
    // Held just long enough to read the two flags, because mpi_ai_get_vqe_attr below takes the
    // same mutex.
    std::lock_guard lock(g_host->channel_mutex(index));
    configured = s.vqe_configured;
    resampling = s.resample_enabled;
  }
  *unchanged = false;
  if (configured == 1 || resampling == 1) {
    upvqe_config old{};
    if (mpi_ai_get_vqe_attr(dev, chn, &old) != 0) {
      STEP_DIAG(step, "ai_dev: %d get vqe attr failed!\n", dev);
      return kErrNotConfig;
    }
    // If the channel resamples from 48000 to 16000, for example, the new chain takes over both
    // rates, and the setter does not disturb the resampling.
    cfg.in_sample_rate = old.in_sample_rate;
    cfg.out_sample_rate = old.out_sample_rate;
    // same reads the channel's state and is therefore called with the mutex held. The && order
    // matters as well: configurations are compared only if the stored one is of this kind.
    std::lock_guard lock(g_host->channel_mutex(index));
    *unchanged = s.vqe_configured == 1 && s.vqe_kind == kind && same(old, s);
    return 0;
  }
  std::lock_guard lock(g_host->channel_mutex(index));
  return samplerate_from_ai(dev, &cfg.in_sample_rate, &cfg.out_sample_rate);
}

// The state checks every setter starts with, under the channel mutex.
qv_err_code check_settable(const char* step, const char* not_enabled, const AiVqeState& s,
                           int chn) {
  // not_enabled is the message for a disabled channel, as record and talk word it differently; it
  // takes the channel number.
  if (s.enabled != 1) {
    STEP_DIAG(step, not_enabled, chn);
    return kErrNotEnabled;
  }
  // A running enhancement is never reconfigured in place. The caller disables it, sets the new
  // attributes and enables it again.
  if (s.vqe_enabled == 1) {
    STEP_DIAG(step, "AI chn %d has enable vqe! please disable vqe then config it!\n", chn);
    return kErrNotPerm;
  }
  return 0;
}

// Called only after the chain was created, so that vqe_configured does not announce a
// configuration without a chain. The array reference makes the compiler insist on exactly nine
// flags.
void store_kind(AiVqeState& s, int kind, const int32_t (&open)[9]) {
  s.vqe_kind = kind;
  s.vqe_configured = 1;
  std::copy(std::begin(open), std::end(open), s.open);
}

// The rebuild at the end of a setter. The channel mutex was released since the first checks: a
// channel disabled or enhanced meanwhile gets no new chain.
qv_err_code finish_setter(const char* step, const char* check_step, const char* not_enabled,
                          int dev, int chn, const upvqe_config& cfg, int kind,
                          const int32_t (&open)[9]) {
  const int index = index_of(dev, chn);
  std::lock_guard lock(g_host->channel_mutex(index));
  AiVqeState& s = g_host->state(index);
  if (qv_err_code ret = check_settable(check_step, not_enabled, s, chn); ret != 0) return ret;
  // check_settable has just ruled out a running enhancement, so the slot is published as not
  // enabled. The new chain holds the configuration, and the modules open later in
  // qv_mpi_ai_enable_vqe.
  if (!rebuild_chain(index, s, cfg, s.vqe_enabled)) {
    STEP_DIAG(step, "ai dev: %d, ai chn:%d, create vqe fail.\n", dev, chn);
    return kErrChain;
  }
  store_kind(s, kind, open);
  return 0;
}

// ---- getters ----

qv_err_code begin_getter(const char* step, int dev, int chn, const void* attr, int kind,
                         upvqe_config* cfg) {
  // Does the common part of both getters and leaves the chain's configuration in cfg. The mutex is
  // released on return, so the callers lock it again to read the open flags.
  if (qv_err_code ret = check_common(step, dev, chn); ret != 0) return ret;
  if (attr == nullptr) return kErrNull;
  if (qv_err_code ret = check_open(dev, chn); ret != 0) return ret;
  const int index = index_of(dev, chn);
  const bool record = kind == kKindRecord;
  {
    std::lock_guard lock(g_host->channel_mutex(index));
    const AiVqeState& s = g_host->state(index);
    // The kind counts only for a configured channel. One that merely resamples passes for either
    // getter, since it has a chain whose rates can be read.
    if (s.vqe_configured == 1 && s.vqe_kind != kind) {
      STEP_DIAG(step,
                record ? "AI chn %d isn't config vqe by qv_mpi_ai_get_record_vqe_attr!\n"
                       : "AI chn %d isn't config vqe by qv_mpi_ai_set_talk_vqe_attr!\n",
                chn);
      return kErrNotPerm;
    }
    if (s.vqe_configured != 1 && s.resample_enabled != 1) {
      STEP_DIAG(step,
                record ? "AI chn = %d is not config vqe and resmp!\n"
                       : "ai chn %d is not config vqe and resmp!\n",
                chn);
      return kErrNotPerm;
    }
    // Both flags can be in order while the chain is missing, namely after a rebuild that failed.
    if (s.chain == nullptr) {
      STEP_DIAG(step,
                record ? "ai chn %d is not config vqe and resmp!\n"
                       : "AI chn(%d) is not config vqe and resmp!\n",
                chn);
      return kErrNotPerm;
    }
    if (audio_upvqe_get_config(s.chain, cfg) == 0) return 0;
  }
  STEP_DIAG(step, "ai dev: %d, ai chn:%d, get vqe attr fail, ret: 0x%x.\n", dev, chn,
            static_cast<unsigned>(kErrChain));
  return kErrChain;
}

void send_dbg_info(int index, const ai_vqe_dbg_info& info) {
  // The command takes a pointer to writable memory, so it gets a copy and the caller's record
  // stays as it was. The result is not passed on: the record only informs the driver and does not
  // decide whether enabling or disabling succeeded.
  ai_vqe_dbg_info copy = info;
  g_host->command(index, kAiSetVqeDbg, &copy);
}

// The record sent after enhancement was disabled. Everything is 0, enabled included, apart from
// the two values set here.
ai_vqe_dbg_info disabled_dbg_info() {
  ai_vqe_dbg_info info{};
  info.cfg.work_sample_rate = 96001;
  // Neither value can come from a checked configuration: the setters accept no working rate above
  // 48000, and cozy_noisy_mode only as 0 or 1.
  reinterpret_cast<uint8_t*>(&info)[kCozyNoisyByte] = 2;
  return info;
}

// The state checks of enhancement enable, under the channel mutex; *done when it is enabled
// already.
qv_err_code enable_checks(const char* step, int dev, int chn, const AiVqeState& s,
                          qv_aio_attr* dev_attr, bool* done) {
  // Runs twice per enable, before and after the mutex is released to read the configuration. The
  // second run also refreshes dev_attr, which the later checks rely on.
  if (s.enabled != 1) {
    STEP_DIAG(step, "AI chn %d is not enable\n", chn);
    return kErrNotEnabled;
  }
  *done = s.vqe_enabled == 1;
  // Enabling a channel twice is no error: the function returns 0 with *done set, and the caller
  // stops there.
  if (*done) return 0;
  if (s.vqe_configured != 1) {
    STEP_DIAG(step, "AI chn %d is not config vqe attr!\n", chn);
    return kErrNotConfig;
  }
  if (!g_host->device_attr(dev, dev_attr)) {
    STEP_DIAG(step, "ai_dev: %d haven't set attr!\n", dev);
    return kErrNotConfig;
  }
  return 0;
}

void copy_flags_into(const AiVqeState& s, upvqe_config& cfg) {
  // The pointers have to stand in the order of the kOpen indexes, because entry i receives
  // s.open[i]. A new module therefore needs its place here as well as its index.
  int32_t* flags[] = {&cfg.hpf_open, &cfg.aec_open, &cfg.anr_open, &cfg.rnr_open, &cfg.agc_open,
                      &cfg.eq_open,  &cfg.hdr_open, &cfg.drc_open, &cfg.peq_open};
  for (int i = 0; i < 9; ++i) *flags[i] = s.open[i];
  // further_open has ten entries: the first nine fill talkv2_switch and the last one is the
  // wnr_open flag.
  std::copy_n(s.further_open, 9, cfg.talkv2_switch);
  cfg.wnr_open = s.further_open[9];
}

}  // namespace

// Stores the pointer without a lock and without taking ownership. It has to be set before other
// threads call in, and the host must outlive those calls.
void ai_vqe_set_host(AiVqeHost* host) { g_host = host; }

}  // namespace mpi

using namespace mpi;

extern "C" {

// Works in three stages: check everything under the channel mutex, build the configuration and
// find its rates, then check the state again and exchange the chain in finish_setter. Enhancement
// does not start here; that takes qv_mpi_ai_enable_vqe.
qv_err_code qv_mpi_ai_set_record_vqe_attr(int32_t dev, int32_t chn,
                                          const qv_ai_record_vqe_attr* attr) {
  const char* step = "qv_mpi_ai_set_record_vqe_attr";
  if (qv_err_code ret = check_common(step, dev, chn); ret != 0) return ret;
  if (attr == nullptr) return kErrNull;
  if (qv_err_code ret = check_open(dev, chn); ret != 0) return ret;
  const int index = index_of(dev, chn);
  const qv_ai_record_vqe_attr& a = *attr;
  {
    std::lock_guard lock(g_host->channel_mutex(index));
    if (qv_err_code ret = check_settable("mpi_ai_check_record_vqe", "AI chn %d is not enable!\n",
                                         g_host->state(index), chn);
        ret != 0) {
      return ret;
    }
    if (qv_err_code ret = check_record_attr(a, chn); ret != 0) return ret;
    if (qv_err_code ret = check_record_modules(a, dev, chn); ret != 0) return ret;
    qv_aio_attr dev_attr{};
    if (!g_host->device_attr(dev, &dev_attr)) {
      STEP_DIAG("mpi_ai_check_record_vqe", "ai_dev: %d haven't set attr!\n", dev);
      return kErrNotConfig;
    }
    // The channel count has to match the device's sound mode in both directions: two channels need
    // a stereo device, and one channel needs a device that is not stereo.
    if (a.in_chn_num == 2 && dev_attr.snd_mode != QV_AUDIO_SOUND_MODE_STEREO) {
      STEP_DIAG("mpi_ai_check_record_vqe",
                "mono mode record vqe is not support when in_chn_num is %d!\n", a.in_chn_num);
      return kErrParam;
    }
    if (a.in_chn_num == 1 && dev_attr.snd_mode == QV_AUDIO_SOUND_MODE_STEREO) {
      STEP_DIAG("mpi_ai_check_record_vqe",
                "stereo mode record vqe is not support when in_chn_num is %d!\n", a.in_chn_num);
      return kErrParam;
    }
  }
  // Starts from zeros, so the module open flags remain 0 in the chain made from it. The flags go
  // into the state through finish_setter instead.
  upvqe_config cfg{};
  cfg.work_sample_rate = a.work_sample_rate;
  cfg.frame_sample = a.frame_sample;
  cfg.work_mode = a.work_mode;
  cfg.in_chn = a.in_chn_num;
  cfg.out_chn = a.out_chn_num;
  cfg.vqe_type = a.record_type;
  cfg.hpf_cfg = a.hpf_cfg;
  cfg.rnr_cfg = a.rnr_cfg;
  cfg.hdr_cfg = a.hdr_cfg;
  cfg.drc_cfg = a.drc_cfg;
  cfg.eq_cfg = a.eq_cfg;
  cfg.agc_cfg = a.agc_cfg;
  bool unchanged = false;
  auto same = [&](const upvqe_config& old, const AiVqeState& s) { return same_record(old, s, a); };
  if (qv_err_code ret = new_rates(step, dev, chn, kKindRecord, cfg, same, &unchanged);
      ret != 0) {
    return ret;
  }
  // Keeps the present chain, and with it whatever it has built up, when the same attributes are
  // set again.
  if (unchanged) return 0;
  const uint32_t m = a.open_mask;
  // Translates mask bits into the state's flag order, which is shared with talk. Modules that
  // recording lacks, such as echo cancellation, keep 0.
  int32_t open[9] = {};
  open[kOpenHpf] = (m >> 0) & 1;
  open[kOpenRnr] = (m >> 1) & 1;
  open[kOpenHdr] = (m >> 2) & 1;
  open[kOpenDrc] = (m >> 3) & 1;
  open[kOpenEq] = (m >> 4) & 1;
  open[kOpenAgc] = (m >> 5) & 1;
  return finish_setter("reset_record_vqe", "mpi_ai_check_record_vqe", "AI chn %d is not enable!\n",
                       dev, chn, cfg, kKindRecord, open);
}

qv_err_code qv_mpi_ai_get_record_vqe_attr(int32_t dev, int32_t chn, qv_ai_record_vqe_attr* attr) {
  upvqe_config cfg{};
  if (qv_err_code ret =
          begin_getter("qv_mpi_ai_get_record_vqe_attr", dev, chn, attr, kKindRecord, &cfg);
      ret != 0) {
    return ret;
  }
  const int index = index_of(dev, chn);
  std::lock_guard lock(g_host->channel_mutex(index));
  const AiVqeState& s = g_host->state(index);
  // begin_getter compares the kind only for a configured channel, so a channel that just resamples
  // may arrive here with a chain of another type. Its contents cannot be returned as recording
  // attributes.
  if (cfg.vqe_type != UPVQE_TYPE_RECORD) {
    STEP_DIAG("qv_mpi_ai_get_record_vqe_attr", "invalid record type %d.\n", cfg.vqe_type);
    return kErrChain;
  }
  qv_ai_record_vqe_attr a{};
  // Reverses the setter's translation: HPF, HDR and AGC flags of 1 give 1 + 4 + 32 = 0x25. The
  // flags come from the state, because the chain's own are 0 until enhancement is enabled.
  a.open_mask =
      static_cast<uint32_t>(s.open[kOpenHpf] | s.open[kOpenRnr] << 1 | s.open[kOpenHdr] << 2 |
                            s.open[kOpenDrc] << 3 | s.open[kOpenEq] << 4 | s.open[kOpenAgc] << 5);
  a.work_sample_rate = cfg.work_sample_rate;
  a.frame_sample = cfg.frame_sample;
  a.work_mode = cfg.work_mode;
  a.in_chn_num = cfg.in_chn;
  a.out_chn_num = cfg.out_chn;
  a.record_type = 0;
  a.drc_cfg = cfg.drc_cfg;
  a.rnr_cfg = cfg.rnr_cfg;
  a.eq_cfg = cfg.eq_cfg;
  a.hpf_cfg = cfg.hpf_cfg;
  a.hdr_cfg = cfg.hdr_cfg;
  a.agc_cfg = cfg.agc_cfg;
  *attr = a;
  return 0;
}

// Follows the same stages as the recording setter. ao_dev and ao_chn name the output whose sound
// is to be cancelled, and they are looked at only if the mask opens the echo canceller.
qv_err_code qv_mpi_ai_set_talk_vqe_attr(int32_t dev, int32_t chn, int32_t ao_dev, int32_t ao_chn,
                                        const qv_ai_talk_vqe_attr* attr) {
  const char* step = "qv_mpi_ai_set_talk_vqe_attr";
  if (qv_err_code ret = check_common(step, dev, chn); ret != 0) return ret;
  if (attr == nullptr) return kErrNull;
  if (qv_err_code ret = check_open(dev, chn); ret != 0) return ret;
  const int index = index_of(dev, chn);
  const qv_ai_talk_vqe_attr& a = *attr;
  const uint32_t m = a.open_mask;
  {
    std::lock_guard lock(g_host->channel_mutex(index));
    AiVqeState& s = g_host->state(index);
    if (qv_err_code ret =
            check_settable("mpi_ai_check_talk_vqe", "AI chn %d is not enable\n", s, chn);
        ret != 0) {
      return ret;
    }
    const char* check = "ai_check_talk_vqe";
    qv_err_code ret = kErrParam;
    if (!in_range(a.frame_sample, 80, 4096)) {
      STEP_DIAG(check, "frame length: %d is invalid, ai chn = %d.\n", a.frame_sample, chn);
    } else if (!in_range(a.work_mode, 0, 2)) {
      STEP_DIAG(check, "work mode: %d is invalid, ai chn:%d.\n", a.work_mode, chn);
    } else if (a.work_sample_rate != 8000 && a.work_sample_rate != 16000) {
      STEP_DIAG(check, "work sample rate: %d is invalid, ai chn = %d.\n", a.work_sample_rate, chn);
    } else if (m == 0) {
      STEP_DIAG(check,
                "open mask(0x%x) param err! HPF,HDR,AEC,AGC,EQ,ANR all not open, ai chn:%d\n", m,
                chn);
    } else if (m > 59) {
      STEP_DIAG(
          check,
          "open mask(0x%x) param err! open effect exclude HPF,HDR,AEC,AGC,EQ,ANR, ai chn:%d\n", m,
          chn);
    } else if ((m & QV_AI_TALK_VQE_EQ) && !(m & QV_AI_TALK_VQE_AGC)) {
      // The equalizer depends on gain control: a mask of 0x10 is refused, 0x18 passes. The error
      // is kErrNotPerm, unlike kErrParam for the other mask errors.
      STEP_DIAG(check, " eq cannot be open when agc close, ai chn:%d\n", chn);
      ret = kErrNotPerm;
    } else {
      ret = 0;
    }
    if (ret != 0) {
      STEP_DIAG("mpi_ai_check_talk_vqe", "AI chn %d check vqe parameter failed!\n", chn);
      return ret;
    }
    const char* module = "ai_check_talk_vqe_attr";
    if ((m & QV_AI_TALK_VQE_AGC) &&
        !check_agc("ai_check_agc", a.agc_cfg, dev, chn, -65, "usr_mode = %d error.\n")) {
      STEP_DIAG(module, "AI chn %d check vqe agc parameter failed!\n", chn);
      return kErrParam;
    }
    // Passes on the error as it is, since this check can also return kErrRefFrame or one of the
    // audio output codes.
    if (m & QV_AI_TALK_VQE_AEC) {
      ret = check_talk_aec(a.aec_cfg, a.work_sample_rate, dev, chn, ao_dev, ao_chn, s);
      if (ret != 0) return ret;
    }
    const char* failed = nullptr;
    if ((m & QV_AI_TALK_VQE_HPF) && !check_talk_hpf(a.hpf_cfg, chn)) {
      failed = "hpf";
    } else if ((m & QV_AI_TALK_VQE_ANR) && !check_anr(a.anr_cfg, chn)) {
      failed = "anr";
    } else if ((m & QV_AI_TALK_VQE_EQ) &&
               !check_eq_gains("ai_check_eq", a.eq_cfg, -100, chn, false)) {
      failed = "eq";
    }
    if (failed != nullptr) {
      STEP_DIAG(module, "AI chn %d check vqe %s parameter failed!\n", chn, failed);
      return kErrParam;
    }
  }
  upvqe_config cfg{};
  cfg.work_sample_rate = a.work_sample_rate;
  cfg.frame_sample = a.frame_sample;
  cfg.work_mode = a.work_mode;
  // Talk enhancement works on one channel, which is why enabling it on a stereo device is refused.
  cfg.in_chn = cfg.out_chn = 1;
  cfg.vqe_type = UPVQE_TYPE_TALK;
  cfg.hpf_cfg = a.hpf_cfg;
  cfg.aec_cfg = a.aec_cfg;
  cfg.anr_cfg = a.anr_cfg;
  cfg.agc_cfg = a.agc_cfg;
  cfg.eq_cfg = a.eq_cfg;
  bool unchanged = false;
  auto same = [&](const upvqe_config& old, const AiVqeState& s) {
    return same_talk(old, s, a, ao_dev, ao_chn);
  };
  if (qv_err_code ret = new_rates(step, dev, chn, kKindTalk, cfg, same, &unchanged);
      ret != 0) {
    return ret;
  }
  if (unchanged) return 0;
  int32_t open[9] = {};
  open[kOpenHpf] = (m & QV_AI_TALK_VQE_HPF) != 0;
  open[kOpenAec] = (m & QV_AI_TALK_VQE_AEC) != 0;
  open[kOpenAgc] = (m & QV_AI_TALK_VQE_AGC) != 0;
  open[kOpenEq] = (m & QV_AI_TALK_VQE_EQ) != 0;
  open[kOpenAnr] = (m & QV_AI_TALK_VQE_ANR) != 0;
  return finish_setter("reset_talk_vqe", "mpi_ai_check_talk_vqe", "AI chn %d is not enable\n", dev,
                       chn, cfg, kKindTalk, open);
}

qv_err_code qv_mpi_ai_get_talk_vqe_attr(int32_t dev, int32_t chn, qv_ai_talk_vqe_attr* attr) {
  upvqe_config cfg{};
  if (qv_err_code ret =
          begin_getter("qv_mpi_ai_get_talk_vqe_attr", dev, chn, attr, kKindTalk, &cfg);
      ret != 0) {
    return ret;
  }
  const int index = index_of(dev, chn);
  std::lock_guard lock(g_host->channel_mutex(index));
  const AiVqeState& s = g_host->state(index);
  qv_ai_talk_vqe_attr a{};
  // Bit 2 is left out here, because talk has no flag to report there: AGC, EQ and ANR sit at bits
  // 3, 4 and 5.
  a.open_mask =
      static_cast<uint32_t>(s.open[kOpenHpf] | s.open[kOpenAec] << 1 | s.open[kOpenAgc] << 3 |
                            s.open[kOpenEq] << 4 | s.open[kOpenAnr] << 5);
  a.work_sample_rate = cfg.work_sample_rate;
  a.frame_sample = cfg.frame_sample;
  a.work_mode = cfg.work_mode;
  a.aec_cfg = cfg.aec_cfg;
  a.anr_cfg = cfg.anr_cfg;
  a.eq_cfg = cfg.eq_cfg;
  a.hpf_cfg = cfg.hpf_cfg;
  a.agc_cfg = cfg.agc_cfg;
  *attr = a;
  return 0;
}

// The second talk version is not supported: both functions refuse without looking at their
// arguments, so even an invalid device or a null pointer gives kErrNotPerm.
qv_err_code qv_mpi_ai_set_talk_vqe_v2_attr(int32_t, int32_t, int32_t, int32_t, const void*) {
  return kErrNotPerm;
}

qv_err_code qv_mpi_ai_get_talk_vqe_v2_attr(int32_t, int32_t, void*) { return kErrNotPerm; }

// Takes the configuration back out of the chain, adds the open flags from the state, starts echo
// cancellation in the driver if needed and builds a new chain. A setter must have been called
// before.
qv_err_code qv_mpi_ai_enable_vqe(int32_t dev, int32_t chn) {
  const char* step = "qv_mpi_ai_enable_vqe";
  if (qv_err_code ret = check_common(step, dev, chn); ret != 0) return ret;
  if (qv_err_code ret = check_open(dev, chn); ret != 0) return ret;
  const int index = index_of(dev, chn);
  AiVqeState& s = g_host->state(index);
  qv_aio_attr dev_attr{};
  bool done = false;
  {
    std::lock_guard lock(g_host->channel_mutex(index));
    if (qv_err_code ret = enable_checks(step, dev, chn, s, &dev_attr, &done); ret != 0 || done) {
      return ret;
    }
  }
  upvqe_config cfg{};
  // Called without the mutex, since it locks the same one itself.
  if (mpi_ai_get_vqe_attr(dev, chn, &cfg) != 0) {
    STEP_DIAG(step, "ai_dev: %d get vqe attr failed!\n", dev);
    return kErrNotConfig;
  }
  std::lock_guard lock(g_host->channel_mutex(index));
  // The mutex was released: the channel may have been disabled or enhanced meanwhile.
  if (qv_err_code ret = enable_checks(step, dev, chn, s, &dev_attr, &done); ret != 0 || done) {
    return ret;
  }
  const char* base = "ai_check_vqe_base_attr";
  if (dev_attr.bit_width != QV_AUDIO_BIT_WIDTH_16) {
    STEP_DIAG(base, "vqe only support 16 bit width, not support bit_width = %d!\n",
              dev_attr.bit_width);
    return kErrParam;
  }
  if (dev_attr.snd_mode == QV_AUDIO_SOUND_MODE_STEREO && s.vqe_kind != kKindRecord) {
    STEP_DIAG(base, "vqe don't support stereo!\n");
    return kErrParam;
  }
  // Channel numbers are first checked against the fixed limit of 20; here the device's own count
  // decides. With chn_cnt 2, only channels 0 and 1 pass.
  if (static_cast<uint32_t>(chn) >= dev_attr.chn_cnt) {
    STEP_DIAG(base, "enable vqe fail, aidev%d don't have chn%d\n", dev, chn);
    return kErrChn;
  }
  // The chain keeps the input rate it was configured with. If the device has since been set from
  // 16000 to 48000, the old configuration no longer fits and has to be set again.
  if (cfg.in_sample_rate != dev_attr.sample_rate) {
    STEP_DIAG(base, "vqe's sample rate in:%d and device's sample rate:%d must be same!\n",
              cfg.in_sample_rate, dev_attr.sample_rate);
    return kErrParam;
  }
  // From here on cfg has the modules opened; the chain it was read from had them closed.
  copy_flags_into(s, cfg);
  const bool aec = s.open[kOpenAec] == 1;
  if (aec) {
    if (s.ref_frame_enabled == 1) {
      STEP_DIAG("mpi_ai_enable_aec",
                "aec do not support open when aec reference frame is enable, ai chn:%d\n", chn);
      return kErrRefFrame;
    }
    // The driver starts first, and if it refuses, the function returns with the old chain still in
    // place and nothing to undo.
    ai_aec_ref_chn ref{s.ao_dev, s.ao_chn};
    if (int32_t ret = g_host->command(index, kAiEnableAec, &ref); ret != 0) {
      STEP_DIAG("mpi_ai_enable_aec", "ai dev: %d, enable aec fail, ai chn:%d\n", dev, chn);
      return ret;
    }
    s.no_ref_count = 0;
  }
  if (!rebuild_chain(index, s, cfg, 1)) {
    // The old chain is gone by now, and the configuration with it, so the channel counts as
    // unconfigured and needs a setter before the next attempt.
    s.vqe_configured = 0;
    // rebuild_chain left the slot published with the enabled flag at 1; this sets it back to 0.
    g_host->publish(index, nullptr, 0);
    // The driver would otherwise go on cancelling echo for a channel without enhancement.
    if (aec) g_host->command(index, kAiDisableAec, nullptr);
    STEP_DIAG("ai_enable_vqe_inner", "ai dev: %d, ai chn:%d, create vqe fail.\n", dev, chn);
    return kErrChain;
  }
  s.vqe_enabled = 1;
  ai_vqe_dbg_info info{1, cfg};
  // Only the driver's copy loses the rates, channel counts and type. The chain was created from
  // cfg before this and keeps them.
  info.cfg.in_sample_rate = info.cfg.out_sample_rate = 0;
  info.cfg.in_chn = info.cfg.out_chn = info.cfg.vqe_type = 0;
  // With the echo canceller closed, its part of the record must not show parameters left over in
  // cfg. It gets zeros and a 2 in the cozy_noisy_mode byte, just as in disabled_dbg_info.
  if (!aec) {
    auto* bytes = reinterpret_cast<uint8_t*>(&info);
    std::memset(bytes + kAecPartOffset, 0, sizeof(qv_aec_cfg));
    bytes[kCozyNoisyByte] = 2;
  }
  send_dbg_info(index, info);
  return 0;
}

// Swaps the chain for one with all modules closed instead of removing it. vqe_configured and the
// flags in the state stay, so the channel can be enabled again without another setter call.
qv_err_code qv_mpi_ai_disable_vqe(int32_t dev, int32_t chn) {
  const char* step = "qv_mpi_ai_disable_vqe";
  if (qv_err_code ret = check_common(step, dev, chn); ret != 0) return ret;
  if (qv_err_code ret = check_open(dev, chn); ret != 0) return ret;
  const int index = index_of(dev, chn);
  AiVqeState& s = g_host->state(index);
  {
    std::lock_guard lock(g_host->channel_mutex(index));
    // Disabling a channel that is not enhanced counts as success.
    if (s.vqe_enabled == 0) return 0;
    if (s.open[kOpenAec] == 1) {
      if (int32_t ret = g_host->command(index, kAiDisableAec, nullptr); ret != 0) {
        STEP_DIAG("mpi_ai_disable_aec", "ai dev: %d, disable aec fail, ai chn:%d\n", dev, chn);
        return ret;
      }
    }
  }
  // Read before the rebuild destroys the chain, so that the replacement keeps its rates, and with
  // them any resampling, as well as the module parameters.
  upvqe_config cfg{};
  if (mpi_ai_get_vqe_attr(dev, chn, &cfg) != 0) {
    STEP_DIAG(step, "ai_dev: %d get vqe attr failed!\n", dev);
    return kErrNotConfig;
  }
  std::lock_guard lock(g_host->channel_mutex(index));
  // Disabled meanwhile, with the channel or by a concurrent call: nothing is left to rebuild.
  if (s.enabled != 1 || s.vqe_enabled == 0) return 0;
  // Takes the flags from a freshly constructed state, not from s, whose flags are needed for the
  // next enable.
  copy_flags_into(AiVqeState{}, cfg);
  if (!rebuild_chain(index, s, cfg, 0)) {
    STEP_DIAG("ai_disable_vqe_inner", "ai dev: %d, ai chn:%d, create vqe fail.\n", dev, chn);
    return kErrChain;
  }
  s.vqe_enabled = 0;
  send_dbg_info(index, disabled_dbg_info());
  return 0;
}

}  // extern "C"

QV_MPI_ALIAS(ai_set_record_vqe_attr);
QV_MPI_ALIAS(ai_get_record_vqe_attr);
QV_MPI_ALIAS(ai_set_talk_vqe_attr);
QV_MPI_ALIAS(ai_get_talk_vqe_attr);
QV_MPI_ALIAS(ai_set_talk_vqe_v2_attr);
QV_MPI_ALIAS(ai_get_talk_vqe_v2_attr);
QV_MPI_ALIAS(ai_enable_vqe);
QV_MPI_ALIAS(ai_disable_vqe);
