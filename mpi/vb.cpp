/*
 * Wraps the buffer-pool driver "/dev/vb" for user code. A typical call checks its arguments, fills
 * a fixed-layout record from vb_records.h and sends it through the single descriptor slot of
 * vb_node(), which is opened on demand. Calls that yield a pool, block or address return a
 * reserved value on failure, while the others return an error code. Ids link the calls: a created
 * pool's id is used to get blocks, and an external pool's id to insert buffers. qv_mpi_vb_exit
 * ends the session and closes the descriptor under vb_mutex.
 */
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/node.h"
#include "mpi/vb_records.h"
#include "platform/safe_mem.h"
#include "qv_vb.h"

namespace mpi {
namespace {

constexpr qv_err_code kVbNotReady = not_ready(QV_MOD_ID_VB);
constexpr qv_err_code kVbNullPtr = err(QV_MOD_ID_VB, QV_ERR_NULL_PTR);
constexpr qv_err_code kVbIllegalParam = err(QV_MOD_ID_VB, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kVbNotSupported = not_supported(QV_MOD_ID_VB);

// Shared between the node slot, which receives its address, and qv_mpi_vb_exit, which holds it
// while closing.
std::mutex& vb_mutex() {
  static std::mutex m;
  return m;
}

const NodeDesc kVbDesc{"/dev/vb", O_RDWR, QV_MOD_ID_VB, kVbNotReady,
                       [](int, int) { std::perror("open err\n"); }};

NodeSlots& vb_node() {
  static NodeSlots slots(kVbDesc, 1, &vb_mutex());
  return slots;
}

int mpi_vb_open_dev() { return vb_node().open(); }

// Bounded by the field length, so an unterminated string is not read past it. A name of
// QV_VB_MMZ_NAME_LEN - 1 characters fits; one more leaves no room for the terminator.
bool name_fits(const char* name) { return strnlen(name, QV_VB_MMZ_NAME_LEN) < QV_VB_MMZ_NAME_LEN; }

// Taking the array by reference keeps its size, so sizeof gives the whole field and not a pointer.
// The count cuts a longer name short without an error, which is why callers run name_fits first.
bool copy_name(char (&field)[QV_VB_MMZ_NAME_LEN], const char* name) {
  return strncpy_s(field, sizeof field, name, QV_VB_MMZ_NAME_LEN - 1) == QV_EOK;
}

// A used pool (blocks and a size) must carry a terminated zone name; unused entries are not read.
bool pool_names_valid(const qv_vb_cfg& cfg) {
  for (const auto& pool : cfg.comm_pool) {
    // The search stays within the field. An entry with 4 blocks of size 0 counts as unused, so its
    // name may hold anything.
    if (pool.blk_cnt != 0 && pool.blk_size != 0 &&
        std::memchr(pool.mmz_name, '\0', sizeof pool.mmz_name) == nullptr) {
      std::printf("mmz name len it's too long\n");
      return false;
    }
  }
  return true;
}

// Uids are unsigned on the wire: a negative one is as out of range as 27.
bool uid_valid(qv_vb_uid uid) { return static_cast<uint32_t>(uid) < QV_VB_UID_MAX; }

// The handle, id and address calls: one word in, the driver's word out, `fail` for any failure.
template <class Out, class In>
Out word_query(uint32_t cmd, In in, Out fail) {
  // The driver's error code is dropped here: a failed open and a failed command both come back as
  // `fail`, so that value must be one the caller recognises as invalid.
  int fd = mpi_vb_open_dev();
  if (fd < 0) return fail;
  // The driver overwrites the input word with its answer, so both types must fill exactly the 4
  // bytes that the command declares.
  static_assert(sizeof(In) == 4 && sizeof(Out) == 4);
  In word = in;
  if (command(fd, cmd, &word) != 0) return fail;
  Out out;
  // Copies the bits unchanged between types of different signedness: an answer of 0xFFFFFFFF read
  // as int32_t is -1.
  std::memcpy(&out, &word, sizeof out);
  return out;
}

// For commands whose only result is the error code. The driver works on the local copy, so
// anything it writes back is discarded.
template <class Word>
qv_err_code word_command(uint32_t cmd, Word word) {
  return command(vb_node(), 0, cmd, &word);
}

}  // namespace
}  // namespace mpi

using namespace mpi;

extern "C" {

// Creates a pool from the caller's settings and returns the id that the driver writes into the
// record. Each failure path returns QV_VB_INVALID_POOL, so the cause is visible only in the
// diagnostics.
qv_vb_pool qv_mpi_vb_create_pool(const qv_vb_pool_cfg* cfg) {
  if (cfg == nullptr) {
    QV_DIAG("null ptr!\n");
    return QV_VB_INVALID_POOL;
  }
  int fd = mpi_vb_open_dev();
  if (fd < 0) return QV_VB_INVALID_POOL;
  if (!name_fits(cfg->mmz_name)) {
    QV_DIAG("mmz name it's too long!\n");
    return QV_VB_INVALID_POOL;
  }
  // Zeroing covers the reserved word and any_common_pool, which stay 0 for this command; the id
  // and handle then start as invalid until the driver fills them in.
  vb_pool_blk_info rec{};
  rec.pool_id = QV_VB_INVALID_POOL;
  rec.blk_size = cfg->blk_size;
  rec.blk_cnt = cfg->blk_cnt;
  rec.blk_handle = QV_VB_INVALID_HANDLE;
  rec.remap_mode = cfg->remap_mode;
  if (!copy_name(rec.mmz_name, cfg->mmz_name)) {
    QV_DIAG("copy err!\n");
    return QV_VB_INVALID_POOL;
  }
  if (command(fd, kVbCreatePool, &rec) != 0) return QV_VB_INVALID_POOL;
  return rec.pool_id;
}

qv_err_code qv_mpi_vb_destroy_pool(qv_vb_pool pool) { return word_command(kVbDestroyPool, pool); }

// Asks for a block from one pool, or from any common pool when pool is QV_VB_INVALID_POOL. The
// zone name matters only in the second case: with a specific pool it is neither checked nor sent,
// even if it is too long.
qv_vb_blk qv_mpi_vb_get_blk(qv_vb_pool pool, uint64_t blk_size, const char* mmz_name) {
  int fd = mpi_vb_open_dev();
  if (fd < 0) return QV_VB_INVALID_HANDLE;
  vb_pool_blk_info rec{};
  rec.pool_id = pool;
  rec.blk_size = blk_size;
  rec.blk_handle = QV_VB_INVALID_HANDLE;
  if (pool == QV_VB_INVALID_POOL) {
    rec.any_common_pool = 1;
    if (mmz_name != nullptr) {
      if (!name_fits(mmz_name)) {
        QV_DIAG("mmz name it's too long\n");
        return QV_VB_INVALID_HANDLE;
      }
      if (!copy_name(rec.mmz_name, mmz_name)) {
        QV_DIAG("copy err!\n");
        return QV_VB_INVALID_HANDLE;
      }
    }
  }
  if (command(fd, kVbGetBlk, &rec) != 0) return QV_VB_INVALID_HANDLE;
  return rec.blk_handle;
}

qv_err_code qv_mpi_vb_release_blk(qv_vb_blk blk) { return word_command(kVbReleaseBlk, blk); }

qv_vb_blk qv_mpi_vb_phys_addr_to_handle(uint32_t phys) {
  return word_query<qv_vb_blk>(kVbPhysToHandle, phys, QV_VB_INVALID_HANDLE);
}

// Physical address 0 stands for failure here, since the return type is unsigned and has no
// negative value to spare.
uint32_t qv_mpi_vb_handle_to_phys_addr(qv_vb_blk blk) {
  return word_query<uint32_t>(kVbHandleToPhys, blk, 0u);
}

qv_vb_pool qv_mpi_vb_handle_to_pool_id(qv_vb_blk blk) {
  return word_query<qv_vb_pool>(kVbHandleToPool, blk, QV_VB_INVALID_POOL);
}

int32_t qv_mpi_vb_inquire_user_cnt(qv_vb_blk blk) {
  return word_query<int32_t>(kVbInquireUserCnt, blk, -1);
}

// `out` must point to a writable 32-bit word: its address travels inside the record and the driver
// stores the result there. The device is opened before the null test, so an open failure is the
// error reported when both apply.
qv_err_code qv_mpi_vb_get_supplement_addr(qv_vb_blk blk, void* out) {
  int fd = mpi_vb_open_dev();
  if (fd < 0) return fd;
  if (out == nullptr) return kVbNullPtr;
  vb_supplement_req req{static_cast<uint32_t>(blk), static_cast<uint32_t*>(out)};
  return command(fd, kVbGetSupplementAddr, &req);
}

qv_err_code qv_mpi_vb_init(void) { return command(vb_node(), 0, kVbInit); }

// If the driver refuses the exit command, its error is returned and the descriptor stays open. The
// mutex is taken only for the close, after the command has finished.
qv_err_code qv_mpi_vb_exit(void) {
  int fd = mpi_vb_open_dev();
  if (fd < 0) return fd;
  int ret = command(fd, kVbExit);
  if (ret != 0) return ret;
  std::lock_guard lock(vb_mutex());
  // Linux releases the descriptor even when close reports a failure, so the call succeeds.
  if (vb_node().close_locked() != 0) std::perror("close vb fail");
  return QV_SUCCESS;
}

qv_err_code qv_mpi_vb_set_cfg(const qv_vb_cfg* cfg) {
  if (cfg == nullptr) return kVbNullPtr;
  int fd = mpi_vb_open_dev();
  if (fd < 0) return fd;
  // Checked before sending, because the driver receives the caller's structure directly and no
  // copy with added terminators is made.
  if (!pool_names_valid(*cfg)) return kVbIllegalParam;
  return command(fd, kVbSetCfg, const_cast<qv_vb_cfg*>(cfg));
}

qv_err_code qv_mpi_vb_get_cfg(qv_vb_cfg* cfg) {
  if (cfg == nullptr) return kVbNullPtr;
  return command(vb_node(), 0, kVbGetCfg, cfg);
}

qv_err_code qv_mpi_vb_get_pool_info(qv_vb_pool pool, qv_vb_pool_info* info) {
  if (info == nullptr) return kVbNullPtr;
  vb_pool_info_req req{};
  req.pool_id = pool;
  int ret = command(vb_node(), 0, kVbGetPoolInfo, &req);
  // Copied only on success, so the caller's structure keeps its old contents when the query fails.
  if (ret == 0) *info = req.info;
  return ret;
}

qv_err_code qv_mpi_vb_init_mod_common_pool(qv_vb_uid uid) {
  if (!uid_valid(uid)) return kVbIllegalParam;
  // The cast matches the uint32_t record that the command number declares; uid_valid has already
  // refused negatives, since -1 would become 4294967295.
  return word_command(kVbInitModCommonPool, static_cast<uint32_t>(uid));
}

qv_err_code qv_mpi_vb_exit_mod_common_pool(qv_vb_uid uid) {
  if (!uid_valid(uid)) return kVbIllegalParam;
  return word_command(kVbExitModCommonPool, static_cast<uint32_t>(uid));
}

qv_err_code qv_mpi_vb_get_mod_pool_cfg(qv_vb_uid uid, qv_vb_cfg* cfg) {
  if (!uid_valid(uid)) return kVbIllegalParam;
  if (cfg == nullptr) return kVbNullPtr;
  // A separate record is needed because the uid precedes the configuration in the same buffer,
  // unlike qv_mpi_vb_get_cfg, where the driver fills the caller's structure directly.
  vb_mod_pool_cfg req{};
  req.uid = static_cast<uint32_t>(uid);
  int ret = command(vb_node(), 0, kVbGetModPoolCfg, &req);
  if (ret == 0) *cfg = req.cfg;
  return ret;
}

qv_err_code qv_mpi_vb_set_mod_pool_cfg(qv_vb_uid uid, const qv_vb_cfg* cfg) {
  if (!uid_valid(uid)) return kVbIllegalParam;
  if (cfg == nullptr) return kVbNullPtr;
  int fd = mpi_vb_open_dev();
  if (fd < 0) return fd;
  if (!pool_names_valid(*cfg)) return kVbIllegalParam;
  vb_mod_pool_cfg req{};
  req.uid = static_cast<uint32_t>(uid);
  req.cfg = *cfg;
  return command(fd, kVbSetModPoolCfg, &req);
}

// Both supplement configuration calls ignore their argument, open no device and return the fixed
// error.
qv_err_code qv_mpi_vb_set_supplement_cfg(const void*) { return kVbNotSupported; }

qv_err_code qv_mpi_vb_get_supplement_cfg(void*) { return kVbNotSupported; }

// Creates a pool whose buffers are supplied later through qv_mpi_vb_insert_buf_to_ext_pool. It
// reuses the record of qv_mpi_vb_create_pool, but leaves the zone name and remap mode zero.
qv_vb_pool qv_mpi_vb_create_ext_pool(const qv_vb_ext_pool_cfg* cfg) {
  if (cfg == nullptr) {
    QV_DIAG("null ptr!\n");
    return QV_VB_INVALID_POOL;
  }
  vb_pool_blk_info rec{};
  rec.pool_id = QV_VB_INVALID_POOL;
  rec.blk_size = cfg->blk_size;
  rec.blk_cnt = cfg->blk_cnt;
  rec.blk_handle = QV_VB_INVALID_HANDLE;
  if (command(vb_node(), 0, kVbCreateExtPool, &rec) != 0) return QV_VB_INVALID_POOL;
  return rec.pool_id;
}

// Hands a caller's physical range to the pool and returns the handle the driver assigns. Keep that
// handle: deletion identifies the buffer by it alone.
qv_vb_blk qv_mpi_vb_insert_buf_to_ext_pool(qv_vb_pool pool, uint32_t phys, uint64_t size,
                                           uint32_t flag) {
  vb_ext_buf_info rec{};
  rec.pool_id = pool;
  rec.blk_handle = QV_VB_INVALID_HANDLE;
  rec.phys_addr = phys;
  rec.size = size;
  rec.insert_flag = flag;
  if (command(vb_node(), 0, kVbInsertExtBuf, &rec) != 0) return QV_VB_INVALID_HANDLE;
  return rec.blk_handle;
}

qv_err_code qv_mpi_vb_delete_buf_from_ext_pool(qv_vb_blk blk, uint32_t flag) {
  // The pool id, address and size remain zero, as only the handle and delete flag are set.
  vb_ext_buf_info rec{};
  rec.blk_handle = blk;
  rec.delete_flag = flag;
  return command(vb_node(), 0, kVbDeleteExtBuf, &rec);
}

}  // extern "C"

// Every qv_mpi_ function above has a line here, without the prefix; extend the list together with
// the functions.
QV_MPI_ALIAS(vb_create_pool);
QV_MPI_ALIAS(vb_destroy_pool);
QV_MPI_ALIAS(vb_get_blk);
QV_MPI_ALIAS(vb_release_blk);
QV_MPI_ALIAS(vb_phys_addr_to_handle);
QV_MPI_ALIAS(vb_handle_to_phys_addr);
QV_MPI_ALIAS(vb_handle_to_pool_id);
QV_MPI_ALIAS(vb_inquire_user_cnt);
QV_MPI_ALIAS(vb_get_supplement_addr);
QV_MPI_ALIAS(vb_init);
QV_MPI_ALIAS(vb_exit);
QV_MPI_ALIAS(vb_set_cfg);
QV_MPI_ALIAS(vb_get_cfg);
QV_MPI_ALIAS(vb_get_pool_info);
QV_MPI_ALIAS(vb_init_mod_common_pool);
QV_MPI_ALIAS(vb_exit_mod_common_pool);
QV_MPI_ALIAS(vb_get_mod_pool_cfg);
QV_MPI_ALIAS(vb_set_mod_pool_cfg);
QV_MPI_ALIAS(vb_set_supplement_cfg);
QV_MPI_ALIAS(vb_get_supplement_cfg);
QV_MPI_ALIAS(vb_create_ext_pool);
QV_MPI_ALIAS(vb_insert_buf_to_ext_pool);
QV_MPI_ALIAS(vb_delete_buf_from_ext_pool);
