// The codec registries of the audio encoder and decoder: a fixed table of rows, one codec per
// payload type, a free row typed -1, the row number being the codec's handle.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "mpi/diag.h"
#include "mpi/node.h"
#include "platform/safe_mem.h"

namespace mpi {

template <class Row, int N>
struct CodecRegistry {
  static constexpr int32_t kFreeRow = -1;

  std::mutex mutex;
  int32_t count = 0;
  std::array<Row, N> rows;

  CodecRegistry() { clear(); }

  static Row free_row() {
    Row row{};
    row.type = kFreeRow;
    return row;
  }

  // Callers hold the mutex from here on.
  void clear() {
    count = 0;
    for (auto& row : rows) row = free_row();
  }

  bool valid(int32_t handle) const { return static_cast<uint32_t>(handle) < N; }
  bool is_free(int32_t handle) const { return rows[static_cast<size_t>(handle)].type == kFreeRow; }

  // Copies the row into the first free one; the registry is full at N rows and serves each
  // payload type once.
  qv_err_code add(const Row& row, qv_mod_id mod, int32_t* handle) {
    if (count >= N) return err(mod, QV_ERR_BUF_FULL);
    for (const auto& r : rows) {
      if (r.type == row.type) return err(mod, QV_ERR_NOT_PERM);
    }
    for (int32_t i = 0; i < N; ++i) {
      Row& r = rows[static_cast<size_t>(i)];
      if (r.type != kFreeRow) continue;
      if (errno_t ret = memcpy_s(&r, sizeof r, &row, sizeof row); ret != QV_EOK) {
        if (mod == QV_MOD_ID_ADEC) {
          diag("qv_mpi_adec_register_decoder", __LINE__, "decoder memcpy_s failed, ret = 0x%x!\n",
               static_cast<unsigned>(ret));
        }
        return err(mod, QV_ERR_ILLEGAL_PARAM);
      }
      *handle = i;
      ++count;
      return QV_SUCCESS;
    }
    return err(mod, QV_ERR_BUF_FULL);
  }

  void remove(int32_t handle) {
    rows[static_cast<size_t>(handle)] = free_row();
    --count;
  }
};

}  // namespace mpi
