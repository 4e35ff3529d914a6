// WAV files built byte by byte, so a test can make any header, chunk order or cut it needs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qvtest {

class WavBytes {
 public:
  WavBytes& raw(const std::string& s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  WavBytes& u8(uint32_t v) { return put(v, 1); }
  WavBytes& u16(uint32_t v) { return put(v, 2); }
  WavBytes& u32(uint32_t v) { return put(v, 4); }
  WavBytes& samples(const std::vector<int16_t>& s) {
    for (int16_t v : s) u16(static_cast<uint16_t>(v));
    return *this;
  }
  // "RIFF" size "WAVE"; the size is not checked by readers, so it stays 0.
  WavBytes& header() { return raw("RIFF").u32(0).raw("WAVE"); }
  WavBytes& fmt(uint32_t channels, uint32_t rate, uint32_t bits = 16, uint16_t format = 1) {
    return raw("fmt ").u32(16).u16(format).u16(channels).u32(rate)
        .u32(rate * channels * bits / 8).u16(channels * bits / 8).u16(bits);
  }
  // WAVE_FORMAT_EXTENSIBLE with the given sub-format code and the standard GUID tail.
  WavBytes& fmt_extensible(uint32_t channels, uint32_t rate, uint16_t sub_format = 1) {
    raw("fmt ").u32(40).u16(0xFFFE).u16(channels).u32(rate).u32(rate * channels * 2)
        .u16(channels * 2).u16(16).u16(22).u16(16).u32(channels == 2 ? 3 : 4).u16(sub_format);
    const uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    out_.insert(out_.end(), tail, tail + 14);
    return *this;
  }
  WavBytes& data(const std::vector<int16_t>& s) {
    return raw("data").u32(static_cast<uint32_t>(2 * s.size())).samples(s);
  }
  WavBytes& cut(size_t bytes) {
    out_.resize(out_.size() - bytes);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  WavBytes& put(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> out_;
};

}  // namespace qvtest
