/*
 * Implements the public calls that link a source channel to destinations and look such links up.
 * Each call copies the caller's address into a record, normalises it and takes one of two routes:
 * audio decoder sources go to the in-process registry, other sources to the system driver as a
 * command. A query by destination does not know the source yet, so for an audio output it tries
 * the registry first and the driver second.
 */
#include "mpi/bind_records.h"
#include "mpi/bind_registry.h"
#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/sys_internal.h"
#include "platform/safe_mem.h"
#include "qv_bind.h"

using namespace mpi;

namespace {

constexpr qv_err_code kIllegalParam = err(QV_MOD_ID_SYS, QV_ERR_ILLEGAL_PARAM);

// The driver's copy of a pair, normalised; the caller's records stay as they are.
qv_err_code make_bind_record(const qv_chn_addr* src, const qv_chn_addr* dst, sys_bind_record* rec) {
  if (memcpy_s(&rec->src, sizeof rec->src, src, sizeof *src) != QV_EOK ||
      memcpy_s(&rec->dst, sizeof rec->dst, dst, sizeof *dst) != QV_EOK) {
    return kIllegalParam;
  }
  // Binding, unbinding and the queries must agree on one form of an address: a video input source
  // given with device 3 is bound and looked up as device 0.
  rec->src = normalised_bind_src(rec->src);
  rec->dst = normalised_bind_dst(rec->dst);
  return QV_SUCCESS;
}

// Audio decoders decode in this process, so their binds live in the in-process registry.
bool in_process(const qv_chn_addr& src) { return src.mod_id == QV_MOD_ID_ADEC; }

int sys_command(uint32_t cmd, void* record) { return command(sys_node(), 0, cmd, record); }

using RegistryPairFn = qv_err_code (*)(const qv_chn_addr*, const qv_chn_addr*);

qv_err_code bind_or_unbind(const qv_chn_addr* src, const qv_chn_addr* dst, uint32_t cmd,
                           RegistryPairFn in_process_fn) {
  sys_bind_record rec;
  qv_err_code ret = make_bind_record(src, dst, &rec);
  if (ret != QV_SUCCESS) return ret;
  // The driver never hears of these links, so bind and unbind have to choose the route by the same
  // test.
  if (in_process(rec.src)) return in_process_fn(&rec.src, &rec.dst);
  return sys_command(cmd, &rec);
}

}  // namespace

extern "C" {

qv_err_code qv_mpi_sys_bind(const qv_chn_addr* src, const qv_chn_addr* dst) {
  QV_CHECK_NULL(src, QV_MOD_ID_SYS);
  QV_CHECK_NULL(dst, QV_MOD_ID_SYS);
  return bind_or_unbind(src, dst, kSysBindCmd, mpi_sys_bind);
}

qv_err_code qv_mpi_sys_unbind(const qv_chn_addr* src, const qv_chn_addr* dst) {
  QV_CHECK_NULL(src, QV_MOD_ID_SYS);
  QV_CHECK_NULL(dst, QV_MOD_ID_SYS);
  return bind_or_unbind(src, dst, kSysUnbindCmd, mpi_sys_unbind);
}

qv_err_code qv_mpi_sys_get_bind_by_dst(const qv_chn_addr* dst, qv_chn_addr* src) {
  QV_CHECK_NULL(src, QV_MOD_ID_SYS);
  QV_CHECK_NULL(dst, QV_MOD_ID_SYS);
  // The driver's record carries the caller's result record in its source part.
  sys_bind_record rec;
  qv_err_code ret = make_bind_record(src, dst, &rec);
  if (ret != QV_SUCCESS) return ret;
  // The registry fails when it knows no source for this output; the driver is then asked, since a
  // source outside the registry may feed it.
  bool answered = dst->mod_id == QV_MOD_ID_AO && mpi_sys_get_bind_by_dest(&rec.dst, &rec.src) == 0;
  if (!answered) {
    ret = sys_command(kSysGetBindByDstCmd, &rec);
    if (ret != 0) return ret;
  }
  if (memcpy_s(src, sizeof *src, &rec.src, sizeof rec.src) != QV_EOK) return kIllegalParam;
  return QV_SUCCESS;
}

qv_err_code qv_mpi_sys_get_bind_by_src(const qv_chn_addr* src, qv_bind_dest_list* dests) {
  QV_CHECK_NULL(src, QV_MOD_ID_SYS);
  QV_CHECK_NULL(dests, QV_MOD_ID_SYS);
  // Zeroed, so the list part of the record holds no stale stack bytes when it goes to the driver.
  sys_bind_by_src_record rec{};
  if (memcpy_s(&rec.src, sizeof rec.src, src, sizeof *src) != QV_EOK) return kIllegalParam;
  rec.src = normalised_bind_src(rec.src);
  if (in_process(rec.src)) return mpi_sys_get_bind_by_src(&rec.src, dests);
  int ret = sys_command(kSysGetBindBySrcCmd, &rec);
  if (ret != 0) return ret;
  if (memcpy_s(dests, sizeof *dests, &rec.dests, sizeof rec.dests) != QV_EOK) return kIllegalParam;
  return QV_SUCCESS;
}

}  // extern "C"

QV_MPI_ALIAS(sys_bind);
QV_MPI_ALIAS(sys_unbind);
QV_MPI_ALIAS(sys_get_bind_by_dst);
QV_MPI_ALIAS(sys_get_bind_by_src);
