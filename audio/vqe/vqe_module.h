// The enhancement module registry: which handle serves each module name, and how a chain fills
// one of its module slots from a registered handle or else from a plug-in library.
#pragma once

#include <cstdint>

#include "audio_vqe.h"

extern "C" {

#define VQE_MODULE_ROWS 15

// One registry row.
typedef struct {
  char name[VQE_MODULE_NAME_LEN];
  int32_t end_marker;  // -1 only on the terminator row
  const vqe_module_handle* registered;
  char symbol_stem[VQE_MODULE_NAME_LEN];  // the middle of the plug-in's symbol name
} vqe_module_entry;

// Check and store one handle in the named row; 0 or -1.
int32_t audio_vqe_check_module_handle(const char* row_name, const vqe_module_handle* handle);
int32_t audio_vqe_module_handle_register(const char* row_name, const vqe_module_handle* handle);
// The row of a name (exact match); 0 or -1.
int32_t audio_get_module_index(const char* name, int32_t* index);

// Fills a chain's module slot for the named module (lib_prefix "vqe" in the chains): the
// registered handle, else the plug-in "lib<prefix>_<name>.so". 0, or -1 with the slot holding
// no operations and no library.
int32_t MODULE_audio_vqe_module_handle_init(vqe_module_handle* slot, const char* lib_prefix,
                                            const char* module_name);
// Releases a slot (closes its plug-in library); 0, or -1 when closing failed.
int32_t MODULE_audio_vqe_module_handle_deinit(vqe_module_handle* slot);

// Loads the plug-in into the slot's lib and answers its exported handle.
int32_t audio_get_module_dl_handle(const char* lib_prefix, const char* module_name,
                                   const char* symbol_stem, vqe_module_handle* slot,
                                   const vqe_module_handle** handle);

int32_t DL_audio_vqe_dlopen(void** lib, const char* path);
int32_t DL_audio_vqe_dlsym(void** symbol, void* lib, const char* name);
int32_t DL_audio_vqe_dlclose(void* lib);

}  // extern "C"

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(vqe_module_entry) == 48);
#endif
