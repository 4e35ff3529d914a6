// The tools' WAV reader over outside files: whatever it accepts, its samples lie inside the
// file's data and make whole frames of the channels it reports.
#include "tests/fuzz/fuzz_target.h"
#include "tools/wav_file.h"

namespace {

using qvfuzz::Input;
using qvfuzz::require;
using qvfuzz::Writer;

Input wav(uint16_t format, uint16_t channels, uint32_t rate, uint32_t samples, bool cut) {
  Writer w;
  w.bytes("RIFF", 4).u32(0).bytes("WAVE", 4).bytes("LIST", 4).u32(3).bytes("abc", 3).byte(0);
  const bool extensible = format == 0xFFFE;
  w.bytes("fmt ", 4).u32(extensible ? 40 : 16).u16(format).u16(channels).u32(rate);
  w.u32(rate * channels * 2).u16(static_cast<uint16_t>(channels * 2)).u16(16);
  if (extensible) {
    const uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    w.u16(22).u16(16).u32(3).u16(1).bytes(tail, sizeof tail);
  }
  w.bytes("data", 4).u32(samples * 2 + (cut ? 7 : 0));
  for (uint32_t i = 0; i < samples; ++i) w.u16(static_cast<uint16_t>(i * 2654435761u >> 16));
  return w.input();
}

}  // namespace

namespace qvfuzz {

std::vector<Input> seeds() {
  return {wav(1, 1, 16000, 40, false), wav(1, 2, 48000, 64, true), wav(0xFFFE, 2, 8000, 33, false),
          wav(1, 1, 8000, 0, false)};
}

}  // namespace qvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tools::Wav wav;
  if (!tools::parse_wav(data, size, wav).empty()) return 0;
  require(wav.channels == 1 || wav.channels == 2, "channels are 1 or 2");
  // The smallest file: the RIFF header, a 16-byte fmt chunk and the data chunk's header.
  require(wav.samples.size() * 2 + 44 <= size, "samples come from the file");
  require(wav.samples.size() % static_cast<size_t>(wav.channels) == 0, "whole frames");
  return 0;
}
