// Stand-alone stereo dynamic-range control: the DRC stage alone over two linked int16 channels.
#include <algorithm>

#include "vocis/record/src_lib/src_common/vocis_common_api.h"
#include "vocis/record/src_lib/src_record/vocis_record_state.h"

using vocis::record::kMaxFrame;
using vocis::record::stage_code;

namespace {

// The size callers reserve. The state itself takes 72 bytes: in State, agc at 15980 less drc at
// 15900 less the 8-byte gap. The assertion stops the build if the state outgrows 80.
constexpr int32_t kSeDrcBytes = 80;
static_assert(sizeof(record_drc_state) <= kSeDrcBytes);

// The handle is the caller's block itself, so the block must outlive every use of the handle.
record_drc_state* drc_of(void* handle) { return static_cast<record_drc_state*>(handle); }

}  // namespace

extern "C" {

int32_t record_record_vocis_se_drc_get_size(int32_t* size, int32_t /*ignored*/) {
  if (size == nullptr) return VOCIS_RECORD_ERR_SIZE_NULL;
  *size = kSeDrcBytes;
  return 0;
}

// The handle is stored only after both stage calls succeed; on a stage failure the caller's handle
// keeps its old value although the block has already been cleared.
int32_t record_record_vocis_se_drc_init(void** handle, void* block, int32_t block_bytes,
                                        int32_t rate_index, int32_t channels,
                                        const record_drc_params* params) {
  if (handle == nullptr) return VOCIS_RECORD_ERR_HANDLE;
  if (block == nullptr) return VOCIS_RECORD_ERR_BLOCK_NULL;
  if (params == nullptr) return VOCIS_RECORD_ERR_PARAMS_NULL;
  // The size is tested, not trusted: a short block would be overrun by the stage.
  if (block_bytes < kSeDrcBytes) return VOCIS_RECORD_ERR_BLOCK_SIZE;
  // params may point into the block being initialised, for example at the settings of its previous
  // use; without this copy the fill below would zero them first.
  const record_drc_params copy = *params;
  // Clears all block_bytes, not just the 80 that are needed.
  std::fill_n(static_cast<uint8_t*>(block), block_bytes, uint8_t{0});
  record_drc_state* drc = drc_of(block);
  if (int32_t r = record_record_vocis_drc_init(drc, rate_index, channels))
    return stage_code(r, VOCIS_RECORD_OFFSET_DRC);
  if (int32_t r = record_record_vocis_drc_set_params(drc, &copy))
    return stage_code(r, VOCIS_RECORD_OFFSET_DRC);
  *handle = block;
  return 0;
}

int32_t record_record_vocis_se_drc_set_params(void* handle, const record_drc_params* params) {
  if (handle == nullptr) return VOCIS_RECORD_ERR_HANDLE;
  if (params == nullptr) return VOCIS_RECORD_ERR_PARAMS_NULL;
  return stage_code(record_record_vocis_drc_set_params(drc_of(handle), params),
                    VOCIS_RECORD_OFFSET_DRC);
}

int32_t record_record_vocis_se_drc_get_params(void* handle, record_drc_params* params) {
  if (handle == nullptr) return VOCIS_RECORD_ERR_HANDLE;
  if (params == nullptr) return VOCIS_RECORD_ERR_PARAMS_NULL;
  *params = drc_of(handle)->params;
  return 0;
}

int32_t record_record_vocis_se_drc_apply(void* handle, const int16_t* in0, const int16_t* in1,
                                         int16_t* out0, int16_t* out1) {
  if (handle == nullptr) return VOCIS_RECORD_ERR_HANDLE;
  record_drc_state* drc = drc_of(handle);
  // This test comes before channels and frame_len are read from the block.
  if (record_record_vocis_drc_check_mem(drc) != 0) return VOCIS_RECORD_ERR_GUARD;
  // A block initialised for another channel count is accepted by init's own checks and refused
  // here.
  if (drc->channels != 2) return -10;
  if (out0 == nullptr || out1 == nullptr) return VOCIS_RECORD_ERR_OUTPUT;
  if (in0 == nullptr || in1 == nullptr) return VOCIS_RECORD_ERR_INPUT;
  // Left uninitialised: only the first frame_len samples are filled, and frame_len must not exceed
  // 480. Both inputs are copied before the stage writes, so an output may share an input's buffer.
  int32_t x0[kMaxFrame], x1[kMaxFrame];
  record_record_record_copy_int16_to_int32(x0, in0, drc->frame_len);
  record_record_record_copy_int16_to_int32(x1, in1, drc->frame_len);
  // The look-ahead peak is 0 because there is no delay ring here.
  return stage_code(
      record_record_vocis_drc_apply(drc, 0, x0, x1, nullptr, nullptr, out0, out1, nullptr, nullptr),
      VOCIS_RECORD_OFFSET_DRC);
}

}  // extern "C"
