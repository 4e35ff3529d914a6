/*
 * Simulates a video encoder device: numbered commands on a descriptor bound to a channel set up a
 * ring buffer in simulated physical memory, start and stop the intake, and hand out and take back
 * coded frames. Bound frames (take_frame), caller frames (send_frame) and test pictures meet in
 * encode_picture; its coded units go through place_encoded and place_locked into the ring and the
 * pending queue. A get moves a frame from pending to lent, and a release gives its space back. The
 * inbox mutex and a coder's mutex are taken before mutex_, which is not held while a picture is
 * encoded. config_gen rises whenever a channel is created, reconfigured, reset or destroyed, which
 * is how late encoder results are recognised and refused.
 */
#include "sim/nodes/venc.h"
#include "sim/chip_thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <set>
#include <type_traits>
#include <utility>

#include "mpi/venc_maps.h"
#include "platform/page_span.h"
#include "sim/chip.h"
#include "sim/media/scale.h"
#include "sim/media/video_frame.h"
#include "sim/nodes/nodes.h"
#include "sim/nodes/rgn.h"
#include "sim/wait.h"

namespace sim {
namespace {

using mpi::Dir;
namespace cmd = mpi::venc_cmd;

constexpr uint64_t kPage = PhysMem::kPage;
// Pack headers start at multiples of this offset in the ring; layout_locked charges the padding to
// the frame that needs it.
constexpr uint64_t kPackAlign = 64;
constexpr uint32_t kHeaderMagic = 0x4B505651;  // "QVPK"
constexpr uint32_t kMinSide = 16;
constexpr uint32_t kMaxSide = 8192;

bool is_h26x(uint32_t pt) { return pt == QV_PT_H264 || pt == QV_PT_H265; }
bool is_video_payload(uint32_t pt) { return is_h26x(pt) || pt == QV_PT_JPEG || pt == QV_PT_MJPEG; }

// The H.265 range 11 to 17 is the H.264 range 1 to 7 shifted by ten, and config_of relies on that
// when it subtracts ten to share its cases.
bool rc_mode_fits(uint32_t pt, uint32_t mode) {
  switch (pt) {
    case QV_PT_H264:
      return mode >= 1 && mode <= 7;
    case QV_PT_H265:
      return mode >= 11 && mode <= 17;
    case QV_PT_MJPEG:
      return mode >= 8 && mode <= 10;
    default:
      return true;  // a JPEG channel carries no rate control
  }
}

// For H.264 and H.265 mode 3 is refused along with everything above 4; the JPEG codecs have no
// picture groups, so any value passes there.
bool gop_mode_fits(uint32_t pt, uint32_t mode) {
  return !is_h26x(pt) || mode == 0 || mode == 1 || mode == 2 || mode == 4;
}

// Sides must be even because the 4:2:0 chroma planes have half the width and height. The current
// size may be smaller than the maximum but not larger: 1280x720 in a 1920x1080 channel passes,
// 1281x720 does not.
bool sizes_fit(const qv_venc_attr& a) {
  auto side = [](uint32_t v) { return v >= kMinSide && v <= kMaxSide && v % 2 == 0; };
  return side(a.max_pic_width) && side(a.max_pic_height) && side(a.pic_width) &&
         side(a.pic_height) && a.pic_width <= a.max_pic_width && a.pic_height <= a.max_pic_height;
}

// The quality factors of the library's PSNR and SSE scale, per codec.
uint64_t sse_scale(uint32_t pt) { return pt == QV_PT_H264 ? 12 * 12 : 27 * 28; }

// Tells coded slices from parameter sets and SEI messages. with_user_data looks for the first such
// unit to know where its messages must go.
bool vcl_unit(uint32_t pt, uint32_t type) {
  return pt == QV_PT_H264 ? (type >= 1 && type <= 5) : type <= 31;
}

// A user-data-unregistered SEI message around the caller's bytes, Annex B framed.
std::vector<uint8_t> user_data_sei(uint32_t pt, const std::vector<uint8_t>& data) {
  // This SEI payload type begins with a 16-byte identifier, which counts towards the payload size
  // coded below.
  static constexpr uint8_t kUuid[16] = {0x51, 0x56, 0x55, 0x53, 0x45, 0x52, 0x44, 0x41,
                                        0x54, 0x41, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  // The message starts with its payload type, and 5 is user-data-unregistered.
  std::vector<uint8_t> rbsp{5};
  // The size is coded as one 0xFF for each full 255 and then the remainder, which is written even
  // when it is zero. With 300 caller bytes the size is 316, coded as 0xFF, 61; with 239 it is 255,
  // coded as 0xFF, 0.
  for (size_t n = sizeof kUuid + data.size();; n -= 255) {
    if (n < 255) {
      rbsp.push_back(static_cast<uint8_t>(n));
      break;
    }
    rbsp.push_back(0xFF);
  }
  rbsp.insert(rbsp.end(), kUuid, kUuid + sizeof kUuid);
  rbsp.insert(rbsp.end(), data.begin(), data.end());
  // The stop bit followed by zero bits, which ends the payload on a byte boundary.
  rbsp.push_back(0x80);
  std::vector<uint8_t> nal{0, 0, 0, 1};
  // H.264 has a one-byte unit header with type 6 for SEI. H.265 has two bytes: type 39 (prefix
  // SEI) sits one bit up in the first, and the second carries the temporal id plus one.
  if (pt == QV_PT_H264) {
    nal.push_back(0x06);
  } else {
    nal.push_back(39 << 1);
    nal.push_back(0x01);
  }
  int zeros = 0;
  // Emulation prevention: after two zero bytes a byte of 3 or less gets a 3 put before it, so 00
  // 00 01 becomes 00 00 03 01. Without it, caller bytes could look like a start code and split the
  // unit. The real start code and the header are already in nal and stay untouched.
  for (uint8_t b : rbsp) {
    if (zeros == 2 && b <= 3) {
      nal.push_back(3);
      zeros = 0;
    }
    nal.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return nal;
}

// The picture of a frame's planes at the channel's picture size, written into pic (reused while
// the size stays, so a stream of frames allocates nothing). A frame of another size is scaled, as
// the encoder's input stage does.
void copy_picture(const media::Planes& p, int width, int height, media::Picture& pic) {
  if (pic.width != width || pic.height != height) pic = media::Picture(width, height);
  const size_t w = p.width, cw = static_cast<size_t>(pic.chroma_width());
  if (p.width != static_cast<uint32_t>(width) || p.height != static_cast<uint32_t>(height)) {
    const media::Planes dst{pic.y.data(),
                            pic.u.data(),
                            pic.v.data(),
                            static_cast<uint32_t>(width),
                            static_cast<uint32_t>(height),
                            static_cast<uint32_t>(width),
                            static_cast<uint32_t>(cw)};
    media::scale_planes(p, dst);
    return;
  }
  // Source rows may be padded to a stride wider than the picture, while the picture's own rows are
  // packed, so each row is copied by itself.
  for (uint32_t row = 0; row < p.height; ++row) {
    std::memcpy(pic.y.data() + row * w, p.y + size_t{row} * p.y_stride, w);
  }
  for (int row = 0; row < pic.chroma_height(); ++row) {
    const size_t r = static_cast<size_t>(row);
    std::memcpy(pic.u.data() + r * cw, p.u + r * p.c_stride, cw);
    std::memcpy(pic.v.data() + r * cw, p.v + r * p.c_stride, cw);
  }
}

// A bound frame's picture, copied out of its block.
bool picture_of(const Frame& frame, const PhysMem& phys, int width, int height,
                media::Picture* out) {
  // A record of another size is not a video frame, and reading it as one could run past its end.
  if (frame.info.size() != sizeof(qv_video_frame_info) || width <= 0 || height <= 0) return false;
  media::Planes p;
  if (!media::planes_of(media::frame_of(frame.info.data()), phys, &p)) return false;
  copy_picture(p, width, height, *out);
  return true;
}

}  // namespace

VencDriver::VencDriver(Chip& chip) : Driver(chip, "/dev/venc", 'E', QV_MOD_ID_VENC) {
  add_commands();
  add_param_commands();
  attach_inputs();
}

// The thread works on this object's members, so it must be joined before they are destroyed.
VencDriver::~VencDriver() { stop_encoder_thread(); }

// Every channel takes what is bound to it; a channel that is not started refuses the frame.
void VencDriver::attach_inputs() {
  for (int chn = 0; chn < kChannels; ++chn) {
    bind_graph(chip()).attach(
        {QV_MOD_ID_VENC, 0, chn},
        [this](const qv_chn_addr& at, const FrameRef& f) { return take_frame(at.chn_id, f); });
  }
}

// On a manual clock the picture is encoded right here in the caller's thread, and the result tells
// whether it reached the encoder. On the real clock the frame is merely queued for the encoder
// thread, and true means it was accepted, not that it was encoded.
bool VencDriver::take_frame(int chn, const FrameRef& frame) {
  if (chn < 0 || chn >= kChannels) return false;
  {
    // The lock is dropped before going on: the encoding path takes mutex_ itself, and the inbox
    // lock has to come before mutex_.
    std::lock_guard lock(mutex_);
    const Channel& ch = channels_[static_cast<size_t>(chn)];
    if (!ch.created || !ch.started) return false;
  }
  if (chip().clock().manual()) {
    media::Picture picture;
    return bound_picture(chn, *frame, &picture) && feed_picture(chn, picture);
  }
  std::lock_guard lock(inbox_mutex_);
  start_encoder_thread_locked();
  std::deque<FrameRef>& waiting = inbox_[chn];
  // A full inbox loses its oldest frame, not the new one, so the encoder stays close to the live
  // input when it falls behind.
  if (waiting.size() == kInboxDepth) {
    waiting.pop_front();
    // Taken inside the inbox lock. Code that holds mutex_ must therefore not go on to take the
    // inbox lock, or the two could deadlock.
    std::lock_guard chn_lock(mutex_);
    ++channels_[static_cast<size_t>(chn)].input_dropped;
    ++totals_[static_cast<size_t>(chn)].busy;
  }
  waiting.push_back(frame);
  inbox_cv_.notify_one();
  return true;
}

// Needs inbox_mutex_ held. The thread starts with the first work and again after a stop, since a
// joined thread is no longer joinable; inbox_stop_ is still true from that stop and must be
// cleared first, or the new thread would end at once.
void VencDriver::start_encoder_thread_locked() {
  if (encoder_thread_.joinable() || shutting_down()) return;
  inbox_stop_ = false;
  encoder_thread_ = std::thread([this] { run_encoder_thread(); });
}

// A started channel of large pictures on the real clock has its encoder open before the first
// bound picture comes: opening one takes a few frame periods, more than the inbox absorbs.
void VencDriver::prepare_coder(int chn) {
  // On a manual clock bound pictures are encoded in the caller's thread, so no encoder is opened
  // ahead.
  if (chip().clock().manual()) return;
  std::lock_guard lock(inbox_mutex_);
  start_encoder_thread_locked();
  // A set, so starting the same channel several times before the thread gets to it asks for one
  // opening.
  to_prepare_.insert(chn);
  inbox_cv_.notify_one();
}

void VencDriver::open_prepared_coder(int chn) {
  media::EncoderConfig config;
  uint64_t gen;
  {
    // The settings are copied and the lock released before the coder's mutex is taken, because
    // encode_picture locks in the order coder, then mutex_.
    std::lock_guard lock(mutex_);
    const Channel& ch = channels_[static_cast<size_t>(chn)];
    if (!ch.created || !ch.started) return;
    config = config_of(ch);
    gen = ch.config_gen;
  }
  Coder& coder = coders_[static_cast<size_t>(chn)];
  std::lock_guard coder_lock(coder.mutex);
  // Pictures sent meanwhile opened one already: keep it.
  if (coder.encoder != nullptr && coder.gen == gen) return;
  // Must match what the encoder thread passes to encode_picture; otherwise open_coder_locked would
  // see a different mode and replace the encoder just prepared.
  config.pipelined = true;
  open_coder_locked(chn, coder, config, gen);
}

// True when a new encoder had to be opened: its first picture is then an IDR frame.
bool VencDriver::open_coder_locked(int chn, Coder& coder, const media::EncoderConfig& config,
                                   uint64_t gen) {
  // An encoder is kept while both the settings generation and the pipelining mode still match. A
  // change of attributes that raises the generation from 3 to 4 makes the next picture open a new
  // one.
  if (coder.encoder != nullptr && coder.gen == gen && coder.pipelined == config.pipelined) {
    return false;
  }
  // If just the mode changed, the frames still inside belong to the current settings and go to the
  // ring. Frames of an older generation are dropped with their encoder, as place_encoded would
  // refuse them.
  if (coder.encoder != nullptr && coder.gen == gen) drain_coder_locked(chn, coder);
  coder.encoder = media::make_video_encoder(config);
  coder.gen = gen;
  coder.pipelined = config.pipelined;
  coder.in_flight = false;
  ++coder.opened;
  return true;
}

// Each round first opens requested encoders, then waits if no frame is queued, then serves one
// frame of one channel. The inbox lock is held for the queue work and released for opening,
// flushing, copying and encoding, so that senders are not blocked meanwhile.
void VencDriver::run_encoder_thread() {
  sim::start_chip_thread("sim_venc");
  std::array<media::Picture, kChannels> pictures;  // one per channel, reused frame after frame
  std::set<int> flush_due;                         // channels whose encoder may still hold frames
  std::unique_lock lock(inbox_mutex_);
  while (!inbox_stop_) {
    if (!to_prepare_.empty()) {
      // Taking the whole set under the lock leaves an empty one for requests that arrive while
      // these encoders are being opened.
      const std::set<int> due = std::exchange(to_prepare_, {});
      lock.unlock();
      for (int chn : due) open_prepared_coder(chn);
      lock.lock();
      // The stop flag and the queues may have changed while the lock was off, so the loop looks at
      // them afresh.
      continue;
    }
    if (inbox_.empty()) {
      // Nothing is held in the encoders, so there is no deadline. A spurious wake-up does no harm
      // because the loop tests everything again.
      if (flush_due.empty()) {
        inbox_cv_.wait(lock);
      } else if (!inbox_cv_.wait_for(lock, kIdleFlush, [&] {
                   return inbox_stop_ || !inbox_.empty() || !to_prepare_.empty();
                 })) {
        // The input paused: what is still inside the encoders comes out now.
        const std::set<int> due = std::exchange(flush_due, {});
        lock.unlock();
        for (int chn : due) flush_channel(chn);
        lock.lock();
      }
      continue;
    }
    // Channels take turns, so a busy channel cannot starve the others.
    auto next = inbox_.upper_bound(last_served_);
    // With channels 0, 2 and 5 waiting and 2 served last, the search gives 5; after 5 it finds the
    // end and wraps to 0.
    if (next == inbox_.end()) next = inbox_.begin();
    const int chn = next->first;
    FrameRef frame = std::move(next->second.front());
    next->second.pop_front();
    // An entry exists just while frames wait in it, which lets inbox_.empty() stand for having no
    // work.
    if (next->second.empty()) inbox_.erase(next);
    last_served_ = chn;
    lock.unlock();
    media::Picture& picture = pictures[static_cast<size_t>(chn)];
    const bool copied = bound_picture(chn, *frame, &picture);
    frame.reset();  // the picture is a copy: the block goes back to its pool before the encoding
    // The result needs no handling here: a frame that finds no room is counted in place_locked.
    // The zero wait keeps a full ring of one channel from holding up the others.
    if (copied) encode_picture(chn, picture, 0, true);
    lock.lock();
    // Done even if the frame could not be copied; flushing a channel with nothing in flight does
    // nothing.
    flush_due.insert(chn);
  }
}

// Reads the target size under the lock and copies or scales outside it. If the channel changes
// size in between, encode_picture notices the mismatch and refuses the picture.
bool VencDriver::bound_picture(int chn, const sim::Frame& frame, media::Picture* out) {
  int width, height;
  {
    std::lock_guard lock(mutex_);
    const Channel& ch = channels_[static_cast<size_t>(chn)];
    width = static_cast<int>(ch.attr.venc_attr.pic_width);
    height = static_cast<int>(ch.attr.venc_attr.pic_height);
  }
  return picture_of(frame, chip().phys(), width, height, out);
}

// The flag is set under the lock so that the thread cannot miss it between its test and its wait.
// The join comes after the lock is released, since the thread needs that lock to finish. Frames
// still waiting are discarded.
void VencDriver::stop_encoder_thread() {
  {
    std::lock_guard lock(inbox_mutex_);
    inbox_stop_ = true;
    inbox_.clear();
    to_prepare_.clear();
  }
  inbox_cv_.notify_all();
  if (encoder_thread_.joinable()) encoder_thread_.join();
}

// The offset from the memory base is kept: kBase + 0x1000 becomes 0xFFFFFF8080001000.
uint64_t VencDriver::kernel_addr_of(uint32_t phys) {
  // A kernel virtual address whose low word differs from the physical one, so that a library
  // mixing the two is caught.
  return 0xFFFFFF8000000000ull | (0x80000000u + (phys - PhysMem::kBase));
}

// Needs mutex_ held for as long as the pointer is used. Null means the descriptor has no valid
// channel; a non-null slot may still be unused, so callers test created as well.
VencDriver::Channel* VencDriver::bound(Handle& h) {
  int chn = h.chn();
  return chn >= 0 && chn < kChannels ? &channels_[static_cast<size_t>(chn)] : nullptr;
}

void VencDriver::add_commands() {
  on_bind(13, [](uint32_t word) { return word < kChannels; });
  // The bind again, so that a descriptor bound to a channel with frames waiting is readable.
  on<uint32_t>(Dir::w, 13, [this](Handle& h, uint32_t& word) {
    if (word >= kChannels) return error(QV_ERR_ILLEGAL_PARAM);
    h.bind(static_cast<int>(word));
    std::lock_guard lock(mutex_);
    update_ready(static_cast<int>(word));
    return 0;
  });

  on<qv_venc_chn_attr>(Dir::w, 0, [this](Handle& h, qv_venc_chn_attr& attr) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (ch->created) return error(QV_ERR_EXIST);
    const qv_venc_attr& a = attr.venc_attr;
    if (!is_video_payload(a.payload_type)) return error(QV_ERR_NOT_SUPPORT);
    if (!sizes_fit(a) || a.buf_size == 0 || !rc_mode_fits(a.payload_type, attr.rc_attr.rc_mode) ||
        !gop_mode_fits(a.payload_type, attr.gop_attr.gop_mode)) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    // The ring is whole pages, so that the mirror of the mapping starts right at its end;
    // unless a test asked for one that starts inside its first page and is as long as asked.
    const uint32_t in_page = std::exchange(next_in_page_, 0);
    // With 4096-byte pages a request of 5000 gives a ring of 8192. With a test offset of 256 the
    // ring stays at 5000 bytes, inside an allocation of 8192 that has room for the offset.
    const uint64_t size = in_page == 0 ? platform::round_up(a.buf_size, kPage) : a.buf_size;
    auto phys = this->chip().phys().alloc(platform::round_up(size + in_page, kPage));
    if (!phys) return error(QV_ERR_NOMEM);
    Channel& c = *ch;
    // The generation is carried over the wipe of the slot, so an encoder or a result left from an
    // earlier channel with this number cannot pass for one of the new channel.
    const uint64_t gen = c.config_gen + 1;
    c = Channel{};
    c.created = true;
    c.attr = attr;
    // Freeing needs the start of the allocation, while readers get the start of the ring; the two
    // differ when a test offset is in use.
    c.alloc_phys = *phys;
    c.buf_phys = *phys + in_page;
    c.buf_size = static_cast<uint32_t>(size);
    // A ring that starts inside a page cannot be mapped twice end to end, so layout_locked must
    // then keep each pack in one piece.
    c.mirrored = in_page == 0;
    c.buf_id = next_buf_id_++;
    c.idr_pending = true;
    c.config_gen = gen;
    return 0;
  });
  on_none(1, [this](Handle& h) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    destroy_locked(h.chn());
    return 0;
  });
  on<qv_venc_recv_pic_param>(Dir::w, 2, [this](Handle& h, qv_venc_recv_pic_param& p) {
    bool large;
    {
      std::lock_guard lock(mutex_);
      Channel* ch = bound(h);
      if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
      if (!ch->created) return error(QV_ERR_UNEXIST);
      // -1 takes pictures without limit, and a positive number is counted down by
      // take_picture_locked. Zero is accepted too, but then no picture is taken.
      if (p.recv_pic_num < -1) return error(QV_ERR_ILLEGAL_PARAM);
      ch->started = true;
      ch->recv_left = p.recv_pic_num;
      large = config_of(*ch).large();
    }
    // Called after mutex_ is released, because it takes the inbox lock, which must come first.
    if (large) prepare_coder(h.chn());
    return 0;
  });
  on_none(3, [this](Handle& h) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    // Only the intake stops: frames already in the ring can still be fetched and released.
    ch->started = false;
    return 0;
  });
  on_none(4, [this](Handle& h) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    // The channel must be stopped first, as its queues and ring positions are about to be thrown
    // away.
    if (ch->started) return error(QV_ERR_NOT_PERM);
    ch->pending.clear();
    ch->lent.clear();
    ch->head = ch->used = 0;
    // The ring starts afresh: the library must map it anew and forget packs it still holds.
    ch->buf_id = next_buf_id_++;
    ch->idr_pending = true;
    // A picture being encoded right now carries the old generation, so place_encoded refuses it
    // instead of putting it into the fresh ring.
    ++ch->config_gen;
    update_ready(h.chn());
    return 0;
  });
  on<int32_t>(Dir::w, 11, [this](Handle& h, int32_t&) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    // The request is remembered and used up by the next picture that encode_picture accepts.
    ch->idr_pending = true;
    return 0;
  });
  on<qv_venc_chn_attr>(Dir::rw, 30, [this](Handle& h, qv_venc_chn_attr& attr) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    attr = ch->attr;
    return 0;
  });
  on<qv_venc_chn_attr>(Dir::w, 31, [this](Handle& h, qv_venc_chn_attr& attr) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    const qv_venc_attr& now = ch->attr.venc_attr;
    const qv_venc_attr& a = attr.venc_attr;
    // Codec, maximum size and buffer are fixed at creation.
    if (a.payload_type != now.payload_type || a.max_pic_width != now.max_pic_width ||
        a.max_pic_height != now.max_pic_height || a.buf_size != now.buf_size) {
      return error(QV_ERR_NOT_PERM);
    }
    if (!sizes_fit(a) || !rc_mode_fits(a.payload_type, attr.rc_attr.rc_mode) ||
        !gop_mode_fits(a.payload_type, attr.gop_attr.gop_mode)) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    ch->attr = attr;
    ch->idr_pending = true;
    // Makes the next picture open an encoder with the new settings. Coded frames already in the
    // ring stay valid and readable.
    ++ch->config_gen;
    return 0;
  });
  on<qv_venc_rc_param>(Dir::rw, 69, [this](Handle& h, qv_venc_rc_param& p) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    p = ch->rc_param;
    return 0;
  });
  on<qv_venc_rc_param>(Dir::w, 70, [this](Handle& h, qv_venc_rc_param& p) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    ch->rc_param = p;
    return 0;
  });

  on<mpi::venc_kernel_buf_info>(Dir::r, 10, [this](Handle& h, mpi::venc_kernel_buf_info& info) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    info = {};
    info.phys_addr = ch->buf_phys;
    info.kernel_addr = kernel_addr_of(ch->buf_phys);
    info.size = ch->buf_size;
    info.payload_type = ch->attr.venc_attr.payload_type;
    info.needs_mapping = needs_mapping_ ? 1 : 0;
    info.buf_id = ch->buf_id;
    return 0;
  });

  on<mpi::venc_kernel_stream>(Dir::rw, 7, [this](Handle& h, mpi::venc_kernel_stream& k) {
    std::unique_lock lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    // The wait releases the lock, so the channel may be reset, or destroyed and created again, in
    // the meantime. Testing created alone would miss that; a changed buffer id shows it.
    const uint32_t id = ch->buf_id;
    bool ready = wait_for(lock, cv_, k.milli_sec,
                          [&] { return !ch->created || ch->buf_id != id || !ch->pending.empty(); });
    if (!ch->created || ch->buf_id != id) return error(QV_ERR_UNEXIST);
    if (!ready) return error(QV_ERR_BUF_EMPTY);
    Frame& f = ch->pending.front();
    qv_venc_stream& s = k.stream;
    if (s.pack == nullptr) return error(QV_ERR_NULL_PTR);
    // The frame is still in pending at this point, so a caller whose array is too small can get it
    // again with a larger one. The status command reports the number of packs needed as cur_packs.
    if (s.pack_count < f.packs.size()) return error(QV_ERR_ILLEGAL_PARAM);
    const uint32_t header_len = mpi::venc_pack_header_len(ch->attr.venc_attr.payload_type);
    const uint32_t kernel_low = static_cast<uint32_t>(kernel_addr_of(ch->buf_phys));
    for (size_t i = 0; i < f.packs.size(); ++i) {
      const Pack& p = f.packs[i];
      qv_venc_pack& out = s.pack[i];
      out = {};
      out.phys_addr = p.header_phys;
      // The address is the low word of the ring's kernel address plus the header's offset: a
      // header 0x400 bytes into the ring gives kernel_low + 0x400.
      out.addr = reinterpret_cast<uint8_t*>(
          static_cast<uintptr_t>(kernel_low + (p.header_phys - ch->buf_phys)));
      // The length covers the header and the data behind it, not just the coded bytes.
      out.len = header_len + p.data_len;
      out.pts = f.pts;
      out.frame_end = i + 1 == f.packs.size();
      out.data_type = p.type;
      out.offset = 0;
    }
    // On entry the count was the capacity of the caller's array; on return it is the number of
    // packs filled.
    s.pack_count = static_cast<uint32_t>(f.packs.size());
    // The test hook runs once, and before the copy below, so a release has to repeat the altered
    // values to match.
    if (ch->spoil) {
      ch->spoil(s.pack);
      ch->spoil = nullptr;
    }
    f.handed.assign(s.pack, s.pack + s.pack_count);
    s.seq = f.seq;
    s.info = {};
    s.info.pic_bytes = f.bytes;
    s.info.ref_type = f.idr ? 0 : 1;
    s.info.pix_num = f.pix_num;
    s.info.sse = f.sse;
    // f refers to the front of pending, so it is moved out before the pop. Its bytes still count
    // in used until the release.
    ch->lent.push_back(std::move(f));
    ch->pending.pop_front();
    update_ready(h.chn());
    return 0;
  });

  on<qv_venc_stream>(Dir::w, 8, [this](Handle& h, qv_venc_stream& s) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    if (s.pack == nullptr) return error(QV_ERR_NULL_PTR);
    if (ch->lent.empty()) return error(QV_ERR_ILLEGAL_PARAM);
    // Only the oldest lent frame, exactly as it was handed out.
    const Frame& f = ch->lent.front();
    if (s.pack_count != f.handed.size()) return error(QV_ERR_ILLEGAL_PARAM);
    for (size_t i = 0; i < f.handed.size(); ++i) {
      const qv_venc_pack& lent = f.handed[i];
      const qv_venc_pack& got = s.pack[i];
      if (got.phys_addr != lent.phys_addr || got.addr != lent.addr || got.len != lent.len) {
        return error(QV_ERR_ILLEGAL_PARAM);
      }
    }
    // The span includes alignment padding and any ring tail that was skipped, so exactly what
    // place_locked added is given back. It is read before the pop, which destroys the frame f
    // refers to.
    ch->used -= f.span;
    ch->lent.pop_front();
    cv_.notify_all();  // a sender waiting for room in the ring
    return 0;
  });

  on<mpi::venc_kernel_chn_status>(Dir::r, 9, [this](Handle& h, mpi::venc_kernel_chn_status& k) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    qv_venc_chn_status st{};
    uint32_t bytes = 0;
    for (const Frame& f : ch->pending) bytes += f.bytes;
    st.left_stream_bytes = bytes;
    st.left_stream_frames = static_cast<uint32_t>(ch->pending.size());
    // Lets the caller size its pack array before it fetches the next frame.
    st.cur_packs =
        ch->pending.empty() ? 0 : static_cast<uint32_t>(ch->pending.front().packs.size());
    // A channel without a limit holds -1, which is reported as 0 because the field is unsigned.
    st.left_recv_pics = ch->recv_left < 0 ? 0 : static_cast<uint32_t>(ch->recv_left);
    st.sse = ch->last_sse;
    st.pix_num = ch->last_pix_num;
    k = {};
    k.payload_type = ch->attr.venc_attr.payload_type;
    std::memcpy(k.status, &st, sizeof k.status);
    return 0;
  });

  on<mpi::venc_kernel_user_data>(Dir::w, 12, [this](Handle& h, mpi::venc_kernel_user_data& u) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    if (u.data == nullptr) return error(QV_ERR_NULL_PTR);
    if (u.len == 0 || u.len > kMaxUserData) return error(QV_ERR_ILLEGAL_PARAM);
    if (ch->user_data.size() >= kMaxPendingUserData) return error(QV_ERR_BUF_FULL);
    // The bytes are copied and wait until the next H.264 or H.265 frame is placed, where
    // with_user_data wraps each piece in its own SEI message.
    ch->user_data.emplace_back(u.data, u.data + u.len);
    return 0;
  });
}

void* VencDriver::mmap(Handle& h, void* addr, size_t len, int prot, int flags, uint64_t offset) {
  // Only the mapping descriptor maps: opened for reading and writing, synchronous, never bound
  // to a channel; and only as shared memory.
  if ((h.flags() & O_ACCMODE) != O_RDWR || (h.flags() & O_SYNC) != O_SYNC || h.chn() >= 0 ||
      (flags & MAP_SHARED) == 0) {
    errno = EPERM;
    return MAP_FAILED;
  }
  // The ring mapped twice back to back: a packet that runs past the end of the first copy goes
  // on in the second, which is the start of the ring again.
  const size_t half = len / 2;
  // The length covers both copies, so it must be an even number of pages: a ring of two pages is
  // mapped with a length of four. One half is checked against physical memory, since both halves
  // show the same range.
  if (len == 0 || len % (2 * kPage) != 0 || offset % kPage != 0 ||
      !chip().phys().contains(offset, half)) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // Reserves the whole range first, so that the two fixed mappings land next to each other without
  // replacing something else in the address space.
  void* base = ::mmap(addr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return MAP_FAILED;
  auto* bytes = static_cast<uint8_t*>(base);
  for (uint8_t* at : {bytes, bytes + half}) {
    if (chip().phys().map(at, half, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED | MAP_FIXED,
                          offset) == MAP_FAILED) {
      // munmap may change errno, and the caller should see why the mapping itself failed.
      int saved = errno;
      ::munmap(base, len);
      errno = saved;
      return MAP_FAILED;
    }
  }
  return base;
}

// Needs mutex_ held. It may be called for a slot that was never created; nothing is freed then,
// but the generation still moves on.
void VencDriver::destroy_locked(int chn) {
  Channel& ch = channels_[static_cast<size_t>(chn)];
  if (ch.created) chip().phys().free(ch.alloc_phys);
  const uint64_t gen = ch.config_gen + 1;
  ch = Channel{};
  ch.config_gen = gen;
  update_ready(chn);
  // Wakes readers waiting for a frame and senders waiting for room; they find the channel gone and
  // return an error.
  cv_.notify_all();
}

// The codec libraries' worker threads end with their encoders, before anything of the process
// is torn down beneath them.
void VencDriver::close_coders() {
  // Taking each coder's mutex waits for an encode still running in another thread. As that encode
  // takes mutex_ on its way, this must not be called with mutex_ held. Frames still inside the
  // encoders are discarded, not flushed.
  for (Coder& coder : coders_) {
    std::lock_guard coder_lock(coder.mutex);
    coder.encoder.reset();
    coder.in_flight = false;
  }
}

void VencDriver::reset() {
  // The thread stops before the encoders are closed, or it could open one again behind the loop.
  stop_encoder_thread();
  close_coders();
  for (Coder& coder : coders_) coder.opened = 0;
  {
    std::lock_guard lock(mutex_);
    for (int chn = 0; chn < kChannels; ++chn) destroy_locked(chn);
    mod_param_ = {};
    totals_ = {};
    next_in_page_ = 0;
    needs_mapping_ = true;
  }
  // The chip's power-on took the bind graph's sinks with it.
  attach_inputs();
}

// Module parameters belong to the loaded driver, not to a run of the media system.
void VencDriver::system_exit() {
  stop_encoder_thread();
  close_coders();
  // Besides the module parameters, the totals also survive here, so report_drops still covers
  // channels that ended with the media system.
  std::lock_guard lock(mutex_);
  for (int chn = 0; chn < kChannels; ++chn) destroy_locked(chn);
}

// The codec libraries' threads must not outlive the process's own teardown.
void VencDriver::shutdown() {
  stop_encoder_thread();
  close_coders();
}

void VencDriver::report_drops(std::FILE* out) const {
  std::lock_guard lock(mutex_);
  for (int chn = 0; chn < kChannels; ++chn) {
    const Totals& t = totals_[static_cast<size_t>(chn)];
    // Channels that lost nothing are left out. The figures come from the totals because a
    // channel's own counters vanish when it is destroyed.
    if (t.busy == 0 && t.full == 0) continue;
    std::fprintf(out,
                 "simulated venc chn %d: %llu frames encoded, %llu dropped while the encoder was "
                 "busy, %llu dropped for a full stream buffer\n",
                 chn, static_cast<unsigned long long>(t.encoded),
                 static_cast<unsigned long long>(t.busy), static_cast<unsigned long long>(t.full));
  }
}

// Needs mutex_ held, and has to follow each change of pending, or pollers would see a stale
// readiness.
void VencDriver::update_ready(int chn) {
  const bool ready = !channels_[static_cast<size_t>(chn)].pending.empty();
  set_ready(chn, ready);
}

media::EncoderConfig VencDriver::config_of(const Channel& ch) const {
  const qv_venc_attr& a = ch.attr.venc_attr;
  const qv_venc_rc_attr& rc = ch.attr.rc_attr;
  media::EncoderConfig c;
  c.width = static_cast<int>(a.pic_width);
  c.height = static_cast<int>(a.pic_height);
  c.profile = static_cast<int>(a.profile);
  // A rate of 0 or above 240 is replaced by 30, which also keeps the divisions by it from failing.
  auto fps_or_default = [](uint32_t fps) { return fps == 0 || fps > 240 ? 30 : int(fps); };
  if (a.payload_type == QV_PT_JPEG || a.payload_type == QV_PT_MJPEG) {
    c.codec = media::Codec::jpeg;
    c.quality = 90;
    if (rc.rc_mode == QV_VENC_RC_MODE_MJPEGFIXQP) {
      c.quality = std::clamp(int(rc.mode.mjpeg_fixqp.qfactor), 1, 100);
    } else if (a.payload_type == QV_PT_MJPEG) {
      // Bits per pixel of the target rate pick the quality factor.
      const auto& br = rc.mode.mjpeg_cbr;
      // The bit rate is in thousands. At 20000, 30 frames a second and 1920x1080 this gives about
      // 0.32 bits per pixel, and 25 + 40 * 0.32 leads to a quality of 37.
      double bpp = br.bit_rate * 1000.0 / fps_or_default(br.dst_frame_rate) / (c.width * c.height);
      c.quality = std::clamp(int(25 + 40 * bpp), 10, 95);
    }
    return c;
  }
  c.codec = a.payload_type == QV_PT_H264 ? media::Codec::h264 : media::Codec::h265;
  // H.265 mode 11 becomes 1 and so on, so both codecs share the cases below and the H.265 settings
  // are read through the H.264 members as well.
  const uint32_t mode = a.payload_type == QV_PT_H264 ? rc.rc_mode : rc.rc_mode - 10;
  switch (mode) {
    case QV_VENC_RC_MODE_H264FIXQP: {
      const auto& q = rc.mode.h264_fixqp;
      c.rc = media::RateControl::fixed_qp;
      c.qp = std::clamp(int(q.p_qp), 0, 51);
      c.fps = fps_or_default(q.dst_frame_rate);
      c.gop = int(q.gop);
      break;
    }
    case QV_VENC_RC_MODE_H264QPMAP: {
      const auto& q = rc.mode.h264_qpmap;
      c.rc = media::RateControl::fixed_qp;
      c.fps = fps_or_default(q.dst_frame_rate);
      c.gop = int(q.gop);
      break;
    }
    case QV_VENC_RC_MODE_H264CVBR: {
      const auto& q = rc.mode.h264_cvbr;
      c.rc = media::RateControl::variable;
      c.bit_rate_kbps = int(q.max_bit_rate);
      c.fps = fps_or_default(q.dst_frame_rate);
      c.gop = int(q.gop);
      break;
    }
    default: {
      const auto& q = rc.mode.h264_cbr;
      // Whatever is neither handled above nor constant rate is treated as variable rate.
      c.rc = mode == QV_VENC_RC_MODE_H264CBR ? media::RateControl::constant
                                             : media::RateControl::variable;
      c.bit_rate_kbps = int(q.bit_rate);
      c.fps = fps_or_default(q.dst_frame_rate);
      c.gop = int(q.gop);
      break;
    }
  }
  // A missing or absurd group length becomes one second of pictures.
  if (c.gop <= 0 || c.gop > 65536) c.gop = c.fps;
  if (c.bit_rate_kbps <= 0) c.bit_rate_kbps = 1024;
  // B frames make the encoder hold pictures back for reordering, so some encode calls yield no
  // units and later ones deliver them.
  if (ch.attr.gop_attr.gop_mode == QV_VENC_GOPMODE_BIPREDB) {
    c.b_frames = std::clamp(int(ch.attr.gop_attr.mode.bipred_b.b_frm_num), 1, 3);
  }
  return c;
}

// Needs mutex_ held. A limit of 2 goes to 1, then 0, and the third picture is refused; a negative
// limit is never counted down. The picture is spent even if its encoding fails later.
bool VencDriver::take_picture_locked(Channel& ch) {
  if (!ch.created || !ch.started || ch.recv_left == 0) return false;
  if (ch.recv_left > 0) --ch.recv_left;
  return true;
}

bool VencDriver::feed_test_picture(int chn) {
  if (chn < 0 || chn >= kChannels) return false;
  media::Picture picture;
  {
    std::lock_guard lock(mutex_);
    const Channel& ch = channels_[static_cast<size_t>(chn)];
    if (!ch.created) return false;
    picture = media::Picture(int(ch.attr.venc_attr.pic_width), int(ch.attr.venc_attr.pic_height));
  }
  uint32_t index;
  {
    std::lock_guard lock(mutex_);
    index = channels_[static_cast<size_t>(chn)].picture_index++;
  }
  // The index has already moved on, even if the feed below is refused.
  media::draw_test_picture(picture, index);
  return feed_picture(chn, picture);
}

bool VencDriver::feed_picture(int chn, const media::Picture& picture) {
  return chn >= 0 && chn < kChannels && encode_picture(chn, picture, 0) == 0;
}

// Encodes one picture of a started channel into its ring. A frame that finds the ring full waits
// for room as milli_sec says and is dropped (and counted) when none comes. A pipelined encoder
// may keep the picture inside until later pictures or a flush push it out.
int VencDriver::encode_picture(int chn, const media::Picture& input, int32_t milli_sec,
                               bool pipelined) {
  // The returned reference may point into drawn, so drawn must live as long as picture does.
  media::Picture drawn;
  const media::Picture& picture = with_regions(chip(), {QV_MOD_ID_VENC, 0, chn}, input, drawn);
  Coder& coder = coders_[static_cast<size_t>(chn)];
  // Held until the frame is in the ring, so pictures sent from several threads enter it in the
  // order they were encoded. It also means that a sender waiting for room holds up other senders
  // of the same channel.
  std::lock_guard coder_lock(coder.mutex);
  media::EncoderConfig config;
  uint64_t gen;
  bool idr;
  uint32_t pt;
  {
    std::lock_guard lock(mutex_);
    Channel& ch = channels_[static_cast<size_t>(chn)];
    if (!take_picture_locked(ch)) return error(QV_ERR_NOT_PERM);
    // The channel may have been given another size since the caller made its copy.
    if (picture.width != int(ch.attr.venc_attr.pic_width) ||
        picture.height != int(ch.attr.venc_attr.pic_height)) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    config = config_of(ch);
    config.pipelined = pipelined;
    gen = ch.config_gen;
    // Read and cleared in one step, so one request yields one IDR frame. A picture refused above
    // leaves the request standing.
    idr = ch.idr_pending;
    ch.idr_pending = false;
    pt = ch.attr.venc_attr.payload_type;
  }
  if (open_coder_locked(chn, coder, config, gen)) idr = true;
  media::EncodedFrame encoded;
  const auto start = std::chrono::steady_clock::now();
  // Runs without mutex_, so readers can fetch and release frames while a slow encode is under way.
  if (coder.encoder == nullptr || !coder.encoder->encode(picture, idr, encoded)) {
    return error(QV_ERR_BUSY);
  }
  const auto spent =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  coder.in_flight = coder.in_flight || pipelined;
  {
    std::lock_guard lock(mutex_);
    Channel& ch = channels_[static_cast<size_t>(chn)];
    // Not counted if the channel was replaced or reconfigured during the encode.
    if (ch.config_gen == gen) ++ch.pictures;
  }
  const uint64_t pixels = uint64_t(picture.width) * picture.height;
  return place_encoded(chn, gen, pt, pixels, encoded, static_cast<uint64_t>(spent), milli_sec);
}

// Everything a pipelined encoder still holds goes to the ring; the next picture opens a new
// encoder, starting with an IDR frame.
void VencDriver::drain_coder_locked(int chn, Coder& coder) {
  // Needs the coder's mutex held, and mutex_ free because it is taken below.
  if (coder.encoder == nullptr || !coder.in_flight) return;
  std::vector<media::EncodedFrame> frames;
  coder.encoder->flush(frames);
  coder.encoder.reset();
  coder.in_flight = false;
  uint32_t pt;
  uint64_t pixels;
  {
    std::lock_guard lock(mutex_);
    const Channel& ch = channels_[static_cast<size_t>(chn)];
    // The channel has changed since these pictures went in, so they are dropped; the encoder is
    // already closed by then.
    if (!ch.created || ch.config_gen != coder.gen) return;
    pt = ch.attr.venc_attr.payload_type;
    pixels = uint64_t(ch.attr.venc_attr.pic_width) * ch.attr.venc_attr.pic_height;
  }
  // Their encoding time was counted when the pictures went in, hence the zero. They do not wait
  // for room either, and are dropped if the ring is full.
  for (auto& frame : frames) place_encoded(chn, coder.gen, pt, pixels, frame, 0, 0);
}

void VencDriver::flush_channel(int chn) {
  Coder& coder = coders_[static_cast<size_t>(chn)];
  std::lock_guard coder_lock(coder.mutex);
  drain_coder_locked(chn, coder);
}

// Puts one encoder output into the ring, if the channel is still the one it was encoded for. The
// wait can release mutex_, so the generation is tested before it and again after.
int VencDriver::place_encoded(int chn, uint64_t gen, uint32_t pt, uint64_t pixels,
                              media::EncodedFrame& encoded, uint64_t spent_ns, int32_t milli_sec) {
  if (encoded.units.empty()) return 0;  // held back by the B-frame reordering or the pipeline
  uint64_t sse = 0;
  if (is_h26x(pt)) {
    // The driver reports the luma SSE scaled by the codec's quality factors.
    double true_sse = -1;
    // The encoder's exact error sum is preferred; otherwise it is derived from the PSNR as pixels
    // * 255 * 255 / 10^(psnr / 10). At 1920x1080 and 40 dB that is 13483584, which the H.264 scale
    // of 144 / 128 turns into 15169032. With neither figure known the result stays 0.
    if (encoded.has_sse_y) {
      true_sse = static_cast<double>(encoded.sse_y);
    } else if (encoded.psnr_y > 0) {
      true_sse = double(pixels) * 65025.0 / std::pow(10.0, encoded.psnr_y / 10.0);
    }
    if (true_sse >= 0) {
      sse = static_cast<uint64_t>(std::llround(true_sse * double(sse_scale(pt)) / 128.0));
    }
  }
  std::vector<Unit> units;
  for (auto& u : encoded.units) units.push_back({std::move(u.bytes), u.type});
  std::unique_lock lock(mutex_);
  Channel& ch = channels_[static_cast<size_t>(chn)];
  if (!ch.created || ch.config_gen != gen) return error(QV_ERR_UNEXIST);
  ch.encode_ns += spent_ns;
  // Done before the wait, because the SEI units need room too.
  units = with_user_data(ch, std::move(units));
  if (milli_sec != 0) {
    // A frame larger than the whole ring would wait for ever.
    wait_for(lock, cv_, milli_sec, [&] {
      const uint64_t span = layout_locked(ch, units).span;
      return !ch.created || ch.config_gen != gen || span > ch.buf_size ||
             span <= ch.buf_size - ch.used;
    });
    if (!ch.created || ch.config_gen != gen) return error(QV_ERR_UNEXIST);
  }
  return place_locked(chn, units, encoded.idr, sse) ? 0 : error(QV_ERR_BUF_FULL);
}

std::vector<VencDriver::Unit> VencDriver::with_user_data(Channel& ch, std::vector<Unit> units) {
  const uint32_t pt = ch.attr.venc_attr.payload_type;
  if (!is_h26x(pt) || ch.user_data.empty()) return units;
  // Normally the SEI goes behind the parameter sets and ahead of the first slice; without a slice
  // it goes to the end.
  auto first_vcl =
      std::find_if(units.begin(), units.end(), [&](const Unit& u) { return vcl_unit(pt, u.type); });
  std::vector<Unit> seis;
  for (const auto& data : ch.user_data) {
    seis.push_back({user_data_sei(pt, data), pt == QV_PT_H264 ? 6u : 39u});
  }
  // Each piece is sent once. JPEG channels returned earlier and keep theirs.
  ch.user_data.clear();
  units.insert(first_vcl, seis.begin(), seis.end());
  return units;
}

// Puts ready-made packs into the ring without an encoder, with unit type 0 and no wait for room.
// It still needs a started channel and uses up one picture of its limit.
bool VencDriver::feed_packs(int chn, const std::vector<std::vector<uint8_t>>& packs) {
  if (chn < 0 || chn >= kChannels) return false;
  std::lock_guard lock(mutex_);
  Channel& ch = channels_[static_cast<size_t>(chn)];
  if (!take_picture_locked(ch)) return false;
  std::vector<Unit> units;
  for (const auto& p : packs) units.push_back({p, 0});
  return place_locked(chn, units, false, 0);
}

// Each header starts on an aligned offset and never runs over the ring end (the rest of the ring
// is skipped then); the data may wrap.
VencDriver::Layout VencDriver::layout_locked(const Channel& ch,
                                             const std::vector<Unit>& units) const {
  // Works out positions without changing the channel, so it can be repeated while waiting. In a
  // mirrored 4096-byte ring with 64-byte headers and the head at 4000, a 100-byte unit gets its
  // header at 4032 and its data at 0; the span is 32 + 64 + 100 = 196 and the next position is
  // 100.
  const uint64_t size = ch.buf_size;
  const uint32_t header_len = mpi::venc_pack_header_len(ch.attr.venc_attr.payload_type);
  Layout l;
  uint64_t pos = ch.head;
  for (const Unit& u : units) {
    uint64_t start = platform::round_up(pos, kPackAlign);
    // Without the mirror a reader cannot follow data over the ring end: the pack starts over.
    const uint64_t must_fit = header_len + (ch.mirrored ? 0 : u.bytes.size());
    if (start >= size || size - start < must_fit) start = size;
    // Padding and a skipped tail belong to the frame, so that releasing it frees them as well.
    l.span += start - pos;
    if (start == size) start = 0;
    const uint64_t data = (start + header_len) % size;
    l.slots.push_back({start, data});
    l.span += header_len + u.bytes.size();
    pos = (data + u.bytes.size()) % size;
    // The frame cannot fit any more. There are then fewer slots than units, which is harmless
    // because place_locked refuses such a span before it uses the slots.
    if (l.span > size) break;
  }
  l.end = pos;
  return l;
}

// Needs mutex_ held. A frame goes in whole or not at all: nothing is written and no state but the
// drop counters changes unless all its units fit.
bool VencDriver::place_locked(int chn, const std::vector<Unit>& units, bool idr, uint64_t sse) {
  Channel& ch = channels_[static_cast<size_t>(chn)];
  const uint64_t size = ch.buf_size;
  const uint32_t header_len = mpi::venc_pack_header_len(ch.attr.venc_attr.payload_type);
  const Layout layout = layout_locked(ch, units);
  const uint64_t span = layout.span;
  // used does not exceed size, so the subtraction cannot wrap.
  if (span > size - ch.used) {
    ++ch.dropped;
    ++totals_[static_cast<size_t>(chn)].full;
    return false;
  }
  Frame f;
  // Numbered after the room check, so frames dropped for a full ring leave no gap in the sequence.
  f.seq = ch.seq++;
  f.span = span;
  // The time stamp is the moment the frame enters the ring, not the time stamp of its source
  // picture.
  f.pts = chip().clock().now_us();
  f.idr = idr;
  f.pix_num = ch.attr.venc_attr.pic_width * ch.attr.venc_attr.pic_height;
  f.sse = sse;
  auto* ring = chip().phys().at<uint8_t>(ch.buf_phys);
  auto write = [&](uint64_t at, const uint8_t* src, size_t len) {
    // Splits a write at the ring end: 200 bytes at offset 4000 of a 4096-byte ring put 96 there
    // and 104 at the start. If everything fits, the second copy has length zero.
    const size_t first = static_cast<size_t>(std::min<uint64_t>(len, size - at));
    std::memcpy(ring + at, src, first);
    std::memcpy(ring, src + first, len - first);
  };
  for (size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    uint32_t header[16] = {
        kHeaderMagic, uint32_t(chn), f.seq, uint32_t(i), uint32_t(u.bytes.size()), u.type};
    // The pack header length must be at least the 64 bytes of the header array, since all of it is
    // copied in; what lies beyond stays zero.
    std::vector<uint8_t> head(header_len, 0);
    std::memcpy(head.data(), header, sizeof header);
    write(layout.slots[i].first, head.data(), head.size());
    write(layout.slots[i].second, u.bytes.data(), u.bytes.size());
    f.packs.push_back(
        {ch.buf_phys + uint32_t(layout.slots[i].first), uint32_t(u.bytes.size()), u.type});
    f.bytes += uint32_t(u.bytes.size());
  }
  ch.head = layout.end;
  ch.used += span;
  // Kept in the channel so that the status command can report them after the frame itself has been
  // fetched.
  ch.last_pix_num = f.pix_num;
  ch.last_sse = f.sse;
  ++ch.frames;
  ch.bytes += f.bytes;
  ++totals_[static_cast<size_t>(chn)].encoded;
  ch.pending.push_back(std::move(f));
  update_ready(chn);
  cv_.notify_all();
  return true;
}

void VencDriver::report_needs_mapping(bool needs) {
  std::lock_guard lock(mutex_);
  needs_mapping_ = needs;
}

// The offset is cut to less than a page: with 4096-byte pages 5000 becomes 904, and 4096 becomes
// 0, which gives an ordinary ring. The next channel created uses it up.
void VencDriver::offset_next_buffer(uint32_t in_page) {
  std::lock_guard lock(mutex_);
  next_in_page_ = in_page & static_cast<uint32_t>(kPage - 1);
}

// To be set after the channel is created, because creating or destroying it wipes the slot and the
// hook with it. chn must be a valid channel number.
void VencDriver::spoil_next_stream(int chn, std::function<void(qv_venc_pack*)> spoil) {
  std::lock_guard lock(mutex_);
  channels_[static_cast<size_t>(chn)].spoil = std::move(spoil);
}

VencDriver::Stats VencDriver::stats(int chn) const {
  std::lock_guard lock(mutex_);
  const Channel& ch = channels_[static_cast<size_t>(chn)];
  // The count of opened encoders is read with load(), so that this call need not take a coder's
  // mutex and wait for a running encode.
  return {ch.frames,
          ch.dropped,
          ch.pending.size(),
          ch.lent.size(),
          ch.buf_phys,
          ch.buf_size,
          kernel_addr_of(ch.buf_phys),
          ch.head,
          ch.input_dropped,
          ch.encode_ns,
          ch.bytes,
          ch.pictures,
          coders_[static_cast<size_t>(chn)].opened.load()};
}

// ---- Coding parameters ----

namespace {

// Keys of the parameters that are treated specially below; the others are merely stored and read
// back as bytes.
constexpr uint32_t kAttachPool = 32;
constexpr uint32_t kDetachPool = 33;
constexpr uint32_t kBgFrameRate = 25;
constexpr uint32_t kIntraRefresh = 35;
constexpr uint32_t kDebreath = 47;
constexpr int32_t kMaxQp = 51;

// Copies the bytes into a record, because a cast would depend on their alignment and type.
template <class Record>
Record as(const void* bytes) {
  Record r;
  std::memcpy(&r, bytes, sizeof r);
  return r;
}

// The fields of the parameters that the application sets and the encoder would act on.
bool param_fits(uint32_t key, const void* record) {
  switch (key) {
    case kBgFrameRate: {
      auto r = as<qv_venc_roi_bg_frame_rate>(record);
      // -1 is accepted as a pair only. Otherwise the target rate must be positive and no higher
      // than the source: 25 to 5 passes, 5 to 25 does not.
      if (r.src_frame_rate == -1 && r.dst_frame_rate == -1) return true;
      return r.src_frame_rate > 0 && r.dst_frame_rate > 0 && r.dst_frame_rate <= r.src_frame_rate;
    }
    case kIntraRefresh: {
      auto r = as<qv_venc_intra_refresh>(record);
      // The other fields matter only while the refresh is on, so a disabled record passes with any
      // values in them.
      return r.enable <= 1 && (r.enable == 0 || (r.refresh_num > 0 && r.req_i_qp <= kMaxQp));
    }
    case kDebreath:
      return as<qv_venc_debreath_effect>(record).enable <= 1;
    default:
      return true;
  }
}

// An absolute QP lies in 0 to 51, a relative one in -51 to 51, so -6 passes just as an offset.
int roi_fits(const qv_venc_roi_attr& r) {
  if (r.enable > 1 || r.abs_qp > 1) return false;
  return r.abs_qp == 1 ? r.qp >= 0 && r.qp <= kMaxQp : r.qp >= -kMaxQp && r.qp <= kMaxQp;
}
int jpeg_roi_fits(const qv_venc_jpeg_roi_attr& r) { return r.enable <= 1 && r.level <= 3; }
// For records in which nothing but the index is checked, which on_indexed does itself.
template <class Record>
int any_fits(const Record&) {
  return true;
}

}  // namespace

template <class Record>
void VencDriver::on_param(mpi::VencParamRole role, uint32_t nr, Dir dir) {
  const uint32_t key = mpi::venc_param_key(role, nr);
  // Commands without data have no record to size or pass on, so they register through on_none with
  // a null pointer and length 0.
  if constexpr (std::is_void_v<Record>) {
    on_none(nr, [this, role, key](Handle& h) { return param_command(h, role, key, nullptr, 0); });
  } else {
    on<Record>(dir, nr, [this, role, key](Handle& h, Record& r) {
      return param_command(h, role, key, &r, sizeof r);
    });
  }
}

int VencDriver::param_command(Handle& h, mpi::VencParamRole role, uint32_t key, void* record,
                              size_t len) {
  std::lock_guard lock(mutex_);
  Channel* ch = bound(h);
  if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
  if (!ch->created) return error(QV_ERR_UNEXIST);
  auto* bytes = static_cast<uint8_t*>(record);
  if (role == mpi::VencParamRole::get) {
    auto it = ch->params.find(key);
    // A parameter that was never set reads as zeros, not as an error.
    if (it == ch->params.end()) {
      std::memset(bytes, 0, len);
    } else {
      // The stored record must be as long as the one asked for, so the set and get commands that
      // share a key must use the same record type.
      std::memcpy(bytes, it->second.data(), len);
    }
    return 0;
  }
  // Detaching stores nothing of its own but removes the attached pool, and fails if there is none.
  if (key == kDetachPool) {
    if (ch->params.erase(kAttachPool) == 0) return error(QV_ERR_UNEXIST);
    return 0;
  }
  // A second attach is refused until the first pool is detached; other parameters may be
  // overwritten freely.
  if (key == kAttachPool && ch->params.count(kAttachPool) != 0) return error(QV_ERR_EXIST);
  if (!param_fits(key, record)) return error(QV_ERR_ILLEGAL_PARAM);
  ch->params[key].assign(bytes, bytes + len);
  return 0;
}

template <class Record>
void VencDriver::on_indexed(uint32_t get_nr, uint32_t limit, int (*valid)(const Record&)) {
  // The set command is numbered one above its get: 14 reads and 15 writes. Records are filed under
  // the set number and the index, so the families share one map without colliding.
  const uint32_t set_nr = get_nr + 1;
  on<Record>(Dir::rw, get_nr, [this, set_nr, limit](Handle& h, Record& r) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    // The index is an input inside the record that is about to be overwritten, so it is saved
    // first and put back if nothing was stored.
    const uint32_t index = r.index;
    if (index >= limit) return error(QV_ERR_ILLEGAL_PARAM);
    auto it = ch->indexed.find({set_nr, index});
    if (it == ch->indexed.end()) {
      r = {};
      r.index = index;
    } else {
      std::memcpy(&r, it->second.data(), sizeof r);
    }
    return 0;
  });
  on<Record>(Dir::w, set_nr, [this, set_nr, limit, valid](Handle& h, Record& r) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    if (r.index >= limit || !valid(r)) return error(QV_ERR_ILLEGAL_PARAM);
    auto* bytes = reinterpret_cast<const uint8_t*>(&r);
    ch->indexed[{set_nr, r.index}].assign(bytes, bytes + sizeof r);
    return 0;
  });
}

void VencDriver::add_param_commands() {
// Turns each row of the command table into one on_param registration; the name, kind and word
// columns are ignored here.
#define SIM_VENC_PARAM(name, role, nr, dir, Record, kind, word) \
  on_param<Record>(mpi::VencParamRole::role, nr, Dir::dir);
  VENC_PARAM_CALLS(SIM_VENC_PARAM)
#undef SIM_VENC_PARAM

  on_indexed<qv_venc_roi_attr>(14, VENC_MAX_ROI_NUM, roi_fits);
  on_indexed<qv_venc_roi_attr_ex>(16, VENC_MAX_ROI_NUM, any_fits);
  on_indexed<qv_venc_jpeg_roi_attr>(105, VENC_MAX_JPEG_ROI_NUM, jpeg_roi_fits);
  on_indexed<qv_venc_sse_rgn>(38, VENC_MAX_SSE_NUM, any_fits);

  // Module parameters need no channel: the library sends them on an unbound descriptor.
  on<qv_venc_mod_param>(Dir::rw, 36, [this](Handle&, qv_venc_mod_param& p) {
    std::lock_guard lock(mutex_);
    p = mod_param_;
    return 0;
  });
  on<qv_venc_mod_param>(Dir::w, 37, [this](Handle&, qv_venc_mod_param& p) {
    std::lock_guard lock(mutex_);
    mod_param_ = p;
    return 0;
  });

  for (uint32_t nr : {21u, 22u}) {
    on<mpi::venc_kernel_frame>(
        Dir::w, nr, [this](Handle& h, mpi::venc_kernel_frame& k) { return send_frame(h, k); });
  }
}

// ---- Frames sent by the caller ----

namespace {

// The caller's physical address of a frame plane or a map must lie in memory handed out, or the
// encoder would read what belongs to nobody.
bool side_map_fits(const PhysMem& phys, uint32_t valid, uint32_t addr, uint64_t len) {
  // An unused map passes whatever its address holds. A zero length is checked as one byte, so the
  // address must still lie in allocated memory.
  return valid == 0 || phys.allocated(addr, std::max<uint64_t>(len, 1));
}

}  // namespace

// Checks and copies the caller's frame under mutex_, then encodes the copy without it, since
// encode_picture has to take the coder's mutex first.
int VencDriver::send_frame(Handle& h, const mpi::venc_kernel_frame& k) {
  const int chn = h.chn();
  media::Picture picture;
  int32_t milli_sec;
  {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->created) return error(QV_ERR_UNEXIST);
    if (k.milli_sec < -1 || k.reserved0 != 0 || k.reserved1 != 0 ||
        !std::equal(std::begin(k.fixed), std::end(k.fixed), std::begin(mpi::kVencFrameFixed))) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    if (k.qpmap_valid > 1 || k.skip_weight_valid > 1 || k.roimap_valid > 1 ||
        k.blk_qp > uint32_t(kMaxQp)) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    const media::VideoFrame f = media::frame_of(&k.frame);
    const qv_venc_attr& a = ch->attr.venc_attr;
    if (f.width == 0 || f.height == 0) return error(QV_ERR_ILLEGAL_PARAM);
    if (f.pixel_format != QV_PIXEL_FORMAT_YUV_420 || f.compress_mode != QV_COMPRESS_MODE_NONE) {
      return error(QV_ERR_NOT_SUPPORT);
    }
    const PhysMem& phys = chip().phys();
    media::Planes planes;
    // All three planes are checked over their full length before their contents are touched.
    if (!phys.allocated(f.phys_addr[0], f.luma_bytes()) ||
        !phys.allocated(f.phys_addr[1], f.chroma_bytes()) ||
        !phys.allocated(f.phys_addr[2], f.chroma_bytes()) || !media::planes_of(f, phys, &planes)) {
      return error(QV_ERR_BADADDR);
    }
    // The maps describe the picture the channel encodes, whatever size the frame comes in.
    const mpi::VencMapSizes maps = mpi::venc_map_sizes(a.payload_type, a.pic_width, a.pic_height);
    if (!side_map_fits(phys, k.qpmap_valid, k.qpmap_phys_addr, maps.qp_map) ||
        !side_map_fits(phys, k.skip_weight_valid, k.skip_weight_phys_addr, maps.skip_weight) ||
        !side_map_fits(phys, k.roimap_valid, k.roimap_phys_addr, maps.roi_map())) {
      return error(QV_ERR_BADADDR);
    }
    // Tested after the arguments, so a malformed frame gets its specific error even on a stopped
    // channel. encode_picture tests it again, because the channel can be stopped once the lock is
    // released.
    if (!ch->started) return error(QV_ERR_NOT_PERM);
    // The copy is made while still locked because a refers into the channel. From here on the
    // caller's memory is no longer read.
    copy_picture(planes, int(a.pic_width), int(a.pic_height), picture);
    milli_sec = k.milli_sec;
  }
  return encode_picture(chn, picture, milli_sec);
}

std::unique_ptr<Driver> make_venc_driver(Chip& chip) { return std::make_unique<VencDriver>(chip); }

}  // namespace sim
