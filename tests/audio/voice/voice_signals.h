// Test signals and measurements shared by the voice codec tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace voicetest {

// Voiced-speech-like: a glottal-rate harmonic series falling off with frequency, shaped by two
// formants, under a syllable envelope, with a little noise. Deterministic for a given seed.
inline std::vector<int16_t> speech_like(int n, double peak = 12000.0, uint32_t seed = 7) {
  const double kPi = 3.14159265358979323846;
  std::vector<double> v(n);
  uint32_t lcg = seed;
  double phase = 0, largest = 0;
  for (int i = 0; i < n; ++i) {
    double t = i / 8000.0;
    double f0 = 110.0 + 25.0 * std::sin(2 * kPi * 1.3 * t);
    // Phase is accumulated step by step because the pitch glides between 85 and 135 Hz; this keeps
    // the waveform continuous.
    phase += 2 * kPi * f0 / 8000.0;
    double x = 0;
    // Stops short of the 4000 Hz limit of 8 kHz sampling; at 110 Hz that means 30 harmonics.
    for (int h = 1; h * f0 < 3400.0; ++h) {
      double f = f0 * h;
      double formants = 1.0 / (1.0 + std::pow((f - 500.0) / 120.0, 2)) +
                        0.4 / (1.0 + std::pow((f - 1500.0) / 200.0, 2));
      x += formants / h * std::sin(h * phase + 0.5 * h);
    }
    double envelope = 0.2 + 0.8 * std::pow(std::sin(kPi * 2.5 * t), 2);
    lcg = lcg * 1664525u + 1013904223u;
    // The top 24 bits of the generator map to the range from -1 up to just below 1.
    double noise = (static_cast<int32_t>(lcg >> 8) - (1 << 23)) / double(1 << 23);
    v[i] = envelope * x + 0.002 * noise;
    largest = std::max(largest, std::abs(v[i]));
  }
  std::vector<int16_t> out(n);
  // Scaling uses the largest value of the whole run, so a shorter signal need not be a prefix of a
  // longer one. The peak must fit in 16 bits.
  for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(peak * v[i] / largest));
  return out;
}

// Compares only the overlapping samples, so callers must check lengths themselves. The tiny floor
// avoids dividing by zero on an exact match.
inline double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& out) {
  double signal = 0, error = 0;
  for (size_t i = 0; i < ref.size() && i < out.size(); ++i) {
    signal += double(ref[i]) * ref[i];
    error += (double(ref[i]) - out[i]) * (double(ref[i]) - out[i]);
  }
  return 10.0 * std::log10(signal / (error > 0 ? error : 1e-9));
}

// A file that cannot be opened gives an empty result, just like an empty file.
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
  // Words stay unsigned, so FF FF reads as 65535, and an odd last byte is dropped.
  for (size_t i = 0; i < words.size(); ++i) words[i] = bytes[2 * i] | bytes[2 * i + 1] << 8;
  return words;
}

}  // namespace voicetest
