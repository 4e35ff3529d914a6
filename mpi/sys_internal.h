// What the system module shares with the memory-zone, logging and binding code of the library.
#pragma once

#include <array>
#include <mutex>

#include "mpi/node.h"

namespace mpi {

// The descriptor mutex covers opening and closing of the three system nodes together; the
// initialisation mutex covers system init and exit, uncached mapping and memory-zone allocation.
std::mutex& sys_fd_mutex();
std::mutex& sys_init_mutex();

NodeSlots& sys_node();
NodeSlots& mmz_node();
NodeSlots& log_node();

inline int mpi_sys_open_dev() { return sys_node().open(); }
inline int mpi_sys_open_mmz_dev() { return mmz_node().open(); }
inline int mpi_log_open_dev() { return log_node().open(); }

// The modules that system initialisation and exit drive, in their fixed order. A module fills
// its row when it lands; an empty row is skipped. Tests may swap a row to make a step fail.
struct AudioInitStep {
  const char* failure_line;
  int (*init)();
};

struct SysModuleHooks {
  int (*bind_init)();
  std::array<AudioInitStep, 5> audio_init;  // aio, ai, ao, aenc, adec
  int (*venc_init)();
  std::array<void (*)(), 5> audio_exit;     // aio, ai, aenc, adec, ao
  void (*bind_exit)();
  void (*venc_exit)();
  void (*rgn_exit)();
};

SysModuleHooks& sys_module_hooks();

int mpi_audio_init();
void mpi_audio_exit();

}  // namespace mpi
