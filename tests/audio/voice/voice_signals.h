// Test signals and measurements shared by the voice codec tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace voicetest {

// Voiced-speech-like: a glottal-rate harmonic series under two formant peaks, with a syllable
// envelope and a little noise. Deterministic for a given seed.
inline std::vector<int16_t> speech_like(int n, double peak = 10000.0, uint32_t seed = 7) {
  std::vector<int16_t> out(n);
  uint32_t lcg = seed;
  const double kPi = 3.14159265358979323846;
  for (int i = 0; i < n; ++i) {
    double t = i / 8000.0;
    double f0 = 120.0 + 30.0 * std::sin(2 * kPi * 1.3 * t);
    double v = 0;
    for (int h = 1; h <= 20; ++h) {
      double f = f0 * h;
      double formants = 1.0 / (1.0 + std::pow((f - 700.0) / 150.0, 2)) +
                        0.6 / (1.0 + std::pow((f - 1800.0) / 250.0, 2)) + 0.05;
      v += formants * std::sin(2 * kPi * f0 * h * t + 0.7 * h);
    }
    double envelope = 0.25 + 0.75 * std::pow(std::sin(kPi * 3.0 * t), 2);
    lcg = lcg * 1664525u + 1013904223u;
    double noise = (static_cast<int32_t>(lcg >> 8) - (1 << 23)) / double(1 << 23);
    out[i] = static_cast<int16_t>(std::lround(peak * (0.3 * envelope * v + 0.01 * noise)));
  }
  return out;
}

inline double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& out) {
  double signal = 0, error = 0;
  for (size_t i = 0; i < ref.size() && i < out.size(); ++i) {
    signal += double(ref[i]) * ref[i];
    error += (double(ref[i]) - out[i]) * (double(ref[i]) - out[i]);
  }
  return 10.0 * std::log10(signal / (error > 0 ? error : 1e-9));
}

inline std::vector<uint8_t> read_file(const std::string& name) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen((std::string(QV_VOICE_TESTDATA) + "/" + name).c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return bytes;
}

// A file of 16-bit little-endian words.
inline std::vector<int> read_words(const std::string& name) {
  std::vector<uint8_t> bytes = read_file(name);
  std::vector<int> words(bytes.size() / 2);
  for (size_t i = 0; i < words.size(); ++i) words[i] = bytes[2 * i] | bytes[2 * i + 1] << 8;
  return words;
}

}  // namespace voicetest
