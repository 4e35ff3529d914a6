/*
 * Generates the PCM that capture devices hear and stores what output devices play. A source
 * computes each sample from its position, so a read is a pure function of the chosen signal, the
 * gain and the count handed out before. A sink appends each write to its per-channel history and,
 * while recording, to a WAV file, then wakes waiting threads. One mutex per object guards its
 * state, and the methods ending in _locked rely on the caller for it.
 */
#include "sim/media/pcm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace sim::media {

void PcmSource::set_tone(double left_hz, double right_hz, int16_t amplitude) {
  std::lock_guard lock(mutex_);
  // The position is kept, so a new tone starts at the phase of the current sample number rather
  // than at zero.
  kind_ = Kind::tone;
  hz_[0] = left_hz;
  hz_[1] = right_hz;
  amplitude_ = amplitude;
}

void PcmSource::set_buffer(std::vector<int16_t> samples, int channels, bool loop) {
  std::lock_guard lock(mutex_);
  kind_ = Kind::buffer;
  buffer_ = std::move(samples);
  // At least 1, because sample_locked divides by it.
  buffer_channels_ = std::max(channels, 1);
  loop_ = loop;
  position_ = 0;
}

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// Walks the RIFF chunks until it has seen a format and then a data chunk. It takes no lock itself,
// since set_buffer locks the same non-recursive mutex, and nothing in the source changes before
// that call.
bool PcmSource::set_wav_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    return false;
  }
  int channels = 0;
  for (size_t at = 12; at + 8 <= file.size();) {
    const uint32_t size = le32(file.data() + at + 4);
    const size_t body = at + 8;
    // Compared with the bytes left, not added to body, so a huge size cannot wrap around.
    if (size > file.size() - body) return false;
    if (std::memcmp(file.data() + at, "fmt ", 4) == 0 && size >= 16) {
      const uint16_t format = le16(file.data() + body);
      channels = le16(file.data() + body + 2);
      if (format != 1 || channels < 1 || channels > kChannels ||
          le16(file.data() + body + 14) != 16) {
        return false;
      }
    } else if (std::memcmp(file.data() + at, "data", 4) == 0 && channels != 0) {
      std::vector<int16_t> samples(size / 2);
      std::memcpy(samples.data(), file.data() + body, samples.size() * 2);
      set_buffer(std::move(samples), channels, true);
      return true;
    }
    // Chunks are padded to an even length: a body at 44 with size 5 puts the next chunk at 50.
    at = body + size + (size & 1u);
  }
  return false;
}

void PcmSource::set_silence() {
  std::lock_guard lock(mutex_);
  kind_ = Kind::silence;
}

void PcmSource::set_analog_gain_db(double db) {
  std::lock_guard lock(mutex_);
  gain_db_ = db;
}

double PcmSource::analog_gain_db() const {
  std::lock_guard lock(mutex_);
  return gain_db_;
}

void PcmSource::reset() {
  std::lock_guard lock(mutex_);
  gain_db_ = 0.0;
  kind_ = Kind::tone;
  hz_[0] = kLeftHz;
  hz_[1] = kRightHz;
  amplitude_ = kAmplitude;
  buffer_.clear();
  buffer_channels_ = 1;
  loop_ = false;
  position_ = 0;
}

int16_t PcmSource::sample_locked(int channel, uint64_t n, uint32_t rate) const {
  switch (kind_) {
    case Kind::tone: {
      double phase = 2.0 * std::numbers::pi * hz_[channel] * static_cast<double>(n) / rate;
      return static_cast<int16_t>(std::lround(amplitude_ * std::sin(phase)));
    }
    case Kind::buffer: {
      uint64_t frames = buffer_.size() / static_cast<size_t>(buffer_channels_);
      // An empty buffer is silent even when looping, which also keeps the modulo below from
      // dividing by zero.
      if (frames == 0 || (!loop_ && n >= frames)) return 0;
      uint64_t frame = n % frames;
      // A mono buffer gives channel 0 to both sides. In a stereo one, frame 3 of channel 1 is
      // element 7.
      int c = std::min(channel, buffer_channels_ - 1);
      return buffer_[frame * static_cast<uint64_t>(buffer_channels_) + static_cast<uint64_t>(c)];
    }
    case Kind::silence:
      break;
  }
  return 0;
}

void PcmSource::read(std::span<int16_t* const> blocks, size_t count, uint32_t rate) {
  std::lock_guard lock(mutex_);
  // The tone formula divides by the rate.
  if (rate == 0) rate = 1;
  // Decibels of amplitude: 20 dB gives a factor of 10, so a sample of 4000 becomes 40000 and is
  // clamped to 32767.
  const double gain = std::pow(10.0, gain_db_ / 20.0);
  for (size_t c = 0; c < blocks.size() && c < kChannels; ++c) {
    for (size_t i = 0; i < count; ++i) {
      const int16_t v = sample_locked(static_cast<int>(c), position_ + i, rate);
      blocks[c][i] =
          gain_db_ == 0.0
              ? v
              : static_cast<int16_t>(std::clamp<long>(std::lround(v * gain), -32768L, 32767L));
    }
  }
  // Advanced once, after the channels are filled, so that they all cover the same stretch of time.
  position_ += count;
}

uint64_t PcmSource::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

namespace {

// Writes the low bytes of v, least significant first: 0x1234 in two bytes comes out as 34 12.
void put_le(std::FILE* f, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
}

// The 44-byte header of a 16-bit stereo PCM file holding frames sample frames.
void write_wav_header(std::FILE* f, uint32_t rate, uint32_t frames) {
  constexpr uint32_t kChannels = 2;
  // Two bytes per sample: 480 frames give 1920 data bytes and a RIFF size of 1956.
  const uint32_t data = frames * kChannels * 2;
  std::fseek(f, 0, SEEK_SET);
  std::fputs("RIFF", f);
  put_le(f, 36 + data, 4);
  std::fputs("WAVEfmt ", f);
  put_le(f, 16, 4);
  put_le(f, 1, 2);
  put_le(f, kChannels, 2);
  put_le(f, rate, 4);
  put_le(f, rate * kChannels * 2, 4);
  put_le(f, kChannels * 2, 2);
  put_le(f, 16, 2);
  std::fputs("data", f);
  put_le(f, data, 4);
  // Back to the end, so the next samples are appended and do not overwrite earlier ones.
  std::fseek(f, 0, SEEK_END);
}

}  // namespace

PcmSink::~PcmSink() { close_wav_locked(); }

bool PcmSink::record_wav(const std::string& path) {
  std::lock_guard lock(mutex_);
  close_wav_locked();
  if (path.empty()) return true;
  wav_ = std::fopen(path.c_str(), "wb");
  if (wav_ == nullptr) return false;
  wav_frames_ = 0;
  // Reserves the header's 44 bytes; rate and length are rewritten with each append.
  write_wav_header(wav_, rate_, 0);
  return true;
}

void PcmSink::close_wav_locked() {
  if (wav_ != nullptr) std::fclose(wav_);
  wav_ = nullptr;
  wav_frames_ = 0;
}

void PcmSink::append_wav_locked(std::span<const int16_t* const> blocks, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    for (size_t c = 0; c < kChannels; ++c) {
      // A mono device has no second block, so the right side of the file gets zeros.
      int16_t v = c < blocks.size() ? blocks[c][i] : 0;
      put_le(wav_, static_cast<uint16_t>(v), 2);
    }
  }
  wav_frames_ += static_cast<uint32_t>(count);
  write_wav_header(wav_, rate_, wav_frames_);
  // Pushes the samples and the matching header out together, so the file is readable while
  // recording goes on.
  std::fflush(wav_);
}

void PcmSink::write(std::span<const int16_t* const> blocks, size_t count, uint32_t rate) {
  {
    std::lock_guard lock(mutex_);
    // Set before the append, whose header uses it.
    rate_ = rate;
    if (wav_ != nullptr) append_wav_locked(blocks, count);
    for (size_t c = 0; c < kChannels; ++c) {
      auto& out = played_[c];
      if (c < blocks.size()) {
        out.insert(out.end(), blocks[c], blocks[c] + count);
      } else {
        // Zeros keep both histories equally long, which lets samples() and wait_samples look at
        // channel 0 alone.
        out.resize(out.size() + count, 0);
      }
    }
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  cv_.notify_all();
}

size_t PcmSink::samples() const {
  std::lock_guard lock(mutex_);
  return played_[0].size();
}

std::vector<int16_t> PcmSink::channel(int channel) const {
  std::lock_guard lock(mutex_);
  if (channel < 0 || channel >= kChannels) return {};
  return played_[channel];
}

uint32_t PcmSink::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

bool PcmSink::wait_samples(size_t count, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and samples played before the call; on timeout its last
  // value is the result.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return played_[0].size() >= count; });
}

void PcmSink::clear() {
  std::lock_guard lock(mutex_);
  for (auto& c : played_) c.clear();
  rate_ = 0;
  close_wav_locked();
}

}  // namespace sim::media
