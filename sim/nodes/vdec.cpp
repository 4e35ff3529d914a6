/*
 * Simulates the video decoder device: user code pushes coded bytes into a channel's stream buffer,
 * and one worker thread per channel cuts them into pictures, decodes them and copies each into a
 * pool block. A finished picture goes to the units bound to the channel, or, with none bound, into
 * a queue that get_frame lends from until release_frame. Three locks split the state: mutex_ for
 * the channel table and driver-wide settings, each channel's m for its stream and queues, and
 * Outstanding's m for the count of pictures out. Stopping a worker takes the stopping flag, a
 * notify on both condition variables, then a join.
 */
#include "sim/nodes/vdec.h"
#include "sim/chip_thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "sim/chip.h"
#include "sim/frame_refs.h"
#include "sim/media/scale.h"
#include "sim/media/video_frame.h"
#include "sim/nodes/nodes.h"
#include "sim/nodes/vb.h"
#include "sim/wait.h"

namespace sim {
namespace {

using mpi::Dir;

constexpr uint32_t kDecoderPoolUser = 4;
// Oldest entries make way: when a 17th payload arrives unread, lend_user_data drops the front one.
constexpr size_t kMaxUserDataQueued = 16;

// Returns false for an unsupported type and leaves *codec untouched, so callers must check the
// result before using it. JPEG and MJPEG share one decoder.
bool codec_of(uint32_t type, media::Codec* codec) {
  switch (type) {
    case QV_PT_H264:
      *codec = media::Codec::h264;
      return true;
    case QV_PT_H265:
      *codec = media::Codec::h265;
      return true;
    case QV_PT_JPEG:
    case QV_PT_MJPEG:
      *codec = media::Codec::jpeg;
      return true;
    default:
      return false;
  }
}

qv_chn_addr source_of(int chn) { return {QV_MOD_ID_VDEC, 0, chn}; }

}  // namespace

// Pictures of a channel that are out (queued, lent, or held by a bound unit). Frames may outlive
// their channel, so the count is shared with their release.
struct VdecDriver::Outstanding {
  std::mutex m;
  std::condition_variable cv;
  // make_frame raises it after getting a block and the frame's release callback lowers it; it is
  // compared with the channel's frame_buf_cnt.
  uint32_t count = 0;
};

// m guards the fields up to frame_number. The decoder is used by the worker without the lock, so
// it may be replaced only while no worker runs. The single cv serves senders waiting for room, the
// worker waiting for input and callers waiting for pictures or user data, which is why every
// signal is notify_all.
struct VdecDriver::Channel {
  std::mutex m;
  std::condition_variable cv;
  qv_vdec_chn_attr attr{};
  media::Codec codec = media::Codec::h264;
  bool receiving = false;
  qv_vdec_chn_param param{};
  qv_vdec_protocol_param protocol{};
  qv_video_frame_info user_pic{};
  bool user_pic_set = false;
  bool user_pic_enabled = false;
  // One-shot request to the worker: it is cleared as the picture is emitted, while
  // user_pic_enabled stays set until command 20.
  bool user_pic_pending = false;
  int32_t rotation = 0;
  int32_t display_mode = 0;
  // A negative pic_vb_pool means no pool is attached, and make_frame then tries the module and
  // common pools.
  qv_vdec_chn_pool pool{-1, -1};
  qv_vdec_user_data_attr user_data_attr{};
  qv_vdec_low_delay_attr low_delay{};

  std::vector<uint8_t> buffer;  // the stream buffer: bytes received, not yet decoded
  std::deque<Mark> marks;       // the pieces in it
  bool fresh = false;           // bytes arrived since the decoder last looked
  bool starved = false;         // a piece found no room
  size_t busy_bytes = 0;        // the coded picture being decoded
  qv_vdec_chn_status status{};
  std::deque<std::pair<FrameRef, qv_vdec_supplement>> queue;
  // Keeps a reference to each frame handed out by get_frame, so its block can't be reused before
  // release_frame.
  LentFrames lent;
  std::deque<qv_vdec_user_data> user_data;
  std::vector<qv_vdec_user_data> user_data_lent;
  uint32_t frame_number = 0;

  std::unique_ptr<media::VideoDecoder> decoder;
  std::shared_ptr<Outstanding> out = std::make_shared<Outstanding>();
  // Atomic because it is set without m and read in make_frame under a different mutex.
  std::atomic<bool> stopping{false};
  std::thread worker;
};

VdecDriver::VdecDriver(Chip& chip) : Driver(chip, "/dev/vdec", mpi::kVdecType, QV_MOD_ID_VDEC) {
  // Only channel numbers below kChannels can be bound. channel() indexes the table without a check
  // of its own and relies on this.
  on_bind(9, [](uint32_t word) { return word < kChannels; });
  add_commands();
}

// The workers capture this, so they must be joined before the members they use are destroyed.
VdecDriver::~VdecDriver() { stop_all(); }

// The reference cast throws std::bad_cast if the driver at that path is not a VbDriver.
VbDriver& VdecDriver::vb() const { return dynamic_cast<VbDriver&>(*chip().driver("/dev/vb")); }

// Hands back a shared reference, so a command already running keeps its channel alive even if
// another thread destroys it meanwhile. Null means the channel doesn't exist.
std::shared_ptr<VdecDriver::Channel> VdecDriver::channel(int chn) const {
  std::lock_guard lock(mutex_);
  return chns_[static_cast<size_t>(chn)];
}

template <class Record>
void VdecDriver::chn_cmd(Dir dir, uint32_t nr, std::function<int(int, Channel&, Record&)> fn) {
  on<Record>(dir, nr, [this, fn = std::move(fn)](Handle& h, Record& rec) {
    if (!h.bound()) return error(QV_ERR_NOT_PERM);
    auto ch = channel(h.chn());
    if (!ch) return error(QV_ERR_UNEXIST);
    return fn(h.chn(), *ch, rec);
  });
}

// The same checks as chn_cmd, for commands that carry no record.
void VdecDriver::chn_bare(uint32_t nr, std::function<int(int, Channel&)> fn) {
  on_none(nr, [this, fn = std::move(fn)](Handle& h) {
    if (!h.bound()) return error(QV_ERR_NOT_PERM);
    auto ch = channel(h.chn());
    if (!ch) return error(QV_ERR_UNEXIST);
    return fn(h.chn(), *ch);
  });
}

// Registers a set and get pair over one Channel field. The record is stored as given, with no
// range check, so a setting that needs validation has to have its own handler.
template <class Record>
void VdecDriver::chn_stored(uint32_t set_nr, uint32_t get_nr, Record Channel::*field) {
  chn_cmd<Record>(Dir::w, set_nr, [field](int, Channel& ch, Record& rec) {
    std::lock_guard lock(ch.m);
    ch.*field = rec;
    return 0;
  });
  chn_read<Record>(get_nr, field);
}

template <class Record>
void VdecDriver::chn_read(uint32_t nr, Record Channel::*field) {
  chn_cmd<Record>(Dir::r, nr, [field](int, Channel& ch, Record& rec) {
    std::lock_guard lock(ch.m);
    rec = ch.*field;
    return 0;
  });
}

namespace {

// Zero sizes are refused along with sizes over the limits. frame_buf_cnt is not looked at here;
// make_frame treats 0 as 1.
bool attr_valid(const qv_vdec_chn_attr& a) {
  return a.width != 0 && a.height != 0 && a.width <= VdecDriver::kMaxSize &&
         a.height <= VdecDriver::kMaxSize && a.mode <= QV_VDEC_INPUT_MODE_FRAME &&
         a.stream_buf_size != 0 && a.stream_buf_size <= VdecDriver::kMaxStreamBuf;
}

}  // namespace

void VdecDriver::add_commands() {
  // Can't go through chn_cmd, which would refuse it because the channel doesn't exist yet.
  on<qv_vdec_chn_attr>(Dir::w, 0, [this](Handle& h, qv_vdec_chn_attr& a) {
    if (!h.bound()) return error(QV_ERR_NOT_PERM);
    return create_chn(h.chn(), a);
  });
  on_none(1, [this](Handle& h) {
    if (!h.bound()) return error(QV_ERR_NOT_PERM);
    return destroy_chn(h.chn());
  });
  chn_cmd<qv_vdec_chn_attr>(Dir::w, 2, [this](int, Channel& ch, qv_vdec_chn_attr& a) {
    media::Codec codec;
    if (!codec_of(a.type, &codec)) return error(QV_ERR_NOT_SUPPORT);
    if (!attr_valid(a)) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(ch.m);
    // The codec and the buffer sizes are fixed while the channel holds stream.
    if (ch.receiving || !ch.buffer.empty()) return error(QV_ERR_NOT_PERM);
    if (a.type != ch.attr.type || a.mode != ch.attr.mode) return error(QV_ERR_NOT_PERM);
    ch.attr = a;
    return 0;
  });
  chn_read<qv_vdec_chn_attr>(3, &Channel::attr);
  // The counters are stored, the rest is worked out at the time of the call. In stream mode
  // picture ends aren't known in advance, so all buffered bytes count as one frame: 300 bytes
  // buffered while a 500-byte picture decodes give left_bytes 800 and left_frames 2.
  chn_cmd<qv_vdec_chn_status>(Dir::r, 4, [](int, Channel& ch, qv_vdec_chn_status& s) {
    std::lock_guard lock(ch.m);
    s = ch.status;
    s.type = ch.attr.type;
    s.start = ch.receiving ? 1 : 0;
    s.left_bytes = static_cast<uint32_t>(ch.buffer.size() + ch.busy_bytes);
    s.left_frames = static_cast<uint32_t>(
        std::count_if(ch.marks.begin(), ch.marks.end(), [](const Mark& m) { return m.frame_end; }));
    if (ch.attr.mode == QV_VDEC_INPUT_MODE_STREAM && !ch.buffer.empty()) s.left_frames += 1;
    if (ch.busy_bytes != 0) s.left_frames += 1;
    s.left_pics = static_cast<uint32_t>(ch.queue.size());
    return 0;
  });
  chn_cmd<mpi::vdec_send_stream_info>(
      Dir::w, 5,
      [this](int, Channel& ch, mpi::vdec_send_stream_info& rec) { return send_stream(ch, rec); });
  // Only opens the door for send_stream; the worker has been running since the channel was
  // created.
  chn_bare(6, [](int, Channel& ch) {
    std::lock_guard lock(ch.m);
    ch.receiving = true;
    return 0;
  });
  chn_bare(7, [](int, Channel& ch) {
    std::lock_guard lock(ch.m);
    ch.receiving = false;
    // Wakes senders waiting for room, which then return NOT_PERM. Bytes already buffered are still
    // decoded.
    ch.cv.notify_all();
    return 0;
  });
  chn_bare(8, [this](int chn, Channel& ch) {
    {
      std::lock_guard lock(ch.m);
      if (ch.receiving) return error(QV_ERR_NOT_PERM);
    }
    // The decoder starts afresh: its thread goes and comes back with an empty channel.
    ch.stopping = true;
    ch.cv.notify_all();
    // The worker may be asleep in run on ch.cv or in make_frame on out->cv, so both are signalled
    // before the join.
    ch.out->cv.notify_all();
    if (ch.worker.joinable()) ch.worker.join();
    // Declared outside the locked block so that the queued frames, and with them their release
    // callbacks, go only after ch.m is free.
    std::deque<std::pair<FrameRef, qv_vdec_supplement>> dropped;
    {
      std::lock_guard lock(ch.m);
      ch.buffer.clear();
      ch.marks.clear();
      ch.busy_bytes = 0;
      ch.fresh = false;
      ch.starved = false;
      ch.status = {};
      dropped.swap(ch.queue);
      ch.decoder = media::make_video_decoder(ch.codec, ch.attr.width, ch.attr.height);
      // Must be cleared before the new thread starts, or run would leave its loop at once.
      ch.stopping = false;
      update_ready_locked(chn, ch);
    }
    ch.worker = std::thread([this, chn, p = &ch] { run(chn, p); });
    return 0;
  });
  chn_stored<qv_vdec_chn_param>(10, 11, &Channel::param);
  chn_stored<qv_vdec_protocol_param>(12, 13, &Channel::protocol);
  chn_cmd<mpi::vdec_get_user_data_info>(
      Dir::rw, 14, [this](int, Channel& ch, mpi::vdec_get_user_data_info& rec) {
        return get_user_data(ch, rec);
      });
  chn_cmd<qv_vdec_user_data>(Dir::w, 15, [this](int, Channel& ch, qv_vdec_user_data& rec) {
    return release_user_data(ch, rec);
  });
  chn_cmd<mpi::vdec_get_frame_info>(Dir::rw, 16,
                                    [this](int chn, Channel& ch, mpi::vdec_get_frame_info& rec) {
                                      return get_frame(chn, ch, rec);
                                    });
  chn_cmd<qv_video_frame_info>(Dir::w, 17, [this](int, Channel& ch, qv_video_frame_info& rec) {
    return release_frame(ch, rec);
  });
  // Checks that the picture fits the channel and that its planes resolve, then stores only the
  // record. The pixels are read later, in emit_user_pic, so the caller's buffer has to keep its
  // content until then.
  chn_cmd<qv_video_frame_info>(Dir::w, 18, [this](int, Channel& ch, qv_video_frame_info& rec) {
    media::Planes planes;
    media::VideoFrame f = media::frame_of(&rec);
    std::lock_guard lock(ch.m);
    if (f.width == 0 || f.height == 0 || f.width > ch.attr.width || f.height > ch.attr.height ||
        !media::planes_of(f, chip().phys(), &planes)) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    ch.user_pic = rec;
    ch.user_pic_set = true;
    return 0;
  });
  // Asks the worker for one emission of the stored picture; the integer argument is ignored.
  // Without an earlier command 18 there is nothing to show, hence NOT_CONFIG.
  chn_cmd<int32_t>(Dir::w, 19, [this](int, Channel& ch, int32_t&) {
    std::lock_guard lock(ch.m);
    if (!ch.user_pic_set) return error(QV_ERR_NOT_CONFIG);
    ch.user_pic_enabled = true;
    ch.user_pic_pending = true;
    ch.cv.notify_all();
    return 0;
  });
  chn_bare(20, [](int, Channel& ch) {
    std::lock_guard lock(ch.m);
    ch.user_pic_enabled = false;
    ch.user_pic_pending = false;
    return 0;
  });
  chn_stored<int32_t>(21, 22, &Channel::rotation);
  chn_stored<int32_t>(23, 24, &Channel::display_mode);
  chn_cmd<qv_vdec_chn_pool>(Dir::w, 25, [this](int, Channel& ch, qv_vdec_chn_pool& p) {
    // Negative values are reserved for "no pool attached", which command 26 restores.
    if (p.pic_vb_pool < 0) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(ch.m);
    ch.pool = p;
    return 0;
  });
  chn_bare(26, [](int, Channel& ch) {
    std::lock_guard lock(ch.m);
    ch.pool = {-1, -1};
    return 0;
  });
  // Module parameters work on any descriptor, bound or not, before channels exist.
  on<qv_vdec_mod_param>(Dir::w, 27, [this](Handle&, qv_vdec_mod_param& m) {
    std::lock_guard lock(mutex_);
    // Holding mutex_ across the test and the store keeps create_chn from adding a channel in
    // between.
    if (std::any_of(chns_.begin(), chns_.end(), [](auto& c) { return c != nullptr; })) {
      return error(QV_ERR_NOT_PERM);
    }
    mod_param_ = m;
    return 0;
  });
  on<qv_vdec_mod_param>(Dir::r, 28, [this](Handle&, qv_vdec_mod_param& m) {
    std::lock_guard lock(mutex_);
    m = mod_param_;
    return 0;
  });
  chn_cmd<qv_vdec_user_data_attr>(Dir::w, 29, [this](int, Channel& ch, qv_vdec_user_data_attr& a) {
    // A max_user_data_len of 0 is accepted and later read as kMaxUserData.
    if (a.enable > 1 || a.max_user_data_len > kMaxUserData) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(ch.m);
    ch.user_data_attr = a;
    return 0;
  });
  chn_read<qv_vdec_user_data_attr>(30, &Channel::user_data_attr);
  chn_stored<qv_vdec_low_delay_attr>(31, 32, &Channel::low_delay);
}

// Builds the channel completely before publishing it in the table, so other commands never find it
// without a decoder. If the slot is taken the new object is simply discarded, and the worker
// starts only once the slot is won.
int VdecDriver::create_chn(int chn, const qv_vdec_chn_attr& attr) {
  media::Codec codec;
  if (!codec_of(attr.type, &codec)) return error(QV_ERR_NOT_SUPPORT);
  if (!attr_valid(attr)) return error(QV_ERR_ILLEGAL_PARAM);
  auto ch = std::make_shared<Channel>();
  ch->attr = attr;
  ch->codec = codec;
  // Lets a get that comes before any set report the channel's own type.
  ch->param.type = attr.type;
  ch->protocol.type = attr.type;
  ch->decoder = media::make_video_decoder(codec, attr.width, attr.height);
  {
    std::lock_guard lock(mutex_);
    auto& slot = chns_[static_cast<size_t>(chn)];
    if (slot) return error(QV_ERR_EXIST);
    slot = ch;
  }
  ch->worker = std::thread([this, chn, p = ch.get()] { run(chn, p); });
  return 0;
}

// Refuses while the channel receives. The slot is emptied first, so new commands get UNEXIST, and
// the worker is joined after mutex_ is released because it takes that mutex in lend_user_data.
// Pictures still out survive: their release callbacks hold their own reference to Outstanding.
int VdecDriver::destroy_chn(int chn) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mutex_);
    auto& slot = chns_[static_cast<size_t>(chn)];
    if (!slot) return error(QV_ERR_UNEXIST);
    {
      // Lock order is mutex_ first, then the channel's m. Taking mutex_ while holding m would risk
      // a deadlock with this line.
      std::lock_guard chn_lock(slot->m);
      if (slot->receiving) return error(QV_ERR_NOT_PERM);
    }
    ch = std::move(slot);
  }
  ch->stopping = true;
  ch->cv.notify_all();
  ch->out->cv.notify_all();
  if (ch->worker.joinable()) ch->worker.join();
  std::lock_guard lock(ch->m);
  for (auto& d : ch->user_data) chip().phys().free(d.phys_addr);
  for (auto& d : ch->user_data_lent) chip().phys().free(d.phys_addr);
  set_ready(chn, false);
  return 0;
}

// Appends one piece to the stream buffer, waiting up to milli_sec for room. An empty piece is
// allowed, for instance to carry only end_of_stream.
int VdecDriver::send_stream(Channel& ch, const mpi::vdec_send_stream_info& rec) {
  const qv_vdec_stream& s = rec.stream;
  if (rec.milli_sec < -1) return error(QV_ERR_ILLEGAL_PARAM);
  if (s.len != 0 && s.addr == nullptr) return error(QV_ERR_NULL_PTR);
  std::unique_lock lock(ch.m);
  if (!ch.receiving) return error(QV_ERR_NOT_PERM);
  // A piece larger than the whole buffer could never go in.
  if (s.len > ch.attr.stream_buf_size) return error(QV_ERR_ILLEGAL_PARAM);
  // Tells the worker that the buffer is blocking a sender. With a 1000-byte buffer holding 900, a
  // 200-byte piece sets starved, and take_unit may then throw out the 900 bytes if they hold no
  // complete picture.
  if (ch.buffer.size() + s.len > ch.attr.stream_buf_size) {
    ch.starved = true;
    ch.fresh = true;
    ch.cv.notify_all();
  }
  if (!wait_for(lock, ch.cv, rec.milli_sec, [&] {
        return ch.buffer.size() + s.len <= ch.attr.stream_buf_size || !ch.receiving || ch.stopping;
      })) {
    return error(QV_ERR_BUF_FULL);
  }
  // The wait also ends when the channel stops, so a true result doesn't yet mean there is room.
  if (!ch.receiving || ch.stopping) return error(QV_ERR_NOT_PERM);
  ch.buffer.insert(ch.buffer.end(), s.addr, s.addr + s.len);
  // end_of_frame counts only in frame mode; in stream mode take_unit finds the pictures and counts
  // recv_frames itself.
  const bool frame_end = ch.attr.mode == QV_VDEC_INPUT_MODE_FRAME && s.end_of_frame != 0;
  if (frame_end) ++ch.status.recv_frames;
  // A mark's end is the offset in the buffer just past its piece: pieces of 300 and 200 bytes give
  // 300 and 500.
  ch.marks.push_back({ch.buffer.size(), frame_end, s.end_of_stream != 0, s.pts});
  ch.fresh = true;
  ch.cv.notify_all();
  return 0;
}

// Takes the next coded picture out of the stream buffer, with the piece it ends with.
bool VdecDriver::take_unit(Channel& ch, std::vector<uint8_t>& unit, Mark& mark) {
  auto eos = std::find_if(ch.marks.begin(), ch.marks.end(), [](const Mark& m) { return m.eos; });
  // The search stops at the first end of stream, so a picture never runs on into the stream that
  // follows.
  const size_t limit = eos == ch.marks.end() ? ch.buffer.size() : eos->end;
  size_t from = 0, consumed = 0;
  // Starts from the oldest piece, so in stream mode a picture carries the time stamp of the first
  // piece still buffered. eos is cleared because that piece may not be used up by this unit.
  mark = ch.marks.empty() ? Mark{} : ch.marks.front();
  mark.eos = false;
  if (ch.attr.mode == QV_VDEC_INPUT_MODE_FRAME) {
    // In frame mode the caller's marks decide the cut: everything up to the first piece that ends
    // a frame or the stream.
    auto end = std::find_if(ch.marks.begin(), ch.marks.end(),
                            [](const Mark& m) { return m.frame_end || m.eos; });
    if (end != ch.marks.end()) {
      consumed = end->end;
      mark = *end;
    }
  } else {
    // Bytes ahead of the picture are consumed but not decoded. With skip 4 and len 100 the unit is
    // bytes 4 to 103 and 104 bytes leave the buffer.
    media::PictureCut cut = media::find_picture(ch.codec, ch.buffer.data(), limit);
    if (cut.len != 0) {
      from = cut.skip;
      consumed = cut.skip + cut.len;
      ++ch.status.recv_frames;
    } else if (eos != ch.marks.end()) {
      // No complete picture is left before the end of the stream, so the remainder goes as the
      // last one. It may be empty, in which case the unit serves only to flush the decoder.
      consumed = eos->end;
      mark.eos = true;
      if (consumed != 0) ++ch.status.recv_frames;
    }
  }
  // A buffer too full for the next piece that holds no complete picture can only hold junk: it
  // goes as one piece so that the stream keeps moving.
  if (consumed == 0 && !mark.eos && ch.starved && !ch.buffer.empty()) {
    consumed = ch.buffer.size();
    ++ch.status.pack_err;
  }
  ch.starved = false;
  // An end of stream with no bytes still counts as a unit.
  if (consumed == 0 && !mark.eos) return false;
  unit.assign(ch.buffer.begin() + static_cast<ptrdiff_t>(from),
              ch.buffer.begin() + static_cast<ptrdiff_t>(consumed));
  ch.buffer.erase(ch.buffer.begin(), ch.buffer.begin() + static_cast<ptrdiff_t>(consumed));
  // Drops the pieces that are used up and passes on their end of stream; the rest are rebased to
  // the shortened buffer. With ends 300, 500 and 800 and 400 bytes consumed, the first goes and
  // the others become 100 and 400.
  while (!ch.marks.empty() && ch.marks.front().end <= consumed) {
    mark.eos = mark.eos || ch.marks.front().eos;
    ch.marks.pop_front();
  }
  for (Mark& m : ch.marks) m.end -= consumed;
  // At least 1 even for an empty unit, because the status command takes a non-zero value to mean
  // that the worker is busy.
  ch.busy_bytes = std::max<size_t>(unit.size(), 1);
  // Senders may now have room.
  ch.cv.notify_all();
  return true;
}

// The worker loop. It holds ch->m while choosing work and gives it up while decoding or emitting,
// since those steps lock m themselves and may block for long. A requested user picture goes ahead
// of buffered stream.
void VdecDriver::run(int chn, Channel* ch) {
  sim::start_chip_thread("sim_vdec");
  std::unique_lock lock(ch->m);
  while (!ch->stopping && !shutting_down()) {
    if (ch->user_pic_pending) {
      ch->user_pic_pending = false;
      lock.unlock();
      emit_user_pic(chn, *ch);
      lock.lock();
      continue;
    }
    std::vector<uint8_t> unit;
    Mark mark;
    // fresh stays set after a successful take, so the next round looks for another picture without
    // waiting. It is cleared only when the buffer yields nothing.
    if (!ch->fresh || !take_unit(*ch, unit, mark)) {
      ch->fresh = false;
      // The timeout brings the loop back to its condition, where shutting_down() is tested; the
      // wait predicate doesn't look at it.
      ch->cv.wait_for(lock, std::chrono::milliseconds(20),
                      [&] { return ch->fresh || ch->user_pic_pending || ch->stopping.load(); });
      continue;
    }
    lock.unlock();
    decode_unit(chn, *ch, unit, mark);
    lock.lock();
    ch->busy_bytes = 0;
    ch->cv.notify_all();
  }
}

// Decodes one unit and emits whatever pictures come out, even when the decoder reports an error.
// Runs without ch.m, and emit can block until a picture buffer is free, so a slow consumer holds
// up decoding.
void VdecDriver::decode_unit(int chn, Channel& ch, const std::vector<uint8_t>& unit,
                             const Mark& mark) {
  std::vector<media::DecodedPicture> pics;
  const bool ok = unit.empty() || ch.decoder->decode(unit.data(), unit.size(), mark.pts, pics);
  lend_user_data(ch, unit);
  // Comes after decode so that the last unit's pictures are flushed too.
  if (mark.eos) ch.decoder->flush(pics);
  if (!ok) {
    std::lock_guard lock(ch.m);
    ++ch.status.format_err;
  }
  for (auto& pic : pics) emit(chn, ch, pic);
}

// Queues the SEI payloads of a unit for get_user_data, each cut to max_len and copied into
// physical memory. The settings are copied out first, so neither lock is held while parsing.
void VdecDriver::lend_user_data(Channel& ch, const std::vector<uint8_t>& unit) {
  uint32_t max_len;
  {
    std::lock_guard lock(ch.m);
    if (ch.user_data_attr.enable == 0) return;
    max_len = ch.user_data_attr.max_user_data_len != 0 ? ch.user_data_attr.max_user_data_len
                                                       : kMaxUserData;
  }
  bool invalid;
  {
    std::lock_guard lock(mutex_);
    invalid = user_data_invalid_;
  }
  for (auto& payload : media::sei_payloads(ch.codec, unit.data(), unit.size())) {
    qv_vdec_user_data d{};
    d.len = static_cast<uint32_t>(std::min<size_t>(payload.size(), max_len));
    // In the invalid case the entry is still queued, with valid 0 and no memory behind it; whoever
    // drops it must not free its address.
    if (!invalid) {
      auto phys = chip().phys().alloc(d.len);
      // With no memory left the payload is skipped and decoding goes on.
      if (!phys) continue;
      std::memcpy(chip().phys().view(*phys), payload.data(), d.len);
      d.phys_addr = *phys;
      d.valid = 1;
    }
    std::lock_guard lock(ch.m);
    if (ch.user_data.size() >= kMaxUserDataQueued) {
      if (ch.user_data.front().valid) chip().phys().free(ch.user_data.front().phys_addr);
      ch.user_data.pop_front();
    }
    ch.user_data.push_back(d);
    ch.cv.notify_all();
  }
}

// Copies a decoded picture into a pool block and wraps it as a frame. Waits while the channel has
// its full number of pictures out or no block can be had, and returns null only when the channel
// or the chip is stopping.
FrameRef VdecDriver::make_frame(int chn, Channel& ch, media::Picture& pic, uint64_t pts) {
  VbDriver& pools = vb();
  const auto w = static_cast<uint32_t>(pic.width), h = static_cast<uint32_t>(pic.height);
  const size_t bytes = media::planar_frame(w, h, 0).bytes();
  qv_vb_pool pool;
  uint32_t limit;
  {
    std::lock_guard lock(ch.m);
    pool = ch.pool.pic_vb_pool;
    // With a limit of 0 the test below could never pass and the worker would wait until stopped.
    limit = std::max<uint32_t>(ch.attr.frame_buf_cnt, 1);
  }
  auto out = ch.out;
  std::optional<VbDriver::Block> block;
  std::unique_lock lock(out->m);
  // The decoder stalls, as the chip does, while every picture buffer of the channel is out.
  while (!ch.stopping && !shutting_down()) {
    if (out->count < limit) {
      // An attached pool is used alone. Without one the module's pool comes first and the common
      // pools second.
      block = pool >= 0 ? pools.get_block(pool, bytes)
                        : pools.get_module_block(kDecoderPoolUser, bytes);
      if (!block && pool < 0) block = pools.get_common_block(bytes);
      if (block) break;
    }
    // Polls as well as waits, because a block given back by some other user of the pool doesn't
    // signal this condition variable.
    out->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (!block) return nullptr;
  ++out->count;
  // Released before ch.m is taken below, so the two locks are never nested here.
  lock.unlock();
  media::VideoFrame f = media::planar_frame(w, h, block->phys);
  media::Planes planes;
  media::planes_of(f, chip().phys(), &planes);
  media::scale_planes(media::picture_planes(pic), planes);
  f.block = block->handle;
  f.pool = block->pool;
  f.block_size = static_cast<uint32_t>(block->size);
  f.pts = pts;
  {
    std::lock_guard chn_lock(ch.m);
    f.frame_number = ch.frame_number++;
  }
  f.time_ref = f.frame_number * 2;
  f.source_mod = QV_MOD_ID_VDEC;
  f.source_chn = static_cast<uint32_t>(chn);
  // The callback returns the block before lowering the count, so a decoder woken by it finds the
  // block already free. It holds out by value and may run after the channel is gone.
  auto frame = std::make_shared<Frame>(block->phys, static_cast<uint32_t>(f.bytes()), block->handle,
                                       [&pools, handle = block->handle, out] {
                                         pools.release(handle);
                                         std::lock_guard l(out->m);
                                         --out->count;
                                         out->cv.notify_all();
                                       });
  frame->pts = pts;
  frame->info.resize(sizeof(qv_video_frame_info));
  // The record travels as raw bytes and get_frame copies it back out as qv_video_frame_info, so
  // VideoFrame has to match that struct in layout and size.
  std::memcpy(frame->info.data(), &f, sizeof f);
  return frame;
}

void VdecDriver::emit(int chn, Channel& ch, media::DecodedPicture& pic) {
  {
    std::lock_guard lock(ch.m);
    // A picture larger than the channel was made for has no buffer to go into.
    if (static_cast<uint32_t>(pic.picture.width) > ch.attr.width ||
        static_cast<uint32_t>(pic.picture.height) > ch.attr.height) {
      ++ch.status.pic_size_err_set;
      return;
    }
  }
  FrameRef frame = make_frame(chn, ch, pic.picture, pic.pts);
  if (!frame) return;
  BindGraph& graph = bind_graph(chip());
  // Read once, so that a picture goes either to the bound units or to the queue, never both, even
  // if the binding changes meanwhile.
  const bool bound = !graph.dests(source_of(chn)).empty();
  {
    std::lock_guard lock(ch.m);
    ++ch.status.decode_frames;
    if (!bound) {
      qv_vdec_supplement sup{pic.frame_type, pic.concealed ? 1u : 0u, pic.pts};
      ch.queue.emplace_back(frame, sup);
      update_ready_locked(chn, ch);
      ch.cv.notify_all();
    }
  }
  // Delivered without ch.m, so the receivers' work doesn't block commands on this channel.
  if (bound) graph.deliver(source_of(chn), frame);
}

// Turns the stored picture into a decoded one and sends it through emit, so it gets the same size
// check, frame numbering and delivery as stream pictures.
int VdecDriver::emit_user_pic(int chn, Channel& ch) {
  media::VideoFrame f;
  {
    std::lock_guard lock(ch.m);
    // Command 20 may have come in after run cleared the pending flag and let go of the lock.
    if (!ch.user_pic_enabled) return 0;
    f = media::frame_of(&ch.user_pic);
  }
  media::Planes p;
  if (!media::planes_of(f, chip().phys(), &p)) return error(QV_ERR_ILLEGAL_PARAM);
  media::DecodedPicture pic;
  pic.picture = media::Picture(static_cast<int>(f.width), static_cast<int>(f.height));
  media::scale_planes(p, media::picture_planes(pic.picture));
  pic.pts = f.pts;
  emit(chn, ch, pic);
  return 0;
}

// Waits for a queued picture, copies its record to the caller and moves the frame to the lent
// list. The picture keeps counting as out until release_frame drops it.
int VdecDriver::get_frame(int chn, Channel& ch, const mpi::vdec_get_frame_info& rec) {
  if (rec.milli_sec < -1) return error(QV_ERR_ILLEGAL_PARAM);
  if (rec.frame == nullptr) return error(QV_ERR_NULL_PTR);
  std::unique_lock lock(ch.m);
  if (!wait_for(lock, ch.cv, rec.milli_sec, [&] { return !ch.queue.empty() || ch.stopping; }) ||
      ch.queue.empty()) {
    return error(QV_ERR_BUF_EMPTY);
  }
  auto [frame, sup] = std::move(ch.queue.front());
  ch.queue.pop_front();
  std::memcpy(rec.frame, frame->info.data(), sizeof *rec.frame);
  // The supplement is optional; a null pointer skips it.
  if (rec.supplement != nullptr) *rec.supplement = sup;
  lend(ch.lent, std::move(frame));
  update_ready_locked(chn, ch);
  return 0;
}

// Gives back a frame from get_frame. Dropping the last reference runs the callback from
// make_frame, which frees the block and wakes a stalled decoder. A record that matches no lent
// frame is refused.
int VdecDriver::release_frame(Channel& ch, const qv_video_frame_info& rec) {
  FrameRef frame;  // dropped outside the lock
  std::lock_guard lock(ch.m);
  frame = take_lent(ch.lent, rec);
  return frame ? 0 : error(QV_ERR_ILLEGAL_PARAM);
}

int VdecDriver::get_user_data(Channel& ch, const mpi::vdec_get_user_data_info& rec) {
  if (rec.milli_sec < -1) return error(QV_ERR_ILLEGAL_PARAM);
  if (rec.data == nullptr) return error(QV_ERR_NULL_PTR);
  std::unique_lock lock(ch.m);
  if (ch.user_data_attr.enable == 0) return error(QV_ERR_NOT_ENABLE);
  if (!wait_for(lock, ch.cv, rec.milli_sec, [&] { return !ch.user_data.empty() || ch.stopping; }) ||
      ch.user_data.empty()) {
    return error(QV_ERR_BUF_EMPTY);
  }
  qv_vdec_user_data d = ch.user_data.front();
  ch.user_data.pop_front();
  // Entries without memory need no release, so they aren't tracked; release_user_data accepts them
  // with no lookup.
  if (d.valid) ch.user_data_lent.push_back(d);
  rec.data->phys_addr = d.phys_addr;
  rec.data->len = d.len;
  rec.data->valid = d.valid;
  return 0;
}

int VdecDriver::release_user_data(Channel& ch, const qv_vdec_user_data& rec) {
  if (rec.valid != 1) return 0;
  std::lock_guard lock(ch.m);
  // Address and length must both match a lent entry, so a record that was altered or already
  // released frees nothing.
  auto it = std::find_if(ch.user_data_lent.begin(), ch.user_data_lent.end(),
                         [&](auto& d) { return d.phys_addr == rec.phys_addr && d.len == rec.len; });
  if (it == ch.user_data_lent.end()) return error(QV_ERR_ILLEGAL_PARAM);
  chip().phys().free(it->phys_addr);
  ch.user_data_lent.erase(it);
  return 0;
}

// Makes the descriptor readable exactly while pictures are queued. Call it with ch.m held after
// each change to the queue.
void VdecDriver::update_ready_locked(int chn, Channel& ch) { set_ready(chn, !ch.queue.empty()); }

// Applies to units whose user data is extracted from now on; entries already queued keep their
// state.
void VdecDriver::set_user_data_invalid(bool invalid) {
  std::lock_guard lock(mutex_);
  user_data_invalid_ = invalid;
}

// Stops every channel, receiving or not. Each slot is emptied under mutex_ but the join happens
// outside it, since a worker in lend_user_data may be waiting for that mutex. A second call finds
// empty slots and does nothing.
void VdecDriver::stop_all() {
  for (int chn = 0; chn < kChannels; ++chn) {
    std::shared_ptr<Channel> ch;
    {
      std::lock_guard lock(mutex_);
      ch = std::move(chns_[static_cast<size_t>(chn)]);
    }
    if (!ch) continue;
    ch->stopping = true;
    ch->cv.notify_all();
    ch->out->cv.notify_all();
    if (ch->worker.joinable()) ch->worker.join();
  }
}

void VdecDriver::system_exit() { stop_all(); }

void VdecDriver::shutdown() { stop_all(); }

void VdecDriver::reset() {
  // Has to come before the lock below, because stop_all takes mutex_ itself.
  stop_all();
  std::lock_guard lock(mutex_);
  mod_param_ = {};
  user_data_invalid_ = false;
}

std::unique_ptr<Driver> make_vdec_driver(Chip& chip) { return std::make_unique<VdecDriver>(chip); }

}  // namespace sim
