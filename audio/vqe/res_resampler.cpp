/*
 * Converts sample rates through one instance of the "res" module per handle, used either for
 * pushing or for pulling. A push hands the module whole groups when the input rate is a multiple
 * of the output rate, and carries the remainder in the store. A pull with any other ratio runs its
 * last input sample separately and keeps the surplus output in the same store, so the caller's
 * buffer gets only what was asked for. Callers ask how many samples to supply, or how many may
 * come out, before they process a frame. Nothing here locks, so calls on one handle must be
 * serialised by the caller.
 */
#include "audio/vqe/res_resampler.h"

#include <algorithm>
#include <cstdlib>

#include "audio/vqe/vqe_module.h"
#include "mpi/diag.h"
#include "platform/safe_mem.h"
#include "qv_resample.h"

struct res_resampler {
  int32_t down_factor;  // in / out when that is whole, else 0
  int32_t in_rate;
  int32_t out_rate;
  void* push;
  void* pull;
  int32_t store_count;
  // On the push side this holds input samples, on the pull side output samples. It stays null for
  // a push whose rates have no whole factor, since push then never touches it.
  int16_t* store;
  int32_t store_size;
  int16_t work[RES_RESAMPLER_WORK_SAMPLES];
  vqe_module_handle slot;
};

namespace {

constexpr int32_t kEngineChunk = 2046;  // the smallest chunk the "res" module uses

bool is_converted(int32_t in_rate, int32_t out_rate) {
  return in_rate != out_rate && in_rate >= 8000 && in_rate <= 64000 && out_rate >= 8000 &&
         out_rate <= 48000;
}

// The module frame counts bytes, hence the doubling. The result is the number of samples produced,
// or negative on failure.
int32_t run_module(res_resampler& r, void* instance, const int16_t* in, int32_t count,
                   int16_t* out) {
  vqe_module_frame a{}, b{};
  a.data = const_cast<int16_t*>(in);
  a.len = 2 * count;
  b.data = out;
  return r.slot.process(instance, &a, &b);
}

// The instances go before the module handle, which supplies their deinit. The object comes from
// calloc, so parts that were never made are null and this also cleans up a half-built one.
void destroy(res_resampler* r) {
  if (r->push != nullptr) r->slot.deinit(r->push);
  if (r->pull != nullptr) r->slot.deinit(r->pull);
  std::free(r->store);
  MODULE_audio_vqe_module_handle_deinit(&r->slot);
  std::free(r);
}

bool copy(int16_t* dst, size_t dst_samples, const int16_t* src, int32_t count) {
  // Empty copies end here, so memcpy_s is never called with a zero-sized destination.
  if (count <= 0) return true;
  errno_t ret = memcpy_s(dst, dst_samples * 2, src, static_cast<size_t>(count) * 2);
  if (ret != QV_EOK) QV_DIAG("memcpy_s fail, ret = 0x%x!\n", static_cast<unsigned>(ret));
  return ret == QV_EOK;
}

// Drops the first `count` samples of the store.
bool consume_store(res_resampler& r, int32_t count) {
  const int32_t left = r.store_count - count;
  // The ranges can overlap, which is why this is a move and not a copy.
  if (left > 0) {
    errno_t ret = memmove_s(r.store, static_cast<size_t>(r.store_size) * 2, r.store + count,
                            static_cast<size_t>(left) * 2);
    if (ret != QV_EOK) {
      QV_DIAG("memmove_s fail, ret = 0x%x!\n", static_cast<unsigned>(ret));
      return false;
    }
  }
  r.store_count = left;
  return true;
}

int32_t push(res_resampler& r, res_resampler_frame& f) {
  const int32_t n = f.in_count;
  // Nothing to regroup: either there is no whole factor, or no sample is waiting and the frame
  // consists of whole groups.
  if (r.down_factor == 0 || (r.store_count == 0 && n % r.down_factor == 0)) {
    const int32_t got = run_module(r, r.push, f.in, n, f.out);
    if (got < 0) return RES_RESAMPLER_ERR_PROCESS;
    *f.out_count = got;
    return 0;
  }
  // process_frame_dn_multi: only whole groups of the factor reach the decimator.
  const int32_t total = r.store_count + n;
  if (total > RES_RESAMPLER_WORK_SAMPLES) return RES_RESAMPLER_ERR_PARAM;
  // For 48000 to 16000 (factor 3) and pushes of 160, the module gets 159, 159 and 162 samples, and
  // 1, 2 and 0 stay behind.
  const int32_t keep = total % r.down_factor;
  // The order matters: the old remainder must reach the work buffer before the new one overwrites
  // the store.
  if (!copy(r.work, RES_RESAMPLER_WORK_SAMPLES, r.store, r.store_count) ||
      !copy(r.work + r.store_count, RES_RESAMPLER_WORK_SAMPLES - r.store_count, f.in, n - keep) ||
      !copy(r.store, r.store_size, f.in + n - keep, keep)) {
    return RES_RESAMPLER_ERR_PROCESS;
  }
  r.store_count = keep;
  const int32_t got = run_module(r, r.push, r.work, total - keep, f.out);
  if (got < 0) return RES_RESAMPLER_ERR_PROCESS;
  *f.out_count = got;
  return 0;
}

// Runs the held-back last input sample into the store behind what it keeps; its output count.
int32_t hold_back(res_resampler& r, const int16_t* sample) {
  // One input sample gives about six output samples at the steepest ratio allowed, 8000 to 48000,
  // so 16 leaves room.
  int16_t produced[16];
  const int32_t got = run_module(r, r.pull, sample, 1, produced);
  if (got < 0 || got > 16 || r.store_count + got > r.store_size) return -1;
  std::copy_n(produced, got, r.store + r.store_count);
  r.store_count += got;
  return got;
}

int32_t pull(res_resampler& r, res_resampler_frame& f, int32_t mode) {
  const int32_t wanted = *f.out_count;
  // update_cache: what earlier calls produced beyond their request goes out first; only as much
  // as is wanted now, the rest stays for the next call.
  const int32_t from_store = std::clamp(r.store_count, 0, std::max(wanted, 0));
  if (!copy(f.out, static_cast<size_t>(from_store), r.store, from_store) ||
      !consume_store(r, from_store)) {
    return RES_RESAMPLER_ERR_PROCESS;
  }
  const int32_t need = wanted - from_store;
  // Example for 16000 to 48000 with 480 wanted, at three outputs per input: the first call gets
  // 161 samples, 160 of them fill the request and the last leaves 3 in the store. The next call
  // takes those 3 and needs only 160 samples, of which 159 give the other 477.
  const bool hold = r.down_factor == 0 && f.in_count > 0;
  const int32_t run = hold ? f.in_count - 1 : f.in_count;
  const int32_t got = run_module(r, r.pull, f.in, run, f.out + from_store);
  if (got < 0 || got > need) {
    if (mode == RES_RESAMPLER_MODE_PULL_EXACT) {
      QV_DIAG("%d: up err: ret is %d, read_sample is %d\n", __LINE__, got, need);
    } else {
      QV_DIAG("%d: all err: ret is %d, read_sample is %d.\n", __LINE__, got, need);
    }
    return RES_RESAMPLER_ERR_PROCESS;
  }
  // A whole factor leaves no surplus, so all input ran at once and an exact pull must have met the
  // request precisely.
  if (r.down_factor != 0) {
    if (mode == RES_RESAMPLER_MODE_PULL_EXACT && got != need) {
      QV_DIAG("%d: up err: ret is %d, read_sample is %d\n", __LINE__, got, need);
      return RES_RESAMPLER_ERR_PROCESS;
    }
    *f.out_count = from_store + got;
    return 0;
  }
  const int32_t held = hold ? hold_back(r, f.in + f.in_count - 1) : 0;
  if (held < 0) return RES_RESAMPLER_ERR_PROCESS;
  // If anything was still needed, the store had been emptied above, so it now holds just the
  // held-back sample's output, which directly follows what the main run wrote.
  int32_t missing = need - got;
  if (missing > r.store_count) {
    if (mode == RES_RESAMPLER_MODE_PULL_EXACT) {
      QV_DIAG("%d: up err: ret is %d, sample is %d\n", __LINE__, got, r.store_count);
      return RES_RESAMPLER_ERR_PROCESS;
    }
    missing = r.store_count;
  }
  if (!copy(f.out + from_store + got, static_cast<size_t>(missing), r.store, missing) ||
      !consume_store(r, missing)) {
    return RES_RESAMPLER_ERR_PROCESS;
  }
  *f.out_count = from_store + got + missing;
  return 0;
}

}  // namespace

extern "C" {

int32_t RES_resampler_create(res_resampler** handle, int32_t in_rate, int32_t out_rate,
                             int32_t side) {
  if (handle == nullptr) return RES_RESAMPLER_ERR_PARAM;
  *handle = nullptr;
  if (!is_converted(in_rate, out_rate)) return 0;
  auto* r = static_cast<res_resampler*>(std::calloc(1, sizeof(res_resampler)));
  if (r == nullptr) {
    QV_DIAG("malloc resampler fail!\n");
    return RES_RESAMPLER_ERR_NOMEM;
  }
  int32_t ret = MODULE_audio_vqe_module_handle_init(&r->slot, "vqe", "res");
  if (ret != 0) {
    QV_DIAG("resample module init fail!\n");
    // The module handle did not load, so there is nothing to deinit and destroy is not used.
    std::free(r);
    return ret;
  }
  r->down_factor = in_rate % out_rate == 0 ? in_rate / out_rate : 0;
  res_attr attr{out_rate, 0, 1};
  bool made = false;
  if (side == RES_RESAMPLER_PUSH) {
    made = r->slot.init(&r->push, in_rate, &attr) == 0 && r->push != nullptr;
    if (!made) QV_DIAG("%d: resampler_init fail.\n", __LINE__);
    // A remainder is at most factor - 1 samples, so it fits.
    r->store_size = r->down_factor != 0 ? r->down_factor + 1 : 0;
    if (made && r->store_size > 0) {
      r->store = static_cast<int16_t*>(std::calloc(r->store_size, sizeof(int16_t)));
      made = r->store != nullptr;
      if (!made) QV_DIAG("malloc read_cache_buf fail!\n");
    }
  } else if (side == RES_RESAMPLER_PULL) {
    made = r->slot.init(&r->pull, in_rate, &attr) == 0 && r->pull != nullptr;
    if (!made) QV_DIAG("%d: resampler_init fail.\n", __LINE__);
    // What one call can leave over, twice: the part of it a short request does not take stays
    // while the next call's surplus joins it.
    r->store_size = 2 * (out_rate / 100 + 1);
    if (made) {
      r->store = static_cast<int16_t*>(std::calloc(r->store_size, sizeof(int16_t)));
      made = r->store != nullptr;
      if (!made) QV_DIAG("malloc DQVE resampler_buf fail!\n");
    }
  } else {
    QV_DIAG("resample can't use param %d!\n", side);
  }
  if (!made) {
    destroy(r);
    return RES_RESAMPLER_ERR_PARAM;
  }
  r->in_rate = in_rate;
  r->out_rate = out_rate;
  r->store_count = 0;
  *handle = r;
  return 0;
}

int32_t RES_resampler_destory(res_resampler* handle) {
  if (handle == nullptr) return -1;
  destroy(handle);
  return 0;
}

int32_t RES_resampler_get_input_num(const res_resampler* handle, int32_t wanted, int32_t flag) {
  if (handle == nullptr) return -1;
  if (flag != 1) return 0;
  // Widened to 64 bits because samples times rate can pass the 32-bit range. The result is
  // negative when the store holds more than is wanted; both chains clamp it.
  const int32_t c = static_cast<int32_t>(int64_t{wanted - handle->store_count} * handle->in_rate /
                                         handle->out_rate);
  // The extra sample makes up for the division rounding down and is the one that pull holds back.
  return handle->down_factor != 0 ? c : c + 1;
}

// Creation makes only the instance for its side, so the mode must match the side the handle was
// created with.
int32_t RES_resampler_process_frame(res_resampler* handle, res_resampler_frame* frame,
                                    int32_t mode) {
  if (handle == nullptr || frame == nullptr || frame->in == nullptr || frame->out == nullptr ||
      frame->out_count == nullptr) {
    return -1;
  }
  if (frame->in_count < 0) return RES_RESAMPLER_ERR_PARAM;
  switch (mode) {
    case RES_RESAMPLER_MODE_PUSH:
      return push(*handle, *frame);
    case RES_RESAMPLER_MODE_PULL_EXACT:
    case RES_RESAMPLER_MODE_PULL_ALL:
      return pull(*handle, *frame, mode);
    default:
      return RES_RESAMPLER_ERR_PARAM;
  }
}

}  // extern "C"

int32_t res_resampler_max_push_output(const res_resampler* handle, int32_t count) {
  if (handle == nullptr) return count;
  const int64_t total = int64_t{handle->store_count} + count;
  // For 48000 to 16000 with 2 samples stored and 160 pushed, this is 162 / 3 = 54, and the bound
  // returned below is 54 + 1 + 1 = 56.
  const int64_t exact = total * handle->out_rate / handle->in_rate;
  if (handle->out_rate % handle->in_rate == 0) return static_cast<int32_t>(exact);
  // Each engine call may round one sample up, and a decimator's last partial group gives one.
  const int64_t calls = (total + kEngineChunk - 1) / kEngineChunk;
  return static_cast<int32_t>(exact + calls + 1);
}
