/*
 * Checks both ends of the simulated audio path: PcmSource supplies captured samples from tones, a
 * buffer, a WAV file or silence, and PcmSink keeps what was played. Both take one pointer per
 * channel and a count of samples per channel. A source remembers its position, so what a read
 * returns depends on the reads before it. A sink counts everything played, keeps a limited recent
 * part in memory and can also write a WAV file. The last test uses the shared fixture, where a
 * reset brings back the default signal and an empty sink.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include "sim/media/pcm.h"
#include "support/audio_test.h"

namespace {

using sim::media::PcmSink;
using sim::media::PcmSource;

// The expected sample at absolute index n. For example, 1000 Hz at a rate of 48000 has a period of
// 48 samples, so n = 12 is a quarter period and gives the full amplitude.
double tone(double hz, int amplitude, uint64_t n, uint32_t rate) {
  return amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate);
}

// Reads count samples per channel of a stereo capture.
std::vector<std::vector<int16_t>> capture(PcmSource& source, size_t count, uint32_t rate) {
  std::vector<std::vector<int16_t>> blocks(2, std::vector<int16_t>(count));
  // The pointers refer into the vectors above, which must not be resized before the read is done.
  int16_t* out[] = {blocks[0].data(), blocks[1].data()};
  source.read(out, count, rate);
  return blocks;
}

TEST(PcmSource, DefaultIsADifferentToneOnEachChannelContinuingAcrossReads) {
  PcmSource source;
  auto first = capture(source, 300, 48000);
  auto second = capture(source, 724, 48000);
  EXPECT_EQ(source.position(), 1024u);
  for (uint64_t n = 0; n < 1024; ++n) {
    const auto& part = n < 300 ? first : second;
    // Index 300 of the signal is index 0 of the second read. A source that restarted its phase on
    // each read would fail from there on.
    size_t i = n < 300 ? n : n - 300;
    // Half a step is the largest error that rounding to the nearest integer can cause; a phase or
    // frequency error soon exceeds it.
    EXPECT_NEAR(part[0][i], tone(PcmSource::kLeftHz, PcmSource::kAmplitude, n, 48000), 0.5) << n;
    EXPECT_NEAR(part[1][i], tone(PcmSource::kRightHz, PcmSource::kAmplitude, n, 48000), 0.5) << n;
  }
}

TEST(PcmSource, ABufferPlaysOnceOrLoopsAndAMonoBufferFeedsBothChannels) {
  PcmSource source;
  // The samples are interleaved, so left gets 1, 2, 3 and right gets 10, 20, 30. Without looping,
  // the source gives zeros after the end.
  source.set_buffer({1, 10, 2, 20, 3, 30}, 2);
  auto once = capture(source, 5, 8000);
  EXPECT_EQ(once[0], (std::vector<int16_t>{1, 2, 3, 0, 0}));
  EXPECT_EQ(once[1], (std::vector<int16_t>{10, 20, 30, 0, 0}));

  // Replacing the buffer also restarts it: the first sample read is 5, although five samples were
  // already taken from the source.
  source.set_buffer({5, 6}, 1, true);
  auto looped = capture(source, 5, 8000);
  EXPECT_EQ(looped[0], (std::vector<int16_t>{5, 6, 5, 6, 5}));
  EXPECT_EQ(looped[1], looped[0]);

  source.set_silence();
  EXPECT_EQ(capture(source, 3, 8000)[0], (std::vector<int16_t>(3, 0)));
}

// A RIFF file: the format chunk, an odd-sized chunk that must be skipped with its pad byte, data.
std::vector<uint8_t> wav(uint16_t format, uint16_t channels, uint16_t bits,
                         const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out;
  // WAV numbers are little-endian, so the low byte goes first whatever the host's byte order.
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(t[i]));
  };
  tag("RIFF");
  // The overall size stays 0, so loading must rely on the sizes of the chunks alone.
  put32(0);
  tag("WAVE");
  tag("fmt ");
  put32(16);
  put16(format);
  put16(channels);
  put32(48000);
  // The rates assume two-byte samples whatever bits says, so a header claiming 24 bits differs
  // from a good one in that field only.
  put32(48000u * channels * 2);
  put16(static_cast<uint16_t>(channels * 2));
  put16(bits);
  tag("LIST");
  put32(3);
  // tag writes four bytes, and the fourth is the string's terminating zero, which serves as the
  // pad. A reader that skipped only the stated three bytes would look for the next chunk one byte
  // too early.
  tag("abc");  // three bytes and the pad byte
  tag("data");
  put32(static_cast<uint32_t>(samples.size() * 2));
  for (int16_t s : samples) put16(static_cast<uint16_t>(s));
  return out;
}

TEST(PcmSource, AWavFilePlaysLoopingAndAnythingElseIsRefused) {
  // The process id keeps test runs in parallel processes from overwriting each other's file.
  auto path = std::filesystem::temp_directory_path() / ("pcm_" + std::to_string(::getpid()));
  auto write = [&](const std::vector<uint8_t>& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the source opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  PcmSource source;
  write(wav(1, 2, 16, {1, -1, 2, -2, 3, -3}));
  ASSERT_TRUE(source.set_wav_file(path));
  // Four reads over three sample pairs wrap once and leave the position at the second pair. The
  // final check expects its left value, 2, so refused files must not move the position either.
  auto got = capture(source, 4, 48000);
  EXPECT_EQ(got[0], (std::vector<int16_t>{1, 2, 3, 1}));
  EXPECT_EQ(got[1], (std::vector<int16_t>{-1, -2, -3, -1}));
  // Each file breaks one rule: format 3 instead of 1, 24 bits instead of 16, three channels
  // instead of one or two.
  for (auto bad : {wav(3, 2, 16, {1, 2}), wav(1, 2, 24, {1, 2}), wav(1, 3, 16, {1, 2, 3})}) {
    write(bad);
    EXPECT_FALSE(source.set_wav_file(path));
  }
  std::vector<uint8_t> cut = wav(1, 1, 16, {1, 2, 3});
  // Drops the last sample while the data chunk still announces all 6 bytes.
  cut.resize(cut.size() - 2);
  write(cut);
  EXPECT_FALSE(source.set_wav_file(path));
  EXPECT_FALSE(source.set_wav_file("/nonexistent/file.wav"));
  // Refusals leave the source as it was.
  EXPECT_EQ(capture(source, 1, 48000)[0][0], 2);
  std::filesystem::remove(path);
}

TEST(PcmSink, KeepsWhatWasPlayedPerChannel) {
  PcmSink sink;
  const int16_t left[] = {1, 2, 3};
  const int16_t right[] = {-1, -2, -3};
  const int16_t* stereo[] = {left, right};
  sink.write(stereo, 3, 48000);
  const int16_t* mono[] = {left};
  // A write with one channel fills the other with zeros, which keeps both channels equally long.
  // The rate reported afterwards is that of the latest write.
  sink.write(mono, 2, 16000);
  EXPECT_EQ(sink.samples(), 5u);
  EXPECT_EQ(sink.rate(), 16000u);
  EXPECT_EQ(sink.channel(0), (std::vector<int16_t>{1, 2, 3, 1, 2}));
  EXPECT_EQ(sink.channel(1), (std::vector<int16_t>{-1, -2, -3, 0, 0}));
  sink.clear();
  EXPECT_EQ(sink.samples(), 0u);
}

// A person listens to the WAV file: a valid header at every point, samples interleaved.
// A speaker that plays for hours keeps only its recent past in memory, and still counts all.
TEST(PcmSink, ALongRunKeepsTheRecentPastAndCountsEverything) {
  PcmSink sink;
  constexpr size_t kBlock = 4096;
  // Goes past twice the kept amount, so the sink has to discard old samples at least once. The
  // loop plays whole blocks, so the total must be a multiple of kBlock for the count to match.
  const size_t total = 2 * PcmSink::kKept + 3 * kBlock;
  std::vector<int16_t> left(kBlock), right(kBlock);
  for (size_t done = 0; done < total; done += kBlock) {
    for (size_t i = 0; i < kBlock; ++i) {
      // Each value is derived from the absolute index, so a kept sample shows where it came from.
      // The mask keeps it at 32767 or less, so its negation fits as well.
      left[i] = static_cast<int16_t>((done + i) & 0x7FFF);
      right[i] = static_cast<int16_t>(-left[i]);
    }
    const int16_t* blocks[] = {left.data(), right.data()};
    sink.write(blocks, kBlock, 48000);
  }
  EXPECT_EQ(sink.samples(), total);
  EXPECT_TRUE(sink.wait_samples(total, 0));
  const auto kept = sink.channel(0);
  ASSERT_GE(kept.size(), PcmSink::kKept);
  // The kept part may grow to twice kKept before it is cut, so its length is a range and not a
  // fixed number.
  ASSERT_LE(kept.size(), 2 * PcmSink::kKept);
  for (size_t i = 0; i < kept.size(); i += 997) {
    // The oldest kept sample has absolute index total - kept.size(), and the rest follow without a
    // gap.
    const size_t index = total - kept.size() + i;
    ASSERT_EQ(kept[i], static_cast<int16_t>(index & 0x7FFF)) << i;
  }
  // Both channels must be cut at the same place, or their last samples would no longer be a pair.
  EXPECT_EQ(sink.channel(1).back(), static_cast<int16_t>(-kept.back()));
}

TEST(PcmSink, RecordsAStereoWavFileWhoseHeaderStaysValid) {
  char path[] = "/tmp/pcm_sink_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed; the sink opens the file itself.
  close(fd);
  PcmSink sink;
  ASSERT_TRUE(sink.record_wav(path));
  const int16_t mono[3] = {1, -2, 3};
  const int16_t* blocks[] = {mono};
  sink.write(blocks, 3, 8000);
  sink.write(blocks, 3, 8000);
  // Opened while the sink is still recording, so header and samples must reach the file with each
  // write.
  std::FILE* f = std::fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  uint8_t header[44];
  ASSERT_EQ(std::fread(header, 1, 44, f), 44u);
  // Room for 16 samples where 12 are expected, so surplus data would show up in the comparison.
  std::vector<int16_t> data(16);
  data.resize(std::fread(data.data(), 2, data.size(), f));
  std::fclose(f);
  sink.record_wav("");
  std::remove(path);
  auto word = [&](int at) {
    // The top byte is widened before the shift; as an int it could be shifted into the sign bit.
    return uint32_t{header[at]} | header[at + 1] << 8 | header[at + 2] << 16 |
           uint32_t{header[at + 3]} << 24;
  };
  EXPECT_EQ(std::memcmp(header, "RIFF", 4), 0);
  EXPECT_EQ(std::memcmp(header + 8, "WAVEfmt ", 8), 0);
  // Two writes of 3 samples on 2 channels with 2 bytes each make 24 data bytes. The size field
  // leaves out the first 8 bytes of the file: 44 + 24 - 8 = 60.
  EXPECT_EQ(word(4), 36u + 24u);
  EXPECT_EQ(header[22], 2);    // channels
  EXPECT_EQ(word(24), 8000u);  // rate
  EXPECT_EQ(word(40), 24u);    // data bytes
  EXPECT_EQ(data, (std::vector<int16_t>{1, 0, -2, 0, 3, 0, 1, 0, -2, 0, 3, 0}));
}

TEST(PcmSink, WaitEndsWhenEnoughWasPlayed) {
  PcmSink sink;
  EXPECT_FALSE(sink.wait_samples(1, 1));
  std::thread player([&] {
    const int16_t block[64] = {};
    const int16_t* blocks[] = {block, block};
    for (int i = 0; i < 4; ++i) sink.write(blocks, 64, 48000);
  });
  // Four blocks of 64 make exactly 256. The count is cumulative, so it does not matter whether the
  // player finishes before this wait begins; the long limit only bounds a failure.
  EXPECT_TRUE(sink.wait_samples(256, 60000));
  player.join();
}

class AudioFixtureTest : public qvtest::AudioTest {};

TEST_F(AudioFixtureTest, EachTestStartsOnTheManualClockWithTheDefaultSignal) {
  EXPECT_TRUE(sim::Chip::get().clock().manual());
  // Changes both the source and a sink so that the reset has something to undo.
  source().set_silence();
  const int16_t block[4] = {7, 7, 7, 7};
  const int16_t* blocks[] = {block};
  sink(1).write(blocks, 4, 8000);
  sim::control::reset();
  EXPECT_EQ(sink(1).samples(), 0u);
  // A sine starts at 0, so a single sample could not tell the tone from silence; 20 samples can.
  EXPECT_NE(capture(source(), 20, 48000)[0], std::vector<int16_t>(20, 0));
}

}  // namespace
