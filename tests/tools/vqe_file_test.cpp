// The enhancement chain tool run as a person runs it: files in, a file out, an exit status and a
// line on standard error.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tone.h"
#include "tests/tools/wav_bytes.h"
#include "tools/wav_file.h"

#ifdef VQE_FILE_PATH

namespace {

using qvtest::WavBytes;

// A status of -1 stands for a run that did not end by a normal exit, such as one killed by a
// signal.
struct ToolRun {
  int status = -1;
  std::string err;
};

// Each test gets a directory of its own for inputs, outputs and the captured error text, so fixed
// names such as "mic.wav" cannot collide between tests.
class VqeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/vqe_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Gives back the full path so that a call can stand inside the command line being built. The
  // stream is a temporary, so the file is flushed and closed before the tool starts.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path(name);
  }
  std::string write(const std::string& name, uint32_t channels, uint32_t rate,
                    const std::vector<int16_t>& s) const {
    return write(name, WavBytes().header().fmt(channels, rate).data(s).bytes());
  }

  // The command goes through the shell, which splits `args` at spaces and sends standard error to
  // a file. That file is overwritten by each run, so `err` holds the text of this run alone.
  ToolRun run(const std::string& args) const {
    const std::string err = path("stderr.txt");
    const int raw = std::system((std::string(VQE_FILE_PATH) + " " + args + " 2>" + err).c_str());
    std::stringstream text;
    text << std::ifstream(err).rdbuf();
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
  }

  // A file that cannot be read marks the test as failed but does not stop it; the caller goes on
  // with whatever `wav` then holds.
  tools::Wav read(const std::string& name) const {
    tools::Wav wav;
    EXPECT_EQ(tools::read_wav(path(name), wav), "");
    return wav;
  }

  std::string dir_;
};

// The fixed seed makes a run repeatable. Values are clamped before the cast because a normal
// distribution has no bound and could leave the 16-bit range.
std::vector<int16_t> noise(size_t n, double rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, rms);
  std::vector<int16_t> s(n);
  for (auto& v : s) v = static_cast<int16_t>(std::lround(std::clamp(g(rng), -32768.0, 32767.0)));
  return s;
}

// Mean square of the samples from `from` up to but not including `to`. The range must not be
// empty, since its length is the divisor.
double power(const std::vector<int16_t>& s, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += static_cast<double>(s[i]) * s[i];
  return e / static_cast<double>(to - from);
}

// 1.234 s: no whole number of 10 ms frames, so the last frame is a part one.
constexpr size_t kTalkSamples = 19744;

TEST_F(VqeFile, TheEchoCancellerAloneTakesTheEchoOutAndTheOutputIsAsLongAsTheInput) {
  const std::vector<int16_t> far = noise(kTalkSamples, 3000, 1);
  std::vector<int16_t> mic(kTalkSamples);
  // The microphone hears only the far end, 32 samples (2 ms at 16 kHz) late and at half amplitude.
  // The first 32 samples stay zero.
  for (size_t i = 32; i < mic.size(); ++i) mic[i] = static_cast<int16_t>(far[i - 32] / 2);
  const ToolRun r = run("-m aec " + write("mic.wav", 1, 16000, mic) + " " +
                    write("far.wav", 1, 16000, far) + " " + path("out.wav") + " 16000");
  ASSERT_EQ(r.status, 0) << r.err;
  const tools::Wav out = read("out.wav");
  EXPECT_EQ(out.rate, 16000u);
  EXPECT_EQ(out.channels, 1);
  // At 160 samples a frame the input is 123 frames and 64 samples over, so an equal length shows
  // that the part frame is neither dropped nor padded out in the file.
  ASSERT_EQ(out.samples.size(), kTalkSamples);
  // After the filter has converged (the last half second), the echo is far below the microphone.
  const double reduction = 10 * std::log10(power(mic, 11744, kTalkSamples) /
                                           (power(out.samples, 11744, kTalkSamples) + 1));
  // The measured span is 19744 - 11744 = 8000 samples. The 1 added to the output power keeps the
  // ratio finite when the canceller leaves pure silence.
  EXPECT_GT(reduction, 10) << reduction;
}

// No far end is given here ("-" in its place), so the tone has to come through each chain as
// near-end sound.
TEST_F(VqeFile, EveryChainKeepsTheLengthAndTheToneOfItsInput) {
  struct Case {
    const char* options;
    uint32_t rate, channels;
  };
  for (const Case& c : {Case{"", 8000, 1}, Case{"", 16000, 1}, Case{"-r", 48000, 2},
                        Case{"-r", 48000, 1}}) {
    // One second, 5 ms and 3 samples: 8043 at 8 kHz, which is 100 frames of 80 and 43 left over,
    // so the last frame is again a part one.
    const size_t frames = c.rate + c.rate / 200 + 3;
    std::vector<int16_t> mic(frames * c.channels);
    for (size_t i = 0; i < mic.size(); ++i) {
      // The integer division gives all samples of one interleaved frame the same time, so both
      // stereo channels carry the same tone.
      const double t = static_cast<double>(i / c.channels) / c.rate;
      mic[i] = static_cast<int16_t>(std::lround(6000 * std::sin(2 * M_PI * 1000 * t)));
    }
    const ToolRun r = run(std::string(c.options) + " " + write("mic.wav", c.channels, c.rate, mic) +
                      " - " + path("out.wav") + " " + std::to_string(c.rate));
    ASSERT_EQ(r.status, 0) << c.options << " " << c.rate << ": " << r.err;
    const tools::Wav out = read("out.wav");
    EXPECT_EQ(out.rate, c.rate);
    ASSERT_EQ(out.channels, static_cast<int>(c.channels));
    ASSERT_EQ(out.samples.size(), mic.size()) << c.options << " " << c.rate;
    // Each channel is picked out of the interleaved output and judged by its second half, which
    // leaves the chain time to settle. The tone must be 100 times (20 dB) stronger than the power
    // at 1370 Hz, where the input has no tone.
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      std::vector<int16_t> tail;
      for (size_t i = frames / 2; i < frames; ++i) tail.push_back(out.samples[i * c.channels + ch]);
      const double at_tone = qvtest::tone_power(tail, 1000, c.rate);
      const double beside = qvtest::tone_power(tail, 1370, c.rate);
      EXPECT_GT(at_tone, 100 * beside) << c.options << " " << c.rate << " channel " << ch;
    }
  }
}

// A bad RATE argument ends with status 2, while files or modules that cannot be used end with 1.
// The message is compared with the whole of standard error, so an extra line fails too.
TEST_F(VqeFile, RefusesWhatItCannotRunAndSaysWhy) {
  const std::vector<int16_t> s(1600, 100);
  struct Case {
    std::string args;
    int status;
    std::string says;
  };
  const std::string mono = write("mono.wav", 1, 16000, s);
  const Case cases[] = {
      {mono + " - " + path("o.wav") + " 44100", 2, "vqe_file: RATE is 8000, 16000 or 48000"},
      {write("stereo.wav", 2, 16000, s) + " - " + path("o.wav") + " 16000", 1,
       "vqe_file: a talk chain takes one microphone"},
      {write("empty.wav", {}) + " - " + path("o.wav") + " 16000", 1,
       "vqe_file: cannot read " + path("empty.wav") + ": it is not a RIFF WAVE file"},
      {mono + " " + write("far8k.wav", 1, 8000, s) + " " + path("o.wav") + " 16000", 1,
       "vqe_file: the files must be at 16000 Hz, the far end mono"},
      {path("missing.wav") + " - " + path("o.wav") + " 16000", 1,
       "vqe_file: cannot read " + path("missing.wav") + ": No such file or directory"},
      {"-m aec,xyz " + mono + " - " + path("o.wav") + " 16000", 1, "vqe_file: unknown module xyz"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.err, c.says + "\n") << c.args;
  }
}

// A cut file is still processed with status 0 and only a warning. Its 3200 data bytes less 1001
// leave 2199, which is 1099 whole mono frames and one odd byte that is dropped.
TEST_F(VqeFile, ReadsACutFileAndAnEmptyDataChunk) {
  const std::vector<int16_t> s(1600, 100);
  const std::string cut = write("cut.wav", WavBytes().header().fmt(1, 8000).data(s).cut(1001).bytes());
  ToolRun r = run(cut + " - " + path("o.wav") + " 8000");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "vqe_file: " + cut + " is cut short: reading the 1099 frames it holds\n");
  EXPECT_EQ(read("o.wav").samples.size(), 1099u);

  // A data chunk of size 0 is valid input: the tool succeeds and writes a file that reads back
  // with no samples.
  r = run(write("none.wav", 1, 8000, {}) + " - " + path("o.wav") + " 8000");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read("o.wav").samples.empty());
}

}  // namespace

#endif  // VQE_FILE_PATH
