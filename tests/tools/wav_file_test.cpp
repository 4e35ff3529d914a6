/*
 * Feeds WAV images built in memory to parse_wav and checks either the decoded fields or the exact
 * words of the refusal. An empty string returned means success, so the same comparison serves both
 * kinds of test. WavBytes appends chunks in call order, which lets a case misplace, shorten or
 * leave out a chunk simply by changing the chain of calls.
 */
#include "tools/wav_file.h"

#include <gtest/gtest.h>

#include "tests/tools/wav_bytes.h"

namespace {

using qvtest::WavBytes;
using tools::parse_wav;
using tools::Wav;

// Both signs and both ends of the 16-bit range, so a wrong byte order or a lost sign shows. The 8
// bytes are four mono frames or two stereo ones.
const std::vector<int16_t> kFour = {1, -2, 32767, -32768};

TEST(WavFile, ReadsPlainAndExtensiblePcm) {
  struct Case {
    const char* what;
    WavBytes file;
    int channels;
  };
  const Case cases[] = {
      {"plain mono", WavBytes().header().fmt(1, 16000).data(kFour), 1},
      {"extensible stereo", WavBytes().header().fmt_extensible(2, 16000).data(kFour), 2},
      // An odd-sized chunk is padded to an even length before the next one.
      {"odd chunk first",
       WavBytes().header().raw("LIST").u32(3).raw("abc").u8(0).fmt(1, 16000).data(kFour), 1},
  };
  for (const Case& c : cases) {
    Wav wav;
    EXPECT_EQ(parse_wav(c.file.bytes().data(), c.file.bytes().size(), wav), "") << c.what;
    EXPECT_EQ(wav.rate, 16000u) << c.what;
    EXPECT_EQ(wav.channels, c.channels) << c.what;
    EXPECT_EQ(wav.samples, kFour) << c.what;
    EXPECT_FALSE(wav.truncated) << c.what;
  }
}

TEST(WavFile, KeepsTheWholeFramesOfACutFileAndReadsTinyDataChunks) {
  Wav cut;
  // Cutting 3 of the 8 data bytes leaves 5: one whole stereo frame of 4 bytes and a stray byte.
  // Only the pair {1, -2} survives, and the file counts as truncated.
  const WavBytes stereo = WavBytes().header().fmt(2, 8000).data(kFour).cut(3);
  EXPECT_EQ(parse_wav(stereo.bytes().data(), stereo.bytes().size(), cut), "");
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.samples, (std::vector<int16_t>{1, -2}));

  for (uint32_t size : {0u, 1u}) {
    Wav tiny;
    // For size 0 the "x" is cut off again, for size 1 it stays, so the chunk is as long as it
    // claims both times. Half a sample yields no samples, yet is not a truncation.
    const WavBytes file = WavBytes().header().fmt(1, 8000).raw("data").u32(size).raw("x").cut(1 - size);
    EXPECT_EQ(parse_wav(file.bytes().data(), file.bytes().size(), tiny), "") << size;
    EXPECT_TRUE(tiny.samples.empty()) << size;
    EXPECT_FALSE(tiny.truncated) << size;
  }
}

TEST(WavFile, SaysWhatIsWrongWithAFileItRefuses) {
  struct Case {
    WavBytes file;
    const char* problem;
  };
  // The first two are refused by the RIFF and WAVE tags, the next ones by what the fmt chunk says,
  // and the rest by chunks that are short, missing or out of order.
  const Case cases[] = {
      {WavBytes(), "it is not a RIFF WAVE file"},
      {WavBytes().raw("RIFF").u32(0).raw("AVI "), "it is not a RIFF WAVE file"},
      {WavBytes().header().fmt(1, 8000, 8).data(kFour), "it holds 8-bit samples, not 16-bit"},
      {WavBytes().header().fmt(1, 8000, 16, 3).data(kFour), "it is not PCM (format 0x0003)"},
      {WavBytes().header().fmt_extensible(1, 8000, 3).data(kFour), "it is not PCM (format 0x0003)"},
      {WavBytes().header().fmt(6, 8000).data(kFour), "it has 6 channels, 1 or 2 are read"},
      {WavBytes().header().raw("fmt ").u32(14).u16(1).u16(1).u32(8000).u32(16000).u16(2),
       "its fmt chunk has 14 bytes, 16 at least"},
      {WavBytes().header().fmt(1, 8000).cut(4), "it ends inside its fmt chunk"},
      {WavBytes().header().data(kFour).fmt(1, 8000), "its data chunk comes before any fmt chunk"},
      {WavBytes().header().fmt(1, 8000), "it has no data chunk"},
      {WavBytes().header().raw("LIST").u32(0), "it has no fmt chunk"},
      {WavBytes().header().fmt(1, 8000).raw("LIST").u32(100).raw("ab"),
       "it ends inside a chunk before its data chunk"},
  };
  for (const Case& c : cases) {
    Wav wav;
    EXPECT_EQ(parse_wav(c.file.bytes().data(), c.file.bytes().size(), wav), c.problem);
  }
}

}  // namespace
