// Byte-level access to a voice frame: a little-endian header (tag, payload word count) and the
// payload right after it.
#pragma once

#include <cstdint>

namespace voice {

constexpr int kHeaderBytes = 4;

inline void put_le16(uint8_t* p, int value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

inline int16_t get_le16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
}

inline void put_header(uint8_t* frame, int payload_words) {
  put_le16(frame, 0x0100);
  put_le16(frame + 2, payload_words);
}

// The decoders look at the low two bits of the tag's second byte and at the third byte only.
inline bool tag_ok(const uint8_t* frame) { return (frame[1] & 3) == 1; }
inline int payload_words(const uint8_t* frame) { return frame[2]; }

inline uint8_t* payload(uint8_t* frame) { return frame + kHeaderBytes; }
inline const uint8_t* payload(const uint8_t* frame) { return frame + kHeaderBytes; }

}  // namespace voice
