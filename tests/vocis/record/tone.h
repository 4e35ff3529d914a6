// Generated tones and their measurement for the record stage tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace record_test {

inline std::vector<int16_t> tone(double hz, double rate, double amplitude, size_t n,
                                 double phase = 0.0) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate + phase)));
  return out;
}

// The amplitude of the component at hz in x[from .. from + n), by projection on sine and cosine
// (n spans whole periods, or enough of them that the leak is small).
template <class T>
double amplitude_at(const std::vector<T>& x, double hz, double rate, size_t from, size_t n) {
  double c = 0, s = 0;
  for (size_t i = from; i < from + n; ++i) {
    const double w = 2 * std::numbers::pi * hz * double(i) / rate;
    c += double(x[i]) * std::cos(w);
    s += double(x[i]) * std::sin(w);
  }
  return 2.0 * std::hypot(c, s) / double(n);
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace record_test
