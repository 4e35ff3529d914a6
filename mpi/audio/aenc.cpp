// The audio encoder's codec registry: one row per payload type, the row number is the handle.
#include <mutex>

#include "mpi/audio/codec_registry.h"
#include "mpi/export.h"
#include "qv_aenc.h"

namespace mpi {
namespace {

constexpr qv_err_code kAencIllegalParam = err(QV_ID_AENC, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kAencNullPtr = err(QV_ID_AENC, QV_ERR_NULL_PTR);
constexpr qv_err_code kAencNotPerm = err(QV_ID_AENC, QV_ERR_NOT_PERM);
using aenc_registry = CodecRegistry<qv_aenc_encoder, QV_MAX_ENCODER_NUM>;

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
  return r.add(*encoder, QV_ID_AENC, handle);
}

qv_err_code qv_mpi_aenc_unregister_encoder(int32_t handle) {
  aenc_registry& r = registry();
  if (!r.valid(handle)) return kAencIllegalParam;
  std::lock_guard lock(r.mutex);
  if (r.count == 0 || r.is_free(handle)) return kAencNotPerm;
  r.remove(handle);
  return QV_SUCCESS;
}

}  // extern "C"

QV_MPI_ALIAS(aenc_register_encoder);
QV_MPI_ALIAS(aenc_unregister_encoder);
