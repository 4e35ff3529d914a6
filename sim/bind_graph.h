// The kernel bind graph of the simulated chip, owned by the system driver: which destination
// channels each source channel feeds, and the one road by which simulated units hand what they
// produce to whatever is bound to them.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qv_common.h"

namespace sim {

class Chip;

// One produced item travelling along binds: a block of the chip's physical memory and the record
// its producer describes it with. Every unit that keeps the frame keeps its reference; when the
// last one lets go the producer's release runs, which is how a block returns to its pool.
class Frame {
 public:
  Frame(uint32_t phys, uint32_t size, int32_t block = -1, std::function<void()> release = {});
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  uint32_t phys;  // physical address of the block
  uint32_t size;  // bytes of the block in use
  int32_t block;  // the buffer-pool block handle, -1 for none
  uint64_t pts = 0;
  std::vector<uint8_t> info;  // the producer's frame record (a video or audio frame record)

 private:
  std::function<void()> release_;
};

using FrameRef = std::shared_ptr<const Frame>;

// What a unit does with a frame that reaches its channel `at`: keep the reference as long as it
// uses the frame; false when it dropped it (not started, queue full).
using FrameSink = std::function<bool(const qv_chn_addr& at, const FrameRef& frame)>;

class BindGraph {
 public:
  static constexpr uint32_t kMaxDests = QV_BIND_DEST_MAXNUM;

  // The system driver's bind commands; each answers 0 or the system's error code.
  qv_err_code bind(const qv_chn_addr& src, const qv_chn_addr& dst);
  qv_err_code unbind(const qv_chn_addr& src, const qv_chn_addr& dst);
  qv_err_code source_of(const qv_chn_addr& dst, qv_chn_addr* src) const;
  qv_err_code dests_of(const qv_chn_addr& src, qv_bind_dest_list* dests) const;

  // The destinations of a source in bind order, for units that produce only when bound.
  std::vector<qv_chn_addr> dests(const qv_chn_addr& src) const;

  // A unit takes the frames that reach channel `at` (addressed as a bind destination).
  void attach(const qv_chn_addr& at, FrameSink sink);
  // After detach returns the sink is not running and is not called again.
  void detach(const qv_chn_addr& at);
  // Hands the frame to every attached unit bound to src, outside the graph's lock, so a unit may
  // deliver on to its own destinations. Returns how many took it.
  int deliver(const qv_chn_addr& src, const FrameRef& frame);

  // The system exit drops every bind; the units' sinks stay with their channels.
  void clear_binds();
  // Power-on: no binds and no sinks.
  void reset();

 private:
  struct Key {
    int32_t mod, dev, chn;
    auto operator<=>(const Key&) const = default;
  };
  struct Sink {
    FrameSink fn;
    std::recursive_mutex running;
    bool detached = false;
  };
  static Key key(const qv_chn_addr& a) { return {a.mod_id, a.dev_id, a.chn_id}; }
  static qv_chn_addr addr(const Key& k) { return {k.mod, k.dev, k.chn}; }
  static void retire(const std::shared_ptr<Sink>& sink);

  mutable std::mutex mutex_;
  std::map<Key, Key> source_;              // destination -> its one source
  std::map<Key, std::vector<Key>> dests_;  // source -> destinations in bind order
  std::map<Key, std::shared_ptr<Sink>> sinks_;
};

// The graph of the chip's system driver.
BindGraph& bind_graph(Chip& chip);

}  // namespace sim
