// The power of one frequency in a run of samples (a single DFT bin at any frequency): enough
// to tell which of two test tones a channel carries.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace qvtest {

template <class Sample>
double tone_power(const std::vector<Sample>& x, double hz, double rate) {
  double re = 0, im = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double phase = 2 * M_PI * hz * static_cast<double>(n) / rate;
    re += x[n] * std::cos(phase);
    im += x[n] * std::sin(phase);
  }
  return re * re + im * im;
}

}  // namespace qvtest
