// The AAC decoder wrapper over outside bytes, in the transport QV_FUZZ_TRANSPORT names. The first
// input byte picks how the bytes arrive (pieces of 1 to 1652 bytes, as a stream-mode channel's
// sender hands them over, or all at once); the rest is the stream.
#include <algorithm>

#include "tests/audio/aac/aac_test_support.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

void register_sbr_modules() {
  static const bool registered = [] {
    qv_aacenc_register_mod(qv_aac_sbrenc_get_handle());
    qv_aacdec_register_mod(qv_aac_sbrdec_get_handle());
    return true;
  }();
  (void)registered;
}

size_t piece_of(uint8_t b, size_t stream_bytes) {
  return b < 128 ? 1 + static_cast<size_t>(b) * 13 : std::max<size_t>(stream_bytes, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  register_sbr_modules();
  if (size == 0) return 0;
  const std::vector<uint8_t> stream(data + 1, data + size);
  const auto r =
      aactest::decode_in_stream_mode(stream, QV_FUZZ_TRANSPORT, piece_of(data[0], stream.size()));
  qvfuzz::require(r.cursor_in_buffer, "the cursor left the buffered bytes");
  return 0;
}

namespace qvfuzz {

// A few frames of every format the transport carries, each whole and in small pieces.
std::vector<Input> seeds() {
  register_sbr_modules();
  struct Format {
    int32_t type, rate;
    int16_t channels;
    int32_t bit_rate;
  };
  const Format formats[] = {
      {QV_AACLC, 48000, 2, 96000},    {QV_AACLC, 16000, 1, 32000},  {QV_EAAC, 48000, 2, 64000},
      {QV_EAACPLUS, 48000, 2, 32000}, {QV_AACLD, 48000, 2, 128000}, {QV_AACELD, 48000, 2, 256000},
      {QV_AACELD, 16000, 1, 24000},
  };
  std::vector<Input> out;
  for (const Format& f : formats) {
    const bool low_delay = f.type == QV_AACLD || f.type == QV_AACELD;
    if (low_delay && QV_FUZZ_TRANSPORT == QV_AAC_TRANSPORT_TYPE_ADTS) continue;
    const auto pcm = aactest::tones(f.rate, f.channels, 2048 * 3, {440.0, 660.0});
    const auto s = aactest::encode_with_wrapper(
        aactest::enc_config(f.type, f.rate, f.channels, f.bit_rate, QV_FUZZ_TRANSPORT), pcm);
    for (uint8_t piece : {uint8_t{255}, uint8_t{20}}) {
      Input x{piece};
      x.insert(x.end(), s.bytes.begin(), s.bytes.end());
      out.push_back(x);
    }
  }
  return out;
}

}  // namespace qvfuzz
