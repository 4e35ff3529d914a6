/*
 * Takes frames into groups, from a bound source or a send command, and turns each into one picture
 * per enabled channel, which is delivered along the bind graph and kept for callers to fetch. The
 * commands registered at construction fill the group and channel state, and process() reads it: a
 * group must be created and started before it takes frames, and a channel needs attributes before
 * it can be enabled. One mutex guards that state, while scaling, delivery and the final release of
 * most frames happen outside it. Counters of destroyed groups are carried over, so the drop report
 * covers them too.
 */
#include "sim/nodes/vpss.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "sim/chip.h"
#include "sim/frame_refs.h"
#include "sim/media/frame_rate.h"
#include "sim/media/luma.h"
#include "sim/media/scale.h"
#include "sim/media/video_frame.h"
#include "sim/nodes/nodes.h"
#include "sim/nodes/rgn.h"
#include "sim/nodes/vb.h"
#include "sim/wait.h"

namespace sim {
namespace {

using media::rate_passes;
using media::rate_valid;
using mpi::Dir;

// The first frame after a change goes on.
int32_t first_credit(int32_t src, int32_t dst) { return std::max(0, src - dst); }

// A group has a single input, written as channel 0 of the group. Attach and detach must both use
// this address; outputs are addressed by their real channel number instead.
qv_chn_addr input_of(int grp) { return {QV_MOD_ID_VPSS, grp, 0}; }

}  // namespace

VpssDriver::VpssDriver(Chip& chip)
    : Driver(chip, "/dev/vpss", mpi::kVpssType, QV_MOD_ID_VPSS), groups_(kGroups) {
  // Only bits 0 to 7 and 16 to 23 of the word may be set: 0x00020001 passes the mask, 0x00000100
  // does not. The channel is checked here because the handlers index the group's channels with it
  // unchecked.
  on_bind(36, [](uint32_t word) {
    return (word & ~0xFF00FFu) == 0 && mpi::vpss_word_chn(word) < kChannels;
  });
  add_commands();
}

VpssDriver::~VpssDriver() = default;

// Looked up on each call. The driver must be present under this path, and the reference cast
// throws if it is of another type.
VbDriver& VpssDriver::vb() const { return dynamic_cast<VbDriver&>(*chip().driver("/dev/vb")); }

// Wraps a handler that needs an existing group: the group comes from the word bound to the handle,
// and an uncreated one is answered with QV_ERR_UNEXIST. The handler runs with the mutex held, so
// it must neither wait nor call a method that takes the mutex itself, such as process() or
// stats().
template <class Record>
void VpssDriver::grp_cmd(Dir dir, uint32_t nr, std::function<int(int, Group&, Record&)> fn) {
  on<Record>(dir, nr, [this, fn = std::move(fn)](Handle& h, Record& rec) {
    int grp = mpi::vpss_word_grp(static_cast<uint32_t>(h.chn()));
    std::lock_guard lock(mutex_);
    Group& g = groups_[grp];
    if (!g.created) return error(QV_ERR_UNEXIST);
    return fn(grp, g, rec);
  });
}

void VpssDriver::grp_bare(uint32_t nr, std::function<int(int, Group&)> fn) {
  on_none(nr, [this, fn = std::move(fn)](Handle& h) {
    int grp = mpi::vpss_word_grp(static_cast<uint32_t>(h.chn()));
    std::lock_guard lock(mutex_);
    Group& g = groups_[grp];
    if (!g.created) return error(QV_ERR_UNEXIST);
    return fn(grp, g);
  });
}

// The channel form of grp_cmd. Existence is a matter of the group alone, so a channel that was
// never configured still reaches the handler, which has to check attr_set where that matters.
template <class Record>
void VpssDriver::chn_cmd(Dir dir, uint32_t nr, std::function<int(int, int, Channel&, Record&)> fn) {
  on<Record>(dir, nr, [this, fn = std::move(fn)](Handle& h, Record& rec) {
    uint32_t word = static_cast<uint32_t>(h.chn());
    int grp = mpi::vpss_word_grp(word), chn = mpi::vpss_word_chn(word);
    std::lock_guard lock(mutex_);
    Group& g = groups_[grp];
    if (!g.created) return error(QV_ERR_UNEXIST);
    return fn(grp, chn, g.chns[chn], rec);
  });
}

void VpssDriver::chn_bare(uint32_t nr, std::function<int(int, int, Channel&)> fn) {
  on_none(nr, [this, fn = std::move(fn)](Handle& h) {
    uint32_t word = static_cast<uint32_t>(h.chn());
    int grp = mpi::vpss_word_grp(word), chn = mpi::vpss_word_chn(word);
    std::lock_guard lock(mutex_);
    Group& g = groups_[grp];
    if (!g.created) return error(QV_ERR_UNEXIST);
    return fn(grp, chn, g.chns[chn]);
  });
}

// Registers a set and get pair that copies a whole record into and out of one field. Nothing is
// validated, so a setting whose values need checking has to have its own handler.
template <class Record>
void VpssDriver::grp_stored(uint32_t set_nr, uint32_t get_nr, Record Group::*field) {
  grp_cmd<Record>(Dir::w, set_nr, [field](int, Group& g, Record& rec) {
    g.*field = rec;
    return 0;
  });
  grp_cmd<Record>(Dir::r, get_nr, [field](int, Group& g, Record& rec) {
    rec = g.*field;
    return 0;
  });
}

template <class Record>
void VpssDriver::chn_stored(uint32_t set_nr, uint32_t get_nr, Record Channel::*field) {
  chn_cmd<Record>(Dir::w, set_nr, [field](int, int, Channel& ch, Record& rec) {
    ch.*field = rec;
    return 0;
  });
  chn_cmd<Record>(Dir::r, get_nr, [field](int, int, Channel& ch, Record& rec) {
    rec = ch.*field;
    return 0;
  });
}

// Commands that create or destroy a group, wait for a frame or resolve a caller's frame are
// registered directly and lock for themselves; the simple ones go through the wrappers, which
// already hold the mutex.
void VpssDriver::add_commands() {
  on<qv_vpss_grp_attr>(Dir::w, 9, [this](Handle& h, qv_vpss_grp_attr& a) {
    return create_grp(mpi::vpss_word_grp(static_cast<uint32_t>(h.chn())), a);
  });
  on_none(10, [this](Handle& h) {
    return destroy_grp(mpi::vpss_word_grp(static_cast<uint32_t>(h.chn())));
  });
  grp_bare(2, [](int, Group& g) {
    g.started = true;
    return 0;
  });
  // Stopping makes process() refuse further input, and destroy_grp() insists on it. Queued and
  // lent frames stay where they are.
  grp_bare(3, [](int, Group& g) {
    g.started = false;
    return 0;
  });
  // Restarts the rate control and forgets the last input, so a later fetch of the group's frame
  // waits for new input. Channel queues and settings are untouched.
  grp_bare(4, [](int, Group& g) {
    g.rate_credit = first_credit(g.attr.src_frame_rate, g.attr.dst_frame_rate);
    g.last.reset();
    return 0;
  });
  grp_cmd<qv_vpss_grp_attr>(Dir::w, 0, [this](int, Group& g, qv_vpss_grp_attr& a) {
    if (!rate_valid(a.src_frame_rate, a.dst_frame_rate) || a.max_width > kMaxSize ||
        a.max_height > kMaxSize) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    g.attr = a;
    // The credit depends on the rates, so new rates need a new one. Going from 30 to 10 starts at
    // 20; equal rates start at 0.
    g.rate_credit = first_credit(a.src_frame_rate, a.dst_frame_rate);
    return 0;
  });
  grp_cmd<qv_vpss_grp_attr>(Dir::r, 1, [](int, Group& g, qv_vpss_grp_attr& a) {
    a = g.attr;
    return 0;
  });
  grp_stored<qv_vpss_grp_param>(78, 79, &Group::param);
  grp_stored<qv_vpss_grp_nrx_adv_param>(80, 81, &Group::nrx);
  grp_stored<qv_vpss_crop_info>(11, 12, &Group::crop);
  grp_stored<qv_vpss_sizer_info>(84, 85, &Group::sizer);
  grp_stored<qv_vpss_ldci_attr>(87, 88, &Group::ldci);
  grp_stored<uint32_t>(20, 21, &Group::delay);
  grp_bare(18, [](int, Group& g) {
    g.backup_frame = true;
    return 0;
  });
  grp_bare(19, [](int, Group& g) {
    g.backup_frame = false;
    return 0;
  });
  grp_bare(29, [](int, Group& g) {
    g.user_frame_rate = true;
    return 0;
  });
  grp_bare(30, [](int, Group& g) {
    g.user_frame_rate = false;
    return 0;
  });
  // The reserved words of the frame records travel as 0, as the encoder's do.
  on<mpi::vpss_send_frame_info>(Dir::w, 13, [this](Handle& h, mpi::vpss_send_frame_info& rec) {
    if (rec.reserved != 0) return error(QV_ERR_ILLEGAL_PARAM);
    return send_frame(mpi::vpss_word_grp(static_cast<uint32_t>(h.chn())), rec);
  });
  on<mpi::vpss_get_grp_frame_info>(
      Dir::rw, 16, [this](Handle& h, mpi::vpss_get_grp_frame_info& rec) {
        if (rec.reserved != 0 || rec.zero != 0) return error(QV_ERR_ILLEGAL_PARAM);
        return get_grp_frame(mpi::vpss_word_grp(static_cast<uint32_t>(h.chn())), rec);
      });
  on<mpi::vpss_release_grp_frame_info>(
      Dir::w, 17, [this](Handle& h, mpi::vpss_release_grp_frame_info& rec) {
        if (rec.reserved != 0 || rec.zero != 0) return error(QV_ERR_ILLEGAL_PARAM);
        return release_grp_frame(mpi::vpss_word_grp(static_cast<uint32_t>(h.chn())), rec);
      });
  on<mpi::vpss_grp_luma_info>(Dir::rw, 38, [this](Handle& h, mpi::vpss_grp_luma_info& rec) {
    int grp = mpi::vpss_word_grp(static_cast<uint32_t>(h.chn()));
    if (rec.milli_sec < -1) return error(QV_ERR_ILLEGAL_PARAM);
    FrameRef frame;
    {
      // The lock covers only the wait and the taking of a strong reference. That reference keeps
      // the picture's memory in place while the luma is measured without the lock.
      std::unique_lock lock(mutex_);
      Group& g = groups_[grp];
      if (!g.created) return error(QV_ERR_UNEXIST);
      // The wait also ends when the group is destroyed. Its slot then holds a fresh group with no
      // last frame, so lock() gives null and the caller gets QV_ERR_BUF_EMPTY. The same check
      // covers a frame that has expired in the meantime.
      if (!wait_for(lock, cv_, rec.milli_sec, [&] { return !g.last.expired() || !g.created; }) ||
          !(frame = g.last.lock())) {
        return error(QV_ERR_BUF_EMPTY);
      }
    }
    int ret = rgn_luma(frame, rec.num, rec.rects, rec.luma);
    if (ret == 0) {
      rec.answer[0] = rec.num;
      rec.answer[1] = media::frame_of(frame->info.data()).frame_number;
    }
    return ret;
  });
  on<qv_vpss_mod_param>(Dir::w, 76, [this](Handle&, qv_vpss_mod_param& m) {
    std::lock_guard lock(mutex_);
    mod_param_ = m;
    return 0;
  });
  on<qv_vpss_mod_param>(Dir::r, 77, [this](Handle&, qv_vpss_mod_param& m) {
    std::lock_guard lock(mutex_);
    m = mod_param_;
    return 0;
  });

  chn_cmd<qv_vpss_chn_attr>(Dir::w, 5, [this](int grp, int, Channel& ch, qv_vpss_chn_attr& a) {
    return set_chn_attr(groups_[grp], ch, a);
  });
  chn_cmd<qv_vpss_chn_attr>(Dir::r, 6, [this](int, int, Channel& ch, qv_vpss_chn_attr& a) {
    if (!ch.attr_set) return error(QV_ERR_NOT_CONFIG);
    a = ch.attr;
    return 0;
  });
  // process() takes the output size from the attributes, so a channel without them must not be
  // enabled. Enabling also restarts the channel's rate control.
  chn_bare(7, [this](int, int, Channel& ch) {
    if (!ch.attr_set) return error(QV_ERR_NOT_CONFIG);
    ch.enabled = true;
    ch.rate_credit = first_credit(ch.attr.src_frame_rate, ch.attr.dst_frame_rate);
    return 0;
  });
  // Queued frames are given up and the ready state follows. Frames already lent stay in ch.lent,
  // so their holders can still return them.
  chn_bare(8, [this](int grp, int chn, Channel& ch) {
    ch.enabled = false;
    ch.queue.clear();
    update_ready_locked(grp, chn);
    return 0;
  });
  chn_stored<qv_vpss_chn_sharpen>(82, 83, &Channel::sharpen);
  chn_stored<qv_vpss_rotation_info>(52, 53, &Channel::rotation);
  chn_stored<qv_vpss_crop_info>(50, 51, &Channel::crop);
  chn_stored<qv_vpss_low_delay_info>(39, 40, &Channel::low_delay);
  // Not registered through chn_cmd, because get_chn_frame() may wait and needs a unique_lock that
  // the condition variable can let go of.
  on<mpi::vpss_get_chn_frame_info>(
      Dir::rw, 14, [this](Handle& h, mpi::vpss_get_chn_frame_info& rec) {
        uint32_t word = static_cast<uint32_t>(h.chn());
        return get_chn_frame(mpi::vpss_word_grp(word), mpi::vpss_word_chn(word), rec);
      });
  on<qv_video_frame_info>(Dir::w, 15, [this](Handle& h, qv_video_frame_info& rec) {
    uint32_t word = static_cast<uint32_t>(h.chn());
    return release_chn_frame(mpi::vpss_word_grp(word), mpi::vpss_word_chn(word), rec);
  });
  on<mpi::vpss_chn_luma_info>(Dir::rw, 37, [this](Handle& h, mpi::vpss_chn_luma_info& rec) {
    uint32_t word = static_cast<uint32_t>(h.chn());
    int grp = mpi::vpss_word_grp(word), chn = mpi::vpss_word_chn(word);
    if (rec.milli_sec < -1) return error(QV_ERR_ILLEGAL_PARAM);
    FrameRef frame;
    {
      std::unique_lock lock(mutex_);
      Group& g = groups_[grp];
      if (!g.created) return error(QV_ERR_UNEXIST);
      Channel& ch = g.chns[chn];
      if (!wait_for(lock, cv_, rec.milli_sec, [&] { return !ch.last.expired() || !g.created; }) ||
          !(frame = ch.last.lock())) {
        return error(QV_ERR_BUF_EMPTY);
      }
    }
    return rgn_luma(frame, rec.num, rec.rects, rec.luma);
  });
  // Only stores the number; whether the pool exists shows when produce() asks it for a block.
  // Negative values are refused because -1 marks a channel without a pool of its own.
  chn_cmd<int32_t>(Dir::w, 44, [this](int, int, Channel& ch, int32_t& pool) {
    if (pool < 0) return error(QV_ERR_ILLEGAL_PARAM);
    ch.pool = pool;
    return 0;
  });
  chn_bare(45, [](int, int, Channel& ch) {
    ch.pool = -1;
    return 0;
  });
  chn_bare(90, [](int, int, Channel& ch) {
    ch.quick_send = true;
    return 0;
  });
  chn_bare(91, [](int, int, Channel& ch) {
    ch.quick_send = false;
    return 0;
  });
}

// The slot is replaced by a fresh Group, so no setting or counter of an earlier group with this
// number survives. Until the start command comes, process() turns input away, so attaching after
// the group is marked created lets no frame through early.
int VpssDriver::create_grp(int grp, const qv_vpss_grp_attr& attr) {
  {
    std::lock_guard lock(mutex_);
    Group& g = groups_[grp];
    if (g.created) return error(QV_ERR_EXIST);
    if (!rate_valid(attr.src_frame_rate, attr.dst_frame_rate) || attr.max_width == 0 ||
        attr.max_height == 0 || attr.max_width > kMaxSize || attr.max_height > kMaxSize) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    g = Group{};
    g.created = true;
    g.attr = attr;
    g.rate_credit = first_credit(attr.src_frame_rate, attr.dst_frame_rate);
  }
  // Attached after the mutex is released, since the callback leads to process(), which takes it.
  // The callback holds the group number and not a reference, so it finds whatever group is in the
  // slot when a frame arrives.
  bind_graph(chip()).attach(input_of(grp), [this, grp](const qv_chn_addr&, const FrameRef& f) {
    return process(grp, f);
  });
  return 0;
}

namespace {

// Sums just the counters that report_drops() prints; input counts, frames passed by reference and
// scaling time are not carried over.
void add_losses(VpssDriver::Stats& sum, const VpssDriver::Stats& st) {
  sum.frames_out += st.frames_out;
  sum.rate_skipped += st.rate_skipped;
  sum.no_block += st.no_block;
  sum.queue_dropped += st.queue_dropped;
}

}  // namespace

// Refuses a started group. Otherwise the counters are saved in earlier_, the group is swapped for
// an empty one, and the ready states are refreshed after the swap, when the queues are already
// empty.
int VpssDriver::destroy_grp(int grp) {
  Group gone;  // its frames go back to their pools outside the lock
  {
    std::lock_guard lock(mutex_);
    Group& g = groups_[grp];
    if (!g.created) return error(QV_ERR_UNEXIST);
    if (g.started) return error(QV_ERR_NOT_PERM);
    for (int c = 0; c < kChannels; ++c) add_losses(earlier_[{grp, c}], g.chns[c].stats);
    std::swap(gone, g);
    for (int c = 0; c < kChannels; ++c) update_ready_locked(grp, c);
  }
  // Callers waiting for a frame of this group test for its disappearance, but they look again only
  // when notified.
  cv_.notify_all();
  bind_graph(chip()).detach(input_of(grp));
  return 0;
}

// Runs with the mutex held by chn_cmd. Nothing is stored until every check has passed, so a
// refused call leaves the old attributes in force.
int VpssDriver::set_chn_attr(Group& g, Channel& ch, const qv_vpss_chn_attr& a) {
  // OR-ing the sizes leaves the lowest bit set if either is odd: 1920x1080 passes, 1920x1081 does
  // not. Half-resolution chroma needs both to be even. The group's maximum limits outputs as well
  // as inputs.
  if (a.width < 2 || a.height < 2 || (a.width | a.height) & 1u || a.width > g.attr.max_width ||
      a.height > g.attr.max_height || a.depth > kMaxDepth ||
      !rate_valid(a.src_frame_rate, a.dst_frame_rate)) {
    return error(QV_ERR_ILLEGAL_PARAM);
  }
  if (a.pixel_format != QV_PIXEL_FORMAT_YUV_420 || a.compress_mode != QV_COMPRESS_MODE_NONE) {
    return error(QV_ERR_NOT_SUPPORT);
  }
  ch.attr = a;
  ch.attr_set = true;
  ch.rate_credit = first_credit(a.src_frame_rate, a.dst_frame_rate);
  while (ch.queue.size() > a.depth) ch.queue.pop_front();
  return 0;
}

// The timeout is checked for range but nothing here waits. The group's state is tested first to
// give a precise error; process() tests it again, because the lock is released while the caller's
// record is resolved to a frame.
int VpssDriver::send_frame(int grp, const mpi::vpss_send_frame_info& rec) {
  if (rec.milli_sec < -1) return error(QV_ERR_ILLEGAL_PARAM);
  {
    std::lock_guard lock(mutex_);
    const Group& g = groups_[grp];
    if (!g.created) return error(QV_ERR_UNEXIST);
    if (!g.started) return error(QV_ERR_NOT_PERM);
  }
  FrameRef frame = referenced_frame(vb(), chip().phys(), rec.frame);
  if (!frame) return error(QV_ERR_ILLEGAL_PARAM);
  return process(grp, frame) ? 0 : error(QV_ERR_NOT_PERM);
}

int VpssDriver::get_chn_frame(int grp, int chn, const mpi::vpss_get_chn_frame_info& rec) {
  if (rec.milli_sec < -1) return error(QV_ERR_ILLEGAL_PARAM);
  if (rec.frame == nullptr) return error(QV_ERR_NULL_PTR);
  std::unique_lock lock(mutex_);
  Group& g = groups_[grp];
  if (!g.created) return error(QV_ERR_UNEXIST);
  Channel& ch = g.chns[chn];
  // With depth 0, keep() queues nothing, so waiting would be pointless and the call fails at once
  // whatever the timeout.
  if (ch.attr.depth == 0) return error(QV_ERR_BUF_EMPTY);
  if (!wait_for(lock, cv_, rec.milli_sec, [&] { return !ch.queue.empty() || !g.created; }) ||
      ch.queue.empty()) {
    return error(QV_ERR_BUF_EMPTY);
  }
  FrameRef frame = std::move(ch.queue.front());
  ch.queue.pop_front();
  // The record is copied before the reference moves into ch.lent. From then on the lent entry,
  // keyed by block, keeps the block from returning to its pool until the caller releases it.
  std::memcpy(rec.frame, frame->info.data(), sizeof *rec.frame);
  ch.lent.emplace(frame->block, std::move(frame));
  // Taking the last queued frame must clear the ready state.
  update_ready_locked(grp, chn);
  return 0;
}

int VpssDriver::release_chn_frame(int grp, int chn, const qv_video_frame_info& rec) {
  FrameRef frame;  // dropped outside the lock
  std::lock_guard lock(mutex_);
  Group& g = groups_[grp];
  if (!g.created) return error(QV_ERR_UNEXIST);
  // The caller's record is matched against the lent frames; one that was not lent by this channel,
  // or was already returned, finds nothing and is refused.
  frame = take_lent(g.chns[chn].lent, rec);
  return frame ? 0 : error(QV_ERR_ILLEGAL_PARAM);
}

// Lends the latest input. The group holds it only weakly, so it can be fetched only while
// something else, such as a channel queue, still owns it. Unlike a queued channel frame it is not
// used up, and a second call may return the same one.
int VpssDriver::get_grp_frame(int grp, const mpi::vpss_get_grp_frame_info& rec) {
  if (rec.milli_sec < -1) return error(QV_ERR_ILLEGAL_PARAM);
  if (rec.frame == nullptr) return error(QV_ERR_NULL_PTR);
  std::unique_lock lock(mutex_);
  Group& g = groups_[grp];
  if (!g.created) return error(QV_ERR_UNEXIST);
  FrameRef frame;
  if (!wait_for(lock, cv_, rec.milli_sec, [&] { return !g.last.expired() || !g.created; }) ||
      !(frame = g.last.lock())) {
    return error(QV_ERR_BUF_EMPTY);
  }
  std::memcpy(rec.frame, frame->info.data(), sizeof *rec.frame);
  g.lent.emplace(frame->block, std::move(frame));
  return 0;
}

int VpssDriver::release_grp_frame(int grp, const mpi::vpss_release_grp_frame_info& rec) {
  if (rec.frame == nullptr) return error(QV_ERR_NULL_PTR);
  FrameRef frame;
  std::lock_guard lock(mutex_);
  Group& g = groups_[grp];
  if (!g.created) return error(QV_ERR_UNEXIST);
  frame = take_lent(g.lent, *rec.frame);
  return frame ? 0 : error(QV_ERR_ILLEGAL_PARAM);
}

// The caller's count is bounded by the measurement itself.
int VpssDriver::rgn_luma(const FrameRef& frame, uint32_t num, const qv_rect* rects,
                         uint64_t* luma) {
  // The count is checked before the pointers, and before the measurement walks the arrays with it.
  if (num == 0 || num > media::kMaxLumaRegions) return error(QV_ERR_ILLEGAL_PARAM);
  if (rects == nullptr || luma == nullptr) return error(QV_ERR_NULL_PTR);
  media::Planes p;
  if (!media::planes_of(media::frame_of(frame->info.data()), chip().phys(), &p)) {
    return error(QV_ERR_BADADDR);
  }
  return media::region_luma(p, num, rects, luma) ? 0 : error(QV_ERR_ILLEGAL_PARAM);
}

// Works in two steps: under the lock it decides which channels take the frame and copies what each
// needs into a job, then it produces and hands on the pictures without the lock. False means the
// group refused the frame; true means it was accepted, even if no channel showed it.
bool VpssDriver::process(int grp, const FrameRef& in) {
  media::VideoFrame f = media::frame_of(in->info.data());
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    Group& g = groups_[grp];
    if (!g.created || !g.started) return false;
    if (f.width > g.attr.max_width || f.height > g.attr.max_height) return false;
    // A frame left out by the group's rate control still counts as accepted, so the sender sees no
    // error. It does not become the last input and no channel counts it.
    if (!rate_passes(g.attr.src_frame_rate, g.attr.dst_frame_rate, g.rate_credit)) return true;
    g.last = in;
    for (int c = 0; c < kChannels; ++c) {
      Channel& ch = g.chns[c];
      if (!ch.enabled) continue;
      // Counted before the channel's own rate control, so frames_in includes those skipped just
      // below.
      ++ch.stats.frames_in;
      if (!rate_passes(ch.attr.src_frame_rate, ch.attr.dst_frame_rate, ch.rate_credit)) {
        ++ch.stats.rate_skipped;
        continue;
      }
      jobs.push_back({c, ch.attr.width, ch.attr.height, ch.pool});
    }
  }
  // Wakes callers waiting for the group's input, which is available before any channel has
  // produced its picture.
  cv_.notify_all();
  for (const Job& job : jobs) {
    FrameRef out = produce(grp, job, in);
    // A channel that got no block loses this frame alone; the remaining channels still get theirs.
    if (!out) continue;
    // Delivered without the mutex, so a receiver may call back into this driver. The same
    // reference is then kept for callers, with no second copy.
    bind_graph(chip()).deliver({QV_MOD_ID_VPSS, grp, job.chn}, out);
    keep(grp, job.chn, out);
  }
  return true;
}

// The channel's picture: the input itself when the sizes match, else a scaled copy in a block of
// the channel's pool (or a common one).
FrameRef VpssDriver::produce(int grp, const Job& job, const FrameRef& in) {
  media::VideoFrame src = media::frame_of(in->info.data());
  const qv_chn_addr at{QV_MOD_ID_VPSS, grp, job.chn};
  const RgnDriver* rgn = rgn_driver(chip());
  const bool drawn = rgn != nullptr && rgn->shows_on(at);
  // A channel with regions shown gets a picture of its own, so the input stays as it was.
  if (src.width == job.width && src.height == job.height && !drawn) {
    // No block is taken here: the output shares the input's memory and its record, including the
    // source fields. It counts in frames_out as well as passed_by_ref.
    std::lock_guard lock(mutex_);
    Stats& s = groups_[grp].chns[job.chn].stats;
    ++s.frames_out;
    ++s.passed_by_ref;
    return in;
  }
  VbDriver& pools = vb();
  // Built first with address 0 just to learn how many bytes to ask for, then again below with the
  // block's real address.
  media::VideoFrame dst = media::planar_frame(job.width, job.height, 0);
  auto block = pools.get_block(job.pool, dst.bytes());
  media::Planes from, to;
  if (block) {
    dst = media::planar_frame(job.width, job.height, block->phys);
    if (!media::planes_of(src, chip().phys(), &from) ||
        !media::planes_of(dst, chip().phys(), &to)) {
      // No Frame owns the block yet, so it must be handed back by hand. Resetting it leads into
      // the branch below, which counts the failure as a missing block.
      pools.release(block->handle);
      block.reset();
    }
  }
  if (!block) {
    std::lock_guard lock(mutex_);
    ++groups_[grp].chns[job.chn].stats.no_block;
    return nullptr;
  }
  // The measured time covers scaling and region drawing, but not the wait for a block or for the
  // mutex.
  auto start = std::chrono::steady_clock::now();
  media::scale_planes(from, to);
  if (drawn) rgn->draw(at, to);
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  // The record names the new block and this channel as source, while time stamp, frame number and
  // time reference come from the input, so the output can still be matched to the frame it was
  // made from.
  dst.block = block->handle;
  dst.pool = block->pool;
  dst.block_size = static_cast<uint32_t>(block->size);
  dst.pts = src.pts;
  dst.frame_number = src.frame_number;
  dst.time_ref = src.time_ref;
  dst.source_mod = QV_MOD_ID_VPSS;
  dst.source_chn = static_cast<uint32_t>(job.chn);
  // The block goes back to its pool when the last reference to this frame is dropped, whether that
  // is held by a queue, a lent list or a bound receiver. The callback refers to the pool driver,
  // which therefore has to outlive the frame.
  auto out = std::make_shared<Frame>(block->phys, static_cast<uint32_t>(dst.bytes()), block->handle,
                                     [&pools, h = block->handle] { pools.release(h); });
  out->pts = dst.pts;
  // Sized for the caller's full record, since the get commands copy a whole record out of it, and
  // then filled from its start.
  out->info.resize(sizeof(qv_video_frame_info));
  std::memcpy(out->info.data(), &dst, sizeof dst);
  std::lock_guard lock(mutex_);
  Stats& s = groups_[grp].chns[job.chn].stats;
  ++s.frames_out;
  s.scale_ns += static_cast<uint64_t>(ns);
  return out;
}

// Makes the frame the channel's last one and, if depth allows, queues it for callers. The oldest
// frame gives way: with depth 1 and A queued, B's arrival pushes A out and adds one to
// queue_dropped.
void VpssDriver::keep(int grp, int chn, const FrameRef& frame) {
  // Locals are destroyed in reverse order, so declaring this before the lock guard makes the
  // frames go after the mutex is released.
  std::vector<FrameRef> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  Group& g = groups_[grp];
  // The group may have been destroyed, or the channel disabled, while the picture was being scaled
  // without the lock, so both are checked again.
  if (!g.created) return;
  Channel& ch = g.chns[chn];
  ch.last = frame;
  if (!ch.enabled || ch.attr.depth == 0) return;
  ch.queue.push_back(frame);
  while (ch.queue.size() > ch.attr.depth) {
    dropped.push_back(std::move(ch.queue.front()));
    ch.queue.pop_front();
    ++ch.stats.queue_dropped;
  }
  update_ready_locked(grp, chn);
  cv_.notify_all();
}

// The caller must hold the mutex and call this after each change that can fill or empty the queue.
// The word is built from group and channel in the form a channel handle is bound with.
void VpssDriver::update_ready_locked(int grp, int chn) {
  const bool ready = !groups_[grp].chns[chn].queue.empty();
  const int word = static_cast<int>(mpi::vpss_chn_bind_word(grp, chn));
  set_ready(word, ready);
}

// Returns a copy of the current group's counters; those of destroyed groups are not included, so
// they read zero again after a destroy.
VpssDriver::Stats VpssDriver::stats(int grp, int chn) const {
  std::lock_guard lock(mutex_);
  return groups_[grp].chns[chn].stats;
}

// Destroys every created group, started or not, where destroy_grp() would refuse a running one.
// Numbers are collected under the lock and detached after it, and the old groups live in a local
// vector so that their frames are released last.
void VpssDriver::system_exit() {
  std::vector<Group> gone(kGroups);
  std::vector<int> detached;
  {
    std::lock_guard lock(mutex_);
    for (int grp = 0; grp < kGroups; ++grp) {
      if (!groups_[grp].created) continue;
      for (int c = 0; c < kChannels; ++c)
        add_losses(earlier_[{grp, c}], groups_[grp].chns[c].stats);
      std::swap(gone[grp], groups_[grp]);
      detached.push_back(grp);
      for (int c = 0; c < kChannels; ++c) update_ready_locked(grp, c);
    }
  }
  cv_.notify_all();
  for (int grp : detached) bind_graph(chip()).detach(input_of(grp));
}

void VpssDriver::reset() {
  // Filled with fresh groups, so the swap leaves groups_ at its full size; the code indexes it
  // without checking. The old contents are freed when the method returns, after the lock is gone.
  std::vector<Group> gone(kGroups);
  {
    std::lock_guard lock(mutex_);
    gone.swap(groups_);
    mod_param_ = {};
    // Saved losses are cleared as well, so a report after a reset starts from nothing, unlike one
    // after system_exit().
    earlier_.clear();
  }
  cv_.notify_all();
}

void VpssDriver::report_drops(std::FILE* out) const {
  std::lock_guard lock(mutex_);
  // Starts from a copy, so that reporting leaves the saved counts alone and can be repeated. If a
  // destroyed group lost 3 frames on a channel and its successor lost 2, the line shows 5.
  std::map<std::pair<int, int>, Stats> all = earlier_;
  for (int grp = 0; grp < kGroups; ++grp) {
    for (int c = 0; c < kChannels; ++c) {
      const Stats& st = groups_[grp].chns[c].stats;
      if (st.frames_in == 0 && st.frames_out == 0) continue;
      add_losses(all[{grp, c}], st);
    }
  }
  for (const auto& [at, st] : all) {
    // Channels that lost nothing are left out, so a run without losses prints nothing.
    if (st.rate_skipped == 0 && st.no_block == 0 && st.queue_dropped == 0) continue;
    std::fprintf(out,
                 "simulated vpss grp %d chn %d: %llu frames out, %llu left out by the frame-rate "
                 "control, %llu lost for want of a free block, %llu pushed out of a full queue\n",
                 at.first, at.second, static_cast<unsigned long long>(st.frames_out),
                 static_cast<unsigned long long>(st.rate_skipped),
                 static_cast<unsigned long long>(st.no_block),
                 static_cast<unsigned long long>(st.queue_dropped));
  }
}

std::unique_ptr<Driver> make_vpss_driver(Chip& chip) { return std::make_unique<VpssDriver>(chip); }

}  // namespace sim
