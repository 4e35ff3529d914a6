// The frame nodes of one audio decoder channel: fixed PCM memory per node, a free list and a
// busy list (decoded, oldest first). A node the caller or the send thread holds is on neither
// list until it is released. No lock of its own: the channel's mutex covers every call.
#pragma once

#include <cstdint>

#include "mpi/audio/node_list.h"
#include "qv_adec.h"

namespace mpi {

constexpr uint32_t kAfMaxNodes = 300;
constexpr uint32_t kAfNodeBytes = 32768;
constexpr uint32_t kAfBlockBytes = kAfNodeBytes / 2;  // left block, then right block
static_assert(kAfBlockBytes == QV_ADEC_MAX_FRAME_SAMPLES * sizeof(int16_t));

struct af_frame_node {
  qv_audio_frame frame;  // first: the node is handed out as a qv_audio_frame
  uint32_t index;
  ListLink link;
};

struct af_buf_pool {
  af_frame_node nodes[kAfMaxNodes];
  uint8_t* frame_mem;
  uint32_t total;
  uint32_t free_num;
  uint32_t busy_num;
  ListLink free_list;
  ListLink busy_list;
};

int32_t af_buf_init(af_buf_pool* pool, uint32_t count);
int32_t af_buf_reset(af_buf_pool* pool);
// Frees the frame memory (not the pool object).
void af_buf_deinit(af_buf_pool* pool);
af_frame_node* af_buf_get_free(af_buf_pool* pool);
af_frame_node* af_buf_get_busy(af_buf_pool* pool);
// Appends at the tail; the free count only rises while it is below the total, because a reset
// counts lent nodes as free before they come back.
void af_buf_put_free(af_buf_pool* pool, af_frame_node* node);
void af_buf_put_busy(af_buf_pool* pool, af_frame_node* node);
int32_t af_buf_is_list_mem(const af_buf_pool* pool, const af_frame_node* node, uint32_t index);
int32_t af_buf_is_free_list_mem(const af_buf_pool* pool, const af_frame_node* node);
int32_t af_buf_is_busy_list_mem(const af_buf_pool* pool, const af_frame_node* node);

}  // namespace mpi
