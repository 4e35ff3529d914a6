// A plain rendering of the record gain control's frame, written from its steps: the talk gain
// control's estimation and decision (agc_reference.h) through the record library's operators
// (record_reference.h) with the record rules, the record FFT of rnr_reference.h, the framing,
// the 48 kHz decimator and the linked time-domain ramp. It shares no code with the library.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/vocis/agc/agc_reference.h"
#include "tests/vocis/record/record_reference.h"
#include "tests/vocis/record/rnr_reference.h"

namespace record_ref {

struct RecordAgcOps {
  static constexpr int kHistory = 20, kMaxBands = 172;
  static int32_t divide(int32_t a, int32_t b, int q) { return record_ref::divide(a, b, q); }
  static int32_t exp10(int32_t x) { return exp10_q15(x); }
  static int32_t sqrt(int32_t x) { return sqrt_q31(x); }
  static int16_t log10(int32_t x, int q) { return record_ref::log10(x, q); }
  static bool low_level_lowers(int32_t r) { return r > 1075; }
  static int32_t low_level_drop(int32_t) { return 51; }
  static int32_t fixed_target(int32_t fixed_gain, int32_t mo, int32_t t) {
    return int64_t{mo} + fixed_gain > t ? t - mo : fixed_gain;
  }
};

// The rendering's parameters from a record of the gain control's field names.
template <class R>
agc_ref::Params agc_params_of(const R& r) {
  agc_ref::Params p;
  p.target_level = r.target_level, p.noise_floor = r.noise_floor;
  p.max_gain = r.max_gain, p.min_gain = r.min_gain, p.adjust_speed = r.adjust_speed;
  p.improve_snr = r.improve_snr, p.quiet_atten = r.quiet_atten;
  p.speech_level_floor = r.speech_level_floor, p.use_hpf = r.use_hpf;
  p.output_mode = r.output_mode, p.gain_step_up = r.gain_step_up;
  p.gain_step_down = r.gain_step_down, p.fixed_gain = r.fixed_gain;
  p.noise_suppress_switch = r.noise_suppress_switch, p.confidence_floor = r.confidence_floor;
  p.level_smooth = r.level_smooth, p.suppress_depth = r.suppress_depth;
  p.quiet_frame_limit = r.quiet_frame_limit;
  return p;
}

// One channel: rate type 1 (frames of 160 at 16 kHz) or 2 (480 at 48 kHz).
class RefAgcChannel : public agc_ref::Tracking<RecordAgcOps> {
 public:
  RefAgcChannel(const agc_ref::Params& p, int rate_type)
      : Tracking(p, 9, rate_type == 1 ? 108 : 172),
        wide_(rate_type == 2),
        f_(wide_ ? 480 : 160),
        fft_(512),
        block_hist_(f_, 0),
        ana_hist_(160, 0),
        decim_hist_(60, 0) {
    adjusts_ = !wide_;  // no spectral adjustment at 48 kHz
    for (int k = 0; k < 320; ++k) win_[k] = static_cast<int32_t>(std::floor(16384 * std::sin(M_PI * (k + 1) / 321)));
  }

  // New parameters: only the gain step, the cap and the gain restart.
  void set(const agc_ref::Params& p) {
    p_ = p;
    step_ = (41 * p.adjust_speed) >> 2;
    cap_ = p.improve_snr == 1 ? 3072 : p.improve_snr == 2 ? 6144 : 0;
    gain_ = p.fixed_gain;
  }

  // Steps 1 to 6: the output frame (the previous input frame, before the gain) and, in target_,
  // the channel's linear gain.
  std::vector<int32_t> analyse(const int32_t* in, int mode, int confidence, int force_mute) {
    mode_ = mode == 0 ? 1 : mode;
    pass_ = mode_ == 2 || mode_ == 3;
    std::vector<int32_t> block = block_hist_;
    block.insert(block.end(), in, in + f_);
    block_hist_.assign(in, in + f_);
    if (!pass_) measure(block);
    const std::vector<int32_t> fresh = wide_ ? decimate(in) : std::vector<int32_t>(in, in + 160);
    std::vector<int32_t> a(512, 0);
    std::copy(ana_hist_.begin(), ana_hist_.end(), a.begin());
    std::copy(fresh.begin(), fresh.end(), a.begin() + 160);
    ana_hist_ = fresh;
    for (int k = 0; k < 320; ++k) a[k] = bit_exact::low32((int64_t{a[k]} * win_[k] + 8192) >> 14);
    if (!pass_) {
      std::vector<int32_t> spectrum;
      exp_ = fft_.fft_ne10_real(a, spectrum) - 16;
      voice_parameters(spectrum, mode_, confidence);
      gain_calc();
      mute_ = (p_.output_mode == 1 && int64_t{ls_} - gain_ < nf()) || force_mute == 1;
    }
    target_ = mute_ ? 0 : linear(sat32(int64_t{gain_} + bgatt_));
    return std::vector<int32_t>(block.begin(), block.begin() + f_);
  }

  // The ramp from this channel's previous gain to the linked gain g.
  void ramp(int32_t g, std::vector<int32_t>& x) {
    const int32_t step = divide(sat32(int64_t{g} - prev_gain_), f_, 5);
    int32_t acc = 0, gn = prev_gain_;
    for (int k = 0; k < f_; ++k) {
      acc = bit_exact::low32(int64_t{acc} + step);
      gn = bit_exact::low32(int64_t{prev_gain_} + (acc >> 5));
      x[k] = bit_exact::low32((int64_t{gn} * x[k] + 512) >> 10);
    }
    prev_gain_ = (gn > -f_ && gn < f_) ? 0 : gn;
  }

  bool pass_ = false;
  int32_t target_ = 0, prev_gain_ = 1024;

 private:
  // Q10 dB to a linear Q10 gain.
  static int32_t linear(int32_t t) {
    if (t < 0) return divide(32768, exp10_q15(static_cast<int32_t>((int64_t{t} * -819) >> 9)), 10);
    const int32_t e = exp10_q15(static_cast<int32_t>((int64_t{t} * 819) >> 9));
    return e == 0 ? 0 : (e >> 5) + ((e >> 4) & 1);
  }

  // The level of the block from its average and peak amplitudes; each 64-bit sum is halved until
  // it fits 32 bits, the division's Q raised by as many bits. The average's logarithm is taken
  // at Q 30 as in the talk gain control, as the library does (at Q 15 a Q15 average would read
  // 90 dB high).
  void measure(const std::vector<int32_t>& block) {
    int64_t cp = 0, cn = 0, sp = 0, sn = 0;
    int32_t pp = 0, pn = 0;
    for (const int32_t v : block) {
      if (v >= 0) {
        ++cp, sp += v, pp = std::max(pp, v);
      } else {
        ++cn, sn -= v, pn = std::min(pn, v);
      }
    }
    const auto mean = [](int64_t sum, int64_t count) {
      if (count == 0) return 0;
      int q = 15;
      while (sum > INT32_MAX) sum >>= 1, ++q;
      return divide(static_cast<int32_t>(sum), static_cast<int32_t>(count), q);
    };
    frame_level(std::max(mean(sp, cp), mean(sn, cn)), std::max(pp, pn == INT32_MIN ? INT32_MAX : -pn));
  }

  // 480 samples at 48 kHz to 160 at 16 kHz.
  std::vector<int32_t> decimate(const int32_t* in) {
    static const int32_t kHalf[31] = {39,   79,   86,  33,   -57,  -120,  -96,  16,  135,  158, 44,
                                      -131, -221, -126, 102, 282,  237,   -39,  -338, -387, -78, 387,
                                      609,  300,  -424, -1019, -826, 448, 2443, 4268, 5006};
    int32_t h[62] = {};
    for (int t = 0; t < 31; ++t) h[t] = kHalf[t];
    for (int t = 0; t < 30; ++t) h[31 + t] = kHalf[29 - t];
    std::vector<int32_t> x = decim_hist_;
    x.insert(x.end(), in, in + 480);
    std::vector<int32_t> out(160);
    for (int i = 0; i < 160; ++i) {
      int64_t sum = 0;
      for (int t = 0; t < 62; ++t) sum += int64_t{h[t]} * x[3 * i + t];
      out[i] = sat16(sum >> 14);
    }
    decim_hist_.assign(in + 420, in + 480);
    return out;
  }

  bool wide_;
  int f_, mode_ = 1;
  RefRealFft fft_;
  std::array<int32_t, 320> win_{};

 public:
  std::vector<int32_t> block_hist_, ana_hist_, decim_hist_;
};

// The stage: one or two channels, linked by the smaller gain.
struct RefAgc {
  std::vector<std::unique_ptr<RefAgcChannel>> ch;
  RefAgc(const agc_ref::Params& p, int rate_type, int channels) {
    for (int c = 0; c < channels; ++c) ch.push_back(std::make_unique<RefAgcChannel>(p, rate_type));
  }
  void set(const agc_ref::Params& p) {
    for (auto& c : ch) c->set(p);
  }
  // in[c] to out[c], one frame per channel.
  void frame(const std::vector<const int32_t*>& in, const std::vector<int32_t*>& out, int mode = 1,
             int confidence = 32767, int force_mute = 0) {
    std::vector<std::vector<int32_t>> y;
    int32_t g = INT32_MAX;
    for (size_t c = 0; c < ch.size(); ++c) {
      y.push_back(ch[c]->analyse(in[c], mode, confidence, force_mute));
      g = std::min(g, ch[c]->target_);
    }
    for (size_t c = 0; c < ch.size(); ++c) {
      if (!ch[c]->pass_) ch[c]->ramp(g, y[c]);
      std::copy(y[c].begin(), y[c].end(), out[c]);
    }
  }
};

}  // namespace record_ref
