// "/dev/rgn": regions with their bitmaps and canvases in physical memory, their attachment to
// channels, batches, and the drawing of what a channel shows into the pictures its unit makes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "qv_rgn.h"
#include "sim/driver.h"
#include "sim/media/picture.h"
#include "sim/media/video_frame.h"

namespace sim {

class RgnDriver : public Driver {
 public:
  explicit RgnDriver(Chip& chip);

  void reset() override;
  void system_exit() override;

  // True when some region attached to the channel is shown there.
  bool shows_on(const qv_chn_addr& chn) const;
  // Draws every region shown on the channel into its picture, lowest layer first.
  void draw(const qv_chn_addr& chn, const media::Planes& picture) const;

  size_t region_count() const;

  // What an overlay shows: its pixels as the format packs them, with what the format needs to
  // give them colour.
  struct Pixels {
    uint32_t format = 0;
    uint32_t width = 0, height = 0;  // of the region
    uint32_t cols = 0, rows = 0;     // the part the bytes cover, rows of stride bytes
    uint32_t stride = 0;
    uint32_t bg_color = 0;
    std::array<uint32_t, QV_RGN_PALETTE_NUM> palette{};
    std::vector<uint8_t> bytes;
  };

 private:
  using ChnKey = std::tuple<int32_t, int32_t, int32_t>;
  struct Canvas {
    uint32_t phys = 0;
    uint32_t size = 0;
  };
  struct Region {
    qv_rgn_attr attr{};
    uint32_t stride = 0;
    std::array<Canvas, QV_RGN_MAX_CANVAS_NUM> canvas{};
    int front = -1;             // the canvas shown, -1 before the first update
    int lent = -1;              // the canvas the process draws into, -1 when none is lent
    bool bitmap_shown = false;  // the last bitmap handed over shows instead of a canvas
    std::vector<uint8_t> bitmap;
    uint32_t bmp_width = 0, bmp_height = 0;
    std::map<ChnKey, qv_rgn_chn_attr> chns;
  };
  // What a region in an open batch keeps showing until the batch ends.
  struct Frozen {
    Pixels pixels;
    std::map<ChnKey, qv_rgn_chn_attr> chns;
  };

  void add_commands();
  Region* find_locked(uint32_t handle);
  int alloc_canvases_locked(Region& r);
  void free_canvases_locked(Region& r);
  void clear_locked();
  Pixels pixels_locked(const Region& r) const;

  mutable std::mutex mutex_;
  std::map<uint32_t, Region> regions_;
  std::map<uint32_t, std::vector<uint32_t>> batches_;
  std::map<uint32_t, Frozen> frozen_;
  uint32_t next_group_ = 0;
};

// The region unit of the chip, for the units that draw what their channels show.
const RgnDriver* rgn_driver(Chip& chip);

// The picture as the channel shows it: the input itself when no region shows there, else a copy
// in scratch with the regions drawn.
const media::Picture& with_regions(Chip& chip, const qv_chn_addr& chn, const media::Picture& in,
                                   media::Picture& scratch);

}  // namespace sim
