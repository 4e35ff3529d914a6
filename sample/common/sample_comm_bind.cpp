// One wrapper for every pair of units that the demonstrations bind.
#include <cstdio>

#include "sample/common/sample_comm.h"

namespace {

// Selects which of the two system calls bind_pair makes; both take the same source and destination
// pair.
enum class Op { kBind, kUnbind };

// Makes the call and hands its code back unchanged, so callers see the system's own error value. A
// null call_text suppresses only the printed line, not the returned error.
int32_t bind_pair(Op op, const qv_chn_addr& src, const qv_chn_addr& dst, const char* call_text,
                  const char* func, int line) {
  const qv_err_code ret =
      op == Op::kBind ? wz_mpi_sys_bind(&src, &dst) : wz_mpi_sys_unbind(&src, &dst);
  if (ret != 0 && call_text != nullptr) {
    printf("\033[0;31m%s failed at %s: LINE: %d with %#x!\033[0;39m\n", call_text, func, line,
           static_cast<unsigned>(ret));
  }
  return ret;
}

// Has to be a macro, so that __func__ and __LINE__ name the public wrapper that was called and not
// bind_pair. Callers put each braced address in parentheses, because the preprocessor would
// otherwise split it at its commas.
#define SAMPLE_BIND(op, src, dst, text) bind_pair(op, src, dst, text, __func__, __LINE__)

}  // namespace

extern "C" {

// The layer takes the address's second place and the channel its third, in the same order as pipe
// and channel on the VI side.
int32_t sample_comm_vi_bind_vo(int32_t vi_pipe, int32_t vi_chn, int32_t vo_layer, int32_t vo_chn) {
  return SAMPLE_BIND(Op::kBind, (qv_chn_addr{QV_MOD_ID_VI, vi_pipe, vi_chn}),
                     (qv_chn_addr{QV_MOD_ID_VO, vo_layer, vo_chn}), "wz_mpi_sys_bind(VI-VO)");
}

// Takes the same four numbers as sample_comm_vi_bind_vo and rebuilds the same two addresses from
// them, so the caller has to keep the values it bound with.
int32_t sample_comm_vi_un_bind_vo(int32_t vi_pipe, int32_t vi_chn, int32_t vo_layer,
                                  int32_t vo_chn) {
  return SAMPLE_BIND(Op::kUnbind, (qv_chn_addr{QV_MOD_ID_VI, vi_pipe, vi_chn}),
                     (qv_chn_addr{QV_MOD_ID_VO, vo_layer, vo_chn}), "wz_mpi_sys_unbind(VI-VO)");
}

int32_t sample_comm_vi_bind_vpss(int32_t vi_pipe, int32_t vi_chn, qv_vpss_grp grp,
                                 qv_vpss_chn vpss_chn) {
  return SAMPLE_BIND(Op::kBind, (qv_chn_addr{QV_MOD_ID_VI, vi_pipe, vi_chn}),
                     (qv_chn_addr{QV_MOD_ID_VPSS, grp, vpss_chn}), "wz_mpi_sys_bind(VI-VPSS)");
}

int32_t sample_comm_vi_un_bind_vpss(int32_t vi_pipe, int32_t vi_chn, qv_vpss_grp grp,
                                    qv_vpss_chn vpss_chn) {
  return SAMPLE_BIND(Op::kUnbind, (qv_chn_addr{QV_MOD_ID_VI, vi_pipe, vi_chn}),
                     (qv_chn_addr{QV_MOD_ID_VPSS, grp, vpss_chn}), "wz_mpi_sys_unbind(VI-VPSS)");
}

// An encoder is addressed by its channel alone; the second place of the address is fixed at 0 here
// and in the other VENC wrappers.
int32_t sample_comm_vi_bind_venc(int32_t vi_pipe, int32_t vi_chn, int32_t venc_chn) {
  return SAMPLE_BIND(Op::kBind, (qv_chn_addr{QV_MOD_ID_VI, vi_pipe, vi_chn}),
                     (qv_chn_addr{QV_MOD_ID_VENC, 0, venc_chn}), "wz_mpi_sys_bind(VI-VENC)");
}

int32_t sample_comm_vi_un_bind_venc(int32_t vi_pipe, int32_t vi_chn, int32_t venc_chn) {
  return SAMPLE_BIND(Op::kUnbind, (qv_chn_addr{QV_MOD_ID_VI, vi_pipe, vi_chn}),
                     (qv_chn_addr{QV_MOD_ID_VENC, 0, venc_chn}), "wz_mpi_sys_unbind(VI-VENC)");
}

int32_t sample_comm_vpss_bind_vo(qv_vpss_grp grp, qv_vpss_chn vpss_chn, int32_t vo_layer,
                                 int32_t vo_chn) {
  return SAMPLE_BIND(Op::kBind, (qv_chn_addr{QV_MOD_ID_VPSS, grp, vpss_chn}),
                     (qv_chn_addr{QV_MOD_ID_VO, vo_layer, vo_chn}), "wz_mpi_sys_bind(VPSS-VO)");
}

int32_t sample_comm_vpss_un_bind_vo(qv_vpss_grp grp, qv_vpss_chn vpss_chn, int32_t vo_layer,
                                    int32_t vo_chn) {
  return SAMPLE_BIND(Op::kUnbind, (qv_chn_addr{QV_MOD_ID_VPSS, grp, vpss_chn}),
                     (qv_chn_addr{QV_MOD_ID_VO, vo_layer, vo_chn}), "wz_mpi_sys_unbind(VPSS-VO)");
}

int32_t sample_comm_vpss_bind_venc(qv_vpss_grp grp, qv_vpss_chn vpss_chn, int32_t venc_chn) {
  return SAMPLE_BIND(Op::kBind, (qv_chn_addr{QV_MOD_ID_VPSS, grp, vpss_chn}),
                     (qv_chn_addr{QV_MOD_ID_VENC, 0, venc_chn}), "wz_mpi_sys_bind(VPSS-VENC)");
}

int32_t sample_comm_vpss_un_bind_venc(qv_vpss_grp grp, qv_vpss_chn vpss_chn, int32_t venc_chn) {
  return SAMPLE_BIND(Op::kUnbind, (qv_chn_addr{QV_MOD_ID_VPSS, grp, vpss_chn}),
                     (qv_chn_addr{QV_MOD_ID_VENC, 0, venc_chn}), "wz_mpi_sys_unbind(VPSS-VENC)");
}

// Only the group chooses the destination: the VPSS channel place is fixed at 0, whereas
// sample_comm_vi_bind_vpss lets its caller give it. The decoder side likewise has only a channel,
// with 0 before it.
int32_t sample_comm_vdec_bind_vpss(int32_t vdec_chn, qv_vpss_grp grp) {
  return SAMPLE_BIND(Op::kBind, (qv_chn_addr{QV_MOD_ID_VDEC, 0, vdec_chn}),
                     (qv_chn_addr{QV_MOD_ID_VPSS, grp, 0}), "wz_mpi_sys_bind(VDEC-VPSS)");
}

int32_t sample_comm_vdec_un_bind_vpss(int32_t vdec_chn, qv_vpss_grp grp) {
  return SAMPLE_BIND(Op::kUnbind, (qv_chn_addr{QV_MOD_ID_VDEC, 0, vdec_chn}),
                     (qv_chn_addr{QV_MOD_ID_VPSS, grp, 0}), "wz_mpi_sys_unbind(VDEC-VPSS)");
}

// The null text makes a failure silent here, so the return value is the only sign of it.
int32_t sample_comm_vo_bind_vo(int32_t src_layer, int32_t src_chn, int32_t dst_layer,
                               int32_t dst_chn) {
  return SAMPLE_BIND(Op::kBind, (qv_chn_addr{QV_MOD_ID_VO, src_layer, src_chn}),
                     (qv_chn_addr{QV_MOD_ID_VO, dst_layer, dst_chn}), nullptr);
}

int32_t sample_comm_vo_un_bind_vo(int32_t layer, int32_t chn) {
  // Only the destination is given: the system knows what feeds it.
  const qv_chn_addr dst{QV_MOD_ID_VO, layer, chn};
  qv_chn_addr src{};
  const qv_err_code ret = wz_mpi_sys_get_bind_by_dst(&dst, &src);
  // When the lookup fails there is no source to name, so its code is returned, without a printed
  // line, and no unbind is tried.
  if (ret != 0) return ret;
  return SAMPLE_BIND(Op::kUnbind, src, dst, nullptr);
}

}  // extern "C"
