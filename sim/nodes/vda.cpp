/*
 * Runs motion or occlusion detection on the luma of pictures, per channel, and queues the results
 * for the library. Pictures come from the send command, from the bind graph through accept() or
 * directly through feed_luma(); each path copies the luma before locking and ends in
 * process_locked(). A result occupies one slot of the channel's physical memory while it is
 * queued, then lent by get_data(), until release() frees it. mutex_ guards the channels, and cv_
 * wakes readers waiting for a result as well as senders waiting for a slot. Calls into the bind
 * graph are made without mutex_, because accept() takes it.
 */
#include "sim/nodes/vda.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/page_span.h"
#include "sim/chip.h"
#include "sim/frame_refs.h"
#include "sim/media/video_frame.h"
#include "sim/nodes/nodes.h"
#include "sim/nodes/vb.h"
#include "sim/wait.h"

namespace sim {
namespace {

using mpi::Dir;

constexpr uint32_t kDefaultMbShift = 4;

// Shifts 3 to 6 mean macro-blocks of 8 to 64 pixels a side; other values fall back to 16 pixels.
uint32_t mb_shift_of(uint32_t shift) { return shift >= 3 && shift <= 6 ? shift : kDefaultMbShift; }

// The shift lies in a union, so work_mode decides which member holds it.
uint32_t mb_shift(const qv_vda_chn_attr& a) {
  return mb_shift_of(a.work_mode == QV_VDA_WORK_MODE_MD ? a.u.md.mb_shift : a.u.od.mb_shift);
}

// Rounds up so that a partial macro-block at the edge counts: 100 pixels at shift 4 give 115 >> 4
// = 7.
uint32_t grid(uint32_t pixels, uint32_t shift) { return (pixels + (1u << shift) - 1) >> shift; }

bool attr_valid(const qv_vda_chn_attr& a) {
  if (a.work_mode > QV_VDA_WORK_MODE_OD) return false;
  if (a.width == 0 || a.height == 0 || a.width > QV_VDA_MAX_WIDTH || a.height > QV_VDA_MAX_HEIGHT)
    return false;
  // rgn_num later bounds the loops and indices over the per-region arrays. A motion channel has
  // other data in the union, so it is not tested there.
  return a.work_mode == QV_VDA_WORK_MODE_MD || a.u.od.rgn_num <= QV_VDA_OD_RGN_NUM_MAX;
}

// A block of macro-block (c, r) clipped to the picture.
struct Block {
  // x1 and y1 are exclusive, so a block wholly outside the picture has no pixels.
  uint32_t x0, y0, x1, y1;
  uint32_t pixels() const { return (x1 - x0) * (y1 - y0); }
};

// Both corners are clipped. For a width of 100 and shift 4, column 6 runs from 96 to 100, and
// column 7 is empty.
Block block_at(uint32_t c, uint32_t r, uint32_t shift, uint32_t w, uint32_t h) {
  return {std::min(w, c << shift), std::min(h, r << shift), std::min(w, (c + 1) << shift),
          std::min(h, (r + 1) << shift)};
}

// Touching moving macro-blocks, as objects: their rectangles in pixels and their sizes.
struct Objects {
  // rects and sizes run in parallel; a size is a number of macro-blocks, not pixels.
  std::vector<qv_vda_obj> rects;
  std::vector<uint32_t> sizes;
};

// Flood-fills from each moving macro-block not yet seen, using an explicit stack. Only neighbours
// sharing a side are joined, so two that touch at a corner are separate objects. Objects come out
// in the row-by-row order of their first macro-block.
Objects objects_of(const std::vector<uint8_t>& moving, uint32_t cols, uint32_t rows, uint32_t shift,
                   uint32_t w, uint32_t h, uint32_t max_obj) {
  Objects out;
  std::vector<uint8_t> seen(moving.size(), 0);
  std::vector<uint32_t> stack;
  for (uint32_t start = 0; start < moving.size(); ++start) {
    if (!moving[start] || seen[start]) continue;
    // The box starts inside out, so the first macro-block sets all four sides.
    uint32_t c0 = cols, r0 = rows, c1 = 0, r1 = 0, size = 0;
    stack.assign(1, start);
    seen[start] = 1;
    while (!stack.empty()) {
      const uint32_t i = stack.back();
      stack.pop_back();
      const uint32_t c = i % cols, r = i / cols;
      c0 = std::min(c0, c), c1 = std::max(c1, c), r0 = std::min(r0, r), r1 = std::max(r1, r);
      ++size;
      auto visit = [&](uint32_t j) {
        // Marked when pushed rather than when popped, so no macro-block enters the stack twice.
        if (moving[j] && !seen[j]) seen[j] = 1, stack.push_back(j);
      };
      // The column tests matter because the grid is one flat array: at column 0, i - 1 would be
      // the end of the row above.
      if (c > 0) visit(i - 1);
      if (c + 1 < cols) visit(i + 1);
      if (r > 0) visit(i - cols);
      if (r + 1 < rows) visit(i + cols);
    }
    // An object beyond max_obj is still filled, or its remaining macro-blocks would start new
    // objects. The ones kept are the first found, not the largest.
    if (out.rects.size() < max_obj) {
      Block a = block_at(c0, r0, shift, w, h), b = block_at(c1, r1, shift, w, h);
      // The corners are inclusive, hence the - 1: macro-blocks (1,0) to (2,1) at shift 4 give 16,
      // 0, 47, 31.
      out.rects.push_back({static_cast<uint16_t>(a.x0), static_cast<uint16_t>(a.y0),
                           static_cast<uint16_t>(b.x1 - 1), static_cast<uint16_t>(b.y1 - 1)});
      out.sizes.push_back(size);
    }
  }
  return out;
}

}  // namespace

VdaDriver::VdaDriver(Chip& chip) : Driver(chip, "/dev/vda", mpi::kVdaType, QV_MOD_ID_VDA) {
  chns_.resize(kChannels);
  // Only numbers below kChannels are accepted, so the handlers test just for a negative channel
  // before indexing chns_.
  on_bind(13, [](uint32_t word) { return word < kChannels; });
  add_commands();
}

VdaDriver::~VdaDriver() = default;

VbDriver& VdaDriver::vb() const { return dynamic_cast<VbDriver&>(*chip().driver("/dev/vb")); }

void VdaDriver::reset() {
  // Done before locking, as accept(), which the graph calls, takes mutex_.
  for (int c = 0; c < kChannels; ++c) bind_graph(chip()).detach({QV_MOD_ID_VDA, 0, c});
  std::lock_guard lock(mutex_);
  for (int c = 0; c < kChannels; ++c) {
    chns_[c] = Channel{};
    update_ready_locked(c);
  }
  // Wakes threads in get_data() and send_pic(), which then find their channel gone.
  cv_.notify_all();
}

// Registers a command whose body runs with mutex_ held on an existing channel. The body must not
// lock again; commands that wait or call the bind graph are registered with on() and lock for
// themselves.
template <class Record>
void VdaDriver::chn_cmd(Dir dir, uint32_t nr, std::function<int(int, Channel&, Record&)> fn) {
  on<Record>(dir, nr, [this, fn = std::move(fn)](Handle& h, Record& rec) {
    std::lock_guard lock(mutex_);
    const int chn = h.chn();
    if (chn < 0 || !chns_[chn].created) return static_cast<int>(error(QV_ERR_UNEXIST));
    return fn(chn, chns_[chn], rec);
  });
}

// The same guard as chn_cmd, for commands without a record.
void VdaDriver::chn_bare(uint32_t nr, std::function<int(int, Channel&)> fn) {
  on_none(nr, [this, fn = std::move(fn)](Handle& h) {
    std::lock_guard lock(mutex_);
    const int chn = h.chn();
    if (chn < 0 || !chns_[chn].created) return static_cast<int>(error(QV_ERR_UNEXIST));
    return fn(chn, chns_[chn]);
  });
}

void VdaDriver::add_commands() {
  on<qv_vda_chn_attr>(Dir::w, 0, [this](Handle& h, qv_vda_chn_attr& a) {
    return h.chn() < 0 ? static_cast<int>(error(QV_ERR_UNEXIST)) : create(h.chn(), a);
  });
  on_none(1, [this](Handle& h) {
    return h.chn() < 0 ? static_cast<int>(error(QV_ERR_UNEXIST)) : destroy(h.chn());
  });
  chn_cmd<qv_vda_chn_attr>(Dir::r, 2, [](int, Channel& ch, qv_vda_chn_attr& a) {
    a = ch.attr;
    return 0;
  });
  chn_cmd<qv_vda_chn_attr>(Dir::w, 3, [this](int, Channel& ch, qv_vda_chn_attr& a) {
    if (!attr_valid(a)) return static_cast<int>(error(QV_ERR_ILLEGAL_PARAM));
    // The result memory was sized for the channel's kind and picture.
    if (a.work_mode != ch.attr.work_mode || a.width != ch.attr.width ||
        a.height != ch.attr.height || mb_shift(a) != mb_shift(ch.attr))
      return static_cast<int>(error(QV_ERR_NOT_PERM));
    // Thresholds, interval and regions can change on a live channel, since none of them alters the
    // size of a slot.
    ch.attr = a;
    return 0;
  });
  chn_bare(6, [](int, Channel& ch) {
    ch.receiving = true;
    return 0;
  });
  chn_bare(7, [](int, Channel& ch) {
    // Only stops the intake; results already queued can still be fetched.
    ch.receiving = false;
    return 0;
  });
  on<mpi::vda_get_data_info>(Dir::rw, 8, [this](Handle& h, mpi::vda_get_data_info& rec) {
    return h.chn() < 0 ? static_cast<int>(error(QV_ERR_UNEXIST)) : get_data(h.chn(), rec);
  });
  chn_cmd<qv_vda_data>(Dir::w, 9, [this](int chn, Channel& ch, qv_vda_data& d) {
    int ret = release(chn, ch, d);
    return ret;
  });
  chn_cmd<int32_t>(Dir::w, 10, [this](int, Channel& ch, int32_t& rgn) {
    if (ch.attr.work_mode != QV_VDA_WORK_MODE_OD) return static_cast<int>(error(QV_ERR_NOT_PERM));
    if (rgn < 0 || static_cast<uint32_t>(rgn) >= ch.attr.u.od.rgn_num)
      return static_cast<int>(error(QV_ERR_ILLEGAL_PARAM));
    // The flag and the run are cleared together. With the run left standing, the next flat picture
    // would raise the flag again at once.
    ch.occluded[rgn] = false;
    ch.flat_run[rgn] = 0;
    return 0;
  });
  chn_cmd<qv_vda_chn_stat>(Dir::rw, 11, [](int, Channel& ch, qv_vda_chn_stat& s) {
    // The last field counts the occupied slots, both results waiting and results lent out.
    s = {ch.receiving ? 1u : 0u, ch.frames,
         static_cast<uint32_t>(ch.queued.size() + ch.lent.size())};
    return 0;
  });
  chn_cmd<qv_video_frame_info>(
      Dir::w, 12, [this](int, Channel& ch, qv_video_frame_info& f) { return update_ref(ch, f); });
  on<mpi::vda_mem_info>(Dir::rw, 14, [this](Handle& h, mpi::vda_mem_info& m) {
    std::lock_guard lock(mutex_);
    const int chn = h.chn();
    if (chn < 0 || !chns_[chn].created) return static_cast<int>(error(QV_ERR_UNEXIST));
    // The table and object addresses inside each result lie within this range.
    m = {chns_[chn].phys, chns_[chn].size};
    return 0;
  });
  on<mpi::vda_send_pic_info>(Dir::w, 15, [this](Handle& h, mpi::vda_send_pic_info& rec) {
    return h.chn() < 0 ? static_cast<int>(error(QV_ERR_UNEXIST)) : send_pic(h.chn(), rec);
  });
}

int VdaDriver::create(int chn, const qv_vda_chn_attr& attr) {
  {
    std::lock_guard lock(mutex_);
    Channel& ch = chns_[chn];
    if (ch.created) return error(QV_ERR_EXIST);
    if (!attr_valid(attr)) return error(QV_ERR_ILLEGAL_PARAM);
    const uint32_t shift = mb_shift(attr);
    const uint32_t cols = grid(attr.width, shift), rows = grid(attr.height, shift);
    // Two bytes per cell are reserved even for 8-bit results, because command 3 may switch
    // sad_16bit without new memory. A width of 720 at shift 4 has 45 columns, 90 bytes, and so a
    // stride of 96.
    const uint32_t stride = static_cast<uint32_t>(platform::round_up(cols * 2, 16));
    // A slot holds the macro-block table followed by room for kMaxObj rectangles; detect_motion()
    // relies on this layout.
    const uint32_t slot_bytes =
        static_cast<uint32_t>(platform::round_up(stride * rows + kMaxObj * sizeof(qv_vda_obj), 64));
    // The product is formed in 64 bits so that it cannot wrap before rounding.
    const uint32_t size = static_cast<uint32_t>(
        platform::round_up(uint64_t{slot_bytes} * kSlots, platform::kPageSize));
    // The channel is still untouched here, so a failed allocation leaves it free to be created
    // later.
    auto phys = chip().phys().alloc(size);
    if (!phys) return error(QV_ERR_NOMEM);
    std::memset(chip().phys().view(*phys), 0, size);
    ch = Channel{};
    ch.created = true;
    ch.attr = attr;
    ch.phys = *phys;
    ch.size = size;
    ch.slot_bytes = slot_bytes;
    ch.stride = stride;
  }
  // Attached only after the lock is dropped and the channel is complete, because accept() may then
  // be called for it.
  bind_graph(chip()).attach(
      {QV_MOD_ID_VDA, 0, chn},
      [this, chn](const qv_chn_addr&, const FrameRef& f) { return accept(chn, f); });
  return 0;
}

int VdaDriver::destroy(int chn) {
  {
    std::lock_guard lock(mutex_);
    // An unknown channel is refused before the graph is touched.
    if (!chns_[chn].created) return error(QV_ERR_UNEXIST);
  }
  bind_graph(chip()).detach({QV_MOD_ID_VDA, 0, chn});
  std::lock_guard lock(mutex_);
  Channel& ch = chns_[chn];
  // Tested again, since another thread may have destroyed the channel while the lock was released
  // for detach(). Without this the memory would be freed twice.
  if (!ch.created) return error(QV_ERR_UNEXIST);
  chip().phys().free(ch.phys);
  ch = Channel{};
  update_ready_locked(chn);
  cv_.notify_all();
  return 0;
}

int VdaDriver::get_data(int chn, mpi::vda_get_data_info& rec) {
  std::unique_lock lock(mutex_);
  if (!chns_[chn].created) return error(QV_ERR_UNEXIST);
  const uint32_t phys = chns_[chn].phys;
  // A destroy (or a new channel in its place) ends the wait.
  auto gone = [&] { return !chns_[chn].created || chns_[chn].phys != phys; };
  // The wait drops the lock, so the condition looks the channel up afresh each time. Running out
  // of time with nothing queued gives QV_ERR_BUF_EMPTY.
  if (!wait_for(lock, cv_, rec.milli_sec, [&] { return gone() || !chns_[chn].queued.empty(); }))
    return error(QV_ERR_BUF_EMPTY);
  // Comes before the queue is used, as the wait also ends when the channel has gone, and then
  // there may be no result to take.
  if (gone()) return error(QV_ERR_UNEXIST);
  Channel& ch = chns_[chn];
  Result r = ch.queued.front();
  ch.queued.pop_front();
  // The slot moves to lent and stays occupied, so no later picture overwrites what the caller is
  // reading.
  ch.lent.push_back(r.slot);
  rec.data = r.data;
  update_ready_locked(chn);
  return 0;
}

// Results go back in the order they were taken.
int VdaDriver::release(int chn, Channel& ch, const qv_vda_data& data) {
  // Only the work mode of the returned data is compared. The slot freed is the one lent longest,
  // whichever result is passed.
  if (ch.lent.empty() || data.work_mode != ch.attr.work_mode) return error(QV_ERR_ILLEGAL_PARAM);
  ch.lent.pop_front();
  (void)chn;
  // A sender may be waiting in send_pic() for this slot.
  cv_.notify_all();
  return 0;
}

// Copies the luma row by row without the stride padding, so pixel (x, y) is at y * width + x from
// here on. On failure *out is unchanged.
bool VdaDriver::luma_of(const qv_video_frame_info& rec, Luma* out) const {
  media::Planes p;
  if (!media::planes_of(media::frame_of(&rec), chip().phys(), &p)) return false;
  out->width = p.width;
  out->height = p.height;
  out->y.resize(size_t{p.width} * p.height);
  for (uint32_t r = 0; r < p.height; ++r)
    std::memcpy(out->y.data() + size_t{r} * p.width, p.y + size_t{r} * p.y_stride, p.width);
  return true;
}

int VdaDriver::update_ref(Channel& ch, const qv_video_frame_info& rec) {
  Luma ref;
  if (!luma_of(rec, &ref)) return error(QV_ERR_ILLEGAL_PARAM);
  // Used only by motion channels whose ref_mode is not 0; it stays until replaced or the channel
  // ends.
  ch.reference = std::move(ref);
  return 0;
}

// Unlike the other two inputs, this one waits for a free slot. It waits even for a picture that
// the interval will then skip.
int VdaDriver::send_pic(int chn, const mpi::vda_send_pic_info& rec) {
  FrameRef frame = referenced_frame(vb(), chip().phys(), rec.frame);
  if (!frame) return error(QV_ERR_ILLEGAL_PARAM);
  Luma picture;
  luma_of(rec.frame, &picture);
  std::unique_lock lock(mutex_);
  if (!chns_[chn].created) return error(QV_ERR_UNEXIST);
  if (!chns_[chn].receiving) return error(QV_ERR_NOT_PERM);
  // The caller waits, as it asked, for a free result slot.
  if (!wait_for(lock, cv_, rec.milli_sec,
                [&] { return !chns_[chn].created || free_slot(chns_[chn]) >= 0; }))
    return error(QV_ERR_BUF_FULL);
  // The wait also ends when the channel is destroyed, so its existence is tested again.
  if (!chns_[chn].created) return error(QV_ERR_UNEXIST);
  process_locked(chn, picture);
  return 0;
}

// Does not wait: with all slots taken the picture is counted as dropped, and the call still
// returns true.
bool VdaDriver::accept(int chn, const FrameRef& frame) {
  Luma picture;
  if (!luma_of(*reinterpret_cast<const qv_video_frame_info*>(frame->info.data()), &picture))
    return false;
  std::lock_guard lock(mutex_);
  if (!chns_[chn].created || !chns_[chn].receiving) return false;
  return process_locked(chn, picture);
}

// y must have width readable bytes in each of height rows, stride bytes apart.
bool VdaDriver::feed_luma(int chn, const uint8_t* y, uint32_t stride, uint32_t width,
                          uint32_t height) {
  Luma picture;
  picture.width = width;
  picture.height = height;
  picture.y.resize(size_t{width} * height);
  for (uint32_t r = 0; r < height; ++r)
    std::memcpy(picture.y.data() + size_t{r} * width, y + size_t{r} * stride, width);
  std::lock_guard lock(mutex_);
  if (chn < 0 || chn >= kChannels || !chns_[chn].created || !chns_[chn].receiving) return false;
  return process_locked(chn, picture);
}

// A slot is free when neither list names it; there is no separate flag to keep in step. Gives the
// lowest free number, or -1.
int VdaDriver::free_slot(const Channel& ch) const {
  for (int s = 0; s < kSlots; ++s) {
    auto used = [s](int v) { return v == s; };
    if (std::none_of(ch.lent.begin(), ch.lent.end(), used) &&
        std::none_of(ch.queued.begin(), ch.queued.end(),
                     [s](const Result& r) { return r.slot == s; }))
      return s;
  }
  return -1;
}

// One picture through the channel: a result every `interval` pictures, while a slot is free.
bool VdaDriver::process_locked(int chn, const Luma& picture) {
  Channel& ch = chns_[chn];
  const uint32_t interval = std::max(1u, ch.attr.interval);
  // Counts skipped pictures too: an interval of 3 analyses pictures 0, 3 and 6. A skipped one does
  // not become the previous picture either.
  if (ch.frames++ % interval != 0) return true;
  const int slot = free_slot(ch);
  qv_vda_data out{};
  out.work_mode = ch.attr.work_mode;
  if (ch.attr.work_mode == QV_VDA_WORK_MODE_OD) {
    // Runs even without a free slot, because the flat runs must take in every analysed picture.
    detect_occlusion(ch, picture, out);
  } else {
    // Without a stored reference, a channel that asks for one compares with the previous analysed
    // picture.
    const Luma& ref =
        ch.attr.u.md.ref_mode != 0 && !ch.reference.empty() ? ch.reference : ch.previous;
    // The first picture has nothing to be compared with, and pictures of different sizes cannot be
    // compared. A slot is needed because detect_motion() writes straight into it.
    const bool compare =
        !ref.empty() && ref.width == picture.width && ref.height == picture.height && slot >= 0;
    if (compare) detect_motion(ch, picture, ref, slot, out);
    // Must follow the comparison, as ref may be ch.previous itself. It is also done when no slot
    // was free, so the next picture is compared with this one.
    ch.previous = picture;
    if (!compare) {
      // A picture that merely had no counterpart is not counted as dropped.
      if (slot < 0) ++ch.dropped;
      return true;
    }
  }
  if (slot < 0) {
    ++ch.dropped;
    return true;
  }
  ch.queued.push_back({slot, out});
  update_ready_locked(chn);
  cv_.notify_all();
  return true;
}

void VdaDriver::detect_motion(Channel& ch, const Luma& now, const Luma& ref, int slot,
                              qv_vda_data& out) {
  const auto& md = ch.attr.u.md;
  const uint32_t shift = mb_shift(ch.attr);
  // The grid below follows the configured size while pixels are read only where the picture has
  // them, so cells beyond a smaller picture have no pixels.
  const uint32_t w = std::min(ch.attr.width, now.width), h = std::min(ch.attr.height, now.height);
  const uint32_t cols = grid(ch.attr.width, shift), rows = grid(ch.attr.height, shift);
  const uint32_t slot_phys = ch.phys + static_cast<uint32_t>(slot) * ch.slot_bytes;
  uint8_t* table = chip().phys().at<uint8_t>(slot_phys);
  // Slots are reused; without this the padding of each row could show values of an earlier result.
  std::memset(table, 0, size_t{ch.stride} * rows);
  std::vector<uint8_t> moving(size_t{cols} * rows, 0);
  uint32_t alarm = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      const Block b = block_at(c, r, shift, w, h);
      uint32_t sad = 0;
      for (uint32_t y = b.y0; y < b.y1; ++y) {
        const uint8_t* p = now.y.data() + size_t{y} * now.width;
        const uint8_t* q = ref.y.data() + size_t{y} * ref.width;
        for (uint32_t x = b.x0; x < b.x1; ++x) {
          const uint32_t d = static_cast<uint32_t>(std::abs(int(p[x]) - int(q[x])));
          sad += d;
          // Counts single pixels over the whole picture, whether or not their macro-block is
          // moving.
          alarm += d > md.alarm_thresh ? 1 : 0;
        }
      }
      const uint32_t pixels = b.pixels();
      const uint32_t mean = pixels == 0 ? 0 : sad / pixels;
      // mb_sad_thresh is in quarters of a grey level per pixel: for 256 pixels and a threshold of
      // 8, a sum of 512 suffices, a mean difference of 2.
      moving[size_t{r} * cols + c] = pixels != 0 && sad * 4 >= md.mb_sad_thresh * pixels;
      uint8_t* cell = table + size_t{r} * ch.stride;
      if (md.sad_16bit != 0) {
        // A 16x16 block sums to at most 65280, but a 32x32 one can reach 261120, so the value is
        // capped and not wrapped.
        const uint16_t v = static_cast<uint16_t>(std::min<uint32_t>(sad, 0xFFFF));
        std::memcpy(cell + 2 * c, &v, 2);
      } else {
        // In 8-bit form the cell holds the mean difference, which cannot exceed 255, not the sum.
        cell[c] = static_cast<uint8_t>(mean);
      }
    }
  }
  const uint32_t obj_phys = slot_phys + ch.stride * rows;
  // Capped at kMaxObj, the room create() reserved behind the table.
  Objects objs = objects_of(moving, cols, rows, shift, w, h, std::min(md.max_obj, kMaxObj));
  if (!objs.rects.empty())
    std::memcpy(chip().phys().view(obj_phys), objs.rects.data(),
                objs.rects.size() * sizeof(qv_vda_obj));
  qv_vda_md_data& d = out.u.md;
  d.mb_sad_valid = 1;
  d.stride = ch.stride;
  d.sad_16bit = md.sad_16bit != 0 ? 1 : 0;
  // A physical address carried in a pointer field, not a pointer this process can follow; obj_data
  // is the same.
  d.sad_data = reinterpret_cast<void*>(uintptr_t{slot_phys});
  d.obj_valid = 1;
  d.obj_num = static_cast<uint32_t>(objs.rects.size());
  d.obj_data = reinterpret_cast<qv_vda_obj*>(uintptr_t{obj_phys});
  // Only the objects kept under the limit enter the total. On equal sizes the first remains the
  // largest.
  for (uint32_t i = 0; i < objs.sizes.size(); ++i) {
    d.size_of_total_obj += objs.sizes[i];
    if (objs.sizes[i] > d.size_of_max_obj) d.size_of_max_obj = objs.sizes[i], d.idx_of_max_obj = i;
  }
  d.pixel_num_valid = 1;
  d.alarm_pixel_cnt = alarm;
  d.mb_cols = cols;
  d.mb_rows = rows;
}

// A region is flat this picture when enough of its macro-blocks show almost no detail; it is
// occluded once it stayed flat long enough, until reset.
void VdaDriver::detect_occlusion(Channel& ch, const Luma& now, qv_vda_data& out) {
  const auto& od = ch.attr.u.od;
  const uint32_t shift = mb_shift(ch.attr);
  const uint32_t w = std::min(ch.attr.width, now.width), h = std::min(ch.attr.height, now.height);
  out.u.od.rgn_num = od.rgn_num;
  for (uint32_t i = 0; i < od.rgn_num; ++i) {
    const qv_vda_od_rgn& rg = od.rgn[i];
    const uint32_t x0 = std::min(w, rg.x), y0 = std::min(h, rg.y);
    // Added in 64 bits so that a large x plus width cannot wrap, then clipped to the picture.
    const uint32_t x1 = std::min<uint64_t>(w, uint64_t{rg.x} + rg.width);
    const uint32_t y1 = std::min<uint64_t>(h, uint64_t{rg.y} + rg.height);
    uint32_t blocks = 0, flat = 0;
    // Blocks are laid out from the region's own corner, not on the picture's macro-block grid, and
    // cut at its far edges.
    for (uint32_t by = y0; by < y1; by += 1u << shift) {
      for (uint32_t bx = x0; bx < x1; bx += 1u << shift) {
        const uint32_t ex = std::min(x1, bx + (1u << shift)), ey = std::min(y1, by + (1u << shift));
        const uint32_t pixels = (ex - bx) * (ey - by);
        uint64_t sum = 0;
        for (uint32_t y = by; y < ey; ++y)
          for (uint32_t x = bx; x < ex; ++x) sum += now.y[size_t{y} * now.width + x];
        // pixels is never 0, since the loops enter only with bx < x1 and by < y1.
        const uint32_t mean = static_cast<uint32_t>(sum / pixels);
        uint64_t dev = 0;
        for (uint32_t y = by; y < ey; ++y)
          for (uint32_t x = bx; x < ex; ++x)
            dev +=
                static_cast<uint32_t>(std::abs(int(now.y[size_t{y} * now.width + x]) - int(mean)));
        ++blocks;
        // Flat means an average deviation from the mean below flat_thresh: for 256 pixels and a
        // threshold of 2, dev must be under 512. A threshold of 0 never matches.
        flat += dev < uint64_t{rg.flat_thresh} * pixels ? 1 : 0;
      }
    }
    // Cross-multiplied to avoid rounding: at 80 percent of 12 blocks, 9 flat ones give 900 < 960
    // and fail, 10 give 1000 and pass. A region outside the picture has no blocks and is not flat.
    const bool region_flat =
        blocks != 0 && uint64_t{flat} * 100 >= uint64_t{rg.area_percent} * blocks;
    // One picture with detail starts the run over, but does not clear an occlusion already
    // reported.
    ch.flat_run[i] = region_flat ? ch.flat_run[i] + 1 : 0;
    // hold_frames counts analysed pictures, and 0 acts as 1.
    if (ch.flat_run[i] >= std::max(1u, rg.hold_frames)) ch.occluded[i] = true;
    out.u.od.rgn_occluded[i] = ch.occluded[i] ? 1 : 0;
  }
}

// Has to follow each change to queued, so that the readiness of the channel matches whether a
// result is waiting.
void VdaDriver::update_ready_locked(int chn) { set_ready(chn, !chns_[chn].queued.empty()); }

std::unique_ptr<Driver> make_vda_driver(Chip& chip) { return std::make_unique<VdaDriver>(chip); }

}  // namespace sim
