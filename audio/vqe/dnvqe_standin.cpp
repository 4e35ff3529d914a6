// Stand-in for the playback chain until the real one is linked in its place: it converts the
// input rate to the output rate by picking the nearest earlier sample and runs no module, so a
// caller sees the chain's interface, its counts and its answers.
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "audio_vqe.h"

namespace {

struct StandinChain {
  dnvqe_config config;
  std::mutex mutex;
  std::deque<int16_t> out;
  uint64_t in_pos = 0;   // input samples taken so far
  uint64_t out_pos = 0;  // output samples produced so far
};

constexpr int32_t kArg = AUDIO_DNVQE_ERR(AUDIO_VQE_ERR_ARG);
constexpr int32_t kNoMem = AUDIO_DNVQE_ERR(AUDIO_VQE_ERR_NOMEM);
constexpr int32_t kNotEnough = AUDIO_DNVQE_ERR(AUDIO_VQE_ERR_NOT_ENOUGH);

bool rate_ok(int32_t rate) { return rate > 0 && rate <= 96000; }

}  // namespace

extern "C" {

int32_t audio_dnvqe_create(void** handle, const dnvqe_config* config) {
  if (handle == nullptr || config == nullptr) return kArg;
  if (!rate_ok(config->in_sample_rate) || !rate_ok(config->out_sample_rate)) return -1;
  auto* chain = new (std::nothrow) StandinChain{};
  if (chain == nullptr) return kNoMem;
  std::memcpy(&chain->config, config, sizeof(dnvqe_config));
  *handle = chain;
  return 0;
}

void audio_dnvqe_destroy(void* handle) { delete static_cast<StandinChain*>(handle); }

int32_t audio_dnvqe_get_config(void* handle, dnvqe_config* config) {
  if (handle == nullptr || config == nullptr) return kArg;
  std::memcpy(config, &static_cast<StandinChain*>(handle)->config, sizeof(dnvqe_config));
  return 0;
}

int32_t audio_dnvqe_write_frame(void* handle, const int16_t* samples, int32_t count) {
  if (handle == nullptr || samples == nullptr) return kArg;
  auto* chain = static_cast<StandinChain*>(handle);
  std::lock_guard lock(chain->mutex);
  const auto in_rate = static_cast<uint64_t>(chain->config.in_sample_rate);
  const auto out_rate = static_cast<uint64_t>(chain->config.out_sample_rate);
  const uint64_t end = chain->in_pos + static_cast<uint64_t>(count);
  // Output sample k stands at input position k x in / out.
  for (;;) {
    uint64_t src = chain->out_pos * in_rate / out_rate;
    if (src >= end) break;
    chain->out.push_back(samples[src - chain->in_pos]);
    ++chain->out_pos;
  }
  chain->in_pos = end;
  return 0;
}

int32_t audio_dnvqe_read_frame(void* handle, int16_t* out, int32_t count, int32_t block) {
  if (handle == nullptr || out == nullptr) return kArg;
  auto* chain = static_cast<StandinChain*>(handle);
  std::lock_guard lock(chain->mutex);
  const auto want = static_cast<size_t>(count < 0 ? 0 : count);
  if (block == 0 && chain->out.size() < want) return kNotEnough;
  size_t n = std::min(want, chain->out.size());
  for (size_t i = 0; i < n; ++i) {
    out[i] = chain->out.front();
    chain->out.pop_front();
  }
  return block == 0 ? 0 : static_cast<int32_t>(n);
}

}  // extern "C"
