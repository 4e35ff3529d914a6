// The chains' sample caches: a ring of nodes of one inner frame each, plus a partial store. In an
// input cache the store collects an incomplete frame until it fills a node; in an output cache it
// keeps the rest of a node that a read took out of the ring but did not use up.
#pragma once

#include <cstdint>
#include <memory>

namespace vqe {

class SampleCache {
 public:
  // Null when the sizes are not positive or memory is short.
  static std::unique_ptr<SampleCache> create(int32_t frame, int32_t nodes);

  int32_t frame() const { return frame_; }
  int32_t nodes() const { return nodes_; }
  int32_t used_nodes() const { return used_; }
  int32_t free_nodes() const { return nodes_ - used_; }
  int32_t partial() const { return partial_; }
  // Output side: samples a read can take.
  int32_t ready() const { return frame_ * used_ + partial_; }

  // Whether `count` more samples fit without filling the ring completely.
  bool fits(int32_t count) const;
  // Input side: appends samples, every complete frame into the next node. False, with nothing
  // taken, when they do not fit.
  bool write(const int16_t* samples, int32_t count);

  // The oldest full node and its release (input side), the next free node and its commit
  // (output side).
  const int16_t* read_node() const { return node(read_); }
  void pop();
  int16_t* write_node() { return node(write_); }
  void push();

  // Output side: takes `count` samples, at most ready().
  bool read(int16_t* dst, int32_t count);

 private:
  SampleCache(int32_t frame, int32_t nodes, std::unique_ptr<int16_t[]> ring,
              std::unique_ptr<int16_t[]> store);
  int16_t* node(int32_t index) const { return ring_.get() + int64_t{index} * frame_; }
  void append_partial(const int16_t* samples, int32_t count);

  int32_t frame_;
  int32_t nodes_;
  std::unique_ptr<int16_t[]> ring_;
  std::unique_ptr<int16_t[]> store_;
  int32_t partial_ = 0;
  int32_t read_ = 0;
  int32_t write_ = 0;
  int32_t used_ = 0;
};

}  // namespace vqe
