/*
 * Serves two flows per channel under one mutex. Captured frames arrive from the bind graph in
 * take(), wait in a queue, and are held by id from the command that reads them until the one that
 * returns them. Encoded data stays in a ring in physical memory, where the offsets follow each
 * other: write is published by the filler, get moves as slots are lent, release moves as they come
 * back. The ring has to be registered before a channel can be created. Descriptor readiness
 * follows the ring, not the captured queue.
 */
#include "sim/nodes/aenc.h"

#include <cstring>

#include "sim/chip.h"
#include "sim/nodes/nodes.h"
#include "sim/wait.h"

namespace sim {

using mpi::Dir;
namespace cmd = mpi::aenc_cmd;

AencDriver::AencDriver(Chip& chip) : Driver(chip, "/dev/aenc", mpi::kAencType, QV_MOD_ID_AENC) {
  on_bind(9, [](uint32_t word) { return word < static_cast<uint32_t>(kChannels); });
  add_commands();
  add_ring_commands();
}

void AencDriver::add_commands() {
  on<mpi::aenc_support_query>(Dir::rw, 11, [](Handle&, mpi::aenc_support_query& q) {
    // Every codec of this chip is encoded by the library.
    q.kernel_encoding = 0;
    return 0;
  });
  on<qv_aenc_chn_attr>(Dir::w, 0, [this](Handle& h, qv_aenc_chn_attr& attr) {
    {
      // The lock ends with this block, before attach(), so the bind graph is not entered from here
      // with the mutex held; take(), the receiver registered there, locks it itself.
      std::lock_guard lock(mutex_);
      Channel* ch = bound(h);
      if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
      if (ch->st.created) return error(QV_ERR_EXIST);
      if (!ch->st.ring) return error(QV_ERR_NOT_CONFIG);
      ch->st.created = true;
      ch->st.attr = attr;
    }
    const int chn = h.chn();
    bind_graph(chip()).attach(
        {QV_MOD_ID_AENC, 0, chn},
        [this, chn](const qv_chn_addr&, const FrameRef& f) { return take(chn, f); });
    return 0;
  });
  on_none(1, [this](Handle& h) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->st.created) return error(QV_ERR_UNEXIST);
    // The ring, its offsets and the attached receiver stay in place; with created false, take()
    // turns further frames away.
    ch->st.created = false;
    drop_locked(*ch, h.chn());
    return 0;
  });
  on<mpi::aenc_stats>(Dir::w, 4, [this](Handle& h, mpi::aenc_stats& stats) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    ch->st.stats = stats;
    ++ch->st.stats_updates;
    return 0;
  });
  on<mpi::aenc_captured_frame>(Dir::r, 2, [this](Handle& h, mpi::aenc_captured_frame& rec) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->st.created) return error(QV_ERR_UNEXIST);
    if (ch->queue.empty()) return error(QV_ERR_BUF_EMPTY);
    // The frame moves from the queue to held under the id in drv[0], and its FrameRef there keeps
    // the block alive until command 3 names that id.
    Captured c = std::move(ch->queue.front());
    ch->queue.pop_front();
    rec = c.rec;
    ch->held.emplace(c.rec.drv[0], std::move(c));
    return 0;
  });
  on<mpi::aenc_captured_frame>(Dir::w, 3, [this](Handle& h, mpi::aenc_captured_frame& rec) {
    FrameRef gone;  // the block goes back to its pool outside the lock
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    auto it = ch->held.find(rec.drv[0]);
    // The id and the first block's address must both match, otherwise the frame stays held.
    if (it == ch->held.end() || it->second.rec.frame.phys_addr[0] != rec.frame.phys_addr[0]) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    gone = std::move(it->second.frame);
    ch->held.erase(it);
    return 0;
  });
  on<qv_audio_frame>(Dir::w, 10,
                     [this](Handle&, qv_audio_frame&) { return error(QV_ERR_NOT_SUPPORT); });
  on<uint32_t>(Dir::w, 14, [this](Handle& h, uint32_t& enable) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->st.created) return error(QV_ERR_UNEXIST);
    if (enable > 1) return error(QV_ERR_ILLEGAL_PARAM);
    ch->st.mute = enable;
    return 0;
  });
  on<uint32_t>(Dir::rw, 15, [this](Handle& h, uint32_t& enable) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->st.created) return error(QV_ERR_UNEXIST);
    enable = ch->st.mute;
    return 0;
  });
}

void AencDriver::add_ring_commands() {
  on<mpi::aenc_read_buf>(Dir::w, 7, [this](Handle& h, mpi::aenc_read_buf& rb) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    // The data area must consist of whole slots, each with room beyond its header, and the full
    // span including the ring header must be allocated. With slot_size 1024, a data_len of 8192
    // passes the remainder test and 8000 does not.
    if (rb.header_size != mpi::kAencRingHeaderBytes || rb.slot_size <= mpi::kAencSlotHeaderBytes ||
        rb.data_len == 0 || rb.data_len % rb.slot_size != 0 ||
        !chip().phys().allocated(rb.phys, uint64_t{rb.header_size} + rb.data_len)) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    ch->buf_phys = static_cast<uint32_t>(rb.phys);
    ch->slot = rb.slot_size;
    ch->data_len = rb.data_len;
    ch->st.ring = true;
    // Equal offsets mean an empty ring, so a newly registered one has nothing to read or release.
    ch->st.write = ch->st.get = ch->st.release = 0;
    return 0;
  });
  on_none(8, [this](Handle& h) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    ch->st.ring = false;
    update_ready_locked(h.chn());
    return 0;
  });
  on<uint32_t>(Dir::w, 12, [this](Handle& h, uint32_t& write) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->st.ring) return error(QV_ERR_NOT_CONFIG);
    // Offsets lie on slot boundaries inside the data area, so the end itself is refused and a
    // writer wraps to 0. This lets get, which moves by whole slots, land exactly on write.
    if (write >= ch->data_len || write % ch->slot != 0) return error(QV_ERR_ILLEGAL_PARAM);
    ch->st.write = write;
    update_ready_locked(h.chn());
    cv_.notify_all();
    return 0;
  });
  on_none(13, [this](Handle& h) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    ++ch->st.frames_written;
    return 0;
  });
  on<mpi::aenc_get_stream>(Dir::rw, 5, [this](Handle& h, mpi::aenc_get_stream& rec) {
    std::unique_lock lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    // The predicate also ends the wait when the ring is gone, which is why the ring is tested
    // before the result: otherwise a removed ring would be answered as if it held a slot.
    const bool ready = wait_for(lock, cv_, rec.milli_sec,
                                [ch] { return !ch->st.ring || ch->st.get != ch->st.write; });
    if (!ch->st.ring) return error(QV_ERR_NOT_CONFIG);
    if (!ready) return error(QV_ERR_BUF_EMPTY);
    return answer_stream_locked(*ch, rec.stream);
  });
  on<qv_audio_stream>(Dir::w, 6, [this](Handle& h, qv_audio_stream& s) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    // With release equal to get, no slot is out on loan, so there is nothing to take back.
    if (!ch->st.ring || ch->st.release == ch->st.get) return error(QV_ERR_NOT_PERM);
    // This is the same sum that answer_stream_locked() handed out as phys_addr, taken at the
    // oldest lent slot. If the slots at 0 and 1024 are out, the one at 0 must come back first.
    const uint32_t expected =
        ch->buf_phys + mpi::kAencRingHeaderBytes + ch->st.release + mpi::kAencSlotHeaderBytes;
    if (s.phys_addr != expected) return error(QV_ERR_ILLEGAL_PARAM);
    ch->st.release = next_locked(*ch, ch->st.release);
    return 0;
  });
  on_none(16, [this](Handle& h) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    if (!ch->st.created) return error(QV_ERR_UNEXIST);
    // Unread slots and queued captured frames are discarded, while frames in held stay until they
    // are returned.
    ch->st.write = ch->st.get = ch->st.release = 0;
    ch->queue.clear();
    update_ready_locked(h.chn());
    return 0;
  });
}

// The slot at the get offset, as the library wrote it.
int AencDriver::answer_stream_locked(Channel& ch, qv_audio_stream& s) {
  const uint32_t slot_phys = ch.buf_phys + mpi::kAencRingHeaderBytes + ch.st.get;
  mpi::aenc_slot_header head;
  std::memcpy(&head, chip().phys().view(slot_phys), sizeof head);
  s = {};
  s.phys_addr = slot_phys + mpi::kAencSlotHeaderBytes;
  s.len = head.len;
  s.time_stamp = head.time_stamp;
  s.seq = head.seq;
  // get moves before readiness is worked out again, so lending the last unread slot makes the
  // descriptor unreadable.
  ch.st.get = next_locked(ch, ch.st.get);
  // The channel number comes from the element's position, so ch must be an element of chns_ and
  // not a copy.
  update_ready_locked(static_cast<int>(&ch - chns_.data()));
  return 0;
}

// Steps one slot and wraps at the end: with 1024-byte slots and 4096 bytes of data, 2048 gives
// 3072, and 3072 gives 0.
uint32_t AencDriver::next_locked(const Channel& ch, uint32_t off) const {
  off += ch.slot;
  return off >= ch.data_len ? 0 : off;
}

bool AencDriver::take(int chn, const FrameRef& frame) {
  // The info bytes are copied into a qv_audio_frame below, so a frame with any other info size is
  // refused first.
  if (chn < 0 || chn >= kChannels || frame->info.size() != sizeof(qv_audio_frame)) return false;
  // Declared before the lock and therefore destroyed after it, so a frame pushed out of the queue
  // is let go with the mutex free.
  FrameRef dropped;
  std::lock_guard lock(mutex_);
  Channel& ch = chns_[static_cast<size_t>(chn)];
  if (!ch.st.created) return false;
  Captured c;
  std::memcpy(&c.rec.frame, frame->info.data(), sizeof c.rec.frame);
  c.rec.drv[0] = ch.next_id++;
  c.frame = frame;
  ch.queue.push_back(std::move(c));
  // The new frame always stays and the oldest one goes: a ninth frame on a full queue of eight
  // removes the first and counts one drop.
  if (ch.queue.size() > kCapturedDepth) {
    dropped = std::move(ch.queue.front().frame);
    ch.queue.pop_front();
    ++ch.st.captured_dropped;
  }
  return true;
}

void AencDriver::drop_locked(Channel& ch, int chn) {
  ch.queue.clear();
  ch.held.clear();
  update_ready_locked(chn);
}

void AencDriver::update_ready_locked(int chn) {
  const Channel& ch = chns_[static_cast<size_t>(chn)];
  // Captured frames do not count here; only an unread slot in a registered ring makes the channel
  // readable.
  set_ready(chn, ch.st.ring && ch.st.get != ch.st.write);
}

AencDriver::Channel* AencDriver::bound(const Handle& h) {
  int chn = h.chn();
  return chn >= 0 && chn < kChannels ? &chns_[static_cast<size_t>(chn)] : nullptr;
}

AencDriver::State AencDriver::state(int chn) const {
  std::lock_guard lock(mutex_);
  const Channel& ch = chns_.at(static_cast<size_t>(chn));
  State st = ch.st;
  // Both counts are taken from the containers at the time of the call; the stored state does not
  // track them.
  st.captured = ch.queue.size();
  st.held = ch.held.size();
  return st;
}

void AencDriver::reset() {
  std::array<Channel, kChannels> gone;
  std::lock_guard lock(mutex_);
  // The old channels are destroyed after the lock is released, since gone was declared before it.
  // A stream reader woken below still points at a valid array element and finds its ring flag
  // false.
  gone.swap(chns_);
  cv_.notify_all();
}

void AencDriver::system_exit() {
  std::lock_guard lock(mutex_);
  for (int chn = 0; chn < kChannels; ++chn) {
    Channel& ch = chns_[static_cast<size_t>(chn)];
    // Unlike reset(), this keeps the ring, the attributes and the statistics; only the created
    // flag and the frames go.
    ch.st.created = false;
    drop_locked(ch, chn);
  }
}

std::unique_ptr<Driver> make_aenc_driver(Chip& chip) { return std::make_unique<AencDriver>(chip); }

}  // namespace sim
