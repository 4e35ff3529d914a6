// The playback enhancement chain: input resampling, the fixed module list hpf, anr, agc, eq, mbc
// run on whole inner frames at the work rate, output resampling, and the two caches between.
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "audio/vqe/res_resampler.h"
#include "audio/vqe/vqe_cache.h"
#include "audio/vqe/vqe_chain.h"
#include "audio_vqe.h"
#include "mpi/diag.h"

namespace {

using vqe::SampleCache;

constexpr vqe::ChainCodes kErr = vqe::chain_codes(AUDIO_DNVQE_ERR_BASE);
using Slot = vqe::ModuleSlot<0>;

// Samples each cache is sized for, rounded down to whole inner frames: 12288 / 160 gives 76 nodes,
// which hold 12160 samples.
constexpr int32_t kCacheSamples = 12288;
constexpr const char* kVersion = "SDK_AUDIO_VERSION_V3.0.7.34 Build Time:[Apr 18 2022, 15:03:00]";

// The module half of the chain. It is created value-initialised, so slot_count starts at 0 and
// grows only with slots whose handle has loaded; destroy_modules can therefore take it at whatever
// stage creation stopped.
struct DnvqeModules {
  dnvqe_config cfg;
  int32_t vqe_inner_frame;
  int32_t reserved[2];
  Slot slots[vqe::kMaxSlots];
  int32_t slot_count;
  int16_t buf_a[vqe::kSampleBufBytes / 2];
  int16_t buf_b[vqe::kSampleBufBytes / 2];
};
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(Slot) == 68);
static_assert(sizeof(DnvqeModules) == 18164);
#endif

void destroy_modules(DnvqeModules* m) {
  if (m == nullptr) return;
  vqe::close_slots(m->slots, m->slot_count);
  delete m;
}

// The object behind the void* handle. One resample_buf serves both the push and the pull side,
// which works because writes and reads hold the same mutex. An empty in or out means that this
// side passes samples unconverted.
struct Dnvqe {
  DnvqeModules* modules = nullptr;
  vqe::Resampler in, out;
  vqe::Samples resample_buf;
  dnvqe_config cfg{};
  int32_t vqe_inner_frame = 0;
  std::mutex mutex;
  int32_t node_count = 0;
  std::unique_ptr<SampleCache> cache_in, cache_out;
  ~Dnvqe() { destroy_modules(modules); }
};

Dnvqe* as_chain(void* handle) { return static_cast<Dnvqe*>(handle); }

// With hpf, anr, agc and eq all closed the chain works on the caller's own frame_sample, also when
// mbc is open. Otherwise a frame is 10 ms at the work rate, for example 160 samples at 16000.
int32_t inner_frame_of(const dnvqe_config& c, int32_t* frame) {
  if ((c.hpf_open | c.anr_open | c.agc_open | c.eq_open) == 0) {
    *frame = c.frame_sample;
    return 0;
  }
  switch (c.work_sample_rate) {
    case 8000:
      *frame = 80;
      return 0;
    case 16000:
      *frame = 160;
      return 0;
    case 48000:
      *frame = 480;
      return 0;
    default:
      QV_DIAG("DNVQE invalid work_sample_rate(%d)\n", c.work_sample_rate);
      return kErr.arg;
  }
}

int32_t build_slots(DnvqeModules& m, dnvqe_config& c) {
  struct Entry {
    int32_t open;
    const char* name;
    vqe_module_config cfg;
  };
  // The table order is the slot order. With eq open, agc is told to give wide output and eq to
  // read wide input, so no module may be put between the two.
  const Entry entries[] = {
      {c.hpf_open, "hpf", {0, 0, c.work_mode, &c.hpf_cfg, -1}},
      {c.anr_open, "anr", {0, 0, c.work_mode, &c.anr_cfg, -1}},
      {c.agc_open, "agc", {0, c.eq_open != 0 ? 1 : 0, c.work_mode, &c.agc_cfg, -1}},
      {c.eq_open, "eq", {1, 0, c.work_mode, &c.eq_cfg, -1}},
      {c.mbc_open, "mbc", {0, 0, 0, c.mbc_cfg, -1}},
  };
  for (const Entry& e : entries) {
    if (e.open == 0) continue;
    Slot& slot = m.slots[m.slot_count];
    slot.cfg = e.cfg;
    if (MODULE_audio_vqe_module_handle_init(&slot.handle, "vqe", e.name) != 0) return kErr.module;
    // Counted only once the handle has loaded, so that after a failure close_slots is given just
    // the loaded slots.
    ++m.slot_count;
  }
  // The slot configurations hold addresses inside c, so c has to stay alive until the last init
  // here has returned.
  for (int32_t i = 0; i < m.slot_count; ++i) {
    Slot& slot = m.slots[i];
    if (slot.handle.init(&slot.instance, c.work_sample_rate, &slot.cfg) != 0) {
      QV_DIAG("%s init fail!\n", slot.handle.name);
      return kErr.module;
    }
  }
  return 0;
}

int32_t dnvqe_create(DnvqeModules** out, dnvqe_config& c) {
  if (c.frame_sample < 80 || c.frame_sample > 4096) {
    QV_DIAG("DNVQE invalid frame_sample(%d)\n", c.frame_sample);
    return kErr.arg;
  }
  int32_t frame = 0;
  if (int32_t ret = inner_frame_of(c, &frame); ret != 0) return ret;
  auto* m = new (std::nothrow) DnvqeModules{};
  if (m == nullptr) return kErr.nomem;
  m->reserved[0] = m->reserved[1] = -1;
  if (int32_t ret = build_slots(*m, c); ret != 0) {
    destroy_modules(m);
    return ret;
  }
  // Copied after the inits, so that what a module wrote into its part of c is kept and reaches
  // audio_dnvqe_get_config.
  m->cfg = c;
  m->vqe_inner_frame = frame;
  *out = m;
  return 0;
}

int32_t dnvqe_process_frame(DnvqeModules* m, const int16_t* in, int16_t* out, int32_t n) {
  if (m == nullptr) {
    QV_DIAG("DNVQE invalid dnvqe\n");
    return kErr.arg;
  }
  if (in == nullptr || out == nullptr) {
    QV_DIAG("DNVQE invalid sin_buf/sou_buf\n");
    return kErr.arg;
  }
  // A count of 0 passes this check and then does nothing.
  if (n < 0 || n % m->vqe_inner_frame != 0) {
    QV_DIAG("DNVQE invalid input_sample(%d), vqe_frame(%d)\n", n, m->vqe_inner_frame);
    return kErr.arg;
  }
  if (m->slot_count == 0) {
    std::copy_n(in, n, out);
    return 0;
  }
  // With n = 480 and an inner frame of 160 this runs at positions 0, 160 and 320. The frame length
  // is in bytes, so each pass announces 320.
  for (int32_t pos = 0; pos < n; pos += m->vqe_inner_frame) {
    vqe_module_frame a{}, b{};
    a.data = const_cast<int16_t*>(in) + pos;
    a.len = 2 * m->vqe_inner_frame;
    b.data = m->buf_a;
    if (!vqe::run_slots(m->slots, m->slot_count, a, b, m->buf_b, out + pos, nullptr)) {
      return kErr.process;
    }
  }
  return 0;
}

// Builds the converters, then the modules, then the caches, whose node size is known only once the
// modules have settled the inner frame. A failure returns at once and leaves the cleanup to the
// destructor, which audio_dnvqe_create triggers by deleting the object.
int32_t create_chain(Dnvqe& d, dnvqe_config& c) {
  res_resampler* r = nullptr;
  if (RES_resampler_create(&r, c.in_sample_rate, c.work_sample_rate, RES_RESAMPLER_PUSH) != 0) {
    return -1;
  }
  d.in.reset(r);
  if (RES_resampler_create(&r, c.work_sample_rate, c.out_sample_rate, RES_RESAMPLER_PULL) != 0) {
    return -1;
  }
  d.out.reset(r);
  if (d.in || d.out) {
    d.resample_buf = vqe::alloc_samples(RES_RESAMPLER_WORK_SAMPLES);
    if (!d.resample_buf) {
      QV_DIAG("malloc dn_qve resample process_buf fail!\n");
      return -1;
    }
  }
  if (dnvqe_create(&d.modules, c) != 0) return -1;
  d.cfg = d.modules->cfg;
  d.vqe_inner_frame = d.modules->vqe_inner_frame;
  d.node_count = kCacheSamples / d.vqe_inner_frame;
  d.cache_in = SampleCache::create(d.vqe_inner_frame, d.node_count);
  if (!d.cache_in) {
    QV_DIAG("create_dnvqe_cache sin_cache fail!\n");
    return -1;
  }
  d.cache_out = SampleCache::create(d.vqe_inner_frame, d.node_count);
  if (!d.cache_out) {
    QV_DIAG("create_dnvqe_cache sout_cache fail!\n");
    return -1;
  }
  return 0;
}

// Moves frames from the input to the output cache until one side gives out. A frame is pushed and
// popped only after it was processed, so one that failed stays at the head of the input cache and
// is tried again by the next call.
int32_t dnvqe_cache_process_frame(Dnvqe& d) {
  int32_t ret = 0;
  while (d.cache_out->free_nodes() > 0 && d.cache_in->used_nodes() > 0) {
    ret = audio_dnvqe_process_frame(&d, d.cache_in->read_node(), d.cache_out->write_node(),
                                    d.vqe_inner_frame);
    if (ret != 0) break;
    d.cache_out->push();
    d.cache_in->pop();
  }
  // With no input frame left the result is 0 even if the output cache is full; out_full means that
  // frames are still waiting for room.
  if (d.cache_in->used_nodes() == 0) return 0;
  if (d.cache_out->free_nodes() == 0) return kErr.out_full;
  return ret;
}

int32_t dnvqe_write(Dnvqe& d, const int16_t* samples, int32_t count) {
  // Draining comes first, so that a full output cache refuses the write before a sample is taken
  // and the caller can read and then offer the same samples again.
  if (int32_t ret = dnvqe_cache_process_frame(d); ret != 0) return ret;
  if (d.in) {
    if (res_resampler_max_push_output(d.in.get(), count) > RES_RESAMPLER_WORK_SAMPLES) {
      QV_DIAG("DNVQE input of %d samples is too long to resample\n", count);
      return kErr.arg;
    }
    int32_t produced = 0;
    res_resampler_frame f{samples, d.resample_buf.get(), count, &produced};
    if (int32_t ret = RES_resampler_process_frame(d.in.get(), &f, RES_RESAMPLER_MODE_PUSH);
        ret != 0) {
      return ret;
    }
    samples = d.resample_buf.get();
    count = produced;
  }
  if (!d.cache_in->write(samples, count)) {
    QV_DIAG("write cache is full.\n");
    return kErr.in_full;
  }
  // The samples are already accepted, so this result is dropped; a lasting error comes back from
  // the drain at the start of the next write.
  dnvqe_cache_process_frame(d);
  return 0;
}

int32_t dnvqe_read(Dnvqe& d, int16_t* out, int32_t wanted, int32_t partial) {
  // Work-rate samples needed for the request. Reading 480 samples at 48000 from a 16000 chain with
  // an empty store asks for 161. The result can be negative when the converter already holds more
  // than is wanted, hence the lower clamp.
  int32_t needed = d.out ? RES_resampler_get_input_num(d.out.get(), wanted, 1) : wanted;
  needed = std::clamp(needed, 0, RES_RESAMPLER_WORK_SAMPLES);
  int32_t mode = RES_RESAMPLER_MODE_PULL_EXACT;
  if (needed > d.cache_out->ready()) {
    // A whole read that cannot be met takes nothing from the cache. A partial one goes on with
    // what is ready, and its return value is then a sample count or -1 instead of a status.
    if (partial == 0) return kErr.not_enough;
    needed = d.cache_out->ready();
    mode = RES_RESAMPLER_MODE_PULL_ALL;
  }
  if (!d.out) {
    if (!d.cache_out->read(out, needed)) return partial == 0 ? kErr.arg : -1;
    return partial == 0 ? 0 : needed;
  }
  if (!d.cache_out->read(d.resample_buf.get(), needed)) return partial == 0 ? kErr.arg : -1;
  int32_t delivered = wanted;
  res_resampler_frame f{d.resample_buf.get(), out, needed, &delivered};
  const int32_t ret = RES_resampler_process_frame(d.out.get(), &f, mode);
  if (partial == 0) return ret;
  return ret == 0 ? delivered : -1;
}

}  // namespace

extern "C" {

int32_t audio_dnvqe_create(void** handle, const dnvqe_config* config) {
  if (handle == nullptr || config == nullptr) return kErr.arg;
  auto* d = new (std::nothrow) Dnvqe;
  if (d == nullptr) return kErr.nomem;
  dnvqe_config cfg = *config;
  if (create_chain(*d, cfg) != 0) {
    delete d;
    return -1;
  }
  *handle = d;
  return 0;
}

void audio_dnvqe_destroy(void* handle) { delete as_chain(handle); }

int32_t audio_dnvqe_get_config(void* handle, dnvqe_config* config) {
  if (handle == nullptr || config == nullptr) return kErr.arg;
  *config = as_chain(handle)->cfg;
  return 0;
}

int32_t audio_dnvqe_write_frame(void* handle, const int16_t* samples, int32_t count) {
  if (handle == nullptr) {
    QV_DIAG("DNVQE invalid dnvqe_handle.\n");
    return kErr.arg;
  }
  if (samples == nullptr) {
    QV_DIAG("DNVQE invalid sin_buf.\n");
    return kErr.arg;
  }
  Dnvqe& d = *as_chain(handle);
  std::lock_guard lock(d.mutex);
  return dnvqe_write(d, samples, count);
}

int32_t audio_dnvqe_read_frame(void* handle, int16_t* out, int32_t count, int32_t partial) {
  if (handle == nullptr) {
    QV_DIAG("DNVQE invalid dnvqe_handle.\n");
    return kErr.arg;
  }
  if (out == nullptr) {
    QV_DIAG("DNVQE invalid sou_buf.\n");
    return kErr.arg;
  }
  Dnvqe& d = *as_chain(handle);
  std::lock_guard lock(d.mutex);
  return dnvqe_read(d, out, count, partial);
}

// Takes no lock, because dnvqe_cache_process_frame calls it with the mutex already held and
// std::mutex cannot be locked twice by one thread. A direct caller has to keep it apart from
// writes, since both use the same module buffers.
int32_t audio_dnvqe_process_frame(void* handle, const int16_t* in, int16_t* out, int32_t count) {
  if (handle == nullptr) {
    QV_DIAG("DNVQE invalid dnvqe_handle.\n");
    return kErr.arg;
  }
  if (in == nullptr || out == nullptr) {
    QV_DIAG("DNVQE invalid sin_buf/sou_buf.\n");
    return kErr.arg;
  }
  return dnvqe_process_frame(as_chain(handle)->modules, in, out, count);
}

int32_t audio_dnvqe_get_version(char* buf) {
  if (buf == nullptr) return kErr.arg;
  vqe::copy_version(buf, kVersion);
  return 0;
}

}  // extern "C"
