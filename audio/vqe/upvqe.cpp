// The capture enhancement chain: input resampling, the module list run on whole inner frames at
// the work rate (with the optional PEQ stage behind it), output resampling, and the caches that
// join the caller's frames to the inner frames.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "audio/vqe/res_resampler.h"
#include "audio/vqe/vqe_cache.h"
#include "audio/vqe/vqe_chain.h"
#include "audio_vqe.h"
#include "mpi/diag.h"
#include "platform/safe_mem.h"

namespace {

using vqe::SampleCache;

constexpr vqe::ChainCodes kErr = vqe::chain_codes(AUDIO_UPVQE_ERR_BASE);
using Slot = vqe::ModuleSlot<1>;

// A multiple of each fixed inner frame size, so no sample is lost to rounding: 168 nodes of 80, 84
// of 160, 42 of 320, 28 of 480 or 14 of 960.
constexpr int32_t kCacheSamples = 13440;
// The PEQ stage's own block length. It does not divide inner frames such as 960, which is why the
// stage needs a store on either side.
constexpr int32_t kPeqBlock = 256;
constexpr int32_t kPeqStoreSamples = 8192;
constexpr int32_t kScratchBytes = 640;
constexpr const char* kVersion = "SDK_AUDIO_VERSION_V3.0.7.34 Build Time:[Apr 18 2022, 15:03:01]";

// The module half of the chain. While the lists are being built, cfg holds only work_mode; the
// full configuration is copied in once the inits have succeeded. The volume lives here so that
// modules can be given its address with each frame.
struct UpvqeModules {
  upvqe_config cfg;
  int32_t two_channel;
  int32_t vqe_inner_frame;
  int32_t reserved[4];
  Slot slots[vqe::kMaxSlots];
  int32_t slot_count;
  int32_t volume;
  int32_t gain_added;
  int16_t buf_a[vqe::kSampleBufBytes / 2];
  int16_t buf_b[vqe::kSampleBufBytes / 2];
  uint8_t scratch[kScratchBytes];
};
#if UINTPTR_MAX == 0xFFFFFFFF
// Checked for 32-bit pointers only, as the sizes depend on pointer width. A slot is 4 bytes larger
// than in the playback chain because of its one extra word.
static_assert(sizeof(Slot) == 72);
static_assert(sizeof(UpvqeModules) == 18332);
#endif

// A second slot list with buffers of its own, because it runs on blocks of 256 samples instead of
// inner frames.
struct PeqStage {
  int32_t block;
  vqe::ModuleSlot<1> slots[vqe::kMaxSlots];
  int32_t slot_count;
  int16_t buf_a[vqe::kSampleBufBytes / 2];
  int16_t buf_b[vqe::kSampleBufBytes / 2];
};

using vqe::alloc_samples;
using vqe::Resampler;
using vqe::Samples;

// The object behind the void* handle. The second input stream carries the second channel or the
// echo reference, while a second output exists only with two channels. The peq_in and peq_out
// counts say how many samples wait before and behind the PEQ stage. Reads, writes and volume
// changes hold the mutex.
struct Upvqe {
  UpvqeModules* modules = nullptr;
  Resampler in_main, in_second, out_main, out_second;
  Samples resample_main, resample_second;
  PeqStage* peq = nullptr;
  Samples peq_in, peq_out;
  int32_t peq_in_count = 0;
  int32_t peq_out_count = 0;
  upvqe_config cfg{};
  int32_t vqe_inner_frame = 0;
  std::mutex mutex;
  int32_t node_count = 0;
  std::unique_ptr<SampleCache> cache_in, cache_in_second, cache_out, cache_out_second;
  int32_t in_chn = 0;
  int32_t out_chn = 0;
  int32_t vqe_type = 0;
  int32_t two_channel = 0;

  // Reads two_channel and cfg, so both must be set before create_resamplers and create_caches ask.
  bool has_second_input() const { return two_channel != 0 || cfg.aec_open != 0; }
  ~Upvqe();
};

// ---- module part ----

void destroy_modules(UpvqeModules* m) {
  if (m == nullptr) return;
  vqe::close_slots(m->slots, m->slot_count);
  delete m;
}

int32_t any_open(const upvqe_config& c) {
  return c.hpf_open | c.aec_open | c.anr_open | c.rnr_open | c.agc_open | c.eq_open | c.hdr_open |
         c.drc_open | c.peq_open;
}

// Gives the default frame: 10 ms at 8000 and 16000, doubled when hdr is open, and 20 ms at 48000.
// With no module open it is the caller's frame_sample. The talkv2, record and rnr cases replace
// the value later in the creation.
int32_t get_vqe_inner_frame(const upvqe_config& c, int32_t* frame) {
  if (any_open(c) == 0) {
    *frame = c.frame_sample;
    return 0;
  }
  switch (c.work_sample_rate) {
    case 8000:
      *frame = c.hdr_open != 0 ? 160 : 80;
      return 0;
    case 16000:
      *frame = c.hdr_open != 0 ? 320 : 160;
      return 0;
    case 48000:
      *frame = 960;
      return 0;
    default:
      QV_DIAG("UPVQE invalid work_sample_rate(%d)\n", c.work_sample_rate);
      return kErr.arg;
  }
}

// Takes the next slot for a module with its configuration part.
Slot& next_slot(UpvqeModules& m, const void* part) {
  // The slot is only prepared here; fill_slot counts it once its module handle has loaded. Calling
  // this twice without fill_slot between returns the same slot.
  Slot& slot = m.slots[m.slot_count];
  slot.cfg = {0, 0, m.cfg.work_mode, part, -1};
  slot.extra[0] = -1;
  return slot;
}

int32_t fill_slot(UpvqeModules& m, Slot& slot, const char* name) {
  if (MODULE_audio_vqe_module_handle_init(&slot.handle, "vqe", name) != 0) return kErr.module;
  // Advancing only after success means that close_slots is never given a slot whose handle failed
  // to load.
  ++m.slot_count;
  return 0;
}

int32_t talkv2_switch_sum(const upvqe_config& c) {
  int32_t sum = 0;
  for (int32_t s : c.talkv2_switch) sum += s;
  return sum;
}

// The slots keep the addresses of wnr and talkv2, so both belong to upvqe_create, which holds them
// until init_slots is done. When both modules are used, wnr comes first.
int32_t build_talkv2_list(UpvqeModules& m, const upvqe_config& c, vqe_wnr_cfg& wnr,
                          vqe_talkv2_cfg& talkv2) {
  if (c.wnr_open == 1) {
    wnr = {c.in_chn, c.out_chn, {}, {}};
    std::memcpy(wnr.wnr_cfg, c.wnr_cfg, sizeof wnr.wnr_cfg);
    if (int32_t ret = fill_slot(m, next_slot(m, &wnr), "wnr"); ret != 0) return ret;
  }
  if (talkv2_switch_sum(c) > 0) {
    talkv2 = {};
    talkv2.talkv2_switch[0] = c.talkv2_switch[0];
    // The module wants the switches in another order: entry 8 moves to place 1, and entries 1 to 7
    // move up to places 2 to 8.
    talkv2.talkv2_switch[1] = c.talkv2_switch[8];
    std::copy_n(c.talkv2_switch + 1, 7, talkv2.talkv2_switch + 2);
    talkv2.in_chn = c.in_chn;
    talkv2.out_chn = c.out_chn;
    std::memcpy(talkv2.pnr_cfg, c.talkv2_pnr_cfg, sizeof talkv2.pnr_cfg);
    std::memcpy(talkv2.nr_cfg, c.talkv2_nr_cfg, sizeof talkv2.nr_cfg);
    std::memcpy(talkv2.agc_cfg, c.talkv2_agc_cfg, sizeof talkv2.agc_cfg);
    std::memcpy(talkv2.eq_cfg, c.talkv2_eq_cfg, sizeof talkv2.eq_cfg);
    std::memcpy(talkv2.aec_cfg, c.talkv2_aec_cfg, sizeof talkv2.aec_cfg);
    std::memcpy(talkv2.reserved, c.talkv2_reserved, sizeof talkv2.reserved);
    if (int32_t ret = fill_slot(m, next_slot(m, &talkv2), "talkv2"); ret != 0) return ret;
  }
  return 0;
}

// All record functions sit in one "record" module, which receives the open switches and the parts
// together. The slot points at rec, so rec must live until the init has run.
int32_t build_record_list(UpvqeModules& m, const upvqe_config& c, vqe_record_cfg& rec) {
  rec = {c.hdr_open, c.hpf_open, c.rnr_open, c.agc_open, c.eq_open, c.drc_open, c.in_chn,
         c.out_chn,  c.hdr_cfg,  c.hpf_cfg,  c.rnr_cfg,  c.agc_cfg, c.eq_cfg,   c.drc_cfg};
  return fill_slot(m, next_slot(m, &rec), "record");
}

int32_t build_talk_list(UpvqeModules& m, upvqe_config& c) {
  if (c.eq_open != 0 && c.agc_open == 0) {
    // The equaliser reads the gain control's wide output; without it, it would misread samples.
    QV_DIAG("UPVQE eq needs agc open!\n");
    return kErr.arg;
  }
  struct Entry {
    int32_t open;
    const char* name;
    const void* part;
  };
  // The table order is the slot order. agc stands directly before eq because its output becomes
  // wide when eq is open, and no other module here is set to read wide samples.
  const Entry entries[] = {
      {c.hdr_open, "hdr", &c.hdr_cfg}, {c.aec_open, "aec", &c.aec_cfg},
      {c.hpf_open, "hpf", &c.hpf_cfg}, {c.anr_open, "anr", &c.anr_cfg},
      {c.rnr_open, "rnr", &c.rnr_cfg}, {c.drc_open, "drc", &c.drc_cfg},
      {c.agc_open, "agc", &c.agc_cfg}, {c.eq_open, "eq", &c.eq_cfg},
  };
  for (const Entry& e : entries) {
    if (e.open == 0) continue;
    Slot& slot = next_slot(m, e.part);
    // The entries are told apart by the address of their part, so a new entry must point at a part
    // of its own.
    if (e.part == &c.agc_cfg) slot.cfg.out_wide = c.eq_open != 0 ? 1 : 0;
    if (e.part == &c.eq_cfg) slot.cfg.in_wide = 1;
    if (int32_t ret = fill_slot(m, slot, e.name); ret != 0) return ret;
  }
  // This replaces the frame chosen by get_vqe_inner_frame: 960 samples are 120 ms at 8000 and 60
  // ms at 16000. It has to happen before create_caches, which takes its node size from the result.
  if (c.rnr_open != 0 && (c.work_sample_rate == 8000 || c.work_sample_rate == 16000) &&
      c.rnr_cfg.nr_mode == 0) {
    m.vqe_inner_frame = 960;
  }
  return 0;
}

// Stops at the first failure and leaves the slots as they are; upvqe_create then destroys the
// whole set.
int32_t init_slots(UpvqeModules& m, int32_t work_rate) {
  for (int32_t i = 0; i < m.slot_count; ++i) {
    Slot& slot = m.slots[i];
    if (int32_t ret = slot.handle.init(&slot.instance, work_rate, &slot.cfg); ret != 0) {
      QV_DIAG("%s init fail!\n", slot.handle.name);
      return ret;
    }
  }
  return 0;
}

int32_t upvqe_create(UpvqeModules** out, upvqe_config& c) {
  if (c.frame_sample < 80 || c.frame_sample > 4096) {
    QV_DIAG("UPVQE invalid frame_sample(%d)\n", c.frame_sample);
    return kErr.arg;
  }
  auto* m = new (std::nothrow) UpvqeModules{};
  if (m == nullptr) return kErr.nomem;
  std::fill(std::begin(m->reserved), std::end(m->reserved), -1);
  // Repeats what create_chain derives from in_chn alone. The two agree because check_channels has
  // already refused two channels for the other types.
  m->two_channel =
      c.in_chn == 2 && (c.vqe_type == UPVQE_TYPE_RECORD || c.vqe_type == UPVQE_TYPE_TALKV2);
  // Needed before the lists are built, since next_slot takes work_mode from m.cfg and not from c.
  m->cfg.work_mode = c.work_mode;
  int32_t ret = get_vqe_inner_frame(c, &m->vqe_inner_frame);
  // The configuration parts built here must live until every init has run.
  vqe_wnr_cfg wnr{};
  vqe_talkv2_cfg talkv2{};
  vqe_record_cfg record{};
  const bool record_any =
      c.hpf_open | c.rnr_open | c.hdr_open | c.drc_open | c.eq_open | c.agc_open;
  // A type whose own switches are all off falls through to the talk list. For RECORD that list
  // comes out empty, as AEC and ANR were refused earlier, and the chain then only copies samples.
  if (ret == 0) {
    if (c.vqe_type == UPVQE_TYPE_TALKV2 && talkv2_switch_sum(c) + c.wnr_open != 0) {
      m->vqe_inner_frame = 160;
      ret = build_talkv2_list(*m, c, wnr, talkv2);
    } else if (c.vqe_type == UPVQE_TYPE_RECORD && record_any) {
      m->vqe_inner_frame = 480;
      ret = build_record_list(*m, c, record);
    } else {
      ret = build_talk_list(*m, c);
    }
  }
  if (ret == 0) ret = init_slots(*m, c.work_sample_rate);
  if (ret != 0) {
    destroy_modules(m);
    return ret;
  }
  // Done last, so that it includes what modules wrote into parts they were given directly. From
  // here on cfg also supplies the work rate that audio_upvqe_set_volume needs.
  m->cfg = c;
  *out = m;
  return 0;
}

// ---- PEQ stage ----

void destroy_peq(PeqStage* p) {
  if (p == nullptr) return;
  vqe::close_slots(p->slots, p->slot_count);
  delete p;
}

int32_t create_peq(PeqStage** out, upvqe_config& c) {
  auto* p = new (std::nothrow) PeqStage{};
  if (p == nullptr) return kErr.nomem;
  p->block = kPeqBlock;
  vqe::ModuleSlot<1>& slot = p->slots[0];
  slot.cfg = {0, 0, 0, c.peq_cfg, -1};
  slot.extra[0] = -1;
  if (MODULE_audio_vqe_module_handle_init(&slot.handle, "vqe", "peq") != 0) {
    destroy_peq(p);
    return kErr.module;
  }
  // Set between loading and init: a failed load leaves destroy_peq no slot to close, while a
  // failed init still gets the loaded handle closed.
  p->slot_count = 1;
  if (int32_t ret = slot.handle.init(&slot.instance, c.work_sample_rate, &slot.cfg); ret != 0) {
    destroy_peq(p);
    return ret;
  }
  *out = p;
  return 0;
}

// Runs whole blocks only. process_ext_frame rounds its count down to a multiple of 256, and 0 is a
// valid count that does nothing.
int32_t upvqe_process_extend_vqe(PeqStage& p, int16_t* in, int16_t* out, int32_t n) {
  if (n % p.block != 0) {
    QV_DIAG("UPVQE invalid input_sample(%d), vqe_frame(%d)\n", n, p.block);
    return kErr.arg;
  }
  for (int32_t pos = 0; pos < n; pos += p.block) {
    if (p.slot_count == 0) {
      std::copy_n(in + pos, p.block, out + pos);
      continue;
    }
    vqe_module_frame a{}, b{};
    a.data = in + pos;
    a.len = 2 * p.block;
    b.data = p.buf_a;
    if (!vqe::run_slots(p.slots, p.slot_count, a, b, p.buf_b, out + pos, nullptr)) {
      return kErr.process;
    }
  }
  return 0;
}

// ---- chain ----

Upvqe::~Upvqe() {
  // Both calls accept null, which is what a chain still has there when its creation stopped early.
  destroy_modules(modules);
  destroy_peq(peq);
}

Upvqe* as_chain(void* handle) { return static_cast<Upvqe*>(handle); }

// Input and output must have the same number of channels. RECORD and TALKV2 take one or two,
// RECORD without AEC, ANR or PEQ; other types refuse two.
bool channels_fit(const upvqe_config& c) {
  const bool one_or_two = c.in_chn == 1 || c.in_chn == 2;
  if (c.in_chn != c.out_chn) {
    QV_DIAG("VQE only support the sample input/output channel config!\n");
    return false;
  }
  if (c.vqe_type == UPVQE_TYPE_RECORD) {
    if (c.aec_open != 0 || c.anr_open != 0 || c.peq_open != 0) {
      QV_DIAG("RECORD VQE unsupported AEC/ANR/PEQ!\n");
      return false;
    }
    if (!one_or_two) {
      QV_DIAG("RECORD VQE only support input/output channel 1 or 2! input_ch(%d)\n", c.in_chn);
    }
    return one_or_two;
  }
  if (c.vqe_type == UPVQE_TYPE_TALKV2) {
    if (!one_or_two) {
      QV_DIAG("TALKV2 VQE only support input/output channel 1 or 2! input_ch(%d)\n", c.in_chn);
    }
    return one_or_two;
  }
  if (c.in_chn == 2) {
    QV_DIAG("error input_ch(%d)\n", c.in_chn);
    return false;
  }
  return true;
}

int32_t check_channels(const upvqe_config& c) {
  if (channels_fit(c)) return 0;
  QV_DIAG("upvqe_check_double_mic_param failed!\n");
  return -1;
}

int32_t create_resamplers(Upvqe& u, const upvqe_config& c) {
  res_resampler* r = nullptr;
  auto make = [&](Resampler& dst, int32_t in, int32_t out, int32_t side) {
    int32_t ret = RES_resampler_create(&r, in, out, side);
    // RES_resampler_create nulls r before it does anything else, so after a failure, or when the
    // rates need no conversion, this stores null.
    dst.reset(r);
    if (ret != 0) QV_DIAG("upvqe_resample_create failed!\n");
    return ret;
  };
  int32_t ret = make(u.out_main, c.work_sample_rate, c.out_sample_rate, RES_RESAMPLER_PULL);
  if (ret == 0) ret = make(u.in_main, c.in_sample_rate, c.work_sample_rate, RES_RESAMPLER_PUSH);
  // The second input is converted from the same input rate as the first, whether it is a channel
  // or the echo reference, so both streams yield samples at the work rate.
  if (ret == 0 && u.has_second_input()) {
    ret = make(u.in_second, c.in_sample_rate, c.work_sample_rate, RES_RESAMPLER_PUSH);
  }
  if (ret == 0 && u.two_channel != 0) {
    ret = make(u.out_second, c.work_sample_rate, c.out_sample_rate, RES_RESAMPLER_PULL);
  }
  if (ret != 0) return ret;
  // The input and output converters of a stream share one buffer. That works because a write and a
  // read cannot overlap under the mutex.
  if (u.in_main || u.out_main) u.resample_main = alloc_samples(RES_RESAMPLER_WORK_SAMPLES);
  if (u.in_second || u.out_second) u.resample_second = alloc_samples(RES_RESAMPLER_WORK_SAMPLES);
  if (((u.in_main || u.out_main) && !u.resample_main) ||
      ((u.in_second || u.out_second) && !u.resample_second)) {
    QV_DIAG("malloc up_qve resample process_buf fail!\n");
    return -1;
  }
  return 0;
}

int32_t create_peq_stage(Upvqe& u, upvqe_config& c) {
  // The stage is created only for a 48000 work rate and without AEC, AGC, ANR, EQ or the RECORD
  // type; everything else is refused here, before something is allocated.
  if (c.aec_open != 0 || c.agc_open != 0 || c.anr_open != 0 || c.eq_open != 0 ||
      c.vqe_type == UPVQE_TYPE_RECORD || c.work_sample_rate != 48000) {
    QV_DIAG("AVC/PEQ only work with 48kHz RNR!\n");
    return -1;
  }
  if (int32_t ret = create_peq(&u.peq, c); ret != 0) {
    QV_DIAG("upvqe_create_extend_vqe failed(0x%x)!\n", static_cast<unsigned>(ret));
    return ret;
  }
  u.peq_in = alloc_samples(kPeqStoreSamples);
  if (!u.peq_in) {
    QV_DIAG("malloc up_qve AVC process_buf fail!\n");
    return -1;
  }
  u.peq_out = alloc_samples(kPeqStoreSamples);
  if (!u.peq_out) {
    QV_DIAG("malloc up_qve AVC out cache fail!\n");
    return -1;
  }
  return 0;
}

// The second caches exist only for chains that need them. Later code tests these pointers to tell
// which streams are present, so an unneeded cache must stay null.
int32_t create_caches(Upvqe& u) {
  u.node_count = kCacheSamples / u.vqe_inner_frame;
  auto make = [&](std::unique_ptr<SampleCache>& dst, const char* name) {
    dst = SampleCache::create(u.vqe_inner_frame, u.node_count);
    if (!dst) {
      QV_DIAG("create_upvqe_cache %s fail!\n", name);
      QV_DIAG("upvqe_create_io_cache failed!\n");
    }
    return dst != nullptr;
  };
  if (!make(u.cache_in, "sin_cache")) return -1;
  if (u.has_second_input() && !make(u.cache_in_second, "sin_cache_r")) return -1;
  if (!make(u.cache_out, "sout_cache")) return -1;
  if (u.two_channel != 0 && !make(u.cache_out_second, "sout_cache_r")) return -1;
  return 0;
}

int32_t create_chain(Upvqe& u, upvqe_config& c) {
  if (int32_t ret = check_channels(c); ret != 0) return ret;
  // Stored early because has_second_input reads cfg.aec_open while the converters are made. It is
  // stored again after the inits to pick up the settings that modules wrote.
  u.cfg = c;
  u.two_channel = c.in_chn == 2 ? 1 : 0;
  if (int32_t ret = create_resamplers(u, c); ret != 0) return ret;
  if (int32_t ret = upvqe_create(&u.modules, c); ret != 0) return ret;
  u.in_chn = c.in_chn;
  u.out_chn = c.out_chn;
  u.vqe_type = c.vqe_type;
  if (c.peq_open != 0) {
    if (int32_t ret = create_peq_stage(u, c); ret != 0) return ret;
  }
  u.cfg = c;
  u.vqe_inner_frame = u.modules->vqe_inner_frame;
  return create_caches(u);
}

// Checks the buffers this configuration needs, then runs the slot list once for each inner frame.
// sin_buf_ref has two uses: with AEC open it is the echo reference, otherwise, with two channels,
// it is the second channel's samples.
int32_t upvqe_process_frame(Upvqe& u, upvqe_frame& f, int32_t n) {
  UpvqeModules& m = *u.modules;
  const bool aec = m.cfg.aec_open != 0;
  if (m.two_channel != 0 && f.sin_buf_ref == nullptr) {
    QV_DIAG("UPVQE invalid upvqe_frame->sin_buf_ref\n");
    return kErr.arg;
  }
  if (m.two_channel != 0 && f.sout_buf_r == nullptr) {
    QV_DIAG("UPVQE invalid sout_buf_r\n");
    return kErr.arg;
  }
  if (aec && f.sin_buf_ref == nullptr) {
    QV_DIAG("UPVQE invalid upvqe_frame->sin_buf_ref\n");
    return kErr.arg;
  }
  if (n < 0 || n % m.vqe_inner_frame != 0) {
    QV_DIAG("UPVQE invalid input_sample(%d), vqe_frame(%d)\n", n, m.vqe_inner_frame);
    return kErr.arg;
  }
  // With no module the samples are copied through, the second channel as well. The first volume
  // change adds a slot and so ends this path.
  if (m.slot_count == 0) {
    std::copy_n(f.sin_buf, n, f.sout_buf);
    if (m.two_channel != 0) std::copy_n(f.sin_buf_ref, n, f.sout_buf_r);
    return 0;
  }
  const bool separate = m.two_channel != 0 && !aec;
  for (int32_t pos = 0; pos < n; pos += m.vqe_inner_frame) {
    int16_t* ref = f.sin_buf_ref != nullptr ? f.sin_buf_ref + pos : nullptr;
    int16_t* out_r = f.sout_buf_r != nullptr ? f.sout_buf_r + pos : nullptr;
    vqe_module_frame a{}, b{};
    a.data = f.sin_buf + pos;
    a.len = 2 * m.vqe_inner_frame;
    // The address is passed and not the value, so a volume set between two frames is in place for
    // the next one without a new init.
    a.work = &m.volume;
    a.work2 = m.scratch;
    if (aec) a.ref = ref;
    if (separate) a.data_r = ref;
    b.data = m.buf_a;
    b.ref = ref;
    b.work = &m.volume;
    b.work2 = m.scratch;
    if (separate) b.data_r = out_r;
    if (!vqe::run_slots(m.slots, m.slot_count, a, b, m.buf_b, f.sout_buf + pos, out_r)) {
      return kErr.process;
    }
  }
  return 0;
}

// upvqe_process_ext_frame: the PEQ stage takes whole blocks of what the modules gave; whole inner
// frames of its output go on into the output cache.
int32_t process_ext_frame(Upvqe& u) {
  // The modules have already written one inner frame behind the peq_in_count samples waiting in
  // peq_in. With frames of 960, the first call passes on 768 samples and keeps 192; the next has
  // 1152, passes on 1024 and keeps 128.
  const int32_t frame = u.vqe_inner_frame;
  const int32_t total = u.peq_in_count + frame;
  const int32_t rest = total % kPeqBlock;
  const int32_t whole = total - rest;
  // Checked before the stage runs, because its output is written straight behind the samples
  // already waiting in peq_out.
  if (u.peq_out_count + whole > kPeqStoreSamples) return kErr.arg;
  int32_t ret =
      upvqe_process_extend_vqe(*u.peq, u.peq_in.get(), u.peq_out.get() + u.peq_out_count, whole);
  if (ret != 0) {
    QV_DIAG("upvqe_process_extend_vqe failed!(0x%x)\n", static_cast<unsigned>(ret));
    QV_DIAG("upvqe_process_ext_frame failed!\n");
    return ret;
  }
  // The unprocessed rest moves to the front, where the next module output will be joined to it.
  std::copy(u.peq_in.get() + whole, u.peq_in.get() + total, u.peq_in.get());
  u.peq_in_count = rest;
  u.peq_out_count += whole;
  // In the same example peq_out holds 768 samples after the first call, which is no whole frame,
  // and 1792 after the second, which gives one frame and leaves 832. Four calls pass on 3840
  // samples, exactly four frames.
  const int32_t frames = u.peq_out_count / frame;
  int32_t moved = 0;
  // Frames that find no free node stay in peq_out and are offered again on the next call.
  for (; moved < frames && u.cache_out->free_nodes() > 0; ++moved) {
    std::copy_n(u.peq_out.get() + moved * frame, frame, u.cache_out->write_node());
    u.cache_out->push();
  }
  std::copy(u.peq_out.get() + moved * frame, u.peq_out.get() + u.peq_out_count, u.peq_out.get());
  u.peq_out_count -= moved * frame;
  return 0;
}

// The streams advance in step, so a frame is run only when each cache in use has a node ready.
// Optional caches that are null do not count.
bool can_process(const Upvqe& u) {
  return u.cache_out->free_nodes() > 0 && u.cache_in->used_nodes() > 0 &&
         (!u.cache_in_second || u.cache_in_second->used_nodes() > 0) &&
         (!u.cache_out_second || u.cache_out_second->free_nodes() > 0);
}

int32_t upvqe_cache_process_frame(Upvqe& u) {
  int32_t ret = 0;
  while (ret == 0 && can_process(u)) {
    upvqe_frame f{};
    f.sin_buf = const_cast<int16_t*>(u.cache_in->read_node());
    if (u.cache_in_second) f.sin_buf_ref = const_cast<int16_t*>(u.cache_in_second->read_node());
    // Without PEQ the modules write directly into the free output node, and push only publishes
    // it. With PEQ the output goes behind the waiting samples, and process_ext_frame fills the
    // cache instead.
    f.sout_buf = u.peq != nullptr ? u.peq_in.get() + u.peq_in_count : u.cache_out->write_node();
    if (u.cache_out_second) f.sout_buf_r = u.cache_out_second->write_node();
    ret = audio_upvqe_process_frame(&u, &f, u.vqe_inner_frame);
    if (ret != 0) {
      QV_DIAG("audio_upvqe_process_frame failed!\n");
      break;
    }
    if (u.peq == nullptr) {
      u.cache_out->push();
      if (u.cache_out_second) u.cache_out_second->push();
    } else if ((ret = process_ext_frame(u)) != 0) {
      break;
    }
    // Input is released only after the output was taken over, so a frame whose processing failed
    // stays at the head of its cache.
    u.cache_in->pop();
    if (u.cache_in_second) u.cache_in_second->pop();
  }
  // A full output cache is reported even when no input is waiting, and it takes precedence over an
  // error from the loop. audio_upvqe_write_frame then refuses new samples until something has been
  // read.
  if (u.cache_out->free_nodes() == 0 ||
      (u.peq == nullptr && u.cache_out_second && u.cache_out_second->free_nodes() == 0)) {
    return kErr.out_full;
  }
  return ret;
}

// Resamples one input stream (when it has a converter) and checks that it fits its cache.
int32_t prepare_input(res_resampler* r, int16_t* buf, const int16_t*& samples, int32_t& count,
                      const SampleCache& cache) {
  // On return samples and count describe the data to be cached: the caller's own when there is no
  // converter, otherwise the converted samples in buf. The bound is checked before the push
  // because buf holds RES_RESAMPLER_WORK_SAMPLES.
  if (r != nullptr) {
    if (res_resampler_max_push_output(r, count) > RES_RESAMPLER_WORK_SAMPLES) {
      QV_DIAG("UPVQE input of %d samples is too long to resample\n", count);
      return kErr.arg;
    }
    int32_t produced = 0;
    res_resampler_frame f{samples, buf, count, &produced};
    if (int32_t ret = RES_resampler_process_frame(r, &f, RES_RESAMPLER_MODE_PUSH); ret != 0) {
      return ret;
    }
    samples = buf;
    count = produced;
  }
  if (!cache.fits(count)) {
    QV_DIAG("ERR_CODE_UPVQE_WRITECACHE_FULL\n");
    return kErr.in_full;
  }
  return 0;
}

// Both streams are prepared and checked for room before either cache is written, so a refusal
// cannot leave one cache ahead of the other. Each stream has its own resampling buffer, because
// the main samples must survive the preparation of the second stream.
int32_t upvqe_cache_process_write_in_buf(Upvqe& u, const upvqe_io_frame& io) {
  const int16_t* main = io.buf;
  int32_t main_count = io.samples;
  if (int32_t ret =
          prepare_input(u.in_main.get(), u.resample_main.get(), main, main_count, *u.cache_in);
      ret != 0) {
    return ret;
  }
  if (u.has_second_input()) {
    if (io.buf_ref == nullptr) {
      QV_DIAG("UPVQE invalid rin_buf\n");
      return kErr.arg;
    }
    const int16_t* second = io.buf_ref;
    int32_t second_count = io.samples;
    if (int32_t ret = prepare_input(u.in_second.get(), u.resample_second.get(), second,
                                    second_count, *u.cache_in_second);
        ret != 0) {
      return ret;
    }
    u.cache_in_second->write(second, second_count);
  }
  u.cache_in->write(main, main_count);
  return 0;
}

// Reads `count` samples of one output stream and converts them into the caller's buffer.
int32_t read_output(res_resampler* r, int16_t* buf, SampleCache& cache, int32_t count, int16_t* dst,
                    int32_t wanted, int32_t mode, int32_t* delivered) {
  // Without a converter the work-rate samples are the output, so count is also the delivered
  // number. Otherwise delivered goes in as the wanted count and comes back as the real one.
  if (r == nullptr) {
    if (!cache.read(dst, count)) return kErr.arg;
    *delivered = count;
    return 0;
  }
  if (!cache.read(buf, count)) return kErr.arg;
  *delivered = wanted;
  res_resampler_frame f{buf, dst, count, delivered};
  return RES_resampler_process_frame(r, &f, mode);
}

// Works out how many work-rate samples the request needs and reads both streams with that same
// number. For 160 samples at 8000 from a chain at 16000 that is 320. Only the main cache is asked
// what is ready, and only the main stream's count is returned.
int32_t upvqe_read_frame(Upvqe& u, upvqe_io_frame& io, int32_t partial) {
  const int32_t wanted = io.samples;
  int32_t needed = wanted;
  if (u.out_main) needed = RES_resampler_get_input_num(u.out_main.get(), wanted, 1);
  // A whole read can never take more than the cap: it would report samples it did not deliver.
  if (partial == 0 && needed > RES_RESAMPLER_WORK_SAMPLES) return kErr.arg;
  needed = std::clamp(needed, 0, RES_RESAMPLER_WORK_SAMPLES);
  const int32_t ready = u.cache_out->ready();
  int32_t mode = RES_RESAMPLER_MODE_PULL_EXACT;
  // Too few samples end a whole read without touching the cache. A partial read takes what is
  // there and lets the converter deliver less than was wanted.
  if (needed > ready) {
    if (partial == 0) return kErr.not_enough;
    needed = ready;
    mode = RES_RESAMPLER_MODE_PULL_ALL;
  }
  int32_t delivered = 0;
  int32_t ret = read_output(u.out_main.get(), u.resample_main.get(), *u.cache_out, needed, io.buf,
                            wanted, mode, &delivered);
  if (ret == 0 && u.two_channel != 0) {
    int32_t second = 0;
    ret = read_output(u.out_second.get(), u.resample_second.get(), *u.cache_out_second, needed,
                      io.buf_ref, wanted, mode, &second);
  }
  // A whole read returns a status, where 0 is success; a partial read returns the number of
  // samples delivered, or -1 for whatever error occurred.
  if (partial == 0) return ret;
  return ret == 0 ? delivered : -1;
}

}  // namespace

extern "C" {

int32_t audio_upvqe_create(void** handle, const upvqe_config* config) {
  if (handle == nullptr || config == nullptr) return kErr.arg;
  auto* u = new (std::nothrow) Upvqe;
  if (u == nullptr) return kErr.nomem;
  // Modules may write the settings they chose into their parts; the chain keeps those.
  upvqe_config cfg = *config;
  // The handle is written only on success. On failure the destructor frees whatever create_chain
  // had finished, and its error code is passed on.
  if (int32_t ret = create_chain(*u, cfg); ret != 0) {
    delete u;
    return ret;
  }
  *handle = u;
  return 0;
}

void audio_upvqe_destroy(void* handle) { delete as_chain(handle); }

int32_t audio_upvqe_get_config(void* handle, upvqe_config* config) {
  if (handle == nullptr || config == nullptr) return kErr.arg;
  *config = as_chain(handle)->cfg;
  return 0;
}

// Takes no lock, because upvqe_cache_process_frame calls it while the mutex is held and a second
// lock by the same thread would never return. A direct caller has to keep it apart from writes and
// volume changes.
int32_t audio_upvqe_process_frame(void* handle, upvqe_frame* frame, int32_t samples) {
  if (handle == nullptr) {
    QV_DIAG("UPVQE invalid upvqe_handle\n");
    return kErr.arg;
  }
  if (frame == nullptr) {
    QV_DIAG("upvqe_frame is null\n");
    return kErr.arg;
  }
  if (frame->sin_buf == nullptr || frame->sout_buf == nullptr) {
    QV_DIAG("UPVQE invalid sin_buf/sou_buf\n");
    return kErr.arg;
  }
  return upvqe_process_frame(*as_chain(handle), *frame, samples);
}

int32_t audio_upvqe_write_frame(void* handle, upvqe_io_frame* frame) {
  if (handle == nullptr) {
    QV_DIAG("UPVQE invalid upvqe_handle\n");
    return kErr.arg;
  }
  if (frame == nullptr || frame->buf == nullptr) {
    QV_DIAG("UPVQE invalid sin_buf\n");
    return kErr.arg;
  }
  Upvqe& u = *as_chain(handle);
  std::lock_guard lock(u.mutex);
  // Waiting frames are processed first. If the output cache is full, the call ends here with no
  // sample taken, and the caller can offer the same frame again after a read.
  if (int32_t ret = upvqe_cache_process_frame(u); ret != 0) return ret;
  const int32_t ret = upvqe_cache_process_write_in_buf(u, *frame);
  // The result is dropped because the return value speaks for this write alone; an error that
  // persists is returned by the next write, before it takes samples.
  upvqe_cache_process_frame(u);
  return ret;
}

int32_t audio_upvqe_read_frame(void* handle, upvqe_io_frame* frame, int32_t partial) {
  if (handle == nullptr) {
    QV_DIAG("UPVQE invalid upvqe_handle\n");
    return kErr.arg;
  }
  if (frame == nullptr) {
    QV_DIAG("UPVQE output is null\n");
    return kErr.arg;
  }
  Upvqe& u = *as_chain(handle);
  if (frame->buf == nullptr) {
    QV_DIAG("UPVQE invalid sou_buf\n");
    return kErr.arg;
  }
  // two_channel is fixed at creation, so it can be read before the lock is taken.
  if (u.two_channel != 0 && frame->buf_ref == nullptr) {
    QV_DIAG("UPVQE invalid sou_buf_r\n");
    return kErr.arg;
  }
  std::lock_guard lock(u.mutex);
  return upvqe_read_frame(u, *frame, partial);
}

// The first call appends a "gain" module behind the existing list; later calls only change the
// value it is handed. The lock keeps a write from running the list while a slot is being added.
int32_t audio_upvqe_set_volume(void* handle, int32_t volume) {
  if (handle == nullptr) {
    QV_DIAG("UPVQE invalid upvqe_handle\n");
    return kErr.arg;
  }
  Upvqe& u = *as_chain(handle);
  std::lock_guard lock(u.mutex);
  UpvqeModules& m = *u.modules;
  if (m.gain_added == 0) {
    if (m.slot_count >= vqe::kMaxSlots) return kErr.module;
    Slot& slot = m.slots[m.slot_count];
    slot.cfg = {0, 0, 0, nullptr, -1};
    slot.extra[0] = -1;
    if (MODULE_audio_vqe_module_handle_init(&slot.handle, "vqe", "gain") != 0) return kErr.module;
    if (int32_t ret = slot.handle.init(&slot.instance, m.cfg.work_sample_rate, &slot.cfg);
        ret != 0) {
      MODULE_audio_vqe_module_handle_deinit(&slot.handle);
      // The slot is cleared along with its handle, so that a later call can try again with the
      // same place.
      slot = Slot{};
      return ret;
    }
    // Counted only after a successful init, so run_slots never reaches a slot that is not ready,
    // and destroy_modules closes this one with the others.
    ++m.slot_count;
    m.gain_added = 1;
  }
  m.volume = volume;
  return 0;
}

// The value starts at 0 from the initialisation of UpvqeModules, and until the first
// audio_upvqe_set_volume no gain module exists.
int32_t audio_upvqe_get_volume(void* handle, int32_t* volume) {
  if (handle == nullptr || volume == nullptr) {
    QV_DIAG("UPVQE invalid upvqe_handle\n");
    return kErr.arg;
  }
  *volume = as_chain(handle)->modules->volume;
  return 0;
}

int32_t audio_upvqe_get_version(char* buf) {
  if (buf == nullptr) return kErr.arg;
  // No buffer size is passed on, so the caller's buffer must have room for whatever copy_version
  // writes.
  vqe::copy_version(buf, kVersion);
  return 0;
}

}  // extern "C"
