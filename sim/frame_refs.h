// Frames the application hands to a unit, and frames a unit lends to the application (keyed by
// block: a release must name one of them).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>

#include "sim/bind_graph.h"
#include "sim/media/video_frame.h"
#include "sim/nodes/vb.h"

namespace sim {

using LentFrames = std::multimap<int32_t, FrameRef>;

inline void lend(LentFrames& lent, FrameRef frame) {
  const int32_t block = frame->block;
  lent.emplace(block, std::move(frame));
}

// Takes the lent frame the record names out of the table; nullptr for a record that names none.
inline FrameRef take_lent(LentFrames& lent, const qv_video_frame_info& rec) {
  media::VideoFrame f = media::frame_of(&rec);
  auto [first, last] = lent.equal_range(f.block);
  auto it = std::find_if(first, last, [&](const auto& e) {
    return media::frame_of(e.second->info.data()).phys_addr[0] == f.phys_addr[0];
  });
  if (it == last) return nullptr;
  FrameRef frame = std::move(it->second);
  lent.erase(it);
  return frame;
}

// A referenced frame of a frame record the application sent: every plane must lie in the block
// the record names, and the block must be in use. nullptr otherwise.
inline FrameRef referenced_frame(VbDriver& pools, const PhysMem& phys,
                                 const qv_video_frame_info& rec) {
  media::VideoFrame f = media::frame_of(&rec);
  media::Planes planes;
  auto block = pools.block(f.block);
  if (!block || !media::planes_of(f, phys, &planes)) return nullptr;
  const uint64_t lo = block->phys, hi = block->phys + block->size;
  const uint64_t sizes[3] = {f.luma_bytes(), f.chroma_bytes(), f.chroma_bytes()};
  for (int i = 0; i < 3; ++i) {
    if (f.phys_addr[i] < lo || f.phys_addr[i] + sizes[i] > hi) return nullptr;
  }
  if (!pools.add_ref(f.block)) return nullptr;
  auto frame = std::make_shared<Frame>(f.phys_addr[0], static_cast<uint32_t>(f.bytes()), f.block,
                                       [&pools, h = f.block] { pools.release(h); });
  frame->pts = f.pts;
  frame->info.assign(reinterpret_cast<const uint8_t*>(&rec),
                     reinterpret_cast<const uint8_t*>(&rec) + sizeof rec);
  return frame;
}

}  // namespace sim
