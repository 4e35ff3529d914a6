// The record sample-rate converters, every output sample and the kept histories every frame,
// against a plain rendering of their steps: each of the four directions, with one and two
// channels, over speech-like input, noise, tones, silence and a clipped square. Every converter
// takes each channel through a history of its own, so a second microphone is never lost to a
// copy of the first.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/vocis/common/bit_exact.h"
#include "tests/vocis/record/src_reference.h"
#include "vocis/record/src_lib/src_src/vocis_src_api.h"
#include "vocis/record/src_lib/src_src/vocis_src_tab.h"

namespace {

using record_ref::RefSrc;

const record_ref::SrcTables kTables{record_record_g_vocis_isrc_doublesample_fir_q31,
                                    record_record_g_vocis_asrc_doublesample_fir_q31_2phase,
                                    record_record_g_vocis_asrc_polyfir_882to480_q31,
                                    record_record_g_vocis_asrc_polyfir_960to441_q31};

// The decimator's taps are stated in full: the library's table holds them.
TEST(RecordSrcExact, HalfBandTapsAreTheStatedOnes) {
  bit_exact::same(record_record_g_vocis_isrc_halfsample_fir_q31, record_ref::kHalfBand, 15,
                  "half-band tap", 0);
  EXPECT_EQ(kIsrcHalfCentreTap, record_ref::kHalfBandCentre);
  EXPECT_EQ(kIsrcDoubleCentreTap, 1015140646);
}

TEST(RecordSrcExact, EverySampleAndHistoryMatchThePlainRendering) {
  using Apply = int32_t (*)(record_src_state*, const int16_t*, const int16_t*, int16_t*, int16_t*);
  struct Direction {
    RefSrc::Kind kind;
    Apply apply;
    int rate, in_len, out_len;
    // Where channel 0's histories sit after a frame (input line, doubled-rate line), how long
    // they are, and how far channel 1's follow.
    int x0, z0, history, z_history, second;
  };
  const Direction directions[] = {
      {RefSrc::k8to16, record_record_vocis_src_8to16_apply, 8000, 80, 160, 4, 0, 92, 0, 1424},
      {RefSrc::k16to8, record_record_vocis_src_16to8_apply, 16000, 160, 80, 2852, 0, 31, 0, 1540},
      {RefSrc::k441to480, record_record_vocis_src_441to480_apply, 44100, 441, 480, 4, 526, 80, 19,
       1424},
      {RefSrc::k480to441, record_record_vocis_src_480to441_apply, 48000, 480, 441, 2852, 3412, 80,
       19, 1540}};
  for (const Direction& d : directions) {
    const std::vector<int16_t> a = bit_exact::make_input(d.rate, 81);
    const std::vector<int16_t> b = record_ref::varied_input(d.rate, d.in_len, 3.0, 82);
    for (const int channels : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "input rate " << d.rate << " channels " << channels);
      auto st = std::make_unique<record_src_state>();
      ASSERT_EQ(record_record_vocis_src_init(st.get(), channels), 0);
      RefSrc ref0(d.kind, kTables), ref1(d.kind, kTables);
      const size_t frames = std::min(a.size(), 2 * b.size()) / d.in_len;
      int bad = 0;
      for (size_t f = 0; f < frames && bad < 3; ++f) {
        const int16_t* in0 = a.data() + f * d.in_len;
        // The second channel: the varied input twice over, a second in reverse.
        std::vector<int16_t> in1(b.begin() + (f * d.in_len) % (b.size() - d.in_len),
                                 b.begin() + (f * d.in_len) % (b.size() - d.in_len) + d.in_len);
        if ((f / 50) % 2) std::reverse(in1.begin(), in1.end());
        std::vector<int16_t> out0(d.out_len, 0x5555), out1(d.out_len, 0x5555);
        ASSERT_EQ(d.apply(st.get(), in0, in1.data(), out0.data(), out1.data()), 0);
        const std::vector<int16_t> want0 = ref0.frame(in0);
        EXPECT_EQ(out0, want0) << "channel 0 frame " << f;
        if (channels == 2) {
          EXPECT_EQ(out1, ref1.frame(in1.data())) << "channel 1 frame " << f;
        }
        for (int c = 0; c < channels; ++c) {
          const int32_t* w = st->words + c * d.second;
          const RefSrc& r = c == 0 ? ref0 : ref1;
          bit_exact::same(w + d.x0, r.x, d.history, "history", f);
          bit_exact::same(w + d.z0, r.z, d.z_history, "doubled-rate history", f);
        }
        bad += testing::Test::HasFailure();
      }
    }
  }
}

}  // namespace
