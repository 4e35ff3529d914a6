/*
 * Simulated audio outputs: samples arrive through send_frame(), which can wait for queue room, or
 * through take_bound() from a kernel-bound unit, which does not. Both convert to 16 bits and fill
 * a channel's queue of whole device frames. A clock task started by enable_dev() calls play() once
 * per period; it takes one frame from each running channel, applies mute, volume and track mode,
 * and feeds the sink and the echo reference. Attributes come before enabling a device, and the
 * device before its channels. mutex_ guards device state; attach_mutex_, taken before it, orders
 * attaching and detaching.
 */
#include "sim/nodes/ao.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sim/chip.h"
#include "sim/nodes/ai.h"
#include "sim/nodes/nodes.h"
#include "sim/wait.h"

namespace sim {
namespace {

using mpi::Dir;

constexpr int32_t kRates[] = {8000,  11025, 12000, 16000, 22050, 24000,
                              32000, 44100, 48000, 64000, 96000};

bool rate_valid(int32_t rate) { return std::ranges::count(kRates, rate) != 0; }

// Widths other than 8 and 16 bits count as 4 bytes, so 24-bit samples occupy a 32-bit word.
// set_attr() calls this before it has checked the width, so it must give an answer for any value.
uint32_t bytes_per_sample(int32_t bit_width) {
  return bit_width == QV_AUDIO_BIT_WIDTH_8 ? 1 : bit_width == QV_AUDIO_BIT_WIDTH_16 ? 2 : 4;
}

// Brings a sample of 1, 2 or 4 bytes to 16-bit scale. 8-bit samples are signed and multiplied by
// 256, so 127 becomes 32512 and -128 becomes -32768; 32-bit words keep their upper half, so
// 0x12345678 becomes 0x1234. memcpy is used because p need not be aligned.
int16_t to_s16(const uint8_t* p, uint32_t bps) {
  if (bps == 1) return static_cast<int16_t>(static_cast<int8_t>(*p) * 256);
  if (bps == 2) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  int32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int16_t>(v >> 16);
}

// Rounds to the nearest integer and clamps to the 16-bit range: 40000.0 becomes 32767. Without the
// clamp the cast would wrap loud sums to the opposite sign.
int16_t saturate(double v) {
  return static_cast<int16_t>(std::clamp(std::lround(v), -32768l, 32767l));
}

// Samples over which a fade of the given rate (0..7) moves the gain all the way.
double fade_samples(int32_t rate) { return 64.0 * (1 << std::clamp(rate, 0, 7)); }

const char* wav_dir() { return std::getenv("QV_SIM_AO_WAV_DIR"); }

}  // namespace

// A handle's channel number combines both indexes: h.chn() / kChannels is the device. Device-wide
// commands therefore work through a handle on any of the device's channels.
AoDriver::AoDriver(Chip& chip) : Driver(chip, "/dev/ao", 'X', QV_MOD_ID_AO) {
  on_bind(0, [](uint32_t word) { return word < kDevices * kChannels; });
  on<qv_aio_attr>(Dir::w, 1, [this](Handle& h, qv_aio_attr& a) { return set_attr(h, a); });
  on<qv_aio_attr>(Dir::r, 2, [this](Handle& h, qv_aio_attr& a) {
    std::lock_guard lock(mutex_);
    if (!dev_of(h).attr_set) return error(QV_ERR_NOT_CONFIG);
    a = dev_of(h).attr;
    return 0;
  });
  on_none(3, [this](Handle& h) { return enable_dev(h); });
  on_none(4, [this](Handle& h) { return disable_dev(h); });
  on<mpi::ao_drv_frame>(Dir::rw, 5,
                        [this](Handle& h, mpi::ao_drv_frame& f) { return send_frame(h, f); });
  on_none(6, [this](Handle& h) { return enable_chn(h); });
  on_none(7, [this](Handle& h) { return disable_chn(h); });
  // Pausing keeps the queued frames: play() gives silence for the channel and leaves the queue
  // alone, so playback resumes where it stopped. Frames still arrive until the queue is full.
  on_none(8, [this](Handle& h) {
    std::lock_guard lock(mutex_);
    if (!chn_of(h).enabled) return error(QV_ERR_NOT_ENABLE);
    chn_of(h).paused = true;
    return 0;
  });
  on_none(9, [this](Handle& h) {
    std::lock_guard lock(mutex_);
    if (!chn_of(h).enabled) return error(QV_ERR_NOT_ENABLE);
    chn_of(h).paused = false;
    return 0;
  });
  // Emptying the queue makes room, so senders waiting in send_frame() must be woken, after the
  // inner scope has released the mutex they need.
  on_none(12, [this](Handle& h) {
    {
      std::lock_guard lock(mutex_);
      if (!chn_of(h).enabled) return error(QV_ERR_NOT_ENABLE);
      drop_queue(dev_of(h), chn_of(h));
    }
    room_.notify_all();
    return 0;
  });
  on<qv_ao_chn_state>(Dir::r, 13, [this](Handle& h, qv_ao_chn_state& st) {
    std::lock_guard lock(mutex_);
    Device& d = dev_of(h);
    Channel& ch = chn_of(h);
    if (!ch.enabled) return error(QV_ERR_NOT_ENABLE);
    st.chn_total_num = d.attr.frame_num;
    st.chn_busy_num = static_cast<uint32_t>(ch.queue.size());
    // Cannot go below zero: both places that queue a frame check the size against frame_num first,
    // and the attributes cannot change while the device is enabled.
    st.chn_free_num = d.attr.frame_num - st.chn_busy_num;
    return 0;
  });
  on<mpi::ao_resmp_dbg_info>(Dir::w, 14, [this](Handle& h, mpi::ao_resmp_dbg_info& r) {
    std::lock_guard lock(mutex_);
    chn_of(h).resmp = r;
    return 0;
  });
  on<mpi::ao_vqe_dbg_info>(Dir::w, 15, [this](Handle& h, mpi::ao_vqe_dbg_info& v) {
    std::lock_guard lock(mutex_);
    chn_of(h).vqe = v;
    return 0;
  });
  on<int32_t>(Dir::w, 16, [this](Handle& h, int32_t& mode) {
    // The cast turns negative modes into large values, so one comparison rejects both ends of the
    // range.
    if (static_cast<uint32_t>(mode) > QV_AUDIO_TRACK_BOTH_MUTE) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(mutex_);
    dev_of(h).track_mode = mode;
    return 0;
  });
  on<int32_t>(Dir::r, 17, [this](Handle& h, int32_t& mode) {
    std::lock_guard lock(mutex_);
    mode = dev_of(h).track_mode;
    return 0;
  });
  on<int32_t>(Dir::w, 20, [this](Handle& h, int32_t& db) {
    if (db < kMinVolumeDb || db > kMaxVolumeDb) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(mutex_);
    dev_of(h).volume_db = db;
    return 0;
  });
  on<int32_t>(Dir::r, 21, [this](Handle& h, int32_t& db) {
    std::lock_guard lock(mutex_);
    db = dev_of(h).volume_db;
    return 0;
  });
  on<mpi::ao_mute_info>(Dir::w, 22,
                        [this](Handle& h, mpi::ao_mute_info& m) { return set_mute(h, m); });
  on<mpi::ao_mute_info>(Dir::rw, 23, [this](Handle& h, mpi::ao_mute_info& m) {
    std::lock_guard lock(mutex_);
    m = dev_of(h).mute;
    return 0;
  });
  on_none(24, [this](Handle& h) {
    std::lock_guard lock(mutex_);
    Device& d = dev_of(h);
    // play() sizes its buffers from the attributes, so they may only be cleared once the device is
    // disabled.
    if (d.enabled) return error(QV_ERR_BUSY);
    d.attr_set = false;
    d.attr = {};
    return 0;
  });
  on<qv_audio_save_file_info>(Dir::w, 25, [this](Handle& h, qv_audio_save_file_info& s) {
    std::lock_guard lock(mutex_);
    chn_of(h).save = s;
    return 0;
  });
  on<qv_audio_save_file_info>(Dir::r, 26, [this](Handle& h, qv_audio_save_file_info& s) {
    std::lock_guard lock(mutex_);
    s = chn_of(h).save;
    return 0;
  });
  on<int32_t>(Dir::r, 27, [this](Handle& h, int32_t& ready) {
    std::lock_guard lock(mutex_);
    // Both enabled flags are tested because disable_dev() clears the device's first and lets go of
    // the mutex in stop_clock() before it reaches the channels.
    ready = dev_of(h).enabled && chn_of(h).enabled && !chn_of(h).paused ? 1 : 0;
    return 0;
  });
  on<uint32_t>(Dir::r, 28, [this](Handle& h, uint32_t& ms) {
    std::lock_guard lock(mutex_);
    const qv_aio_attr& a = dev_of(h).attr;
    uint64_t points = chn_of(h).queue.size() * uint64_t{a.point_num_per_frame};
    // Playing time still queued, in whole milliseconds: 3 frames of 1024 points at 48000 Hz are
    // 3072 * 1000 / 48000 = 64. Unset attributes have a rate of 0, which must not be divided by.
    ms = a.sample_rate > 0
             ? static_cast<uint32_t>(points * 1000 / static_cast<uint32_t>(a.sample_rate))
             : 0;
    return 0;
  });
  on<mpi::ao_resmp_dbg_info>(Dir::r, 29, [this](Handle& h, mpi::ao_resmp_dbg_info& r) {
    std::lock_guard lock(mutex_);
    r = chn_of(h).resmp;
    return 0;
  });
  reset();
}

AoDriver::~AoDriver() = default;

// Accepts only attributes the other methods can compute with: a listed, hence positive, rate to
// divide by, at least one point per frame and 1 to 50 queued frames. The frame size is worked out
// in 64 bits so that a huge point count cannot wrap and pass the limit. An enabled device refuses
// new attributes, since its queued frames have the old size.
int AoDriver::set_attr(Handle& h, const qv_aio_attr& a) {
  const uint64_t frame = uint64_t{a.point_num_per_frame} * bytes_per_sample(a.bit_width);
  if (!rate_valid(a.sample_rate) || static_cast<uint32_t>(a.bit_width) > QV_AUDIO_BIT_WIDTH_24 ||
      static_cast<uint32_t>(a.snd_mode) > QV_AUDIO_SOUND_MODE_STEREO ||
      a.point_num_per_frame == 0 || frame > kMaxFrameBytes || a.frame_num == 0 ||
      a.frame_num > 50 || a.chn_cnt == 0 || a.chn_cnt > kChannels || a.expand_flag > 2) {
    return error(QV_ERR_ILLEGAL_PARAM);
  }
  std::lock_guard lock(mutex_);
  Device& d = dev_of(h);
  if (d.enabled) return error(QV_ERR_NOT_PERM);
  d.attr = a;
  d.attr_set = true;
  return 0;
}

int AoDriver::enable_dev(Handle& h) {
  int dev = h.chn() / kChannels;
  uint64_t period_us;
  {
    std::lock_guard lock(mutex_);
    Device& d = dev_of(h);
    if (!d.attr_set) return error(QV_ERR_NOT_CONFIG);
    // Enabling twice succeeds without starting a second clock task, which would play the queues at
    // double speed.
    if (d.enabled) return 0;
    d.enabled = true;
    d.seq = 0;
    // The period is cut to whole microseconds: 1024 points at 48000 Hz give 21333, and 320 points
    // at 8000 Hz give exactly 40000. The 64-bit product keeps large frames from overflowing.
    period_us =
        uint64_t{d.attr.point_num_per_frame} * 1000000u / static_cast<uint32_t>(d.attr.sample_rate);
    d.period_us = period_us;
  }
  if (const char* dir = wav_dir(); dir != nullptr && *dir != '\0') {
    chip().audio_sink(dev).record_wav(std::string(dir) + "/ao_dev" + std::to_string(dev) + ".wav");
  }
  int task = chip().clock().every(period_us, [this, dev] { play(dev); });
  std::lock_guard lock(mutex_);
  devs_[static_cast<size_t>(dev)].clock_task = task;
  return 0;
}

// Takes the task id out under the lock, so only one caller cancels it; -1 means no task. The lock
// is released around cancel() so that a play() already under way can get the mutex and finish.
// Device state may change in that gap, so callers must not rely on what they read before the call.
void AoDriver::stop_clock(std::unique_lock<std::mutex>& lock, Device& d) {
  int task = std::exchange(d.clock_task, -1);
  if (task < 0) return;
  lock.unlock();
  chip().clock().cancel(task);
  lock.lock();
}

int AoDriver::disable_dev(Handle& h) {
  std::lock_guard attaching(attach_mutex_);
  const int dev = h.chn() / kChannels;
  std::vector<int> gone;
  {
    std::unique_lock lock(mutex_);
    Device& d = dev_of(h);
    if (!d.enabled) return 0;
    // Cleared before stop_clock() releases the mutex, so that a play() or a sender running in the
    // gap sees the device as off and returns.
    d.enabled = false;
    stop_clock(lock, d);
    for (Channel& ch : d.chns) {
      drop_queue(d, ch);
      ch.enabled = ch.paused = ch.has_played = false;
      unattach_locked(dev, ch, gone);
    }
  }
  // Senders waiting for room wake up, find the device disabled and return the not-enabled error
  // instead of waiting on a queue that no longer drains.
  room_.notify_all();
  detach(gone);
  return 0;
}

// Enabling an enabled channel only lifts a pause. The attached flag keeps the channel from being
// attached to the bind graph twice, and attach_mutex_, held throughout, keeps a concurrent disable
// from detaching between setting the flag and the attach() call.
int AoDriver::enable_chn(Handle& h) {
  std::lock_guard attaching(attach_mutex_);
  const int dev = h.chn() / kChannels;
  const int chn = chn_index(h);
  {
    std::lock_guard lock(mutex_);
    Device& d = dev_of(h);
    if (!d.attr_set) return error(QV_ERR_NOT_CONFIG);
    if (!d.enabled) return error(QV_ERR_NOT_ENABLE);
    Channel& ch = chn_of(h);
    ch.enabled = true;
    ch.paused = false;
    if (ch.attached) return 0;
    ch.attached = true;
  }
  // Outside the lock: a delivery running into the old sink takes it.
  bind_graph(chip()).attach({QV_MOD_ID_AO, dev, chn},
                            [this, dev, chn](const qv_chn_addr&, const FrameRef& f) {
                              return take_bound(dev, chn, f);
                            });
  return 0;
}

int AoDriver::disable_chn(Handle& h) {
  std::lock_guard attaching(attach_mutex_);
  std::vector<int> gone;
  {
    std::lock_guard lock(mutex_);
    Channel& ch = chn_of(h);
    drop_queue(dev_of(h), ch);
    ch.enabled = ch.paused = ch.has_played = false;
    unattach_locked(h.chn() / kChannels, ch, gone);
  }
  room_.notify_all();
  detach(gone);
  return 0;
}

// Forgets the samples of an unfinished bound frame and, if the channel was attached, adds its
// combined index to gone for a later detach(). The caller holds mutex_. The index comes from the
// channel's position in the array, so ch must be an element of devs_[dev].chns.
void AoDriver::unattach_locked(int dev, Channel& ch, std::vector<int>& gone) {
  ch.bound[0].clear();
  ch.bound[1].clear();
  if (!std::exchange(ch.attached, false)) return;
  const auto& chns = devs_[static_cast<size_t>(dev)].chns;
  gone.push_back(dev * kChannels + static_cast<int>(&ch - chns.data()));
}

// Called without mutex_, which take_bound() needs, but with attach_mutex_ still held, so that no
// enable can attach the same channel again in between.
void AoDriver::detach(const std::vector<int>& indexes) {
  for (int i : indexes) bind_graph(chip()).detach({QV_MOD_ID_AO, i / kChannels, i % kChannels});
}

// A bound unit's frame joins what the channel already holds of the next device frame; every
// whole device frame is queued, or dropped when the queue is full: a kernel-bound source does
// not wait for the speaker.
bool AoDriver::take_bound(int dev, int chn, const FrameRef& frame) {
  if (frame->info.size() != sizeof(qv_audio_frame)) return false;
  qv_audio_frame f;
  std::memcpy(&f, frame->info.data(), sizeof f);
  std::lock_guard lock(mutex_);
  Device& d = devs_[static_cast<size_t>(dev)];
  Channel& ch = d.chns[static_cast<size_t>(chn)];
  if (!d.enabled || !ch.enabled) return false;
  const uint32_t bps = bytes_per_sample(d.attr.bit_width);
  if (f.bit_width != d.attr.bit_width || f.len == 0 || f.len % bps != 0 ||
      f.len > kMaxFrameBytes || static_cast<uint32_t>(f.snd_mode) > QV_AUDIO_SOUND_MODE_STEREO) {
    return false;
  }
  const int blocks = d.attr.snd_mode == QV_AUDIO_SOUND_MODE_STEREO ? 2 : 1;
  const uint8_t* src[2] = {};
  for (int b = 0; b < blocks; ++b) {
    // A mono frame on a stereo device plays on both sides, as a sent one does.
    const uint32_t phys = f.phys_addr[f.snd_mode == QV_AUDIO_SOUND_MODE_STEREO ? b : 0];
    // Every block's address range is checked before any sample is appended. Failing halfway would
    // leave the two sides with different lengths, while the loop below tests only side 0 and then
    // cuts the same count from both.
    if (!chip().phys().contains(phys, f.len)) return false;
    src[b] = static_cast<const uint8_t*>(chip().phys().view(phys));
  }
  const uint32_t points = f.len / bps;
  for (int b = 0; b < blocks; ++b) {
    for (uint32_t i = 0; i < points; ++i) ch.bound[b].push_back(to_s16(src[b] + i * bps, bps));
  }
  const size_t n = d.attr.point_num_per_frame;
  // Source frames may be of any length: with 1024-point device frames, four bound frames of 320
  // points make 1280, of which 1024 are queued and 256 stay for the next one. A long source frame
  // can yield several device frames.
  while (ch.bound[0].size() >= n) {
    Frame out;
    for (int b = 0; b < blocks; ++b) {
      out.blocks[b].assign(ch.bound[b].begin(), ch.bound[b].begin() + static_cast<ptrdiff_t>(n));
      ch.bound[b].erase(ch.bound[b].begin(), ch.bound[b].begin() + static_cast<ptrdiff_t>(n));
    }
    if (ch.queue.size() < d.attr.frame_num) {
      ch.queue.push_back(std::move(out));
      ++d.stats.bound;
    } else {
      ++d.stats.bound_dropped;
    }
  }
  return true;
}

// Clears the queue and counts its frames as cleared. The caller holds mutex_ and, after releasing
// it, notifies room_.
void AoDriver::drop_queue(Device& d, Channel& ch) {
  d.stats.cleared += ch.queue.size();
  ch.queue.clear();
}

// Unlike a bound frame, a sent one must match the device frame exactly: 1024 points of 16 bits
// mean a len of 2048 bytes per side. The samples are converted into the driver's own buffers
// before returning, so nothing here refers to the caller's memory afterwards.
int AoDriver::send_frame(Handle& h, mpi::ao_drv_frame& rec) {
  if (rec.milli_sec < -1) return error(QV_ERR_ILLEGAL_PARAM);
  std::unique_lock lock(mutex_);
  Device& d = dev_of(h);
  Channel& ch = chn_of(h);
  if (!d.enabled || !ch.enabled) return error(QV_ERR_NOT_ENABLE);
  const qv_audio_frame& f = rec.frame;
  const uint32_t bps = bytes_per_sample(d.attr.bit_width);
  const uint32_t points = d.attr.point_num_per_frame;
  if (f.bit_width != d.attr.bit_width || f.len != points * bps ||
      static_cast<uint32_t>(f.snd_mode) > QV_AUDIO_SOUND_MODE_STEREO) {
    return error(QV_ERR_ILLEGAL_PARAM);
  }
  if (f.virt_addr[0] == nullptr ||
      (f.snd_mode == QV_AUDIO_SOUND_MODE_STEREO && f.virt_addr[1] == nullptr)) {
    return error(QV_ERR_NULL_PTR);
  }
  // Also ends when the device or channel is switched off, so the flags are tested again before the
  // result: a sender woken by a disable gets the not-enabled error, not the buffer-full one.
  const bool room = wait_for(lock, room_, rec.milli_sec, [&] {
    return !d.enabled || !ch.enabled || ch.queue.size() < d.attr.frame_num;
  });
  if (!d.enabled || !ch.enabled) return error(QV_ERR_NOT_ENABLE);
  if (!room) {
    ++d.stats.refused;
    return error(QV_ERR_BUF_FULL);
  }
  Frame frame;
  const int blocks = d.attr.snd_mode == QV_AUDIO_SOUND_MODE_STEREO ? 2 : 1;
  for (int b = 0; b < blocks; ++b) {
    // A mono frame on a stereo device (the system channel) plays on both sides.
    const int from = f.snd_mode == QV_AUDIO_SOUND_MODE_STEREO ? b : 0;
    auto* src = static_cast<const uint8_t*>(f.virt_addr[from]);
    frame.blocks[b].resize(points);
    for (uint32_t i = 0; i < points; ++i) frame.blocks[b][i] = to_s16(src + i * bps, bps);
  }
  ch.queue.push_back(std::move(frame));
  ++d.stats.accepted;
  return 0;
}

int AoDriver::set_mute(Handle& h, const mpi::ao_mute_info& m) {
  if (static_cast<uint32_t>(m.enable) > 1 || static_cast<uint32_t>(m.fade.fade) > 1 ||
      static_cast<uint32_t>(m.fade.fade_in_rate) > 7 ||
      static_cast<uint32_t>(m.fade.fade_out_rate) > 7) {
    return error(QV_ERR_ILLEGAL_PARAM);
  }
  std::lock_guard lock(mutex_);
  Device& d = dev_of(h);
  d.mute = m;
  // Without a fade the gain jumps at once, even if no sound is playing. With one, it stays where
  // it is and apply_output() moves it step by step.
  if (m.fade.fade == 0) d.gain = m.enable ? 0.0 : 1.0;
  return 0;
}

// Volume, the mute fade and the track mode, sample by sample over one device frame.
void AoDriver::apply_output(Device& d, std::vector<int32_t> (&mix)[2], size_t n) {
  // Decibels to a linear factor: 0 dB gives 1.0 and -6 dB about 0.5.
  const double volume = std::pow(10.0, d.volume_db / 20.0);
  const double target = d.mute.enable ? 0.0 : 1.0;
  const int32_t rate = d.mute.enable ? d.mute.fade.fade_out_rate : d.mute.fade.fade_in_rate;
  // A rate of 0 crosses the full gain range in 64 samples and 7 in 8192; rate 3 takes 512, about
  // 10.7 ms at 48000 Hz. Without a fade the step of 1.0 reaches the target on the first sample.
  const double step = d.mute.fade.fade ? 1.0 / fade_samples(rate) : 1.0;
  const bool stereo = d.attr.snd_mode == QV_AUDIO_SOUND_MODE_STEREO;
  for (size_t i = 0; i < n; ++i) {
    // The min and max stop the ramp exactly on the target; a gain already there falls into the
    // second branch and stays put.
    d.gain = d.gain < target ? std::min(target, d.gain + step) : std::max(target, d.gain - step);
    const double g = volume * d.gain;
    int32_t l = mix[0][i];
    int32_t r = stereo ? mix[1][i] : 0;
    if (stereo) {
      switch (d.track_mode) {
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
          // The sum is held in 32 bits and limited only after the gain: 30000 + 10000 at a gain of
          // 1.0 ends as 32767, at 0.5 as 20000.
          l = r = l + r;
          break;
        case QV_AUDIO_TRACK_LEFT_MUTE:
          l = 0;
          break;
        case QV_AUDIO_TRACK_RIGHT_MUTE:
          r = 0;
          break;
        case QV_AUDIO_TRACK_BOTH_MUTE:
          l = r = 0;
          break;
        default:
          break;
      }
    }
    mix[0][i] = l == 0 ? 0 : saturate(l * g);
    if (stereo) mix[1][i] = r == 0 ? 0 : saturate(r * g);
  }
}

// Runs once per period on the clock. All device state is read and changed under mutex_; the sink
// and the echo reference are then fed from local copies, without the lock.
void AoDriver::play(int dev) {
  std::vector<int16_t> out[2];
  uint32_t rate;
  std::vector<std::pair<int, PlayedFrame>> for_echo;
  uint64_t period_us;
  {
    std::lock_guard lock(mutex_);
    Device& d = devs_[static_cast<size_t>(dev)];
    if (!d.enabled) return;
    const size_t n = d.attr.point_num_per_frame;
    const int blocks = d.attr.snd_mode == QV_AUDIO_SOUND_MODE_STEREO ? 2 : 1;
    rate = static_cast<uint32_t>(d.attr.sample_rate);
    period_us = d.period_us;
    // Each channel's frame goes through the output stage alone, so that what it played can be
    // handed out per channel; the stage is linear, so their sum is the mix.
    std::vector<int32_t> sum[2] = {std::vector<int32_t>(n, 0), std::vector<int32_t>(n, 0)};
    bool any = false;
    const double gain_before = d.gain;
    double gain_after = d.gain;
    for (Channel& ch : d.chns) {
      // An enabled channel that is paused or has an empty queue still goes through the loop with
      // zeros, so its last frame and the echo reference show silence for this period.
      if (!ch.enabled) continue;
      std::vector<int32_t> mix[2] = {std::vector<int32_t>(n, 0), std::vector<int32_t>(n, 0)};
      if (!ch.paused && !ch.queue.empty()) {
        Frame& f = ch.queue.front();
        for (int b = 0; b < blocks; ++b)
          std::copy(f.blocks[b].begin(), f.blocks[b].end(), mix[b].begin());
        ch.queue.pop_front();
        any = true;
      }
      // Each channel starts from the same gain, so all of them follow the same fade. Carrying the
      // gain from one channel to the next would advance the fade once per channel instead of once
      // per period.
      d.gain = gain_before;
      apply_output(d, mix, n);
      gain_after = d.gain;
      ch.last.seq = d.seq;
      ch.last.time_us = chip().clock().now_us();
      ch.last.rate = rate;
      for (int b = 0; b < 2; ++b) {
        // On a mono device the range for side 1 is empty, which leaves that block empty;
        // feed_echo() tells mono from stereo by this.
        ch.last.blocks[b].assign(mix[b].begin(), b < blocks ? mix[b].end() : mix[b].begin());
        if (b < blocks) {
          for (size_t i = 0; i < n; ++i) sum[b][i] += mix[b][i];
        }
      }
      ch.has_played = true;
      for_echo.emplace_back(static_cast<int>(&ch - d.chns.data()), ch.last);
    }
    // A period in which no channel had a frame puts the gain back, so a fade waits for sound
    // instead of running out during silence.
    if (!any)
      d.gain = gain_before;
    else
      d.gain = gain_after;
    ++d.seq;
    if (!any) {
      ++d.stats.underruns;
    } else {
      ++d.stats.played;
      for (int b = 0; b < blocks; ++b) {
        out[b].resize(n);
        // Each channel was limited on its own, but their sum can still leave the 16-bit range: two
        // channels at 20000 give 40000, played as 32767.
        for (size_t i = 0; i < n; ++i) out[b][i] = saturate(sum[b][i]);
      }
    }
  }
  room_.notify_all();
  // The echo reference is fed in silent periods too, while the sink is written only when some
  // channel had a frame; otherwise out[0] is still empty and the next line returns.
  feed_echo(dev, period_us, for_echo);
  if (out[0].empty()) return;
  const int16_t* blocks[2] = {out[0].data(), out[1].data()};
  chip().audio_sink(dev).write(std::span<const int16_t* const>(blocks, out[1].empty() ? 1 : 2),
                               out[0].size(), rate);
}

// The capture side hears what each channel played as its echo reference, from the moment the
// frame started playing.
void AoDriver::feed_echo(int dev, uint64_t period_us,
                         const std::vector<std::pair<int, PlayedFrame>>& frames) {
  // The cast gives null for a missing driver as well as for one of another type; the output then
  // plays without an echo reference.
  auto* ai = dynamic_cast<AiDriver*>(chip().driver("/dev/ai"));
  if (ai == nullptr) return;
  for (const auto& [chn, f] : frames) {
    const int16_t* blocks[2] = {f.blocks[0].data(), f.blocks[1].data()};
    const size_t n = f.blocks[1].empty() ? 1 : 2;
    ai->played(dev, chn, std::span<const int16_t* const>(blocks, n), f.blocks[0].size(), f.time_us,
               period_us);
  }
}

// Copies out the channel's latest period, which may be silence. Returns false, leaving out
// untouched, until the channel has been through a period, and again once it is disabled. An index
// out of range throws from at().
bool AoDriver::last_played(int dev, int chn, PlayedFrame* out) const {
  std::lock_guard lock(mutex_);
  const Channel& ch = devs_.at(static_cast<size_t>(dev)).chns.at(static_cast<size_t>(chn));
  if (!ch.has_played) return false;
  *out = ch.last;
  return true;
}

AoDriver::Stats AoDriver::stats(int dev) const {
  std::lock_guard lock(mutex_);
  return devs_.at(static_cast<size_t>(dev)).stats;
}

size_t AoDriver::queued(int dev, int chn) const {
  std::lock_guard lock(mutex_);
  return devs_.at(static_cast<size_t>(dev)).chns.at(static_cast<size_t>(chn)).queue.size();
}

// Stops the clocks and disables every channel like disable_dev(), but for all devices, including
// ones already off. Attributes, volume, mute and statistics are kept; only reset() discards those.
void AoDriver::system_exit() {
  std::lock_guard attaching(attach_mutex_);
  std::vector<int> gone;
  {
    std::unique_lock lock(mutex_);
    for (size_t dev = 0; dev < devs_.size(); ++dev) {
      Device& d = devs_[dev];
      d.enabled = false;
      stop_clock(lock, d);
      for (Channel& ch : d.chns) {
        drop_queue(d, ch);
        ch.enabled = ch.paused = ch.has_played = false;
        unattach_locked(static_cast<int>(dev), ch, gone);
      }
    }
  }
  room_.notify_all();
  detach(gone);
}

void AoDriver::reset() {
  std::lock_guard attaching(attach_mutex_);
  std::vector<int> gone;
  {
    std::unique_lock lock(mutex_);
    for (size_t dev = 0; dev < devs_.size(); ++dev) {
      Device& d = devs_[dev];
      stop_clock(lock, d);
      // The clock must be stopped and the channels collected for detaching before the next line
      // overwrites the device: it wipes the task id and the attached flags, after which neither
      // could be undone.
      for (Channel& ch : d.chns) unattach_locked(static_cast<int>(dev), ch, gone);
      d = Device{};
    }
  }
  room_.notify_all();
  detach(gone);
}

std::unique_ptr<Driver> make_ao_driver(Chip& chip) { return std::make_unique<AoDriver>(chip); }

}  // namespace sim
