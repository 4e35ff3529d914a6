/*
 * Moves audio frame nodes between two lists and cuts one zeroed allocation into a fixed buffer for
 * each node. af_buf_init has to run first, since it builds both lists and queues the nodes as
 * free. A node then travels from get_free through put_busy and get_busy back to put_free, and the
 * two counters follow those moves. The membership checks let a caller test a pointer before giving
 * it back.
 */
#include "mpi/audio/adec_frame_pool.h"

#include <cstddef>
#include <cstdlib>

namespace mpi {
namespace {

af_frame_node* node_of(ListLink* link) {
  return list_owner<af_frame_node, offsetof(af_frame_node, link)>(link);
}

}  // namespace

int32_t af_buf_init(af_buf_pool* pool, uint32_t count) {
  if (pool == nullptr) return -1;
  // A count above 300 is clipped without an error, so pool->total, not the count asked for, tells
  // how many nodes exist.
  uint32_t total = count < kAfMaxNodes ? count : kAfMaxNodes;
  if (total == 0) return -1;
  auto* mem = static_cast<uint8_t*>(std::calloc(total, kAfNodeBytes));
  if (mem == nullptr) return -1;
  pool->frame_mem = mem;
  pool->total = total;
  list_init(pool->free_list);
  list_init(pool->busy_list);
  for (uint32_t i = 0; i < total; ++i) {
    af_frame_node& node = pool->nodes[i];
    node.frame = qv_audio_frame{};
    node.index = i;
    // Node 2 gets its left block at byte 65536 and its right block at 81920 of the shared
    // allocation.
    node.frame.virt_addr[0] = mem + static_cast<size_t>(i) * kAfNodeBytes;
    node.frame.virt_addr[1] = static_cast<uint8_t*>(node.frame.virt_addr[0]) + kAfBlockBytes;
    list_append(pool->free_list, node.link);
  }
  pool->free_num = total;
  pool->busy_num = 0;
  return 0;
}

int32_t af_buf_reset(af_buf_pool* pool) {
  if (pool == nullptr) return -1;
  while (ListLink* link = list_take_first(pool->busy_list)) list_append(pool->free_list, *link);
  // With 10 nodes and 2 lent out, this says 10 while the list holds 8.
  pool->free_num = pool->total;
  pool->busy_num = 0;
  return 0;
}

void af_buf_deinit(af_buf_pool* pool) {
  if (pool == nullptr) return;
  std::free(pool->frame_mem);
  pool->frame_mem = nullptr;
}

af_frame_node* af_buf_get_free(af_buf_pool* pool) {
  if (pool == nullptr) return nullptr;
  af_frame_node* node = node_of(list_take_first(pool->free_list));
  if (node != nullptr) --pool->free_num;
  return node;
}

af_frame_node* af_buf_get_busy(af_buf_pool* pool) {
  if (pool == nullptr) return nullptr;
  af_frame_node* node = node_of(list_take_first(pool->busy_list));
  if (node != nullptr) --pool->busy_num;
  return node;
}

void af_buf_put_free(af_buf_pool* pool, af_frame_node* node) {
  list_append(pool->free_list, node->link);
  if (pool->free_num < pool->total) ++pool->free_num;
}

void af_buf_put_busy(af_buf_pool* pool, af_frame_node* node) {
  list_append(pool->busy_list, node->link);
  ++pool->busy_num;
}

// Compares addresses without reading through node, so a stale pointer can be tested too.
int32_t af_buf_is_list_mem(const af_buf_pool* pool, const af_frame_node* node, uint32_t index) {
  if (pool == nullptr || node == nullptr || index >= pool->total) return 0;
  return &pool->nodes[index] == node ? 1 : 0;
}

int32_t af_buf_is_free_list_mem(const af_buf_pool* pool, const af_frame_node* node) {
  if (pool == nullptr || node == nullptr) return 0;
  return list_contains(pool->free_list, &node->link) ? 1 : 0;
}

int32_t af_buf_is_busy_list_mem(const af_buf_pool* pool, const af_frame_node* node) {
  if (pool == nullptr || node == nullptr) return 0;
  return list_contains(pool->busy_list, &node->link) ? 1 : 0;
}

}  // namespace mpi
