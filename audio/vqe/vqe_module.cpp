/*
 * Keeps a fixed table of module names with the handle registered for each, and fills a chain's
 * module slot from that table or, where nothing is registered, from a shared library. Registration
 * stores a pointer to the caller's handle; filling a slot looks up the row, loads the plug-in if
 * needed, then checks the handle and copies its name and operations into the slot. One mutex
 * covers the registered pointers and the filling and release of slots. A slot is released only
 * after the module's own deinit has run, because the release may unload the code behind its
 * operations.
 */
#include "audio/vqe/vqe_module.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "mpi/diag.h"
#include "platform/safe_mem.h"

namespace {

constexpr int32_t kRegisterFailed = AUDIO_UPVQE_ERR(AUDIO_VQE_ERR_ARG);
constexpr size_t kPathMax = 256;

// Guards the registered pointers. It is not recursive, so the helpers ending in _locked expect the
// caller to hold it and do not take it themselves.
std::mutex g_audio_module_mutex;

#define VQE_MODULE_ROW(name) \
  { name, 0, nullptr, name }
// A row's position is the index that audio_get_module_index answers, from 0 for record to 14 for
// wnr; row 15 is the terminator, known by its -1. Each name doubles as the symbol stem, so a
// plug-in's file name and exported symbol carry the same word.
vqe_module_entry g_audio_module_state[VQE_MODULE_ROWS + 1] = {
    VQE_MODULE_ROW("record"),  VQE_MODULE_ROW("hpf"),    VQE_MODULE_ROW("aec"),
    VQE_MODULE_ROW("anr"),     VQE_MODULE_ROW("rnr"),    VQE_MODULE_ROW("hdr"),
    VQE_MODULE_ROW("drc"),     VQE_MODULE_ROW("peq"),    VQE_MODULE_ROW("agc"),
    VQE_MODULE_ROW("eq"),      VQE_MODULE_ROW("mbc"),    VQE_MODULE_ROW("res"),
    VQE_MODULE_ROW("gain"),    VQE_MODULE_ROW("talkv2"), VQE_MODULE_ROW("wnr"),
    {"NULL", -1, nullptr, ""},
};
#undef VQE_MODULE_ROW

// The order in which registration checks, then stores, the handles of a record.
struct RegisterStep {
  const char* row;
  const vqe_module_handle* vqe_module_handle_config::*handle;
};
constexpr RegisterStep kRegisterOrder[] = {
    {"hpf", &vqe_module_handle_config::hpf},       {"aec", &vqe_module_handle_config::aec},
    {"anr", &vqe_module_handle_config::anr},       {"agc", &vqe_module_handle_config::agc},
    {"eq", &vqe_module_handle_config::eq},         {"record", &vqe_module_handle_config::record},
    {"talkv2", &vqe_module_handle_config::talkv2}, {"wnr", &vqe_module_handle_config::wnr},
    {"rnr", &vqe_module_handle_config::rnr},       {"hdr", &vqe_module_handle_config::hdr},
    {"drc", &vqe_module_handle_config::drc},       {"peq", &vqe_module_handle_config::peq},
    {"mbc", &vqe_module_handle_config::mbc},       {"res", &vqe_module_handle_config::res},
    {"gain", &vqe_module_handle_config::gain},
};
static_assert(std::size(kRegisterOrder) == VQE_MODULE_ROWS);

// A handle belongs to a row when its name begins with the row's name ("hpf2" fits "hpf"). A
// chain calls all three operations of every slot it fills, so a handle lacking one fits none.
bool name_fits_row(const vqe_module_entry& row, const vqe_module_handle& handle) {
  // The comparison covers the length of the row's name, so a handle's name may run on but not fall
  // short: "hp" does not fit "hpf", and "peq" does not fit "eq".
  return std::strncmp(handle.name, row.name, std::strlen(row.name)) == 0 &&
         handle.init != nullptr && handle.process != nullptr && handle.deinit != nullptr;
}

vqe_module_entry* find_row(const char* name) {
  int32_t index = 0;
  if (audio_get_module_index(name, &index) != 0) return nullptr;
  return &g_audio_module_state[index];
}

int32_t check_module_handle_locked(const char* row_name, const vqe_module_handle* handle) {
  vqe_module_entry* row = find_row(row_name);
  if (row == nullptr) return -1;
  // An occupied row is refused here, while the store does not look at this field; registering a
  // whole record relies on this check having run first.
  if (row->registered != nullptr) {
    QV_DIAG("module: %s has registered\n", row->name);
    return -1;
  }
  if (!name_fits_row(*row, *handle)) {
    QV_DIAG("handle of module: %s is wrong\n", row->name);
    return -1;
  }
  return 0;
}

int32_t store_module_handle_locked(const char* row_name, const vqe_module_handle* handle) {
  vqe_module_entry* row = find_row(row_name);
  if (row == nullptr) return -1;
  if (!name_fits_row(*row, *handle)) {
    QV_DIAG("handle of module: %s is wrong\n", row->name);
    return -1;
  }
  // The pointer is kept, not a copy, so the handle must stay alive for as long as slots can be
  // filled from this row.
  row->registered = handle;
  return 0;
}

// Takes the name and operations of a checked handle into the slot; operations come last, so a
// failure leaves none of them behind.
int32_t copy_into_slot(const vqe_module_entry& row, const vqe_module_handle& handle,
                       vqe_module_handle& slot) {
  if (!name_fits_row(row, handle)) {
    QV_DIAG("handle of module: %s is wrong\n", row.name);
    return -1;
  }
  // A plug-in's name need not be terminated inside its field: such a name is refused.
  size_t len = strnlen(handle.name, sizeof handle.name);
  // The extra byte is the terminator: "hpf2" has len 4 and copies 5 bytes. Without a terminator
  // strnlen returns the full field size, which selects the error instead of the copy.
  errno_t ret = len < sizeof handle.name
                    ? memcpy_s(slot.name, sizeof slot.name, handle.name, len + 1)
                    : QV_ERANGE;
  if (ret != QV_EOK) {
    QV_DIAG("module_name memcpy_s fail, ret = 0x%x.\n", static_cast<unsigned>(ret));
    return -1;
  }
  slot.init = handle.init;
  slot.process = handle.process;
  slot.deinit = handle.deinit;
  return 0;
}

// A slot whose fill failed keeps no library and no operations.
void clear_failed_slot(vqe_module_handle& slot) {
  // Only a library opened for this slot is closed; a registered handle leaves the flag at 0. The
  // null deinit set below makes close_slots skip the module's deinit.
  if (slot.loaded_by_dlopen == 1) DL_audio_vqe_dlclose(slot.lib);
  slot.lib = nullptr;
  slot.loaded_by_dlopen = 0;
  slot.init = nullptr;
  slot.process = nullptr;
  slot.deinit = nullptr;
}

}  // namespace

extern "C" {

int32_t audio_get_module_index(const char* name, int32_t* index) {
  if (name == nullptr || index == nullptr) return -1;
  for (int32_t i = 0; i <= VQE_MODULE_ROWS; ++i) {
    const vqe_module_entry& row = g_audio_module_state[i];
    if (row.end_marker == -1) break;
    if (std::string_view(row.name) == name) {
      *index = i;
      return 0;
    }
  }
  QV_DIAG("Don't have this module: %s\n", name);
  return -1;
}

int32_t audio_vqe_check_module_handle(const char* row_name, const vqe_module_handle* handle) {
  if (handle == nullptr) {
    QV_DIAG("null handle of module: %s\n", row_name != nullptr ? row_name : "");
    return -1;
  }
  std::lock_guard lock(g_audio_module_mutex);
  return check_module_handle_locked(row_name, handle);
}

int32_t audio_vqe_module_handle_register(const char* row_name, const vqe_module_handle* handle) {
  if (handle == nullptr) {
    QV_DIAG("null handle of module: %s\n", row_name != nullptr ? row_name : "");
    return -1;
  }
  std::lock_guard lock(g_audio_module_mutex);
  return store_module_handle_locked(row_name, handle);
}

int32_t audio_vqe_register_module_handle(const vqe_module_handle_config* config) {
  if (config == nullptr) {
    QV_DIAG("handle_config is null\n");
    return kRegisterFailed;
  }
  // One hold of the mutex over both passes: no other registration can slip in between, so a
  // record either is stored whole or leaves the registry as it was.
  std::lock_guard lock(g_audio_module_mutex);
  // Every handle given is checked before the first one is stored. Each step names a different row,
  // so storing one cannot spoil the check of another. Null handles are skipped, and their rows
  // stay as they were.
  for (const RegisterStep& step : kRegisterOrder) {
    const vqe_module_handle* handle = config->*step.handle;
    if (handle != nullptr && check_module_handle_locked(step.row, handle) != 0) {
      return kRegisterFailed;
    }
  }
  for (const RegisterStep& step : kRegisterOrder) {
    const vqe_module_handle* handle = config->*step.handle;
    if (handle != nullptr && store_module_handle_locked(step.row, handle) != 0) {
      return kRegisterFailed;
    }
  }
  return 0;
}

int32_t MODULE_audio_vqe_module_handle_init(vqe_module_handle* slot, const char* lib_prefix,
                                            const char* module_name) {
  if (slot == nullptr) return -1;
  // The mutex stays held through dlopen, which runs the library's constructors, so those must not
  // call back into the functions here that take it.
  std::lock_guard lock(g_audio_module_mutex);
  vqe_module_entry* row = find_row(module_name);
  if (row == nullptr) return -1;
  slot->lib = nullptr;
  slot->loaded_by_dlopen = 0;
  const vqe_module_handle* handle = row->registered;
  if (handle == nullptr &&
      audio_get_module_dl_handle(lib_prefix, row->name, row->symbol_stem, slot, &handle) != 0) {
    return -1;
  }
  if (copy_into_slot(*row, *handle, *slot) != 0) {
    clear_failed_slot(*slot);
    return -1;
  }
  return 0;
}

int32_t MODULE_audio_vqe_module_handle_deinit(vqe_module_handle* slot) {
  if (slot == nullptr) return 0;
  std::lock_guard lock(g_audio_module_mutex);
  int32_t ret = 0;
  if (slot->loaded_by_dlopen == 1) ret = DL_audio_vqe_dlclose(slot->lib);
  slot->lib = nullptr;
  return ret;
}

int32_t audio_get_module_dl_handle(const char* lib_prefix, const char* module_name,
                                   const char* symbol_stem, vqe_module_handle* slot,
                                   const vqe_module_handle** handle) {
  if (lib_prefix == nullptr || module_name == nullptr || symbol_stem == nullptr ||
      slot == nullptr || handle == nullptr) {
    return -1;
  }
  char text[kPathMax + 1];
  // With prefix "vqe" and module "hpf" this gives "libvqe_hpf.so"; the buffer is then reused for
  // the symbol, "g_audio_hpf_work_handle".
  int ret = snprintf_s(text, sizeof text, kPathMax, "lib%s_%s.so", lib_prefix, module_name);
  if (ret < 0) {
    QV_DIAG("snprintf_s fail, ret:0x%x\n", static_cast<unsigned>(ret));
    return -1;
  }
  if (DL_audio_vqe_dlopen(&slot->lib, text) != 0) return -1;
  ret = snprintf_s(text, sizeof text, kPathMax, "g_audio_%s_work_handle", symbol_stem);
  void* symbol = nullptr;
  if (ret < 0) QV_DIAG("snprintf_s fail, ret:0x%x\n", static_cast<unsigned>(ret));
  // Both failures after the load end here. The library has to be closed on the spot, because the
  // slot is not yet marked as loaded and a later release would leave it open.
  if (ret < 0 || DL_audio_vqe_dlsym(&symbol, slot->lib, text) != 0) {
    DL_audio_vqe_dlclose(slot->lib);
    slot->lib = nullptr;
    return -1;
  }
  // Set only once load and lookup have both succeeded. The symbol is the address of the handle
  // object inside the library, so the answer is valid only while the library stays open.
  slot->loaded_by_dlopen = 1;
  *handle = static_cast<const vqe_module_handle*>(symbol);
  return 0;
}

// RTLD_LAZY puts off binding functions until their first call, so a function the plug-in lacks
// shows up then and not at load time.
int32_t DL_audio_vqe_dlopen(void** lib, const char* path) {
  if (lib == nullptr || path == nullptr) return -1;
  *lib = dlopen(path, RTLD_LAZY);
  if (*lib == nullptr) {
    const char* why = dlerror();
    QV_DIAG("load %s failed (%s): it and the libraries it needs must be on the loader's path\n",
            path, why != nullptr ? why : "");
    return -1;
  }
  return 0;
}

int32_t DL_audio_vqe_dlsym(void** symbol, void* lib, const char* name) {
  if (symbol == nullptr || lib == nullptr) {
    QV_DIAG("func_handle or lib_handle is empty!\n");
    return -1;
  }
  // Clears any earlier error, so that the text read after a failed lookup belongs to this one.
  dlerror();
  *symbol = dlsym(lib, name);
  if (*symbol == nullptr) {
    const char* why = dlerror();
    QV_DIAG("func_name is %s\n", name);
    QV_DIAG("audio_vqe_dlsym fail, msg is %s!\n", why != nullptr ? why : "");
    return -1;
  }
  return 0;
}

int32_t DL_audio_vqe_dlclose(void* lib) {
  if (lib == nullptr) {
    QV_DIAG("lib_handle is empty!\n");
    return -1;
  }
  // The loader counts opens, so two slots using the same plug-in each close it once, and it can be
  // unloaded only after the last close.
  dlclose(lib);
  return 0;
}

}  // extern "C"
