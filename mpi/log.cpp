/*
 * Sends log level and wait-flag settings to the log node as commands and reads log data through
 * its descriptor, which is opened on first use and reopened by the next call after a close.
 */
#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/sys_internal.h"
#include "platform/device.h"
#include "qv_sys.h"

using namespace mpi;

namespace {

constexpr char kLogType = 'L';

int log_command(uint32_t cmd, void* record) { return command(log_node(), 0, cmd, record); }

}  // namespace

extern "C" {

qv_err_code qv_mpi_log_set_level_cfg(const qv_log_level_cfg* cfg) {
  QV_CHECK_NULL(cfg, QV_MOD_ID_SYS);
  return log_command(ioc_w<qv_log_level_cfg>(kLogType, 0), const_cast<qv_log_level_cfg*>(cfg));
}

qv_err_code qv_mpi_log_get_level_cfg(qv_log_level_cfg* cfg) {
  QV_CHECK_NULL(cfg, QV_MOD_ID_SYS);
  // The command word is read-write, so what the caller put in cfg goes to the driver as input and
  // the answer lands in the same record.
  return log_command(ioc_rw<qv_log_level_cfg>(kLogType, 1), cfg);
}

qv_err_code qv_mpi_log_set_wait_flag(int32_t flag) {
  return log_command(ioc_w<int32_t>(kLogType, 3), &flag);
}

int32_t qv_mpi_log_read(void* buf, uint32_t size) {
  QV_CHECK_NULL(buf, QV_MOD_ID_SYS);
  int fd = mpi_log_open_dev();
  // A failed open hands back its negative code where a byte count would stand.
  if (fd < 0) return fd;
  return static_cast<int32_t>(platform::read(fd, buf, size));
}

qv_err_code qv_mpi_log_close(void) {
  log_node().close();
  return QV_SUCCESS;
}

}  // extern "C"

QV_MPI_ALIAS(log_set_level_cfg);
QV_MPI_ALIAS(log_get_level_cfg);
QV_MPI_ALIAS(log_set_wait_flag);
QV_MPI_ALIAS(log_read);
QV_MPI_ALIAS(log_close);
