/*
 * Implements the chain's C calls on plain sample queues: write converts each channel to the output
 * rate and appends it to that channel's queue, and read takes samples off the front. A chain's
 * mutex covers its queues. The armed fault is shared by all chains, and create, write and read
 * consult it before doing their work.
 */
#include "audio/vqe/upvqe_standin.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "audio_vqe.h"

namespace upvqe_standin {
namespace {

// Samples per channel the output cache holds.
constexpr size_t kCacheSamples = 16384;

struct Chain {
  upvqe_config cfg;
  std::mutex mutex;
  std::deque<int16_t> out[2];
};

std::mutex g_fault_mutex;
Fault g_fault = Fault::none;
int g_fault_count = 0;
std::atomic<int> g_live{0};

bool take_fault(Fault kind) {
  std::lock_guard lock(g_fault_mutex);
  // A count of 2 fails two matching calls and then disarms itself; a negative count is never
  // decremented, so it lasts until fail() or reset() replaces it.
  if (g_fault != kind || g_fault_count == 0) return false;
  if (g_fault_count > 0 && --g_fault_count == 0) g_fault = Fault::none;
  return true;
}

// n input samples at rate in become ceil(n * out / in) samples at rate out.
void convert(const int16_t* in, int32_t n, const upvqe_config& cfg, std::deque<int16_t>& out) {
  const auto in_rate = static_cast<uint64_t>(cfg.in_sample_rate);
  const auto out_rate = static_cast<uint64_t>(cfg.out_sample_rate);
  if (in_rate == out_rate) {
    out.insert(out.end(), in, in + n);
    return;
  }
  // Rounds up in 64 bits: 160 samples from 48000 to 16000 give 54, taken from inputs 0, 3, ...
  // 159. The index division below rounds down, so the last index stays under n.
  const uint64_t count = (static_cast<uint64_t>(n) * out_rate + in_rate - 1) / in_rate;
  for (uint64_t i = 0; i < count; ++i) out.push_back(in[i * in_rate / out_rate]);
}

// The chain of a read or write, or null when the call's arguments are unusable.
Chain* io_chain(void* handle, const upvqe_io_frame* frame) {
  if (handle == nullptr || frame == nullptr || frame->buf == nullptr || frame->samples < 0) {
    return nullptr;
  }
  auto* chain = static_cast<Chain*>(handle);
  // cfg is read here without the mutex; it is set only in create, before the handle is given out.
  return chain->cfg.in_chn == 2 && frame->buf_ref == nullptr ? nullptr : chain;
}

}  // namespace

void fail(Fault fault, int count) {
  std::lock_guard lock(g_fault_mutex);
  g_fault = fault;
  g_fault_count = count;
}

void reset() { fail(Fault::none, 0); }

int live_chains() { return g_live.load(); }

}  // namespace upvqe_standin

using namespace upvqe_standin;

extern "C" {

int32_t audio_upvqe_create(void** handle, const upvqe_config* config) {
  if (handle == nullptr || config == nullptr) return AUDIO_UPVQE_ERR(AUDIO_VQE_ERR_ARG);
  // take_fault comes last so that a rejected config does not use up an armed failure.
  if (config->in_chn != config->out_chn || config->in_chn < 1 || config->in_chn > 2 ||
      config->in_sample_rate <= 0 || config->out_sample_rate <= 0 || take_fault(Fault::create)) {
    return -1;
  }
  auto* chain = new (std::nothrow) Chain{};
  if (chain == nullptr) return AUDIO_UPVQE_ERR(AUDIO_VQE_ERR_NOMEM);
  chain->cfg = *config;
  *handle = chain;
  ++g_live;
  return 0;
}

void audio_upvqe_destroy(void* handle) {
  if (handle == nullptr) return;
  delete static_cast<Chain*>(handle);
  --g_live;
}

int32_t audio_upvqe_get_config(void* handle, upvqe_config* config) {
  if (handle == nullptr || config == nullptr) return AUDIO_UPVQE_ERR(AUDIO_VQE_ERR_ARG);
  auto* chain = static_cast<Chain*>(handle);
  std::lock_guard lock(chain->mutex);
  *config = chain->cfg;
  return 0;
}

int32_t audio_upvqe_write_frame(void* handle, upvqe_io_frame* frame) {
  Chain* chain = io_chain(handle, frame);
  if (chain == nullptr) return AUDIO_UPVQE_ERR(AUDIO_VQE_ERR_ARG);
  std::lock_guard lock(chain->mutex);
  const bool two = chain->cfg.in_chn == 2;
  if (take_fault(Fault::write)) return AUDIO_UPVQE_ERR(AUDIO_VQE_ERR_PROCESS);
  // Each input sample is charged as six output samples whatever the rates, so an empty queue
  // accepts at most 2730 per call (16380 of 16384). Checking before either convert leaves both
  // channels untouched on refusal.
  if (chain->out[0].size() + static_cast<size_t>(frame->samples) * 6 > kCacheSamples) {
    return AUDIO_UPVQE_ERR(AUDIO_VQE_ERR_IN_FULL);
  }
  convert(frame->buf, frame->samples, chain->cfg, chain->out[0]);
  if (two) convert(frame->buf_ref, frame->samples, chain->cfg, chain->out[1]);
  return 0;
}

int32_t audio_upvqe_read_frame(void* handle, upvqe_io_frame* frame, int32_t block) {
  Chain* chain = io_chain(handle, frame);
  if (chain == nullptr) return AUDIO_UPVQE_ERR(AUDIO_VQE_ERR_ARG);
  std::lock_guard lock(chain->mutex);
  const bool two = chain->cfg.in_chn == 2;
  if (take_fault(Fault::read)) return -1;
  const size_t ready = chain->out[0].size();
  const auto wanted = static_cast<size_t>(frame->samples);
  // With 100 ready and 160 wanted, block 0 fails and removes nothing, while any other value
  // delivers 100 at once and returns that count; it does not wait for more.
  if (block == 0 && ready < wanted) return AUDIO_UPVQE_ERR(AUDIO_VQE_ERR_NOT_ENOUGH);
  const size_t n = std::min(ready, wanted);
  int16_t* dst[2] = {frame->buf, frame->buf_ref};
  for (int c = 0; c < (two ? 2 : 1); ++c) {
    auto& q = chain->out[c];
    std::copy_n(q.begin(), n, dst[c]);
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return block == 0 ? 0 : static_cast<int32_t>(n);
}

}  // extern "C"
