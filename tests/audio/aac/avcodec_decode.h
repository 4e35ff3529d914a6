// An independent AAC decoder for the tests: libavcodec's native one (host builds only).
#pragma once

#include <cstdint>
#include <vector>

namespace aactest {

struct AvDecoded {
  bool ok = false;
  int sample_rate = 0;
  int channels = 0;
  std::vector<std::vector<float>> pcm;  // one block per channel, full scale 1.0
};

// Decodes ADTS frames (one per entry) with the AAC decoder, or LOAS frames with the LATM one.
AvDecoded av_decode(const std::vector<std::vector<uint8_t>>& frames, bool loas = false);

}  // namespace aactest
