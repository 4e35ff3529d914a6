/*
 * Feeds audio frames to a resampler callback in multiples of the integer rate ratio and passes
 * each result to emit. Samples that do not fill a block stay in the caller's carry and go out
 * ahead of the next frame, so one carry must serve a single stream, keep its state between calls
 * and start with a count of 0.
 */
#include "sample/common/sample_comm_audio_res.h"

#include <algorithm>
#include <cstdio>

#include "platform/safe_mem.h"
#include "sample/common/sample_comm.h"

namespace {

void process_block(const sample_audio_res_ops& ops, const int16_t* in, int32_t count,
                   std::vector<int16_t>& out,
                   const std::function<void(const int16_t*, int32_t)>& emit) {
  if (count <= 0) return;
  const int32_t produced = ops.process(ops.handle, in, count, out.data());
  if (produced > 0) emit(out.data(), produced);
}

bool copy_samples(int16_t* dst, int32_t room, const int16_t* src, int32_t count) {
  const auto bytes = static_cast<size_t>(count) * sizeof(int16_t);
  const int ret = memcpy_s(dst, static_cast<size_t>(room) * sizeof(int16_t), src, bytes);
  if (ret != QV_EOK) {
    SAMPLE_PRT_AS("sample_audio_ai_to_res_proc", "%s: memcpy_s failed, ret:0x%x.\n",
                  "sample_audio_ai_to_res_proc", static_cast<unsigned>(ret));
    return false;
  }
  return true;
}

}  // namespace

void sample_audio_res_frame(const sample_audio_res_ops& ops, sample_audio_res_carry& carry,
                            int32_t in_rate, int32_t out_rate, const int16_t* samples,
                            int32_t count, std::vector<int16_t>& out,
                            const std::function<void(const int16_t*, int32_t)>& emit) {
  // A ratio below 1 (16000 to 24000) is not an integer ratio: no block size to keep.
  const int32_t ratio = out_rate > 0 ? in_rate / out_rate : 0;
  // 48000 to 16000 gives ratio 3 and qualifies; 44100 to 16000 gives 2 with a remainder and does
  // not.
  const bool integer_ratio = ratio >= 1 && in_rate % out_rate == 0;
  // Pending carry samples rule out this shortcut even for a frame of whole blocks, or they would
  // be overtaken.
  if (!integer_ratio || ratio == 1 || ratio > sample_audio_res_carry::kMax ||
      (carry.count == 0 && count % ratio == 0)) {
    process_block(ops, samples, count, out, emit);
    return;
  }
  int32_t offset = 0;
  if (carry.count > 0) {
    const int32_t fill = std::min(ratio - carry.count, count);
    if (!copy_samples(carry.samples + carry.count, sample_audio_res_carry::kMax - carry.count,
                      samples, fill)) {
      return;
    }
    carry.count += fill;
    offset = fill;
    if (carry.count < ratio) return;
    // Both process_block calls write from the start of out, so emit must finish with this block
    // before returning.
    process_block(ops, carry.samples, ratio, out, emit);
    carry.count = 0;
  }
  // With ratio 3, 2 samples carried and 480 arriving: 1 completes the carry, 477 go out here and 2
  // are kept.
  const int32_t whole = (count - offset) / ratio * ratio;
  process_block(ops, samples + offset, whole, out, emit);
  const int32_t left = count - offset - whole;
  if (left > 0 &&
      copy_samples(carry.samples, sample_audio_res_carry::kMax, samples + offset + whole, left)) {
    carry.count = left;
  }
}
