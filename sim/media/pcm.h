// The analogue side of the chip's audio: what a capture device hears and what an output device
// played. Audio input drivers read their PCM from a source, audio output drivers write what
// they play into a sink; tests set the one and read the other. Every call is thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace sim::media {

class PcmSource {
 public:
  static constexpr int kChannels = 2;
  static constexpr double kLeftHz = 440.0;
  static constexpr double kRightHz = 1000.0;
  static constexpr int16_t kAmplitude = 8000;

  PcmSource() { reset(); }

  // Sample n of a channel at rate r is round(amplitude * sin(2 pi hz n / r)), n counted from
  // the source's first read.
  void set_tone(double left_hz, double right_hz, int16_t amplitude = kAmplitude);
  // Plays samples (interleaved, channels per sample frame; a mono buffer feeds both channels);
  // when they run out it starts again if loop, else it is silent.
  void set_buffer(std::vector<int16_t> samples, int channels, bool loop = false);
  // Plays the 16-bit PCM samples of a WAV file (mono or stereo), looping, as they stand: the
  // capturing device's rate is the rate they play at. False, with the source unchanged, when the
  // file cannot be read or holds something else.
  bool set_wav_file(const std::string& path);
  void set_silence();
  // The microphone's analog gain in dB relative to the signal set (0 after reset): what the
  // source hands out is scaled by it and saturated, as a codec's input amplifier would.
  void set_analog_gain_db(double db);
  double analog_gain_db() const;
  // The stereo default tones, from sample 0, at 0 dB.
  void reset();

  // The next count samples of each channel, one block per channel (a mono device hears the
  // left channel), at rate Hz.
  void read(std::span<int16_t* const> blocks, size_t count, uint32_t rate);
  // Samples per channel handed out so far.
  uint64_t position() const;

 private:
  enum class Kind { tone, buffer, silence };
  int16_t sample_locked(int channel, uint64_t n, uint32_t rate) const;

  mutable std::mutex mutex_;
  Kind kind_ = Kind::tone;
  double hz_[kChannels] = {kLeftHz, kRightHz};
  int16_t amplitude_ = kAmplitude;
  std::vector<int16_t> buffer_;
  int buffer_channels_ = 1;
  bool loop_ = false;
  uint64_t position_ = 0;
  double gain_db_ = 0.0;
};

class PcmSink {
 public:
  static constexpr int kChannels = 2;

  // Appends count samples of each block (one block: mono) played at rate Hz.
  void write(std::span<const int16_t* const> blocks, size_t count, uint32_t rate);
  // Samples per channel played so far.
  size_t samples() const;
  // What a channel played (a mono device plays its samples on the left channel only): all of it
  // in a run shorter than kKept samples, else at least the last kKept (a speaker that plays for
  // hours must not keep hours of sound in memory).
  std::vector<int16_t> channel(int channel) const;
  static constexpr size_t kKept = size_t{1} << 20;  // about 22 s at 48 kHz
  uint32_t rate() const;
  // Waits on the real clock until at least count samples per channel were played; false when
  // timeout_ms passed first.
  bool wait_samples(size_t count, int timeout_ms) const;
  // Forgets what was played and stops any recording.
  void clear();
  // From now on also writes what is played to a 16-bit stereo WAV file at path, whose header
  // is kept valid after every write; an empty path stops. False when the file cannot be made.
  bool record_wav(const std::string& path);
  ~PcmSink();

 private:
  void close_wav_locked();
  void append_wav_locked(std::span<const int16_t* const> blocks, size_t count);
  void forget_old_locked();

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::FILE* wav_ = nullptr;
  uint32_t wav_frames_ = 0;
  std::vector<int16_t> played_[kChannels];
  size_t forgotten_ = 0;  // samples per channel no longer kept
  uint32_t rate_ = 0;
};

}  // namespace sim::media
