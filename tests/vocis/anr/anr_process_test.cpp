#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "tests/vocis/anr/anr_reducer.h"
#include "tests/vocis/anr/anr_signals.h"

namespace {

using namespace anr_test;

// The signal as the reducer's linear path leaves it (intensity 0: every gain at one), one frame
// late and high-passed: the reference the reduced output is measured against.
std::vector<double> linear_path(int rate, const std::vector<int16_t>& in) {
  Reducer r(rate, 0, 0);
  return to_double(r.run(in));
}

struct NoiseCase {
  int rate;
  bool pink;
  double snr_db;
  int intensity;
};

TEST(AnrProcess, ExploreFigures) {
  for (int rate : {8000, 16000})
    for (bool pink : {false, true})
      for (double snr : {0.0, 5.0, 15.0}) {
        const auto speech = harmonic_bursts(rate, 8);
        const auto noise = pink ? pink_noise(speech.size(), 7) : white_noise(speech.size(), 7);
        const auto noisy = to_pcm(mix(speech, noise, rate, snr));
        const auto clean = to_pcm(speech);
        const auto ref_clean = linear_path(rate, clean);
        const auto ref_noisy = linear_path(rate, noisy);
        Reducer r(rate, 15, 0);
        const auto out = to_double(r.run(noisy));
        const size_t from = 3 * rate;
        const double in_seg = segmental_snr(ref_clean, ref_noisy, rate, from);
        const double out_seg = segmental_snr(ref_clean, out, rate, from);
        // noise in pauses
        std::vector<double> noise_in(ref_noisy), noise_out(out);
        const double pin = power(tail(ref_noisy, 0), rate, pause);
        const double pout = power(out, rate, pause);
        const double bin = power(ref_noisy, rate, burst_active), bout = power(out, rate, burst_active);
        std::printf("rate %d %s snr %.0f: seg %.2f -> %.2f (gain %.2f) pause atten %.2f burst %.2f\n",
                    rate, pink ? "pink" : "white", snr, in_seg, out_seg, out_seg - in_seg,
                    db(pin / pout), db(bout / bin));
      }
}

}  // namespace
