/*
 * Turns numbered commands into the state of simulated camera ports and channels, and runs the
 * capture behind them. A command first resolves its handle to a port or channel index, then works
 * under mutex_. A port needs attributes before it can be enabled; a channel needs attributes and
 * an enabled port, and enabling it starts a periodic clock task. That task, capture, takes a
 * block, draws into it, delivers the frame through the bind graph and passes it to keep for
 * queueing. get_frame then lends a queued frame to the caller until release_frame takes it back.
 */
#include "sim/nodes/vi.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "sim/chip.h"
#include "sim/media/frame_rate.h"
#include "sim/media/scale.h"
#include "sim/media/video_frame.h"
#include "sim/nodes/nodes.h"
#include "sim/nodes/vb.h"
#include "sim/wait.h"

namespace sim {
namespace {

using media::rate_passes;
using media::rate_valid;
using mpi::Dir;

}  // namespace

ViDriver::ViDriver(Chip& chip) : Driver(chip, "/dev/vi", mpi::kViType, QV_MOD_ID_VI) {
  // A word in port form must name a port below kPorts; any other word needs bit 0x80 set and a
  // channel below kChannels. The upper bounds are checked here: port_of and chn_of test only the
  // form of the word, and the command wrappers index ports_ and chns_ with what those return.
  on_bind(33, [](uint32_t word) {
    return mpi::vi_word_is_port(word) ? mpi::vi_word_port(word) < kPorts
                                      : (word & 0x80u) != 0 && mpi::vi_word_chn(word) < kChannels;
  });
  add_commands();
}

ViDriver::~ViDriver() = default;

VbDriver& ViDriver::vb() const { return dynamic_cast<VbDriver&>(*chip().driver("/dev/vb")); }

// Gives -1 for an unbound handle and for one bound to a channel. chn_of is the mirror image, so a
// bound handle counts for one of the two and never for both.
int ViDriver::port_of(const Handle& h) const {
  uint32_t word = static_cast<uint32_t>(h.chn());
  return h.bound() && mpi::vi_word_is_port(word) ? mpi::vi_word_port(word) : -1;
}

int ViDriver::chn_of(const Handle& h) const {
  uint32_t word = static_cast<uint32_t>(h.chn());
  return h.bound() && !mpi::vi_word_is_port(word) ? mpi::vi_word_chn(word) : -1;
}

// The wrapped function runs with mutex_ held, and std::mutex is not recursive, so it must not call
// a method that locks. Commands such as 13, 14, 19 and 20, whose methods lock for themselves,
// therefore register with on or on_none directly.
template <class Record>
void ViDriver::port_cmd(Dir dir, uint32_t nr, std::function<int(Port&, Record&)> fn) {
  on<Record>(dir, nr, [this, fn = std::move(fn)](Handle& h, Record& rec) {
    int port = port_of(h);
    if (port < 0) return error(QV_ERR_INVALID_DEVID);
    std::lock_guard lock(mutex_);
    return fn(ports_[port], rec);
  });
}

void ViDriver::port_bare(uint32_t nr, std::function<int(Port&)> fn) {
  on_none(nr, [this, fn = std::move(fn)](Handle& h) {
    int port = port_of(h);
    if (port < 0) return error(QV_ERR_INVALID_DEVID);
    std::lock_guard lock(mutex_);
    return fn(ports_[port]);
  });
}

template <class Record>
void ViDriver::chn_cmd(Dir dir, uint32_t nr, std::function<int(int, Channel&, Record&)> fn) {
  on<Record>(dir, nr, [this, fn = std::move(fn)](Handle& h, Record& rec) {
    int chn = chn_of(h);
    if (chn < 0) return error(QV_ERR_INVALID_CHNID);
    std::lock_guard lock(mutex_);
    return fn(chn, chns_[chn], rec);
  });
}

void ViDriver::chn_bare(uint32_t nr, std::function<int(int, Channel&)> fn) {
  on_none(nr, [this, fn = std::move(fn)](Handle& h) {
    int chn = chn_of(h);
    if (chn < 0) return error(QV_ERR_INVALID_CHNID);
    std::lock_guard lock(mutex_);
    return fn(chn, chns_[chn]);
  });
}

// A setting the channel keeps as given, with its read-back command.
template <class Record>
void ViDriver::stored(uint32_t set_nr, Dir get_dir, uint32_t get_nr, Record Channel::*field) {
  chn_cmd<Record>(Dir::w, set_nr, [field](int, Channel& ch, Record& rec) {
    ch.*field = rec;
    return 0;
  });
  chn_cmd<Record>(get_dir, get_nr, [field](int, Channel& ch, Record& rec) {
    rec = ch.*field;
    return 0;
  });
}

void ViDriver::add_commands() {
  port_cmd<qv_vi_dev_attr>(Dir::w, 0, [](Port& p, qv_vi_dev_attr& a) {
    p.attr = a;
    p.attr_set = true;
    return 0;
  });
  port_cmd<qv_vi_dev_attr>(Dir::r, 2, [this](Port& p, qv_vi_dev_attr& a) {
    if (!p.attr_set) return error(QV_ERR_NOT_CONFIG);
    a = p.attr;
    return 0;
  });
  port_cmd<qv_vi_dev_attr_ex>(Dir::w, 1, [](Port& p, qv_vi_dev_attr_ex& a) {
    p.attr_ex = a;
    return 0;
  });
  port_cmd<qv_vi_dev_attr_ex>(Dir::r, 3, [](Port& p, qv_vi_dev_attr_ex& a) {
    a = p.attr_ex;
    return 0;
  });
  port_bare(4, [this](Port& p) {
    if (!p.attr_set) return error(QV_ERR_NOT_CONFIG);
    p.enabled = true;
    return 0;
  });
  on_none(5, [this](Handle& h) {
    int port = port_of(h);
    if (port < 0) return error(QV_ERR_INVALID_DEVID);
    std::lock_guard lock(mutex_);
    for (int c = 0; c < kChannels; ++c) {
      if (chns_[c].enabled && c / (kChannels / kPorts) == port) return error(QV_ERR_NOT_PERM);
    }
    ports_[port].enabled = false;
    return 0;
  });
  port_bare(49, [](Port& p) {
    p.dll_slave = true;
    return 0;
  });
  port_bare(50, [](Port& p) {
    p.dll_slave = false;
    return 0;
  });
  port_cmd<qv_vi_mod_param>(Dir::w, 56, [this](Port&, qv_vi_mod_param& m) {
    mod_param_ = m;
    return 0;
  });
  port_cmd<qv_vi_mod_param>(Dir::r, 57, [this](Port&, qv_vi_mod_param& m) {
    m = mod_param_;
    return 0;
  });

  chn_cmd<qv_vi_chn_attr>(Dir::w, 9, [this](int, Channel& ch, qv_vi_chn_attr& a) {
    return set_chn_attr(ch, a, false);
  });
  chn_cmd<qv_vi_chn_attr>(Dir::r, 10, [this](int, Channel& ch, qv_vi_chn_attr& a) {
    if (!ch.attr_set) return error(QV_ERR_NOT_CONFIG);
    a = ch.attr;
    return 0;
  });
  chn_cmd<qv_vi_chn_attr>(Dir::w, 11, [this](int, Channel& ch, qv_vi_chn_attr& a) {
    return set_chn_attr(ch, a, true);
  });
  chn_cmd<qv_vi_chn_attr>(Dir::r, 12, [this](int, Channel& ch, qv_vi_chn_attr& a) {
    if (!ch.minor_set) return error(QV_ERR_NOT_CONFIG);
    a = ch.minor;
    return 0;
  });
  on_none(13, [this](Handle& h) {
    int chn = chn_of(h);
    return chn < 0 ? error(QV_ERR_INVALID_CHNID) : enable_chn(chn);
  });
  on_none(14, [this](Handle& h) {
    int chn = chn_of(h);
    return chn < 0 ? error(QV_ERR_INVALID_CHNID) : disable_chn(chn);
  });
  chn_bare(15, [](int, Channel& ch) {
    ch.interrupts = true;
    return 0;
  });
  chn_bare(16, [](int, Channel& ch) {
    ch.interrupts = false;
    return 0;
  });
  chn_cmd<uint32_t>(Dir::w, 17, [this](int chn, Channel& ch, uint32_t& depth) {
    if (depth > kMaxDepth) return error(QV_ERR_ILLEGAL_PARAM);
    // Shrinking drops the oldest frames: with 4, 5, 6 and 7 queued, a new depth of 2 leaves 6 and
    // 7. A depth of 0 empties the queue, so readiness has to be worked out again below.
    ch.depth = depth;
    while (ch.queue.size() > depth) ch.queue.pop_front();
    update_ready_locked(chn);
    return 0;
  });
  chn_cmd<uint32_t>(Dir::rw, 18, [](int, Channel& ch, uint32_t& depth) {
    depth = ch.depth;
    return 0;
  });
  on<mpi::vi_kernel_frame>(Dir::rw, 19, [this](Handle& h, mpi::vi_kernel_frame& rec) {
    int chn = chn_of(h);
    if (chn < 0) return error(QV_ERR_INVALID_CHNID);
    // The reserved word travels as 0, as the encoder's do.
    return rec.reserved != 0 ? error(QV_ERR_ILLEGAL_PARAM) : get_frame(chn, rec);
  });
  on<qv_video_frame_info>(Dir::w, 20, [this](Handle& h, qv_video_frame_info& rec) {
    int chn = chn_of(h);
    return chn < 0 ? error(QV_ERR_INVALID_CHNID) : release_frame(chn, rec);
  });
  // The planes are resolved here only to refuse a picture that cannot be read. Just the record is
  // kept, not a reference to the picture's block, which is why draw resolves it again for each
  // frame.
  chn_cmd<qv_vi_user_pic>(Dir::w, 21, [this](int, Channel& ch, qv_vi_user_pic& pic) {
    media::VideoFrame f = media::frame_of(&pic.frame);
    media::Planes planes;
    if (!media::planes_of(f, chip().phys(), &planes)) return error(QV_ERR_ILLEGAL_PARAM);
    ch.user_pic = pic;
    ch.user_pic_set = true;
    return 0;
  });
  chn_bare(22, [this](int, Channel& ch) {
    if (!ch.user_pic_set) return error(QV_ERR_NOT_CONFIG);
    ch.user_pic_on = true;
    return 0;
  });
  chn_bare(23, [](int, Channel& ch) {
    ch.user_pic_on = false;
    return 0;
  });
  stored<qv_vi_vbi_attr>(24, Dir::rw, 25, &Channel::vbi);
  chn_bare(26, [](int, Channel& ch) {
    ch.vbi_enabled = true;
    return 0;
  });
  chn_bare(27, [](int, Channel& ch) {
    ch.vbi_enabled = false;
    return 0;
  });
  stored<int32_t>(28, Dir::rw, 29, &Channel::vbi_mode);
  chn_cmd<qv_vi_chn_bind_attr>(Dir::w, 6, [this](int, Channel& ch, qv_vi_chn_bind_attr& b) {
    if (static_cast<uint32_t>(b.dev) >= kPorts) return error(QV_ERR_INVALID_DEVID);
    if (ch.enabled) return error(QV_ERR_NOT_PERM);
    ch.bind = b;
    ch.bound = true;
    return 0;
  });
  chn_cmd<qv_vi_chn_bind_attr>(Dir::r, 7, [this](int, Channel& ch, qv_vi_chn_bind_attr& b) {
    if (!ch.bound) return error(QV_ERR_NOT_CONFIG);
    b = ch.bind;
    return 0;
  });
  chn_bare(8, [this](int, Channel& ch) {
    if (ch.enabled) return error(QV_ERR_NOT_PERM);
    ch.bound = false;
    return 0;
  });
  chn_cmd<qv_vi_chn_stat>(Dir::r, 32, [this](int, Channel& ch, qv_vi_chn_stat& s) {
    const qv_vi_chn_attr& a = active_attr(ch);
    s = {};
    s.enabled = ch.enabled;
    s.interrupt_count = static_cast<uint32_t>(ch.stats.captured);
    s.frame_rate = ch.enabled ? source_fps_ : 0;
    s.vb_fail = static_cast<uint32_t>(ch.stats.no_block);
    s.pic_width = a.dest_size.width;
    s.pic_height = a.dest_size.height;
    s.frames_sent = static_cast<uint32_t>(ch.stats.captured);
    s.frames_dropped = static_cast<uint32_t>(ch.stats.queue_dropped);
    return 0;
  });
  stored<int32_t>(42, Dir::r, 43, &Channel::rotation);
  chn_cmd<qv_vi_chn_luma>(Dir::r, 44, [this](int, Channel& ch, qv_vi_chn_luma& l) {
    // The channel holds only a weak reference, so the command fails once the last queued, lent or
    // delivered copy is gone. When it succeeds, the locked reference keeps the block during the
    // sum.
    FrameRef last = ch.last.lock();
    if (!last) return error(QV_ERR_BUF_EMPTY);
    media::VideoFrame f = media::frame_of(last->info.data());
    media::Planes p;
    if (!media::planes_of(f, chip().phys(), &p)) return error(QV_ERR_BADADDR);
    l = {};
    for (uint32_t row = 0; row < p.height; ++row) {
      const uint8_t* y = p.y + size_t{row} * p.y_stride;
      // A flat 1920 x 1080 picture of value 16 gives 2073600 pixels and a sum of 33177600. The
      // largest channel size, 4096 x 4096 at 255, reaches 4278190080, still below 2^32.
      for (uint32_t x = 0; x < p.width; ++x) l.luma_sum += y[x];
    }
    l.pixels = p.width * p.height;
    l.frame_number = f.frame_number;
    return 0;
  });
  stored<int32_t>(45, Dir::r, 46, &Channel::skip_mode);
  stored<qv_vi_skip_mode_ex>(51, Dir::r, 52, &Channel::skip_mode_ex);
  chn_cmd<int32_t>(Dir::w, 53, [this](int, Channel& ch, int32_t& pool) {
    // -1 is the initial value and the one that commands 54 and 55 restore, so a negative pool is
    // refused here. Command 55 restores it only when the caller names the pool now in use.
    if (pool < 0) return error(QV_ERR_ILLEGAL_PARAM);
    ch.pool = pool;
    return 0;
  });
  chn_bare(54, [](int, Channel& ch) {
    ch.pool = -1;
    return 0;
  });
  chn_cmd<int32_t>(Dir::w, 55, [this](int, Channel& ch, int32_t& pool) {
    if (pool != ch.pool) return error(QV_ERR_ILLEGAL_PARAM);
    ch.pool = -1;
    return 0;
  });
  stored<int32_t>(60, Dir::r, 61, &Channel::vb_src);
  stored<qv_vi_frame_interrupt_attr>(58, Dir::r, 59, &Channel::frame_interrupt);
}

// The first attribute wins whenever it is set; the minor one counts only in its absence. With
// neither set this returns the zeroed minor record, a case enable_chn rules out before capture
// starts.
const qv_vi_chn_attr& ViDriver::active_attr(const Channel& ch) const {
  return ch.attr_set ? ch.attr : ch.minor;
}

int ViDriver::set_chn_attr(Channel& ch, const qv_vi_chn_attr& a, bool minor) {
  const uint32_t w = a.dest_size.width, h = a.dest_size.height;
  // The low bit of w | h is set if either is odd, so one test refuses 1919 x 1080; the half-size
  // chroma planes need even sizes. Nothing is stored on failure, so the previous attribute stays
  // in force.
  if (w < 2 || h < 2 || w > kMaxWidth || h > kMaxHeight || (w | h) & 1u ||
      !rate_valid(a.src_frame_rate, a.dst_frame_rate)) {
    return error(QV_ERR_ILLEGAL_PARAM);
  }
  if (a.pixel_format != QV_PIXEL_FORMAT_YUV_420 || a.compress_mode != QV_COMPRESS_MODE_NONE) {
    return error(QV_ERR_NOT_SUPPORT);
  }
  (minor ? ch.minor : ch.attr) = a;
  (minor ? ch.minor_set : ch.attr_set) = true;
  ch.rate_credit = 0;
  return 0;
}

int ViDriver::enable_chn(int chn) {
  uint64_t period_us;
  {
    std::lock_guard lock(mutex_);
    Channel& ch = chns_[chn];
    if (ch.enabled) return 0;
    if (!ch.attr_set && !ch.minor_set) return error(QV_ERR_NOT_CONFIG);
    // Without a binding the channels are split evenly over the ports in number order: with four
    // channels to a port, channel 6 would belong to port 1.
    int port = ch.bound ? ch.bind.dev : chn / (kChannels / kPorts);
    if (!ports_[port].enabled) return error(QV_ERR_NOT_ENABLE);
    ch.enabled = true;
    ch.frame_number = 0;
    // Rates of 60 in and 30 out start with a credit of 30, equal rates with 0. The frame number
    // restarts too, while the statistics run on across a disable and enable.
    ch.rate_credit = std::max(0, active_attr(ch).src_frame_rate - active_attr(ch).dst_frame_rate);
    // Whole microseconds, rounded down: 60 frames a second gives 16666. The period stays fixed for
    // the life of the task.
    period_us = 1000000u / std::max(1u, source_fps_);
  }
  // mutex_ is free here because the task itself takes it in capture. The id is stored under a
  // second lock, for disable_chn, system_exit and reset to cancel.
  int task = chip().clock().every(period_us, [this, chn] { capture(chn); });
  std::lock_guard lock(mutex_);
  chns_[chn].clock_task = task;
  return 0;
}

int ViDriver::disable_chn(int chn) {
  std::vector<int> tasks;
  {
    std::lock_guard lock(mutex_);
    Channel& ch = chns_[chn];
    ch.enabled = false;
    if (ch.clock_task >= 0) tasks.push_back(std::exchange(ch.clock_task, -1));
  }
  // Clearing enabled first stops a capture already under way from queueing its frame in keep; the
  // cancel then runs without mutex_, which such a capture still needs to finish.
  cancel(tasks);
  std::lock_guard lock(mutex_);
  // Frames the caller holds stay valid until released; queued ones go back to the pool.
  chns_[chn].queue.clear();
  update_ready_locked(chn);
  return 0;
}

void ViDriver::cancel(const std::vector<int>& tasks) {
  for (int id : tasks) chip().clock().cancel(id);
}

int ViDriver::get_frame(int chn, mpi::vi_kernel_frame& rec) {
  if (rec.milli_sec < -1) return error(QV_ERR_ILLEGAL_PARAM);
  std::unique_lock lock(mutex_);
  Channel& ch = chns_[chn];
  if (!ch.enabled) return error(QV_ERR_NOT_ENABLE);
  if (ch.depth == 0) return error(QV_ERR_BUF_EMPTY);
  // The wait also ends when the channel is disabled, hence the second look at the queue: a timeout
  // and a channel stopped while empty both report QV_ERR_BUF_EMPTY.
  if (!wait_for(lock, cv_, rec.milli_sec, [&] { return !ch.queue.empty() || !ch.enabled; }) ||
      ch.queue.empty()) {
    return error(QV_ERR_BUF_EMPTY);
  }
  FrameRef frame = std::move(ch.queue.front());
  ch.queue.pop_front();
  std::memcpy(&rec.frame, frame->info.data(), sizeof rec.frame);
  ch.lent.emplace(frame->block, std::move(frame));
  update_ready_locked(chn);
  return 0;
}

int ViDriver::release_frame(int chn, const qv_video_frame_info& rec) {
  media::VideoFrame f = media::frame_of(&rec);
  FrameRef frame;
  {
    std::lock_guard lock(mutex_);
    auto& lent = chns_[chn].lent;
    // Both the block handle and the first plane's address must match a lent frame. The entry is
    // removed, so releasing the same frame twice fails the second time. The channel need not be
    // enabled.
    auto [first, last] = lent.equal_range(f.block);
    auto it =
        std::find_if(first, last, [&](const auto& e) { return e.second->phys == f.phys_addr[0]; });
    if (it == last) return error(QV_ERR_ILLEGAL_PARAM);
    frame = std::move(it->second);
    lent.erase(it);
  }
  return 0;  // the block goes back to its pool here, outside the lock
}

// Runs once per clock tick. A frame that gets through passes three locked stretches: it is
// numbered, drawn and kept. Between them mutex_ is released for the pool and the bind graph, so
// the channel may be disabled meanwhile, and keep checks for that again.
void ViDriver::capture(int chn) {
  media::VideoFrame f;
  qv_vb_pool pool;
  std::shared_ptr<media::TestPicture> picture;
  {
    std::lock_guard lock(mutex_);
    Channel& ch = chns_[chn];
    if (!ch.enabled) return;
    const qv_vi_chn_attr& a = active_attr(ch);
    if (!rate_passes(a.src_frame_rate, a.dst_frame_rate, ch.rate_credit)) {
      ++ch.stats.rate_skipped;
      return;
    }
    f = media::planar_frame(a.dest_size.width, a.dest_size.height, 0);
    // The number is used up before a block is found, so a lost frame leaves a gap: 0, 1, 3 when
    // frame 2 got no block. A frame left out by the rate control returns earlier and takes no
    // number.
    f.frame_number = ch.frame_number++;
    pool = ch.pool;
  }
  VbDriver& pools = vb();
  auto block = pools.get_block(pool, f.bytes());
  if (!block) {
    std::lock_guard lock(mutex_);
    ++chns_[chn].stats.no_block;
    return;
  }
  // f was laid out at address 0 just to learn its size; the plane addresses follow from the base,
  // so the layout is made again at the block's address.
  media::VideoFrame placed = media::planar_frame(f.width, f.height, block->phys);
  placed.frame_number = f.frame_number;
  placed.time_ref = f.frame_number * 2;
  placed.block = block->handle;
  placed.pool = block->pool;
  placed.block_size = static_cast<uint32_t>(block->size);
  placed.pts = chip().clock().now_us();
  placed.source_mod = QV_MOD_ID_VI;
  placed.source_chn = static_cast<uint32_t>(chn);
  {
    std::unique_lock lock(mutex_);
    Channel& ch = chns_[chn];
    bool ok = draw(ch, placed, placed.frame_number);
    if (!ok) {
      lock.unlock();
      pools.release(block->handle);
      return;
    }
  }
  // From here the Frame owns the block, and its callback returns it when the last holder lets go,
  // be it the queue, a caller or a bound unit. Before this point a failure has to release the
  // block by hand.
  auto frame =
      std::make_shared<Frame>(block->phys, static_cast<uint32_t>(placed.bytes()), block->handle,
                              [&pools, h = block->handle] { pools.release(h); });
  frame->pts = placed.pts;
  frame->info.resize(sizeof(qv_video_frame_info));
  std::memcpy(frame->info.data(), &placed, sizeof placed);
  FrameRef ref = frame;
  bind_graph(chip()).deliver({QV_MOD_ID_VI, 0, chn}, ref);
  keep(chn, ref);
}

// Draws the test picture, or the user's picture while it is on; called with the lock held for
// the user picture only, which the driver may change at any time.
bool ViDriver::draw(Channel& ch, const media::VideoFrame& frame, uint32_t index) {
  media::Planes dst;
  if (!media::planes_of(frame, chip().phys(), &dst)) return false;
  auto start = std::chrono::steady_clock::now();
  if (ch.user_pic_on) {
    media::Planes src;
    if (!media::planes_of(media::frame_of(&ch.user_pic.frame), chip().phys(), &src)) return false;
    media::scale_planes(src, dst);
  } else {
    ch.picture->draw(dst, index);
  }
  ch.stats.draw_ns += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
  ++ch.stats.captured;
  return true;
}

void ViDriver::keep(int chn, const FrameRef& frame) {
  std::vector<FrameRef> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  Channel& ch = chns_[chn];
  // Set before the depth test, so the luma command also works at depth 0 while a bound unit holds
  // the frame.
  ch.last = frame;
  if (!ch.enabled || ch.depth == 0) return;
  ch.queue.push_back(frame);
  while (ch.queue.size() > ch.depth) {
    dropped.push_back(std::move(ch.queue.front()));
    ch.queue.pop_front();
    ++ch.stats.queue_dropped;
  }
  update_ready_locked(chn);
  cv_.notify_all();
}

// Needs mutex_ held and has to follow a change to the queue, since readiness is derived from
// whether the queue is empty at this moment.
void ViDriver::update_ready_locked(int chn) {
  const bool ready = !chns_[chn].queue.empty();
  const int word = static_cast<int>(mpi::vi_chn_bind_word(chn));
  set_ready(word, ready);
}

void ViDriver::set_source_fps(uint32_t fps) {
  std::lock_guard lock(mutex_);
  source_fps_ = std::max(1u, fps);
}

ViDriver::Stats ViDriver::stats(int chn) const {
  std::lock_guard lock(mutex_);
  return chns_[chn].stats;
}

std::vector<int> ViDriver::stop_all_locked() {
  std::vector<int> tasks;
  for (Channel& ch : chns_) {
    ch.enabled = false;
    if (ch.clock_task >= 0) tasks.push_back(std::exchange(ch.clock_task, -1));
  }
  return tasks;
}

// Keeps attributes, depths, bindings and statistics, unlike reset. The frames are swapped into
// gone, declared outside the locked block, so they are let go when the function ends, without
// mutex_ held. This includes frames a caller still has on loan; releasing those later fails.
void ViDriver::system_exit() {
  std::vector<int> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks = stop_all_locked();
  }
  cancel(tasks);
  std::array<Channel, kChannels> gone;
  {
    std::lock_guard lock(mutex_);
    for (int c = 0; c < kChannels; ++c) {
      gone[c].queue.swap(chns_[c].queue);
      gone[c].lent.swap(chns_[c].lent);
      chns_[c].last.reset();
      update_ready_locked(c);
    }
    for (Port& p : ports_) p.enabled = false;
  }
  cv_.notify_all();
}

void ViDriver::reset() {
  std::vector<int> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks = stop_all_locked();
  }
  cancel(tasks);
  std::array<Channel, kChannels> gone;
  {
    std::lock_guard lock(mutex_);
    // Swapping whole channels puts each one back to its initial values, statistics included, and
    // leaves the old frames to be let go at the end of the function.
    gone.swap(chns_);
    ports_ = {};
    mod_param_ = {};
    source_fps_ = kDefaultFps;
  }
  cv_.notify_all();
}

void ViDriver::report_drops(std::FILE* out) const {
  std::lock_guard lock(mutex_);
  for (int c = 0; c < kChannels; ++c) {
    const Stats& st = chns_[c].stats;
    if (st.rate_skipped == 0 && st.no_block == 0 && st.queue_dropped == 0) continue;
    std::fprintf(out,
                 "simulated vi chn %d: %llu frames captured, %llu left out by the frame-rate "
                 "control, %llu lost for want of a free block, %llu pushed out of a full queue\n",
                 c, static_cast<unsigned long long>(st.captured),
                 static_cast<unsigned long long>(st.rate_skipped),
                 static_cast<unsigned long long>(st.no_block),
                 static_cast<unsigned long long>(st.queue_dropped));
  }
}

std::unique_ptr<Driver> make_vi_driver(Chip& chip) { return std::make_unique<ViDriver>(chip); }

}  // namespace sim
