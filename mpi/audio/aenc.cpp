// The audio encoder's codec registry: one row per payload type, the row number is the handle.
#include <array>
#include <mutex>

#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/node.h"
#include "platform/safe_mem.h"
#include "qv_aenc.h"

namespace mpi {
namespace {

constexpr qv_err_code kAencIllegalParam = err(QV_ID_AENC, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kAencNullPtr = err(QV_ID_AENC, QV_ERR_NULL_PTR);
constexpr qv_err_code kAencNotPerm = err(QV_ID_AENC, QV_ERR_NOT_PERM);
constexpr qv_err_code kAencBufFull = err(QV_ID_AENC, QV_ERR_BUF_FULL);
constexpr int32_t kFreeRow = -1;

qv_aenc_encoder free_row() {
  qv_aenc_encoder row{};
  row.type = kFreeRow;
  return row;
}

struct aenc_registry {
  std::mutex mutex;
  int32_t count = 0;
  std::array<qv_aenc_encoder, QV_MAX_ENCODER_NUM> rows;
  aenc_registry() {
    for (auto& row : rows) row = free_row();
  }
};

aenc_registry& registry() {
  static aenc_registry r;
  return r;
}

}  // namespace
}  // namespace mpi

using namespace mpi;

extern "C" {

qv_err_code qv_mpi_aenc_register_encoder(int32_t* handle, const qv_aenc_encoder* encoder) {
  if (handle == nullptr || encoder == nullptr || encoder->open_encoder == nullptr ||
      encoder->encode_frm == nullptr || encoder->close_encoder == nullptr) {
    return kAencNullPtr;
  }
  aenc_registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.count >= QV_MAX_ENCODER_NUM) return kAencBufFull;
  for (const auto& row : r.rows) {
    if (row.type == encoder->type) return kAencNotPerm;
  }
  for (int32_t i = 0; i < QV_MAX_ENCODER_NUM; ++i) {
    qv_aenc_encoder& row = r.rows[static_cast<size_t>(i)];
    if (row.type != kFreeRow) continue;
    if (memcpy_s(&row, sizeof row, encoder, sizeof *encoder) != QV_EOK) return kAencIllegalParam;
    *handle = i;
    ++r.count;
    return QV_SUCCESS;
  }
  return kAencBufFull;
}

qv_err_code qv_mpi_aenc_unregister_encoder(int32_t handle) {
  if (static_cast<uint32_t>(handle) >= QV_MAX_ENCODER_NUM) return kAencIllegalParam;
  aenc_registry& r = registry();
  std::lock_guard lock(r.mutex);
  qv_aenc_encoder& row = r.rows[static_cast<size_t>(handle)];
  if (r.count == 0 || row.type == kFreeRow) return kAencNotPerm;
  row = free_row();
  --r.count;
  return QV_SUCCESS;
}

}  // extern "C"

QV_MPI_ALIAS(aenc_register_encoder);
QV_MPI_ALIAS(aenc_unregister_encoder);
