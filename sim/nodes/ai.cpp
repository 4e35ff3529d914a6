/*
 * Simulates audio input: a periodic clock task per enabled device runs capture(), which reads the
 * source, mixes in a configured echo and writes one pool block per enabled channel. Frames enter
 * the raw queue, are lent out by take(), and come back through give_back() or through put(), which
 * passes a processed frame to bound receivers and the reader queue. Caller-mode channels are
 * delivered straight from capture(). played() records speaker output, from which references and
 * echoes are built. Attributes come before enabling a device, and the device before its channels.
 * The mutex is not held around clock or bind graph calls.
 */
#include "sim/nodes/ai.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim/chip.h"
#include "sim/nodes/nodes.h"
#include "sim/nodes/vb.h"
#include "sim/wait.h"

namespace sim {
namespace {

using mpi::Dir;

constexpr int32_t kRates[] = {8000,  11025, 12000, 16000, 22050, 24000,
                              32000, 44100, 48000, 64000, 96000};

uint32_t sample_bytes(int32_t bit_width) {
  // Any width other than 8 or 16 takes four bytes, so 24-bit samples sit in 32-bit words.
  return bit_width == QV_AUDIO_BIT_WIDTH_8 ? 1 : bit_width == QV_AUDIO_BIT_WIDTH_16 ? 2 : 4;
}

// Writes 16-bit samples into a block at the device's sample width.
void store_samples(const int16_t* in, uint32_t n, int32_t bit_width, uint8_t* out) {
  for (uint32_t i = 0; i < n; ++i) {
    if (bit_width == QV_AUDIO_BIT_WIDTH_8) {
      // Keeps the upper byte of the bit pattern: 0x1234 is stored as 0x12.
      out[i] = static_cast<uint8_t>(static_cast<uint16_t>(in[i]) >> 8);
    } else if (bit_width == QV_AUDIO_BIT_WIDTH_16) {
      std::memcpy(out + 2 * i, &in[i], 2);
    } else {
      // The sign is extended first and the shift then runs on the unsigned pattern, so 0x1234
      // becomes 0x00123400 and -1 becomes 0xFFFFFF00, which is -256.
      int32_t wide = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(in[i])) << 8);
      std::memcpy(out + 4 * i, &wide, 4);
    }
  }
}

void apply_track_mode(int32_t mode, std::vector<int16_t>& l, std::vector<int16_t>& r) {
  switch (mode) {
    case QV_AUDIO_TRACK_BOTH_LEFT:
      r = l;
      break;
    case QV_AUDIO_TRACK_BOTH_RIGHT:
      l = r;
      break;
    case QV_AUDIO_TRACK_EXCHANGE:
      std::swap(l, r);
      break;
    case QV_AUDIO_TRACK_MIX:
      for (size_t i = 0; i < l.size(); ++i) {
        // The sum is formed in 32 bits because two samples of 30000 add up to 60000, beyond the
        // 16-bit range, before halving brings them back.
        l[i] = r[i] = static_cast<int16_t>((int32_t{l[i]} + int32_t{r[i]}) / 2);
      }
      break;
    case QV_AUDIO_TRACK_LEFT_MUTE:
      std::fill(l.begin(), l.end(), int16_t{0});
      break;
    case QV_AUDIO_TRACK_RIGHT_MUTE:
      std::fill(r.begin(), r.end(), int16_t{0});
      break;
    case QV_AUDIO_TRACK_BOTH_MUTE:
      std::fill(l.begin(), l.end(), int16_t{0});
      std::fill(r.begin(), r.end(), int16_t{0});
      break;
    default:
      break;
  }
}

// The receivers of a frame see no user addresses: those belong to the library's process.
std::vector<uint8_t> receiver_record(qv_audio_frame f) {
  f.virt_addr[0] = f.virt_addr[1] = nullptr;
  std::vector<uint8_t> bytes(sizeof f);
  std::memcpy(bytes.data(), &f, sizeof f);
  return bytes;
}

// What the speaker played at each sample instant of the capture period [start, start + period):
// sample i of n was taken at start + i * period / n (times kept in units of 1/n us, so the
// arithmetic is exact), and took the played sample of that moment. Instants with nothing
// played stay silent; false when nothing was played during the whole period.
template <class PlayedFrames>
bool played_during(const PlayedFrames& played, uint64_t start, uint64_t period,
                   std::array<std::vector<int16_t>, 2>& out) {
  const uint64_t n = out[0].size();
  bool any = false;
  // j only moves forward: t grows with i and the played frames are in time order, so one pass over
  // both is enough.
  size_t j = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t t = start * n + i * period;
    while (j < played.size() && (played[j].start_us + played[j].period_us) * n <= t) ++j;
    if (j == played.size()) break;
    const auto& f = played[j];
    // The instant falls into a gap before the next played frame, so its output sample is left
    // alone.
    if (f.start_us * n > t) continue;
    const uint64_t count = f.blocks[0].size();
    // Scales the time into the played frame to a sample index. With n 4, a frame and period both
    // starting at 5000 us and lasting 1000 us, and count 8, i = 1 gives t = 21000 and k = 1000 * 8
    // / 4000 = 2. Played frames must have at least one sample and a nonzero period, which played()
    // ensures.
    const uint64_t k = std::min(count - 1, (t - f.start_us * n) * count / (n * f.period_us));
    for (size_t c = 0; c < out.size(); ++c) out[c][i] = f.blocks[c][k];
    any = true;
  }
  return any;
}

}  // namespace

AiDriver::AiDriver(Chip& chip) : Driver(chip, "/dev/ai", mpi::kAiType, QV_MOD_ID_AI) {
  // The bound number is flat across devices: dev * kChnsPerDev + chn. Division by kChnsPerDev
  // gives the device back and the remainder gives the channel.
  on_bind(0, [](uint32_t word) { return word < static_cast<uint32_t>(kDevs * kChnsPerDev); });
  add_commands();
}

AiDriver::~AiDriver() = default;

VbDriver& AiDriver::vb() const { return dynamic_cast<VbDriver&>(*chip().driver("/dev/vb")); }

// Registers a command on the device that owns the bound channel. fn runs with the mutex held, so
// it must not lock it or call a method that does.
template <class Record>
void AiDriver::dev_cmd(Dir dir, uint32_t nr, std::function<int(Device&, Record&)> fn) {
  on<Record>(dir, nr, [this, fn = std::move(fn)](Handle& h, Record& rec) {
    if (!h.bound()) return error(QV_ERR_INVALID_DEVID);
    std::lock_guard lock(mutex_);
    return fn(dev_of(h.chn()), rec);
  });
}

// Unlike dev_cmd(), this does not lock: enabling and disabling a device have to call the clock
// with the mutex free, so each fn does its own locking.
void AiDriver::dev_bare(uint32_t nr, std::function<int(int, Device&)> fn) {
  on_none(nr, [this, fn = std::move(fn)](Handle& h) {
    if (!h.bound()) return error(QV_ERR_INVALID_DEVID);
    return fn(h.chn() / kChnsPerDev, dev_of(h.chn()));
  });
}

template <class Record>
void AiDriver::chn_cmd(Dir dir, uint32_t nr, std::function<int(int, Channel&, Record&)> fn) {
  on<Record>(dir, nr, [this, fn = std::move(fn)](Handle& h, Record& rec) {
    if (!h.bound()) return error(QV_ERR_INVALID_CHNID);
    std::lock_guard lock(mutex_);
    return fn(h.chn(), chn_at(h.chn()), rec);
  });
}

// Takes the lock around fn, as chn_cmd() does and dev_bare() does not.
void AiDriver::chn_bare(uint32_t nr, std::function<int(int, Channel&)> fn) {
  on_none(nr, [this, fn = std::move(fn)](Handle& h) {
    if (!h.bound()) return error(QV_ERR_INVALID_CHNID);
    std::lock_guard lock(mutex_);
    return fn(h.chn(), chn_at(h.chn()));
  });
}

// Registers a set and get pair that copies one Channel member in and out; the member pointer
// selects which, and the value is not checked.
template <class Record>
void AiDriver::stored(uint32_t set_nr, uint32_t get_nr, Record Channel::*field) {
  chn_cmd<Record>(Dir::w, set_nr, [field](int, Channel& ch, Record& rec) {
    ch.*field = rec;
    return 0;
  });
  chn_cmd<Record>(Dir::r, get_nr, [field](int, Channel& ch, Record& rec) {
    rec = ch.*field;
    return 0;
  });
}

void AiDriver::add_commands() {
  dev_cmd<qv_aio_attr>(Dir::w, 1, [this](Device& d, qv_aio_attr& a) { return set_attr(d, a); });
  dev_cmd<qv_aio_attr>(Dir::r, 2, [this](Device& d, qv_aio_attr& a) {
    if (!d.attr_set) return error(QV_ERR_NOT_CONFIG);
    a = d.attr;
    return 0;
  });
  dev_bare(3, [this](int dev, Device&) { return enable_dev(dev); });
  dev_bare(4, [this](int dev, Device&) { return disable_dev(dev); });
  dev_cmd<int32_t>(Dir::r, 5, [this](Device& d, int32_t& pool) {
    if (!d.enabled) return error(QV_ERR_NOT_ENABLE);
    pool = d.pool;
    return 0;
  });
  chn_cmd<qv_ai_chn_param>(Dir::r, 6, [](int, Channel& ch, qv_ai_chn_param& p) {
    p = ch.param;
    return 0;
  });
  chn_cmd<qv_ai_chn_param>(Dir::w, 7, [this](int index, Channel& ch, qv_ai_chn_param& p) {
    if (p.usr_frm_depth > kMaxUserDepth) return error(QV_ERR_ILLEGAL_PARAM);
    // A smaller depth takes effect at once by dropping the oldest reader frames, and depth 0
    // empties the queue. Readiness must be worked out again, since the queue may now be empty.
    ch.param = p;
    while (ch.reader.size() > p.usr_frm_depth) ch.reader.pop_front();
    update_ready_locked(index);
    return 0;
  });
  // take() waits and locks by itself, so it is registered without chn_cmd(). The flag picks the
  // queue: false here for raw frames, true in command 33 for the reader's.
  on<mpi::ai_drv_frame>(Dir::rw, 8, [this](Handle& h, mpi::ai_drv_frame& rec) {
    return h.bound() ? take(h.chn(), rec, false) : error(QV_ERR_INVALID_CHNID);
  });
  on<mpi::ai_drv_frame_head>(Dir::w, 9, [this](Handle& h, mpi::ai_drv_frame_head& rec) {
    return h.bound() ? give_back(h.chn(), rec) : error(QV_ERR_INVALID_CHNID);
  });
  chn_cmd<mpi::ai_aec_ref_chn>(Dir::w, 10, [this](int, Channel& ch, mpi::ai_aec_ref_chn& r) {
    if (r.ao_dev < 0 || r.ao_dev > 1 || r.ao_chn < 0 || r.ao_chn > 8) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    if (!ch.enabled) return error(QV_ERR_NOT_ENABLE);
    ch.aec_on = true;
    ch.far_end = r;
    return 0;
  });
  chn_bare(11, [](int, Channel& ch) {
    ch.aec_on = false;
    return 0;
  });
  on_none(12, [this](Handle& h) {
    return h.bound() ? enable_chn(h.chn()) : error(QV_ERR_INVALID_CHNID);
  });
  on_none(13, [this](Handle& h) {
    return h.bound() ? disable_chn(h.chn()) : error(QV_ERR_INVALID_CHNID);
  });
  stored<mpi::ai_resmp_dbg_info>(18, 37, &Channel::resmp);
  chn_cmd<mpi::ai_vqe_dbg_info>(Dir::w, 19, [](int, Channel& ch, mpi::ai_vqe_dbg_info& v) {
    ch.vqe = v;
    return 0;
  });
  dev_cmd<int32_t>(Dir::w, 21, [this](Device& d, int32_t& mode) {
    // The cast turns negative modes into large numbers, so a single comparison refuses both ends
    // of the range.
    if (static_cast<uint32_t>(mode) > QV_AUDIO_TRACK_BOTH_MUTE) return error(QV_ERR_ILLEGAL_PARAM);
    d.track_mode = mode;
    return 0;
  });
  dev_cmd<int32_t>(Dir::r, 22, [](Device& d, int32_t& mode) {
    mode = d.track_mode;
    return 0;
  });
  dev_bare(25, [this](int, Device& d) {
    // dev_bare() does not lock, so this handler must. The track mode survives the clearing of the
    // attributes.
    std::lock_guard lock(mutex_);
    if (d.enabled) return error(QV_ERR_NOT_PERM);
    d.attr_set = false;
    d.attr = {};
    return 0;
  });
  stored<qv_audio_save_file_info>(26, 27, &Channel::dump);
  chn_cmd<mpi::ai_aec_ref_chn>(Dir::w, 28, [this](int, Channel& ch, mpi::ai_aec_ref_chn& r) {
    if (r.ao_dev < 0 || r.ao_dev > 1 || r.ao_chn < 0 || r.ao_chn > 8) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    // far_end is shared with command 10, so the later of the two commands decides which output is
    // used. This one is also accepted before the channel is enabled, though disable_chn() clears
    // the flag again.
    ch.ref_on = true;
    ch.far_end = r;
    return 0;
  });
  chn_bare(29, [](int, Channel& ch) {
    ch.ref_on = false;
    return 0;
  });
  on<mpi::ai_drv_frame_head>(Dir::rw, 32, [this](Handle& h, mpi::ai_drv_frame_head& rec) {
    return h.bound() ? put(h.chn(), rec) : error(QV_ERR_INVALID_CHNID);
  });
  on<mpi::ai_drv_frame>(Dir::rw, 33, [this](Handle& h, mpi::ai_drv_frame& rec) {
    return h.bound() ? take(h.chn(), rec, true) : error(QV_ERR_INVALID_CHNID);
  });
  chn_cmd<qv_ai_chn_attr>(Dir::w, 34, [this](int index, Channel& ch, qv_ai_chn_attr& a) {
    if (static_cast<uint32_t>(a.mode) > QV_AI_CHN_MODE_CALLER) return error(QV_ERR_ILLEGAL_PARAM);
    if (ch.enabled) return error(QV_ERR_NOT_PERM);
    ch.attr = a;
    update_ready_locked(index);
    return 0;
  });
  chn_cmd<qv_ai_chn_attr>(Dir::r, 35, [](int, Channel& ch, qv_ai_chn_attr& a) {
    a = ch.attr;
    return 0;
  });
  dev_cmd<uint32_t>(Dir::r, 36, [](Device& d, uint32_t& held) {
    held = 0;
    for (const Channel& ch : d.chns) {
      // Counts blocks rather than frames: a lent frame with a valid reference holds two, so three
      // lent frames of which one has a reference give 4.
      for (const auto& [phys, f] : ch.lent) held += f.rec.aec_frame.valid == 1 ? 2 : 1;
    }
    return 0;
  });
}

int AiDriver::set_attr(Device& d, const qv_aio_attr& a) {
  // The pool size and the capture period are derived from the attributes when the device is
  // enabled, so they may not change until it is disabled.
  if (d.enabled) return error(QV_ERR_NOT_PERM);
  const bool rate_ok =
      std::find(std::begin(kRates), std::end(kRates), a.sample_rate) != std::end(kRates);
  // The samples of one side must fit kHalfBytes, because the second side starts at that offset in
  // the same block. chn_cnt is bounded since capture() uses it to index the channels.
  if (!rate_ok || static_cast<uint32_t>(a.bit_width) > QV_AUDIO_BIT_WIDTH_24 ||
      static_cast<uint32_t>(a.snd_mode) > QV_AUDIO_SOUND_MODE_STEREO ||
      a.point_num_per_frame == 0 ||
      a.point_num_per_frame * sample_bytes(a.bit_width) > kHalfBytes || a.frame_num == 0 ||
      a.frame_num > kMaxFrameNum || a.chn_cnt == 0 || a.chn_cnt > kChnsPerDev) {
    return error(QV_ERR_ILLEGAL_PARAM);
  }
  d.attr = a;
  d.attr_set = true;
  return 0;
}

int AiDriver::enable_dev(int dev) {
  uint64_t period_us;
  {
    std::lock_guard lock(mutex_);
    Device& d = devs_[static_cast<size_t>(dev)];
    if (!d.attr_set) return error(QV_ERR_NOT_CONFIG);
    // Enabling again succeeds without creating a second pool or clock task.
    if (d.enabled) return 0;
    // Every channel's queues, its readers' frames and its bound receivers, plus a reference
    // block beside each frame.
    const uint32_t per_chn = d.attr.frame_num + kMaxUserDepth + kReceiverFrames + 2;
    auto pool = vb().create_unit_pool(kBlockBytes, 2 * per_chn * d.attr.chn_cnt);
    if (!pool) return error(QV_ERR_NOMEM);
    d.pool = *pool;
    d.enabled = true;
    // Channel attributes return to their defaults here, so a channel mode set before the device
    // was enabled is lost.
    for (Channel& ch : d.chns) ch.attr = {};
    // Adding half the rate rounds to the nearest microsecond: 1024 points at 44100 Hz last
    // 23219.95 us and give 23220, where plain division would give 23219.
    period_us = (uint64_t{d.attr.point_num_per_frame} * 1000000u + d.attr.sample_rate / 2) /
                static_cast<uint32_t>(d.attr.sample_rate);
    d.period_us = period_us;
  }
  // Registered with the mutex free because capture() takes it; a second short lock then stores the
  // task id.
  int task = chip().clock().every(period_us, [this, dev] { capture(dev); });
  std::lock_guard lock(mutex_);
  devs_[static_cast<size_t>(dev)].clock_task = task;
  return 0;
}

int AiDriver::disable_dev(int dev) {
  int task = -1;
  {
    std::lock_guard lock(mutex_);
    Device& d = devs_[static_cast<size_t>(dev)];
    if (!d.enabled) return 0;
    for (const Channel& ch : d.chns) {
      // Lent frames still occupy blocks of the pool, so the device stays up until they are
      // returned, even if its channels are already disabled.
      if (ch.enabled || !ch.lent.empty()) return error(QV_ERR_BUSY);
    }
    // On failure the device is left enabled, with its pool and clock task unchanged.
    if (int ret = vb().destroy_unit_pool(d.pool)) return ret;
    d.pool = -1;
    d.enabled = false;
    task = std::exchange(d.clock_task, -1);
  }
  // Cancelled outside the lock, which capture() needs. A capture that starts in between finds the
  // device disabled and returns.
  if (task >= 0) chip().clock().cancel(task);
  return 0;
}

int AiDriver::enable_chn(int index) {
  std::lock_guard lock(mutex_);
  Device& d = dev_of(index);
  if (!d.enabled) return error(QV_ERR_NOT_ENABLE);
  if (static_cast<uint32_t>(index % kChnsPerDev) >= d.attr.chn_cnt) {
    return error(QV_ERR_INVALID_CHNID);
  }
  Channel& ch = chn_at(index);
  // Only the step from disabled to enabled restarts the sequence numbers; enabling a running
  // channel changes nothing.
  if (!ch.enabled) {
    ch.enabled = true;
    ch.seq = 0;
  }
  return 0;
}

int AiDriver::disable_chn(int index) {
  std::deque<Captured> gone[2];  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    Channel& ch = chn_at(index);
    ch.enabled = false;
    ch.aec_on = ch.ref_on = false;
    // Queued frames are dropped, but lent ones remain in lent until they are given back. The
    // notification below wakes a waiting take(), which then reports the channel as not enabled.
    gone[0].swap(ch.raw);
    gone[1].swap(ch.reader);
    update_ready_locked(index);
  }
  cv_.notify_all();
  return 0;
}

int AiDriver::take(int index, mpi::ai_drv_frame& rec, bool reader) {
  if (rec.milli_sec < -1) return error(QV_ERR_ILLEGAL_PARAM);
  std::unique_lock lock(mutex_);
  Channel& ch = chn_at(index);
  if (!ch.enabled) return error(QV_ERR_NOT_ENABLE);
  std::deque<Captured>& queue = reader ? ch.reader : ch.raw;
  if (!wait_for(lock, cv_, rec.milli_sec, [&] { return !queue.empty() || !ch.enabled; })) {
    return shutting_down() ? error(QV_ERR_SYS_NOTREADY) : error(QV_ERR_BUF_EMPTY);
  }
  // Disabling also satisfies the wait, possibly with an empty queue, so this test must come before
  // front().
  if (!ch.enabled) return error(QV_ERR_NOT_ENABLE);
  Captured frame = std::move(queue.front());
  queue.pop_front();
  rec.head = frame.rec;
  // The loan is keyed by the first block's physical address, which give_back() and put() look up.
  // The stored frame keeps its blocks out of the pool meanwhile.
  ch.lent.emplace(frame.rec.frame.phys_addr[0], std::move(frame));
  update_ready_locked(index);
  return 0;
}

int AiDriver::give_back(int index, const mpi::ai_drv_frame_head& rec) {
  Captured frame;  // its blocks go back to the pool outside the lock
  std::lock_guard lock(mutex_);
  auto& lent = chn_at(index).lent;
  auto it = lent.find(rec.frame.phys_addr[0]);
  if (it == lent.end()) return error(QV_ERR_ILLEGAL_PARAM);
  frame = std::move(it->second);
  lent.erase(it);
  return 0;
}

int AiDriver::put(int index, const mpi::ai_drv_frame_head& rec) {
  Captured processed;
  {
    std::lock_guard lock(mutex_);
    Channel& ch = chn_at(index);
    auto it = ch.lent.find(rec.frame.phys_addr[0]);
    if (it == ch.lent.end()) return error(QV_ERR_ILLEGAL_PARAM);
    const qv_audio_frame& taken = it->second.rec.frame;
    // The processed data must fit one half of the block, and the second address must be the one
    // lent out, so the frame cannot be redirected to other memory.
    if (rec.frame.len == 0 || rec.frame.len > kHalfBytes ||
        rec.frame.phys_addr[1] != taken.phys_addr[1]) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    // The processed frame lives in the blocks of the taken one, which it keeps alive.
    FrameRef blocks = it->second.frame;
    // The release callback does nothing when called; it exists for its capture, which holds the
    // taken frame until the last user of the processed one is done.
    auto frame = std::make_shared<Frame>(blocks->phys, rec.frame.len, blocks->block, [blocks] {});
    frame->pts = rec.frame.time_stamp;
    frame->info = receiver_record(rec.frame);
    processed = {rec, frame};
    // receiver_record() cleared the user addresses only in its own copy, so the record meant for
    // the reader queue is cleared here.
    processed.rec.frame.virt_addr[0] = processed.rec.frame.virt_addr[1] = nullptr;
    // Ends the loan before the lock is released, so the same frame cannot be put or given back a
    // second time.
    ch.lent.erase(it);
  }
  deliver(index, processed);
  std::lock_guard lock(mutex_);
  Channel& ch = chn_at(index);
  // Tested after delivery because the channel may have been disabled while the lock was free. With
  // depth 0, receivers still get the frame but no reader copy is queued.
  if (ch.enabled && ch.param.usr_frm_depth > 0) {
    push_locked(index, ch.reader, std::move(processed), ch.param.usr_frm_depth,
                ch.stats.reader_dropped);
  }
  return 0;
}

// Must be called with the mutex free, since it locks to add the number of receivers that took the
// frame.
int AiDriver::deliver(int index, const Captured& frame) {
  const qv_chn_addr at{QV_MOD_ID_AI, index / kChnsPerDev, index % kChnsPerDev};
  int taken = bind_graph(chip()).deliver(at, frame.frame);
  if (taken > 0) {
    std::lock_guard lock(mutex_);
    chn_at(index).stats.delivered += static_cast<uint64_t>(taken);
  }
  return taken;
}

void AiDriver::push_locked(int index, std::deque<Captured>& queue, Captured frame, uint32_t depth,
                           uint64_t& dropped) {
  queue.push_back(std::move(frame));
  // The newest frame is always kept, even for depth 0, which counts as 1. With depth 2, a third
  // frame pushes out the first and adds one to dropped.
  while (queue.size() > std::max(depth, 1u)) {
    queue.pop_front();
    ++dropped;
  }
  update_ready_locked(index);
  // Waiters on all channels and both queues share this condition variable, so each of them has to
  // wake and test its own queue.
  cv_.notify_all();
}

bool AiDriver::fill_reference(Device& d, Channel& ch, uint64_t now, mpi::ai_drv_frame_head& rec,
                              std::vector<FrameRef>& blocks) {
  auto it = played_.find({ch.far_end.ao_dev, ch.far_end.ao_chn});
  const uint32_t n = d.attr.point_num_per_frame;
  // The second test keeps now - d.period_us from wrapping below zero in the first period after
  // time 0.
  if (it == played_.end() || now < d.period_us) return false;
  std::array<std::vector<int16_t>, 2> heard{std::vector<int16_t>(n), std::vector<int16_t>(n)};
  if (!played_during(it->second, now - d.period_us, d.period_us, heard)) return false;
  auto block = vb().get_block(d.pool, kBlockBytes);
  if (!block) return false;
  auto* view = static_cast<uint8_t*>(chip().phys().view(block->phys));
  const int blocks_per_frame = d.attr.snd_mode == QV_AUDIO_SOUND_MODE_STEREO ? 2 : 1;
  qv_audio_frame& ref = rec.aec_frame.ref_frame;
  // Starts from the captured frame's record, so time, sequence number and length match it; only
  // the block addresses and pool ids are replaced. The caller must therefore have filled rec.frame
  // already.
  ref = rec.frame;
  for (int c = 0; c < blocks_per_frame; ++c) {
    store_samples(heard[static_cast<size_t>(c)].data(), n, d.attr.bit_width, view + c * kHalfBytes);
    ref.phys_addr[c] = block->phys + static_cast<uint32_t>(c) * kHalfBytes;
    ref.pool_id[c] = static_cast<uint32_t>(block->pool);
  }
  rec.aec_frame.valid = 1;
  VbDriver& pools = vb();
  // The block returns to its pool when the last reference to this Frame goes; the caller ties that
  // reference to the captured frame.
  blocks.push_back(std::make_shared<Frame>(block->phys, kBlockBytes, block->handle,
                                           [&pools, h = block->handle] { pools.release(h); }));
  return true;
}

void AiDriver::capture(int dev) {
  qv_aio_attr attr;
  int32_t track_mode;
  {
    std::lock_guard lock(mutex_);
    Device& d = devs_[static_cast<size_t>(dev)];
    if (!d.enabled) return;
    // Works on copies so that the audio source can be read without holding the lock.
    attr = d.attr;
    track_mode = d.track_mode;
  }
  const uint32_t n = attr.point_num_per_frame;
  std::vector<int16_t> l(n), r(n);
  int16_t* both[2] = {l.data(), r.data()};
  chip().audio_source(dev).read(both, n, static_cast<uint32_t>(attr.sample_rate));
  const uint64_t now = chip().clock().now_us();
  VbDriver& pools = vb();

  std::vector<std::pair<int, Captured>> for_receivers;
  {
    std::lock_guard lock(mutex_);
    Device& d = devs_[static_cast<size_t>(dev)];
    // The device may have been disabled and its pool destroyed while the source was being read.
    if (!d.enabled) return;
    if (d.echo) {
      std::vector<int16_t>* mics[2] = {&l, &r};
      // Echo goes in before the track mode, so swapping, mixing and muting act on it as they do on
      // the microphone signal.
      mix_echo_locked(d, now, mics);
    }
    if (attr.snd_mode == QV_AUDIO_SOUND_MODE_STEREO) apply_track_mode(track_mode, l, r);
    for (uint32_t c = 0; c < attr.chn_cnt; ++c) {
      Channel& ch = d.chns[c];
      if (!ch.enabled) continue;
      auto block = pools.get_block(d.pool, kBlockBytes);
      if (!block) {
        // The channel loses this period, but its sequence number does not advance, so the loss
        // shows in no_block and not as a gap in seq.
        ++ch.stats.no_block;
        continue;
      }
      auto* view = static_cast<uint8_t*>(chip().phys().view(block->phys));
      mpi::ai_drv_frame_head rec{};
      qv_audio_frame& f = rec.frame;
      f.bit_width = attr.bit_width;
      f.snd_mode = attr.snd_mode;
      f.time_stamp = now;
      f.seq = ch.seq++;
      // The length covers one side only; a stereo frame has this many bytes in each half of the
      // block.
      f.len = n * sample_bytes(attr.bit_width);
      const bool stereo = attr.snd_mode == QV_AUDIO_SOUND_MODE_STEREO;
      // A mono device's channels are its microphones: even ones hear the left side.
      const int16_t* heard[2] = {stereo || c % 2 == 0 ? l.data() : r.data(), r.data()};
      for (int b = 0; b < (stereo ? 2 : 1); ++b) {
        store_samples(heard[b], n, attr.bit_width, view + b * kHalfBytes);
        f.phys_addr[b] = block->phys + static_cast<uint32_t>(b) * kHalfBytes;
        f.pool_id[b] = static_cast<uint32_t>(block->pool);
      }
      std::vector<FrameRef> extra;
      if ((ch.aec_on || ch.ref_on) && fill_reference(d, ch, now, rec, extra)) {
        ++ch.stats.with_reference;
      }
      // The release callback owns extra, so a reference block lives as long as the captured frame
      // it belongs to.
      auto frame = std::make_shared<Frame>(
          block->phys, f.len, block->handle,
          [&pools, h = block->handle, extra = std::move(extra)] { pools.release(h); });
      frame->pts = now;
      frame->info = receiver_record(f);
      ++ch.stats.captured;
      Captured captured{rec, frame};
      const int index = dev * kChnsPerDev + static_cast<int>(c);
      // Without a frame thread nothing hands frames back: receivers get them as captured.
      if (ch.attr.mode == QV_AI_CHN_MODE_CALLER) for_receivers.emplace_back(index, captured);
      push_locked(index, ch.raw, std::move(captured), attr.frame_num, ch.stats.raw_dropped);
    }
  }
  // Delivered after the lock is released, since deliver() takes it.
  for (const auto& [index, f] : for_receivers) deliver(index, f);
}

// Builds a response with random signs under an envelope that falls by decay_db over its length:
// with 40 dB, the tap halfway has 10^(-40 * 0.5 / 20) = 0.1 of the first. Dividing by the root of
// the energy makes the squares sum to 1, and the same seed gives the same signs.
std::vector<double> AiDriver::decaying_response(size_t taps, double decay_db, uint32_t seed) {
  std::vector<double> h(taps);
  std::mt19937 signs(seed);
  double energy = 0;
  for (size_t k = 0; k < taps; ++k) {
    const double envelope =
        std::pow(10.0, -decay_db * static_cast<double>(k) / static_cast<double>(taps) / 20.0);
    h[k] = (signs() & 1) != 0 ? envelope : -envelope;
    energy += envelope * envelope;
  }
  for (double& tap : h) tap /= std::sqrt(energy);
  return h;
}

void AiDriver::set_echo_path(int dev, EchoPath path) {
  std::lock_guard lock(mutex_);
  auto state = std::make_unique<EchoState>();
  // The history starts silent and is long enough for the delay plus the whole response. Its size
  // and the seed must be read before path is moved away below.
  state->history.assign(path.delay_samples + path.response.size(), 0.0);
  state->noise.seed(path.noise_seed);
  state->path = std::move(path);
  devs_[static_cast<size_t>(dev)].echo = std::move(state);
}

// The echo of this capture period is built from what the reference of the same period holds
// (what was played meanwhile), so a canceller that gets that reference sees a causal path.
void AiDriver::mix_echo_locked(Device& d, uint64_t now, std::span<std::vector<int16_t>*> mics) {
  EchoState& e = *d.echo;
  const EchoPath& path = e.path;
  const size_t n = mics[0]->size();
  std::array<std::vector<int16_t>, 2> heard{std::vector<int16_t>(n), std::vector<int16_t>(n)};
  auto it = played_.find({path.ao_dev, path.ao_chn});
  if (it != played_.end() && now >= d.period_us) {
    // The result can be ignored: with nothing played, heard stays zero, and the tail of earlier
    // sound still comes out of the history.
    played_during(it->second, now - d.period_us, d.period_us, heard);
  }
  const size_t past = e.history.size();
  std::vector<double> x = e.history;
  x.insert(x.end(), heard[0].begin(), heard[0].end());
  std::normal_distribution<double> noise(0.0, path.noise_rms);
  for (size_t i = 0; i < n; ++i) {
    double echo = 0;
    // Index of the sample that reaches the microphone now. With a delay of 100 and 64 taps, past
    // is 164, so i = 0 gives at = 64 and the last tap reads x[1], still inside the vector.
    const size_t at = past + i - path.delay_samples;
    for (size_t k = 0; k < path.response.size(); ++k) echo += path.response[k] * x[at - k];
    for (std::vector<int16_t>* mic : mics) {
      // Noise is drawn separately for each microphone, while the echo is common to them. The sum
      // is rounded and clamped, so 40000 is stored as 32767 instead of wrapping.
      double v = (*mic)[i] + path.gain * echo;
      if (path.noise_rms > 0) v += noise(e.noise);
      (*mic)[i] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
    }
  }
  // Keeps the newest samples at an unchanged length, so the next period continues without a break.
  e.history.assign(x.end() - static_cast<std::ptrdiff_t>(past), x.end());
}

void AiDriver::played(int ao_dev, int ao_chn, std::span<const int16_t* const> blocks, size_t count,
                      uint64_t start_us, uint64_t period_us) {
  // played_during() divides by the period and subtracts one from the sample count, so neither may
  // be zero in a stored frame.
  if (blocks.empty() || count == 0 || period_us == 0) return;
  PlayedFrame frame{start_us, period_us, {}};
  for (size_t c = 0; c < frame.blocks.size(); ++c) {
    // A single-sided output is repeated on the second side, because the index stops at the last
    // block given.
    const int16_t* src = blocks[std::min(c, blocks.size() - 1)];
    frame.blocks[c].assign(src, src + count);
  }
  std::lock_guard lock(mutex_);
  // A new frame replaces those starting at or after it: with starts 1000, 2000 and 3000 kept, one
  // at 2000 leaves 1000 and the new 2000.
  Played& p = played_[{ao_dev, ao_chn}];
  // Kept in time order, which the reference lookup relies on.
  while (!p.empty() && p.back().start_us >= start_us) p.pop_back();
  // Added before old frames are trimmed, so front() always exists; the new frame ends after
  // start_us and stops the loop at the latest.
  p.push_back(std::move(frame));
  while (p.front().start_us + p.front().period_us + kPlayedKeepUs < start_us) p.pop_front();
}

void AiDriver::update_ready_locked(int index) {
  const Channel& ch = chn_at(index);
  // Caller-mode channels are readable by their raw queue, others by their reader queue, so a
  // change of either queue or of the mode calls for this update.
  const auto& queue = ch.attr.mode == QV_AI_CHN_MODE_CALLER ? ch.raw : ch.reader;
  set_ready(index, !queue.empty());
}

AiDriver::Stats AiDriver::stats(int dev, int chn) const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock; dev and chn must already be in range.
  return devs_[static_cast<size_t>(dev)].chns[static_cast<size_t>(chn)].stats;
}

void AiDriver::stop_all() {
  std::vector<int> tasks;
  std::array<Device, kDevs> gone;
  {
    std::lock_guard lock(mutex_);
    for (Device& d : devs_) {
      if (d.clock_task >= 0) tasks.push_back(std::exchange(d.clock_task, -1));
      // A capture that runs before its task is cancelled sees this and leaves early. The tasks are
      // cancelled between the two locked sections because capture() needs the mutex.
      d.enabled = false;
    }
  }
  for (int id : tasks) chip().clock().cancel(id);
  {
    std::lock_guard lock(mutex_);
    // Fresh devices take the place of the old ones in the same array, so a take() woken below
    // finds its channel disabled instead of reading an empty queue.
    gone.swap(devs_);
    played_.clear();
    for (int i = 0; i < kDevs * kChnsPerDev; ++i) update_ready_locked(i);
  }
  cv_.notify_all();
  for (Device& d : gone) {
    for (Channel& ch : d.chns) ch = {};  // frames go back to their pools before the pools go
    if (d.pool >= 0) vb().destroy_unit_pool(d.pool);
  }
}

void AiDriver::system_exit() { stop_all(); }

void AiDriver::reset() { stop_all(); }

std::unique_ptr<Driver> make_ai_driver(Chip& chip) { return std::make_unique<AiDriver>(chip); }

}  // namespace sim
