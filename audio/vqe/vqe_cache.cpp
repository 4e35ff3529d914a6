/*
 * Regroups samples between arbitrary block sizes and the ring's fixed frames. On the input side
 * write fills nodes for read_node and pop; on the output side write_node and push fill nodes that
 * read drains. Both sides use the same store and partial count, so one cache serves one side only.
 */
#include "audio/vqe/vqe_cache.h"

#include <algorithm>
#include <new>

namespace vqe {

std::unique_ptr<SampleCache> SampleCache::create(int32_t frame, int32_t nodes) {
  if (frame <= 0 || nodes <= 0) return nullptr;
  std::unique_ptr<int16_t[]> ring(new (std::nothrow) int16_t[size_t(frame) * size_t(nodes)]());
  std::unique_ptr<int16_t[]> store(new (std::nothrow) int16_t[size_t(frame)]());
  if (ring == nullptr || store == nullptr) return nullptr;
  return std::unique_ptr<SampleCache>(
      new (std::nothrow) SampleCache(frame, nodes, std::move(ring), std::move(store)));
}

SampleCache::SampleCache(int32_t frame, int32_t nodes, std::unique_ptr<int16_t[]> ring,
                         std::unique_ptr<int16_t[]> store)
    : frame_(frame), nodes_(nodes), ring_(std::move(ring)), store_(std::move(store)) {}

// With frame 160, 100 partial samples and 400 more, 500 / 160 needs 3 free nodes and 20 samples
// stay partial.
bool SampleCache::fits(int32_t count) const {
  // The complete frames of partial + count must find free nodes; the rest stays partial.
  return count >= 0 && (int64_t{partial_} + count) / frame_ <= free_nodes();
}

void SampleCache::append_partial(const int16_t* samples, int32_t count) {
  std::copy_n(samples, count, store_.get() + partial_);
  partial_ += count;
}

bool SampleCache::write(const int16_t* samples, int32_t count) {
  if (!fits(count)) return false;
  if (partial_ + count < frame_) {
    append_partial(samples, count);
    return true;
  }
  // Stored samples go first to keep the order: 100 stored take 60 new ones to finish a node of
  // 160.
  if (partial_ > 0) {
    const int32_t head = frame_ - partial_;
    std::copy_n(store_.get(), partial_, write_node());
    std::copy_n(samples, head, write_node() + partial_);
    push();
    samples += head;
    count -= head;
    partial_ = 0;
  }
  for (; count >= frame_; samples += frame_, count -= frame_) {
    std::copy_n(samples, frame_, write_node());
    push();
  }
  append_partial(samples, count);
  return true;
}

// Neither pop nor push checks the ring, so the caller must first know that a node is used or free.
void SampleCache::pop() {
  read_ = (read_ + 1) % nodes_;
  --used_;
}

void SampleCache::push() {
  write_ = (write_ + 1) % nodes_;
  ++used_;
}

bool SampleCache::read(int16_t* dst, int32_t count) {
  if (count < 0 || count > ready()) return false;
  if (partial_ >= count) {
    std::copy_n(store_.get(), count, dst);
    std::copy(store_.get() + count, store_.get() + partial_, store_.get());
    partial_ -= count;
    return true;
  }
  std::copy_n(store_.get(), partial_, dst);
  dst += partial_;
  count -= partial_;
  partial_ = 0;
  for (; count >= frame_; dst += frame_, count -= frame_) {
    std::copy_n(read_node(), frame_, dst);
    pop();
  }
  // Taking 100 of a 160-sample node moves the other 60 to the store before pop frees the node for
  // reuse; the next read starts with them.
  if (count > 0) {
    std::copy_n(read_node(), count, dst);
    std::copy(read_node() + count, read_node() + frame_, store_.get());
    partial_ = frame_ - count;
    pop();
  }
  return true;
}

}  // namespace vqe
