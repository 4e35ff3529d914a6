/* Binding of units: a bound source channel delivers every frame it produces to its
 * destinations. */
#ifndef QV_BIND_H
#define QV_BIND_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_MPI_API(qv_err_code, sys_bind, (const qv_chn_addr* src, const qv_chn_addr* dst));
QV_MPI_API(qv_err_code, sys_unbind, (const qv_chn_addr* src, const qv_chn_addr* dst));
QV_MPI_API(qv_err_code, sys_get_bind_by_dst, (const qv_chn_addr* dst, qv_chn_addr* src));
QV_MPI_API(qv_err_code, sys_get_bind_by_src, (const qv_chn_addr* src, qv_bind_dest_list* dests));

#ifdef __cplusplus
}
#endif

#endif
