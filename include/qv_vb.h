/* Video buffer pools of the media interface. */
#ifndef QV_VB_H
#define QV_VB_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The module whose common pools are meant, 0 to QV_VB_UID_MAX - 1. */
typedef int32_t qv_vb_uid;
/* The last valid module number is therefore 26; 27 is already out of range. */
#define QV_VB_UID_MAX 27

/* Filled by the driver; the size at offset 16 and the physical address at offset 24 describe the
 * pool's one contiguous region. */
typedef struct {
  int32_t pool_id;
  uint32_t blk_cnt;
  /* The two 32-bit words before it put this 64-bit field at offset 8 without padding, so pool_size
     lands at 16, free_blk_cnt at 20 and pool_phys_addr at 24. */
  uint64_t blk_size;
  uint32_t pool_size;
  uint32_t free_blk_cnt;
  uint32_t pool_phys_addr;
  uint32_t remap_mode;
} qv_vb_pool_info;

typedef struct {
  uint64_t blk_size;
  uint32_t blk_cnt;
  /* Fills the record to 8 + 4 + 4 = 16 bytes, even on targets that align uint64_t to only 4 bytes. */
  uint32_t reserved;
} qv_vb_ext_pool_cfg;

/* Supplementary information carried with pool blocks (not supported by this chip). */
typedef struct {
  uint32_t supplement_config;
} qv_vb_supplement_cfg;

/* Returns the pool handle itself instead of an error code, so check the result as a handle before
   passing it on. */
QV_MPI_API(qv_vb_pool, vb_create_pool, (const qv_vb_pool_cfg* cfg));
QV_MPI_API(qv_err_code, vb_destroy_pool, (qv_vb_pool pool));
QV_MPI_API(qv_vb_blk, vb_get_blk, (qv_vb_pool pool, uint64_t blk_size, const char* mmz_name));
QV_MPI_API(qv_err_code, vb_release_blk, (qv_vb_blk blk));
QV_MPI_API(qv_vb_blk, vb_phys_addr_to_handle, (uint32_t phys));
/* Reverse of vb_phys_addr_to_handle; the whole return value is the address, with no separate error
   code. */
QV_MPI_API(uint32_t, vb_handle_to_phys_addr, (qv_vb_blk blk));
QV_MPI_API(qv_vb_pool, vb_handle_to_pool_id, (qv_vb_blk blk));
QV_MPI_API(int32_t, vb_inquire_user_cnt, (qv_vb_blk blk));
QV_MPI_API(qv_err_code, vb_get_supplement_addr, (qv_vb_blk blk, void* out));
QV_MPI_API(qv_err_code, vb_init, (void));
QV_MPI_API(qv_err_code, vb_exit, (void));
QV_MPI_API(qv_err_code, vb_set_cfg, (const qv_vb_cfg* cfg));
QV_MPI_API(qv_err_code, vb_get_cfg, (qv_vb_cfg * cfg));
QV_MPI_API(qv_err_code, vb_get_pool_info, (qv_vb_pool pool, qv_vb_pool_info* info));
QV_MPI_API(qv_err_code, vb_init_mod_common_pool, (qv_vb_uid uid));
QV_MPI_API(qv_err_code, vb_exit_mod_common_pool, (qv_vb_uid uid));
QV_MPI_API(qv_err_code, vb_get_mod_pool_cfg, (qv_vb_uid uid, qv_vb_cfg* cfg));
/* Uses the same qv_vb_cfg record as vb_set_cfg, with uid choosing the module it applies to. */
QV_MPI_API(qv_err_code, vb_set_mod_pool_cfg, (qv_vb_uid uid, const qv_vb_cfg* cfg));
/* The untyped pointer lets the compiler accept a record of the wrong type. */
QV_MPI_API(qv_err_code, vb_set_supplement_cfg, (const void* cfg));
QV_MPI_API(qv_err_code, vb_get_supplement_cfg, (void* cfg));
QV_MPI_API(qv_vb_pool, vb_create_ext_pool, (const qv_vb_ext_pool_cfg* cfg));
/* Keep the returned block handle: vb_delete_buf_from_ext_pool identifies the buffer by it, not by
   its physical address. */
QV_MPI_API(qv_vb_blk, vb_insert_buf_to_ext_pool,
           (qv_vb_pool pool, uint32_t phys, uint64_t size, uint32_t flag));
QV_MPI_API(qv_err_code, vb_delete_buf_from_ext_pool, (qv_vb_blk blk, uint32_t flag));

#ifdef __cplusplus
}

static_assert(sizeof(qv_vb_pool_info) == 32);
/* The driver fills this record by position, so moving a field must fail the build rather than
   shift the values read. */
static_assert(offsetof(qv_vb_pool_info, pool_size) == 16);
static_assert(offsetof(qv_vb_pool_info, pool_phys_addr) == 24);
static_assert(sizeof(qv_vb_ext_pool_cfg) == 16);
#endif

#endif
