// The decoder's fuzz target over a fixed set of generated inputs: streams of each codec made by
// the project's encoders, cut, chunked, with flipped bytes, stray start codes and markers, and
// junk. A fault shows as a sanitizer finding or a hang; every input must drain.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/sim_test.h"
#include "support/vdec_support.h"
#include "tests/mpi/vdec_fuzz.h"

namespace {

using sim::media::Codec;

constexpr int kInputs = 240;

std::vector<uint8_t> mutate(std::vector<uint8_t> in, std::mt19937& rng) {
  static const std::vector<uint8_t> kPieces[] = {
      {0, 0, 1},
      {0, 0, 0, 1, 0x65, 0x88},
      {0, 0, 1, 0x06, 0x05, 0xFF},
      {0, 0, 1, 0x40, 1},
      {0xFF, 0xD8},
      {0xFF, 0xD9},
      {0xFF, 0xDA, 0x00, 0x00},
      {0xFF, 0xE1, 0xFF, 0xFF},
      {0xFF, 0xC0, 0, 1},
      {0, 0, 1, 0x26, 0x01, 0x00},
  };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps && in.size() > 2; ++i) {
    const size_t at = 2 + rng() % (in.size() - 1);
    switch (rng() % 6) {
      case 0:
        in.resize(std::min(in.size(), at));  // cut
        break;
      case 1:
        if (at < in.size()) in[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 2: {
        const auto& p = kPieces[rng() % std::size(kPieces)];
        in.insert(in.begin() + static_cast<ptrdiff_t>(std::min(at, in.size())), p.begin(), p.end());
        break;
      }
      case 3: {  // a run of the stream again
        const size_t from = 2 + rng() % (in.size() - 2), n = rng() % 400;
        std::vector<uint8_t> run(
            in.begin() + static_cast<ptrdiff_t>(from),
            in.begin() + static_cast<ptrdiff_t>(std::min(in.size(), from + n)));
        in.insert(in.begin() + static_cast<ptrdiff_t>(std::min(at, in.size())), run.begin(),
                  run.end());
        break;
      }
      case 4:
        for (uint32_t n = rng() % 200; n > 0; --n) in.push_back(static_cast<uint8_t>(rng()));
        break;
      default:
        in[0] = static_cast<uint8_t>(rng());  // another codec or mode for the same bytes
        in[1] = static_cast<uint8_t>(rng());
        break;
    }
  }
  return in;
}

using VdecFuzzTest = qvtest::SimTest;

TEST_F(VdecFuzzTest, GeneratedStreamsAreDecodedOrRefusedSafely) {
  sim::control::trace(false);
  std::mt19937 rng(20261226);
  const auto base = vdec_fuzz_seeds();
  for (const auto& seed : base) vdec_fuzz_one(seed.data(), seed.size());
  for (int i = 0; i < kInputs && !HasFailure(); ++i) {
    const auto input = mutate(base[rng() % base.size()], rng);
    vdec_fuzz_one(input.data(), input.size());
  }
  // Junk alone, and nothing at all.
  std::vector<uint8_t> junk(70000);
  for (auto& b : junk) b = static_cast<uint8_t>(rng());
  for (uint8_t sel = 0; sel < 8; ++sel) {
    junk[0] = sel;
    vdec_fuzz_one(junk.data(), junk.size());
  }
  vdec_fuzz_one(nullptr, 0);
  // The channel always drained and went: a new one can be made.
  qv_vdec_chn_attr attr = qvtest::vdec_attr(QV_PT_H264, 0, 64, 48);
  EXPECT_EQ(qv_mpi_vdec_create_chn(0, &attr), 0);
}

}  // namespace
