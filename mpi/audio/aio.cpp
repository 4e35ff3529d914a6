/*
 * Passes the audio module parameters to the driver behind /dev/aio and hands an application's
 * record of enhancement modules to the VQE framework. A parameter call checks its pointer, opens
 * the single shared node on demand and issues one ioctl; a negative open result is already the
 * error code and is returned as it is. Registration is refused while the initialised flag is 1, so
 * it must come before mpi_aio_init or after mpi_aio_exit. The table of member pointers drives both
 * the check for an empty record and the copy into the framework's layout.
 */
#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "mpi/audio/audio_modules.h"
#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/node.h"
#include "qv_aio.h"

namespace mpi {
namespace {

constexpr char kAioType = 'S';
constexpr qv_err_code kAioNullPtr = err(QV_MOD_ID_AIO, QV_ERR_NULL_PTR);
constexpr qv_err_code kAioIllegalParam = err(QV_MOD_ID_AIO, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kAioNotPerm = err(QV_MOD_ID_AIO, QV_ERR_NOT_PERM);
constexpr qv_err_code kAioProcessFailed = err(QV_MOD_ID_AIO, QV_ERR_AUDIO_PROCESS);

constexpr uint32_t kAioSetModParam = ioc_w<qv_audio_mod_param>(kAioType, 0);
constexpr uint32_t kAioGetModParam = ioc_r<qv_audio_mod_param>(kAioType, 1);
// The encoded numbers contain the size of qv_audio_mod_param, so a change to that type would
// silently alter the request codes; the assertion stops the build instead. 0x40045300 is the write
// direction, size 4, type 0x53 ('S') and number 0.
static_assert(kAioSetModParam == 0x40045300 && kAioGetModParam == 0x80045301);

// Written only by system init and exit (under the system mutex); read by registration.
std::atomic<int32_t> g_aio_initialised{0};

std::mutex& aio_mutex() {
  static std::mutex m;
  return m;
}

const NodeDesc kAioDesc{"/dev/aio", O_RDWR, QV_MOD_ID_AIO, not_ready(QV_MOD_ID_AIO),
                        [](int, int) { std::puts("open aio dev fail"); }};

NodeSlots& aio_node() {
  static NodeSlots slots(kAioDesc, 1, &aio_mutex());
  return slots;
}

int mpi_aio_open_dev() { return aio_node().open(); }

// Which framework row each slot of the application's record goes to; the reserved slots go
// nowhere.
struct RegisterSlot {
  const vqe_module_handle* qv_audio_vqe_register_cfg::*from;
  const vqe_module_handle* vqe_module_handle_config::*to;
};
constexpr RegisterSlot kRegisterSlots[] = {
    {&qv_audio_vqe_register_cfg::resample, &vqe_module_handle_config::res},
    {&qv_audio_vqe_register_cfg::hpf, &vqe_module_handle_config::hpf},
    {&qv_audio_vqe_register_cfg::hdr, &vqe_module_handle_config::hdr},
    {&qv_audio_vqe_register_cfg::gain, &vqe_module_handle_config::gain},
    {&qv_audio_vqe_register_cfg::record, &vqe_module_handle_config::record},
    {&qv_audio_vqe_register_cfg::aec, &vqe_module_handle_config::aec},
    {&qv_audio_vqe_register_cfg::anr, &vqe_module_handle_config::anr},
    {&qv_audio_vqe_register_cfg::agc, &vqe_module_handle_config::agc},
    {&qv_audio_vqe_register_cfg::eq, &vqe_module_handle_config::eq},
    {&qv_audio_vqe_register_cfg::rnr, &vqe_module_handle_config::rnr},
    {&qv_audio_vqe_register_cfg::drc, &vqe_module_handle_config::drc},
    {&qv_audio_vqe_register_cfg::peq, &vqe_module_handle_config::peq},
};

// Returns 0 as soon as one handle is set, with the reserved slots counting as well, and -1 only
// when every slot is null.
int mpi_audio_check_vqe_register_cfg(const qv_audio_vqe_register_cfg* cfg) {
  for (const RegisterSlot& slot : kRegisterSlots) {
    if (cfg->*slot.from != nullptr) return 0;
  }
  for (const vqe_module_handle* reserved : cfg->reserved) {
    if (reserved != nullptr) return 0;
  }
  QV_DIAG("All handle of VQE register config is NULL!\n");
  return -1;
}

// The record starts zeroed, so a framework slot without a row in kRegisterSlots stays null.
vqe_module_handle_config framework_record(const qv_audio_vqe_register_cfg& cfg) {
  vqe_module_handle_config handles{};
  for (const RegisterSlot& slot : kRegisterSlots) handles.*slot.to = cfg.*slot.from;
  return handles;
}

}  // namespace

int mpi_aio_init() {
  g_aio_initialised.store(1);
  return 0;
}

int mpi_aio_exit() {
  g_aio_initialised.store(0);
  return 0;
}

}  // namespace mpi

using namespace mpi;

extern "C" {

qv_err_code qv_mpi_audio_set_mod_param(const qv_audio_mod_param* param) {
  if (param == nullptr) return kAioNullPtr;
  int fd = mpi_aio_open_dev();
  if (fd < 0) return fd;
  return command(fd, kAioSetModParam, const_cast<qv_audio_mod_param*>(param));
}

qv_err_code qv_mpi_audio_get_mod_param(qv_audio_mod_param* param) {
  if (param == nullptr) return kAioNullPtr;
  int fd = mpi_aio_open_dev();
  if (fd < 0) return fd;
  return command(fd, kAioGetModParam, param);
}

// The record is judged before the state, so an empty one gives the illegal parameter code even
// after init, and a good one then gives the not permitted code.
qv_err_code qv_mpi_audio_register_vqe_mod(const qv_audio_vqe_register_cfg* cfg) {
  if (cfg == nullptr) return kAioNullPtr;
  if (mpi_audio_check_vqe_register_cfg(cfg) != 0) {
    QV_DIAG("check vqe module register parameter failed!\n");
    return kAioIllegalParam;
  }
  if (g_aio_initialised.load() == 1) {
    QV_DIAG("vqe module register should before system int!\n");
    return kAioNotPerm;
  }
  vqe_module_handle_config handles = framework_record(*cfg);
  if (audio_vqe_register_module_handle(&handles) != 0) {
    QV_DIAG("register vqe module failed!\n");
    return kAioProcessFailed;
  }
  return QV_SUCCESS;
}

}  // extern "C"

QV_MPI_ALIAS(audio_set_mod_param);
QV_MPI_ALIAS(audio_get_mod_param);
QV_MPI_ALIAS(audio_register_vqe_mod);
