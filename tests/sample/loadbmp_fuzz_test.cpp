// The bitmap loader's fuzz target over a fixed set of generated inputs: valid files of every
// depth, spoiled header fields, flipped bytes and cuts. A fault shows as a sanitizer finding.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/bmp_writer.h"
#include "tests/sample/loadbmp_fuzz.h"

namespace {

constexpr int kInputs = 1500;

// Works on its own copy of a seed and applies one to three random edits, which add up.
std::vector<uint8_t> mutate(std::vector<uint8_t> f, std::mt19937& rng) {
  // Many of these sit on both sides of a limit in the loader, such as width 16384 and 16385 or
  // pixel offset 118 and 119.
  static const uint32_t kValues[] = {0,           1,     2,     3,      0xFFFFFFFFu, 0x7FFFFFFFu,
                                     0x80000000u, 16384, 16385, 8192,   8193,        54,
                                     118,         119,   1078,  0xFFFF, 32,          33};
  static const size_t kFields[] = {qvtest::bmp_field::file_size,   qvtest::bmp_field::off_bits,
                                   qvtest::bmp_field::header_size, qvtest::bmp_field::width,
                                   qvtest::bmp_field::height,      qvtest::bmp_field::bit_count,
                                   qvtest::bmp_field::compression};
  const int steps = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 4) {
      case 0: {
        const size_t at = kFields[rng() % std::size(kFields)];
        const uint32_t v = rng() % 3 == 0 ? rng() : kValues[rng() % std::size(kValues)];
        // The bit count is 16 bits wide, so a 32-bit write would also spoil the compression field
        // behind it.
        if (at == qvtest::bmp_field::bit_count) {
          qvtest::put_u16(f, at, static_cast<uint16_t>(v));
        } else {
          qvtest::put_u32(f, at, v);
        }
        break;
      }
      case 1:
        if (!f.empty()) f[rng() % f.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 2:
        // The remainder is below the old size, so a cut drops at least one byte and may leave
        // none.
        f.resize(f.empty() ? 0 : rng() % f.size());
        break;
      default:
        for (uint32_t n = rng() % 64; n > 0; --n) f.push_back(static_cast<uint8_t>(rng()));
        break;
    }
    if (f.size() < 60) break;  // the fields are gone
  }
  return f;
}

TEST(LoadBmpFuzzTest, GeneratedInputsAreLoadedOrRefusedSafely) {
  // A fixed seed gives the same inputs on every run, so a finding can be repeated.
  std::mt19937 rng(20261226);
  const auto base = loadbmp_fuzz_seeds();
  for (const auto& seed : base) loadbmp_fuzz_one(seed.data(), seed.size());
  for (int i = 0; i < kInputs; ++i) {
    const auto input = mutate(base[rng() % base.size()], rng);
    loadbmp_fuzz_one(input.data(), input.size());
    if (HasFailure()) break;
  }
  // A null pointer with size 0 stands for an empty file.
  loadbmp_fuzz_one(nullptr, 0);
  // Every input goes through the same file, so it is removed only after the last one.
  loadbmp_fuzz_cleanup();
}

}  // namespace
