/*
 * Provides the library's system-level calls as commands of type 'Y' on "/dev/sys". Setters and
 * getters wrap a record or a single word and send it through sys_write, sys_read or sys_command,
 * which share one descriptor slot. qv_mpi_sys_init sends command 0, caches the driver's timer
 * setting and then runs the module init hooks; qv_mpi_sys_exit runs the exit hooks first and sends
 * command 1 last, and both hold sys_init_mutex. The descriptor outlives that pair:
 * qv_mpi_sys_close_fd closes it, with the memory-zone and log nodes, under the mutex that all
 * three nodes share.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include <algorithm>
#include <atomic>

#include "mpi/audio/audio_modules.h"
#include "mpi/bind_registry.h"
#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/sys_internal.h"
#include "mpi/venc_internal.h"
#include "platform/device.h"
#include "platform/safe_mem.h"
#include "qv_rgn.h"
#include "qv_sys.h"

namespace mpi {
namespace {

constexpr char kSysType = 'Y';
constexpr qv_err_code kSysNotReady = not_ready(QV_MOD_ID_SYS);
constexpr qv_err_code kSysNullPtr = err(QV_MOD_ID_SYS, QV_ERR_NULL_PTR);
constexpr qv_err_code kSysIllegalParam = err(QV_MOD_ID_SYS, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kSysBusy = err(QV_MOD_ID_SYS, QV_ERR_BUSY);
constexpr char kVersion[] = "QV_VERSION=WZ710V300V2.0.1.0 B010 Release";

// Record of command 14. The record size is encoded in the command number, so a layout change would
// also change the command the driver sees; the assertion below stops that at compile time.
struct sys_kernel_cfg {
  uint32_t hr_timer;
  uint32_t reserved;
};
static_assert(sizeof(sys_kernel_cfg) == 8);

// Carries both halves of a scaling setting in one driver call: command 24 sends range and level,
// command 25 sends the range and receives the level. It is filled by position, so the field order
// matters to the callers as well as to the driver.
struct sys_scale_coef {
  qv_scale_range range;
  qv_scale_coef_level level;
};
static_assert(sizeof(sys_scale_coef) == 24);

// Written by qv_mpi_sys_init under the init mutex but read by mpi_sys_get_hr_timer without it,
// hence atomic. It reads 0 until an init has fetched the kernel configuration, and exit does not
// reset it.
std::atomic<int32_t> g_hr_timer{0};

void perror_open(const char* what) { std::perror(what); }

const NodeDesc kSysDesc{"/dev/sys", O_RDWR, QV_MOD_ID_SYS, kSysNotReady,
                        [](int, int) { perror_open("open sys"); }};
const NodeDesc kMmzDesc{"/dev/mmz_userdev", O_RDWR, QV_MOD_ID_SYS, kSysNotReady,
                        [](int, int) { perror_open("open mmz_userdev"); }};
const NodeDesc kLogDesc{"/dev/logkvr", O_RDWR, QV_MOD_ID_SYS, kSysNotReady,
                        [](int, int) { perror_open("open"); }};

// Opens "/dev/sys" and sends one command on it.
int sys_command(uint32_t cmd, void* record = nullptr) { return command(sys_node(), 0, cmd, record); }

template <class Record>
int sys_write(uint32_t nr, const Record* record) {
  // command() takes a mutable pointer for both directions, so the const has to be cast away; the
  // ioc_w encoding marks the record as input to the driver.
  return sys_command(ioc_w<Record>(kSysType, nr), const_cast<Record*>(record));
}

template <class Record>
int sys_read(uint32_t nr, Record* record) {
  return sys_command(ioc_r<Record>(kSysType, nr), record);
}

// The parameter is a local copy, which gives a plain value an address to send. Word also fixes the
// size in the command number: a uint64_t pts is sent as 8 bytes, an int32_t mode as 4, so changing
// a caller's parameter type changes its command.
template <class Word>
int sys_write_word(uint32_t nr, Word value) {
  return sys_write(nr, &value);
}

// Zeroes the record first, so a failed call leaves zeros rather than indeterminate values. An open
// failure is passed on as it is, while a failed command is reported as kSysNotReady whatever the
// driver returned.
qv_err_code mpi_sys_get_kernel_cfg(sys_kernel_cfg* cfg) {
  *cfg = {};
  int fd = mpi_sys_open_dev();
  if (fd < 0) return fd;
  if (command(fd, ioc_r<sys_kernel_cfg>(kSysType, 14), cfg) != 0) {
    QV_DIAG("system get kernel config failed!\n");
    return kSysNotReady;
  }
  return QV_SUCCESS;
}

}  // namespace

// A function-local static is built on first use, also when that use comes from another file's
// static initialiser, and C++ makes that first use thread-safe.
std::mutex& sys_fd_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& sys_init_mutex() {
  static std::mutex m;
  return m;
}

// One slot, index 0, serves the whole process. Fetching the mutex while the slot object is being
// constructed completes the mutex first, so at process end it is destroyed after the slots that
// point to it.
NodeSlots& sys_node() {
  static NodeSlots slots(kSysDesc, 1, &sys_fd_mutex());
  return slots;
}

NodeSlots& mmz_node() {
  static NodeSlots slots(kMmzDesc, 1, &sys_fd_mutex());
  return slots;
}

NodeSlots& log_node() {
  static NodeSlots slots(kLogDesc, 1, &sys_fd_mutex());
  return slots;
}

// The table is mutable and returned by reference, so a replaced row takes effect at the next init
// or exit. Array position is execution order, and audio exit does not mirror audio init: ao starts
// third but stops last. The lambdas adapt exit functions to the void signature and drop their
// results, so a failing module exit is not reported.
SysModuleHooks& sys_module_hooks() {
  static SysModuleHooks hooks{
      .bind_init = mpi_sys_bind_init,
      .audio_init = {{{"initialize audio mpi failed!\n", mpi_aio_init},
                      {"initialize ai mpi failed!\n", mpi_ai_init},
                      {"initialize ao mpi failed!\n", mpi_ao_init},
                      {"initialize aenc mpi failed!\n", mpi_aenc_init},
                      {"initialize adec mpi failed!\n", mpi_adec_init}}},
      .venc_init = mpi_venc_init,
      .audio_exit = {[] { mpi_aio_exit(); }, [] { mpi_ai_exit(); }, [] { mpi_aenc_exit(); }, mpi_adec_exit, [] { mpi_ao_exit(); }},
      .bind_exit = mpi_sys_bind_exit,
      .venc_exit = [] { mpi_venc_exit(); },
      .rgn_exit = [] { mpi_rgn_exit(); },
  };
  return hooks;
}

// Stops at the first step that returns non-zero and prints that row's own line. If ao fails, for
// instance, aenc and adec are not run, and qv_mpi_sys_init returns before it reaches venc.
int mpi_audio_init() {
  for (const auto& step : sys_module_hooks().audio_init) {
    if (step.init != nullptr && step.init() != 0) {
      QV_DIAG("%s", step.failure_line);
      return -1;
    }
  }
  return 0;
}

// Runs every filled row; unlike mpi_audio_init it has no result to test and so never stops early.
void mpi_audio_exit() {
  for (auto exit : sys_module_hooks().audio_exit) {
    if (exit != nullptr) exit();
  }
}

}  // namespace mpi

using namespace mpi;

extern "C" {

int32_t mpi_sys_get_hr_timer(void) { return g_hr_timer.load(); }

// The order matters: the driver accepts command 0 before its configuration is read, and the
// modules start only once g_hr_timer holds the value from the driver. A failure at any checked
// step returns at once and skips the later ones.
qv_err_code qv_mpi_sys_init(void) {
  int fd = mpi_sys_open_dev();
  if (fd < 0) return fd;
  // Taken after the open and held to the end, so a concurrent init or exit cannot interleave its
  // hooks with these.
  std::lock_guard lock(sys_init_mutex());
  int ret = command(fd, ioc_none(kSysType, 0));
  if (ret != 0) return ret;

  sys_kernel_cfg cfg;
  ret = mpi_sys_get_kernel_cfg(&cfg);
  if (ret != QV_SUCCESS) {
    QV_DIAG("get kernel config failed!\n");
    return ret;
  }
  g_hr_timer.store(static_cast<int32_t>(cfg.hr_timer));

  auto& hooks = sys_module_hooks();
  if (hooks.bind_init != nullptr) hooks.bind_init();
  if (mpi_audio_init() != 0) {
    QV_DIAG("initialize audio mpi failed!\n");
    return kSysNotReady;
  }
  if (hooks.venc_init != nullptr && hooks.venc_init() != 0) {
    QV_DIAG("initialize venc mpi failed!\n");
    return kSysNotReady;
  }
  return QV_SUCCESS;
}

// Takes modules down while the driver is still up, then sends command 1, whose result is the only
// one returned. The descriptor stays open for later calls.
qv_err_code qv_mpi_sys_exit(void) {
  int fd = mpi_sys_open_dev();
  if (fd < 0) return fd;
  std::lock_guard lock(sys_init_mutex());
  mpi_audio_exit();
  auto& hooks = sys_module_hooks();
  // The three hooks share one pointer type, which lets the braced list be iterated directly; its
  // order is the order of shutdown. The rgn module appears only here, having no init hook.
  for (auto exit : {hooks.bind_exit, hooks.venc_exit, hooks.rgn_exit}) {
    if (exit != nullptr) exit();
  }
  return command(fd, ioc_none(kSysType, 1));
}

qv_err_code qv_mpi_sys_get_version(char version[QV_SYS_VERSION_LEN]) {
  if (version == nullptr) return kSysNullPtr;
  // sizeof counts the terminator, so the 42-byte string gives a count of 41 characters, capped by
  // the caller's buffer length. No device is opened, so this works before init.
  size_t len = std::min(sizeof kVersion - 1, static_cast<size_t>(QV_SYS_VERSION_LEN));
  if (snprintf_s(version, QV_SYS_VERSION_LEN, len, "%s", kVersion) < 0) return kSysIllegalParam;
  return QV_SUCCESS;
}

qv_err_code qv_mpi_sys_set_cfg(const qv_sys_cfg* cfg) {
  QV_CHECK_NULL(cfg, QV_MOD_ID_SYS);
  return sys_write(2, cfg);
}

qv_err_code qv_mpi_sys_get_cfg(qv_sys_cfg* cfg) {
  QV_CHECK_NULL(cfg, QV_MOD_ID_SYS);
  return sys_read(3, cfg);
}

qv_err_code qv_mpi_sys_init_pts_base(uint64_t pts) { return sys_write_word(4, pts); }

qv_err_code qv_mpi_sys_sync_pts(uint64_t pts) { return sys_write_word(5, pts); }

qv_err_code qv_mpi_sys_get_cur_pts(uint64_t* pts) {
  if (pts == nullptr) return kSysNullPtr;
  return sys_read(6, pts);
}

// Reports any driver failure as kSysNotReady, whereas qv_mpi_sys_get_chip_id below passes the
// driver's own result to the caller.
qv_err_code qv_mpi_sys_get_custom_code(uint32_t* code) {
  QV_CHECK_NULL(code, QV_MOD_ID_SYS);
  if (sys_read(13, code) != 0) {
    QV_DIAG("system get customer ID failed!\n");
    return kSysNotReady;
  }
  return QV_SUCCESS;
}

qv_err_code qv_mpi_sys_get_chip_id(uint32_t* chip_id) {
  QV_CHECK_NULL(chip_id, QV_MOD_ID_SYS);
  return sys_read(15, chip_id);
}

qv_err_code qv_mpi_sys_set_vi_vpss_mode(const qv_vi_vpss_mode* mode) {
  QV_CHECK_NULL(mode, QV_MOD_ID_SYS);
  return sys_write(16, mode);
}

qv_err_code qv_mpi_sys_get_vi_vpss_mode(qv_vi_vpss_mode* mode) {
  QV_CHECK_NULL(mode, QV_MOD_ID_SYS);
  return sys_read(17, mode);
}

qv_err_code qv_mpi_sys_set_vi_video_mode(int32_t mode) { return sys_write_word(18, mode); }

qv_err_code qv_mpi_sys_get_vi_video_mode(int32_t* mode) {
  QV_CHECK_NULL(mode, QV_MOD_ID_SYS);
  return sys_read(19, mode);
}

qv_err_code qv_mpi_sys_get_unique_id(qv_unique_id* id) {
  QV_CHECK_NULL(id, QV_MOD_ID_SYS);
  return sys_read(20, id);
}

qv_err_code qv_mpi_sys_set_tuning_connect(int32_t connect) { return sys_write_word(21, connect); }

qv_err_code qv_mpi_sys_get_tuning_connect(int32_t* connect) {
  QV_CHECK_NULL(connect, QV_MOD_ID_SYS);
  return sys_read(22, connect);
}

qv_err_code qv_mpi_sys_set_time_zone(int32_t zone) { return sys_write_word(26, zone); }

qv_err_code qv_mpi_sys_get_time_zone(int32_t* zone) {
  QV_CHECK_NULL(zone, QV_MOD_ID_SYS);
  return sys_read(27, zone);
}

qv_err_code qv_mpi_sys_set_gps_info(const qv_gps_info* info) {
  QV_CHECK_NULL(info, QV_MOD_ID_SYS);
  return sys_write(28, info);
}

qv_err_code qv_mpi_sys_get_gps_info(qv_gps_info* info) {
  QV_CHECK_NULL(info, QV_MOD_ID_SYS);
  return sys_read(29, info);
}

qv_err_code qv_mpi_sys_set_raw_frame_compress_param(const qv_raw_frame_compress_param* param) {
  QV_CHECK_NULL(param, QV_MOD_ID_SYS);
  return sys_write(30, param);
}

qv_err_code qv_mpi_sys_get_raw_frame_compress_param(qv_raw_frame_compress_param* param) {
  QV_CHECK_NULL(param, QV_MOD_ID_SYS);
  return sys_read(31, param);
}

qv_err_code qv_mpi_sys_set_schedule_mode(const qv_schedule_mode* mode) {
  QV_CHECK_NULL(mode, QV_MOD_ID_SYS);
  return sys_write(32, mode);
}

qv_err_code qv_mpi_sys_get_schedule_mode(qv_schedule_mode* mode) {
  QV_CHECK_NULL(mode, QV_MOD_ID_SYS);
  return sys_read(33, mode);
}

// Sends a channel and a zone name in one record. A null name is accepted and leaves the name field
// zeroed.
qv_err_code qv_mpi_sys_set_mem_cfg(const qv_chn_addr* chn, const char* mmz_name) {
  QV_CHECK_NULL(chn, QV_MOD_ID_SYS);
  qv_sys_mem_cfg cfg{};
  if (mmz_name != nullptr) {
    // strnlen looks at no more than QV_MMZ_NAME_LEN bytes, so an unterminated name is refused
    // without reading further. The longest accepted name is QV_MMZ_NAME_LEN - 1 characters, which
    // leaves room for the terminator.
    if (strnlen(mmz_name, QV_MMZ_NAME_LEN) >= QV_MMZ_NAME_LEN) {
      QV_DIAG("mmz name is too long\n");
      return kSysIllegalParam;
    }
    if (strncpy_s(cfg.mmz_name, sizeof cfg.mmz_name, mmz_name, QV_MMZ_NAME_LEN - 1) != QV_EOK) {
      QV_DIAG("copy err!\n");
      return kSysIllegalParam;
    }
  }
  cfg.chn = *chn;
  return sys_write(11, &cfg);
}

qv_err_code qv_mpi_sys_get_mem_cfg(const qv_chn_addr* chn, char mmz_name[QV_MMZ_NAME_LEN]) {
  QV_CHECK_NULL(chn, QV_MOD_ID_SYS);
  qv_sys_mem_cfg cfg{};
  cfg.chn = *chn;
  // Read-write, because the channel goes in and the name comes back in the same record.
  int ret = sys_command(ioc_rw<qv_sys_mem_cfg>(kSysType, 12), &cfg);
  // A null mmz_name is allowed: the caller then gets just the driver's result and nothing is
  // copied.
  if (ret != 0 || mmz_name == nullptr) return ret;
  // The driver's name is bounded by its field: one without a terminator is refused, not copied.
  if (strncpy_s(mmz_name, QV_MMZ_NAME_LEN, cfg.mmz_name, sizeof cfg.mmz_name) != QV_EOK) {
    return kSysIllegalParam;
  }
  return QV_SUCCESS;
}

qv_err_code qv_mpi_sys_set_scale_coef_level(const qv_scale_range* range,
                                            const qv_scale_coef_level* level) {
  QV_CHECK_NULL(range, QV_MOD_ID_SYS);
  QV_CHECK_NULL(level, QV_MOD_ID_SYS);
  sys_scale_coef rec{*range, *level};
  return sys_write(24, &rec);
}

qv_err_code qv_mpi_sys_get_scale_coef_level(const qv_scale_range* range,
                                            qv_scale_coef_level* level) {
  QV_CHECK_NULL(range, QV_MOD_ID_SYS);
  QV_CHECK_NULL(level, QV_MOD_ID_SYS);
  sys_scale_coef rec{*range, {}};
  int ret = sys_command(ioc_rw<sys_scale_coef>(kSysType, 25), &rec);
  // The level is copied out only on success, so a failed query leaves the caller's structure
  // untouched.
  if (ret == 0) *level = rec.level;
  return ret;
}

// Holds the shared mutex across all three closes. It works in the order log, sys, mmz and returns
// kSysBusy at the first failure, so if sys fails to close, mmz is not attempted.
qv_err_code qv_mpi_sys_close_fd(void) {
  std::lock_guard lock(sys_fd_mutex());
  struct Step {
    NodeSlots& node;
    const char* line;
  };
  for (const Step& step : {Step{log_node(), "close log fail"}, Step{sys_node(), "close SYS fail"},
                           Step{mmz_node(), "close mmz fail"}}) {
    if (step.node.close_locked() != 0) {
      std::perror(step.line);
      return kSysBusy;
    }
  }
  return QV_SUCCESS;
}

}  // extern "C"

// One line for each qv_mpi_ entry point above, named without that prefix. A new entry point needs
// its own line here.
QV_MPI_ALIAS(sys_init);
QV_MPI_ALIAS(sys_exit);
QV_MPI_ALIAS(sys_get_version);
QV_MPI_ALIAS(sys_set_cfg);
QV_MPI_ALIAS(sys_get_cfg);
QV_MPI_ALIAS(sys_init_pts_base);
QV_MPI_ALIAS(sys_sync_pts);
QV_MPI_ALIAS(sys_get_cur_pts);
QV_MPI_ALIAS(sys_get_custom_code);
QV_MPI_ALIAS(sys_get_chip_id);
QV_MPI_ALIAS(sys_set_vi_vpss_mode);
QV_MPI_ALIAS(sys_get_vi_vpss_mode);
QV_MPI_ALIAS(sys_set_vi_video_mode);
QV_MPI_ALIAS(sys_get_vi_video_mode);
QV_MPI_ALIAS(sys_get_unique_id);
QV_MPI_ALIAS(sys_set_tuning_connect);
QV_MPI_ALIAS(sys_get_tuning_connect);
QV_MPI_ALIAS(sys_set_time_zone);
QV_MPI_ALIAS(sys_get_time_zone);
QV_MPI_ALIAS(sys_set_gps_info);
QV_MPI_ALIAS(sys_get_gps_info);
QV_MPI_ALIAS(sys_set_raw_frame_compress_param);
QV_MPI_ALIAS(sys_get_raw_frame_compress_param);
QV_MPI_ALIAS(sys_set_schedule_mode);
QV_MPI_ALIAS(sys_get_schedule_mode);
QV_MPI_ALIAS(sys_set_mem_cfg);
QV_MPI_ALIAS(sys_get_mem_cfg);
QV_MPI_ALIAS(sys_set_scale_coef_level);
QV_MPI_ALIAS(sys_get_scale_coef_level);
QV_MPI_ALIAS(sys_close_fd);
