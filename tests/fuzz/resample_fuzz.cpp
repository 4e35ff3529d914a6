// The resamplers over outside settings and samples: the first byte picks the engine (polyphase
// with its linear fallback, fixed-ratio FIR, linear interpolation), then come its creation
// arguments and a sequence of calls, each with a sample count and the samples. The buffers are
// heap blocks of the input's size and of the output the rates allow (with a margin of 64
// frames), so the sanitizers see any access past them.
#include <algorithm>
#include <cstring>
#include <memory>

#include "audio/resample/linear_src.h"
#include "audio/resample/new_resampler.h"
#include "audio/resample/resampler2x.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using qvfuzz::Input;
using qvfuzz::Reader;
using qvfuzz::require;
using qvfuzz::Writer;

// The closing 0 lets a table pick reach the create functions as an invalid rate, not just a raw
// value from the input.
constexpr int32_t kRates[] = {8000,  11025, 12000, 16000, 22050, 24000,  32000,
                              44100, 48000, 64000, 88200, 96000, 192000, 0};
constexpr size_t kRateCount = sizeof kRates / sizeof kRates[0];
constexpr int32_t kWidths[] = {16, 18, 20, 24, 17, 32};
constexpr int64_t kMarginFrames = 64;
constexpr int64_t kMaxBufferSamples = int64_t{1} << 20;

enum Engine : uint8_t { kPolyphase, kFixedRatio, kLinear, kEngines };

// Bytes from 0xF0 on take the next 32 bits as the rate, which may come out negative after the
// cast. Lower bytes wrap around the 14 table entries: 0xEF is 239, and 239 % 14 = 1 gives 11025.
int32_t read_rate(Reader& in) {
  const uint8_t b = in.byte();
  return b >= 0xF0 ? static_cast<int32_t>(in.u32()) : kRates[b % kRateCount];
}

struct Buffers {
  std::unique_ptr<uint8_t[]> in, out;
  int64_t out_frames = 0;
};

// The input of one call (n frames of `channels` samples) and room for what the rates allow;
// false when that room would be absurd for the rates given.
bool make_buffers(Reader& r, int32_t n, int32_t channels, int32_t in_rate, int32_t out_rate,
                  size_t sample_bytes, Buffers& b) {
  if (n < 0 || channels <= 0 || in_rate <= 0 || out_rate <= 0) return false;
  // The product needs 64 bits, since a raw rate near 2^31 times 4199 frames overflows 32. For 160
  // frames from 8000 to 48000 Hz this gives 960 + 64 = 1024 frames; the margin also covers the
  // fraction the division drops.
  b.out_frames = int64_t{n} * out_rate / in_rate + kMarginFrames;
  if (b.out_frames * channels > kMaxBufferSamples) return false;
  // At least one byte is taken, so a call with no frames still passes a real input block.
  const size_t in_bytes = std::max<size_t>(1, static_cast<size_t>(n) * channels * sample_bytes);
  const Input raw = r.bytes(in_bytes);
  b.in = std::make_unique<uint8_t[]>(in_bytes);
  std::memcpy(b.in.get(), raw.data(), in_bytes);
  b.out = std::make_unique<uint8_t[]>(static_cast<size_t>(b.out_frames * channels) * sample_bytes);
  return true;
}

void run_polyphase(Reader& r) {
  const int32_t in_rate = read_rate(r), out_rate = read_rate(r);
  const int32_t channels = 1 + r.byte() % 3;
  const int32_t width = kWidths[r.byte() % 6];
  const int32_t flag = r.byte() % 2;
  res_handle* h = RES_new_resampler_create(in_rate, out_rate, channels, width, flag);
  if (h == nullptr) return;
  // Only 16-bit width with flag 0 uses two-byte samples; the other combinations are given four
  // bytes per sample.
  const size_t sample_bytes = width == 16 && flag == 0 ? 2 : 4;
  // Each pass reads a count and a control byte before it can skip the call, so the input runs out
  // and the loop ends.
  while (!r.empty()) {
    const int32_t n = r.u16() % 4200;
    const uint8_t how = r.byte();
    // Bit 0 of the control byte goes into the request as it is, bit 1 replaces both rates, and bit
    // 2 flushes the handle before the call.
    res_process_request req{n, h->in_rate, h->out_rate, how & 1};
    if (how & 2) {
      req.in_rate = read_rate(r);
      req.out_rate = read_rate(r);
    }
    if (how & 4) RES_new_resample_flush(h);
    RES_new_resampler_get_max_output_num(h, n);
    RES_new_resampler_check(h, req.in_rate, req.out_rate, channels, width);
    // Room for the output of the handle's rates or the request's, whichever gives more.
    const int32_t low_in = std::min(h->in_rate, req.in_rate > 0 ? req.in_rate : h->in_rate);
    const int32_t high_out = std::max(h->out_rate, req.out_rate);
    Buffers b;
    if (!make_buffers(r, n, channels, low_in, high_out, sample_bytes, b)) continue;
    const int32_t got = RES_new_resampler_process_frame(h, b.in.get(), b.out.get(), &req);
    // A negative answer counts as a refusal and passes. Otherwise the answer is in samples over
    // all channels, hence the product.
    require(got < 0 || got <= b.out_frames * channels,
            "polyphase output past what the rates allow");
  }
  RES_new_resampler_free(h);
}

void run_fixed_ratio(Reader& r) {
  const int32_t in_rate = read_rate(r), out_rate = read_rate(r);
  // The remainder runs from 0 to RES_2X_SLOTS inclusive.
  const int32_t mode = r.byte() % (RES_2X_SLOTS + 1);
  const int32_t channels = 1 + r.byte() % 3;
  res_handle* h = RES_resampler2x_create(in_rate, out_rate, mode, channels);
  if (h == nullptr) return;
  constexpr int32_t kLargestFactor = 6;
  while (!r.empty()) {
    const int32_t n = r.u16() % 4200;
    if (r.byte() & 1) RES_resample2x_flush(h);
    RES_resampler2x_get_max_output_num(h, n);
    RES_resampler2x_get_min_input_num(h, n);
    Buffers b;
    // The room is taken from the pair 1 to 6, not from the rates read. The largest call, 4199
    // frames of 3 channels, needs (25194 + 64) * 3 = 75774 samples, well under the limit.
    if (!make_buffers(r, n, channels, 1, kLargestFactor, 2, b)) continue;
    const int32_t got = RES_resampler2x_process(h, reinterpret_cast<const int16_t*>(b.in.get()), n,
                                                reinterpret_cast<int16_t*>(b.out.get()));
    require(got >= 0 && got <= b.out_frames * channels, "fixed-ratio output past its factor");
  }
  RES_resampler2x_free(h);
}

void run_linear(Reader& r) {
  const int32_t in_rate = read_rate(r), out_rate = read_rate(r);
  const int32_t width = kWidths[r.byte() % 6];
  // This may be 0, unlike in the other two engines, where at least one channel is asked for.
  const int32_t channels = r.byte() % 12;
  res_linear_src* c = nullptr;
  RES_linear_src_create(&c, in_rate, out_rate, width, channels);
  // The status of the create call is not looked at; a pointer still null means there is nothing to
  // run.
  if (c == nullptr) return;
  while (!r.empty()) {
    const int32_t n = r.u16() % 4200;
    const uint8_t how = r.byte();
    if (how & 1) {
      const int32_t new_in = read_rate(r), new_out = read_rate(r);
      RES_linear_src_update_change(c, new_in, new_out, width, c->channels);
    }
    RES_linear_src_get_max_output_num(c, n);
    RES_linear_src_check_do_src(c);
    Buffers b;
    const size_t sample_bytes = c->width == 16 ? 2 : 4;
    // Rates, channels and width are read from the handle after the possible update, so the room
    // fits what the next call will use.
    if (!make_buffers(r, n, c->channels, c->in_rate, c->out_rate, sample_bytes, b)) continue;
    if (how & 2) RES_volume_process_frame(b.in.get(), n, c->width, c->channels, r.u16());
    const int32_t got = RES_linear_src_process_frame(c, b.in.get(), b.out.get(), n);
    // This engine answers in frames, so the bound has no channel factor, unlike the two above.
    require(got >= 0 && got <= b.out_frames, "linear output past what the rates allow");
  }
  RES_linear_src_destroy(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(data, size);
  switch (r.byte() % kEngines) {
    case kPolyphase:
      run_polyphase(r);
      break;
    case kFixedRatio:
      run_fixed_ratio(r);
      break;
    default:
      run_linear(r);
      break;
  }
  return 0;
}

namespace qvfuzz {

// Each engine on common pairs, mono and stereo, over a few calls of usual sizes.
std::vector<Input> seeds() {
  std::vector<Input> out;
  // Gives the byte that read_rate turns back into the rate. The rate must be in kRates: a missing
  // one would give 14, which wraps to entry 0, 8000 Hz.
  auto rate_index = [](int32_t rate) {
    return static_cast<uint8_t>(std::find(kRates, kRates + kRateCount, rate) - kRates);
  };
  // Writes calls in the order the run functions read them: count, control byte, samples. The
  // counts are below 4200, so the remainder taken there leaves them unchanged.
  auto calls = [](Writer& w, int channels, size_t sample_bytes, uint8_t how) {
    for (uint16_t n : {uint16_t{160}, uint16_t{441}, uint16_t{2048}, uint16_t{1}}) {
      w.u16(n).byte(how);
      for (size_t i = 0; i < n * static_cast<size_t>(channels) * sample_bytes; ++i) {
        w.byte(static_cast<uint8_t>(i * 37));
      }
    }
  };
  const std::pair<int32_t, int32_t> pairs[] = {{8000, 48000},  {16000, 48000}, {44100, 48000},
                                               {48000, 16000}, {11025, 22050}, {48000, 8000}};
  for (auto [in, out_rate] : pairs) {
    for (uint8_t channels : {uint8_t{0}, uint8_t{1}}) {
      Writer w;
      // After the rates come the channel byte, which the reader raises by one, then width entry 0
      // (16 bits) and flag 0. Together these mean two-byte samples, which the calls below must
      // match.
      w.byte(kPolyphase)
          .byte(rate_index(in))
          .byte(rate_index(out_rate))
          .byte(channels)
          .byte(0)
          .byte(0);
      calls(w, channels + 1, 2, 0);
      out.push_back(w.input());
    }
  }
  for (uint8_t mode = 0; mode < 7; ++mode) {
    Writer w;
    w.byte(kFixedRatio).byte(rate_index(16000)).byte(rate_index(16000)).byte(mode).byte(mode % 2);
    calls(w, 1 + mode % 2, 2, 0);
    out.push_back(w.input());
  }
  Writer lin;
  // Here the order is width, then channels, and the channel byte is the count itself: 2 means
  // stereo.
  lin.byte(kLinear).byte(rate_index(44100)).byte(rate_index(16000)).byte(0).byte(2);
  calls(lin, 2, 2, 2);
  out.push_back(lin.input());
  return out;
}

}  // namespace qvfuzz
