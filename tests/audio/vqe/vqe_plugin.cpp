// An enhancement module as a third party would ship it: a library that exports its work handle.
// The build picks the module's name and the exported symbol, and may leave one operation out;
// the module halves its input.
#include <algorithm>
#include <cstring>

#include "audio_vqe.h"

namespace {

int32_t plugin_init(void** instance, int32_t sample_rate, const void*) {
  *instance = new int32_t(sample_rate);
  return 0;
}

int32_t plugin_process(void* instance, vqe_module_frame* in, vqe_module_frame* out) {
  if (instance == nullptr) return -1;
  size_t samples = static_cast<size_t>(in->len) / sizeof(int16_t);
  for (size_t i = 0; i < samples; ++i) out->data[i] = static_cast<int16_t>(in->data[i] / 2);
  out->len = in->len;
  out->ref = in->ref;
  return 0;
}

int32_t plugin_deinit(void* instance) {
  delete static_cast<int32_t*>(instance);
  return 0;
}

// The name is copied without its terminator when it fills the whole field.
vqe_module_handle make_handle() {
  vqe_module_handle handle{};
  std::memcpy(handle.name, QV_TEST_PLUGIN_NAME,
              std::min(std::strlen(QV_TEST_PLUGIN_NAME), sizeof handle.name));
  handle.init = plugin_init;
  handle.process = plugin_process;
  handle.deinit = plugin_deinit;
#ifdef QV_TEST_PLUGIN_NULL_OP
  handle.QV_TEST_PLUGIN_NULL_OP = nullptr;
#endif
  return handle;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) vqe_module_handle QV_TEST_PLUGIN_SYMBOL = make_handle();
}
