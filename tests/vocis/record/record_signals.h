// Test signals and measures shared by the record stage tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace record_test {

// n samples of a sine of frequency f at rate fs, rounded to T.
template <class T>
std::vector<T> sine(double f, double fs, double amplitude, size_t n) {
  std::vector<T> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = static_cast<T>(std::lround(amplitude * std::sin(2 * M_PI * f * double(i) / fs)));
  return x;
}

// The RMS of y from sample `from` on.
inline double rms(const std::vector<int32_t>& y, size_t from) {
  double e = 0;
  for (size_t i = from; i < y.size(); ++i) e += double(y[i]) * y[i];
  return std::sqrt(e / double(y.size() - from));
}

}  // namespace record_test
