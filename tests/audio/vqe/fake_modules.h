// Recording stand-ins for the enhancement modules, registered under every row name except "gain"
// and "mbc" (which stay unregistered, so their fill fails), with the real "res" module.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audio_vqe.h"
#include "qv_resample.h"

namespace vqetest {

struct ModuleEvent {
  std::string what;  // "init", "process", "deinit"
  std::string name;
  int32_t rate = 0;
  vqe_module_config cfg{};
  int32_t extra = 0;  // the capture chain's second reserved word
  int32_t samples = 0;
  bool has_ref = false;
  bool has_data_r = false;
  void* work = nullptr;
};

struct FakeState {
  std::vector<ModuleEvent> events;
  std::string fail_init;     // name whose init fails
  std::string fail_process;  // name whose process fails
  int32_t fail_after = 0;    // process calls of fail_process that still succeed
  // Sees each module's configuration while it is valid, during init.
  std::function<void(const std::string& name, const vqe_module_config& cfg)> on_init;
  std::vector<std::string> names(const std::string& what) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.what == what) out.push_back(e.name);
    }
    return out;
  }
  const ModuleEvent* first(const std::string& what, const std::string& name) const {
    for (const auto& e : events) {
      if (e.what == what && e.name == name) return &e;
    }
    return nullptr;
  }
};

inline FakeState& fakes() {
  static FakeState state;
  return state;
}

struct FakeInstance {
  char name[VQE_MODULE_NAME_LEN];
};

inline int32_t fake_init(void** instance, int32_t rate, const void* config, const char* name) {
  ModuleEvent e{"init", name, rate};
  if (config != nullptr) {
    e.cfg = *static_cast<const vqe_module_config*>(config);
    std::memcpy(&e.extra, static_cast<const char*>(config) + sizeof(vqe_module_config),
                sizeof e.extra);
  }
  fakes().events.push_back(e);
  if (fakes().on_init && config != nullptr) fakes().on_init(name, e.cfg);
  if (fakes().fail_init == name) return -7;
  auto* inst = new FakeInstance{};
  std::strncpy(inst->name, name, sizeof inst->name - 1);
  *instance = inst;
  return 0;
}

// Adds 1 to every sample of each channel it is given: a chain of k modules adds k.
inline int32_t fake_process(void* instance, vqe_module_frame* in, vqe_module_frame* out) {
  const char* name = static_cast<FakeInstance*>(instance)->name;
  const int32_t n = in->len / 2;
  fakes().events.push_back(
      {"process", name, 0, {}, 0, n, in->ref != nullptr, in->data_r != nullptr, in->work});
  if (fakes().fail_process == name && fakes().fail_after-- <= 0) return -3;
  for (int32_t i = 0; i < n; ++i) out->data[i] = static_cast<int16_t>(in->data[i] + 1);
  if (in->data_r != nullptr && out->data_r != nullptr) {
    for (int32_t i = 0; i < n; ++i) out->data_r[i] = static_cast<int16_t>(in->data_r[i] + 1);
  }
  out->len = in->len;
  out->ref = in->ref;
  return 0;
}

inline int32_t fake_deinit(void* instance) {
  if (instance == nullptr) return 0;
  auto* inst = static_cast<FakeInstance*>(instance);
  fakes().events.push_back({"deinit", inst->name});
  delete inst;
  return 0;
}

#define VQETEST_FAKE(row)                                                                        \
  inline int32_t row##_init(void** i, int32_t r, const void* c) {                                \
    return fake_init(i, r, c, #row);                                                             \
  }                                                                                              \
  inline const vqe_module_handle row##_handle = {#row,         0,           nullptr, row##_init, \
                                                 fake_process, fake_deinit, 0};
VQETEST_FAKE(record)
VQETEST_FAKE(hpf)
VQETEST_FAKE(aec)
VQETEST_FAKE(anr)
VQETEST_FAKE(rnr)
VQETEST_FAKE(hdr)
VQETEST_FAKE(drc)
VQETEST_FAKE(peq)
VQETEST_FAKE(agc)
VQETEST_FAKE(eq)
VQETEST_FAKE(talkv2)
VQETEST_FAKE(wnr)
#undef VQETEST_FAKE

// Registers once per process; the recorded events start empty for every caller.
inline void register_fakes() {
  static const bool registered = [] {
    vqe_module_handle_config cfg{};
    cfg.record = &record_handle;
    cfg.hpf = &hpf_handle;
    cfg.aec = &aec_handle;
    cfg.anr = &anr_handle;
    cfg.rnr = &rnr_handle;
    cfg.hdr = &hdr_handle;
    cfg.drc = &drc_handle;
    cfg.peq = &peq_handle;
    cfg.agc = &agc_handle;
    cfg.eq = &eq_handle;
    cfg.talkv2 = &talkv2_handle;
    cfg.wnr = &wnr_handle;
    cfg.res = qv_vqe_resample_get_handle();
    return audio_vqe_register_module_handle(&cfg) == 0;
  }();
  (void)registered;
  fakes() = FakeState{};
}

}  // namespace vqetest
