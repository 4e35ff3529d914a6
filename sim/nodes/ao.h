// "/dev/ao": the simulated speaker. Each device validates its attributes as a driver would and,
// once enabled, plays one device frame per point_num_per_frame / sample_rate seconds on the
// chip's clock: the frame at the head of every enabled, unpaused channel's queue (frame_num
// frames deep; 'X' 5 waits for room), mixed, with the device's volume, mute fade and track
// mode applied, into the device's PCM sink. What each channel played goes to the audio input as
// its echo reference. An enabled channel also takes the frames of a unit bound to it in the
// kernel (an audio input channel), cut into device frames, without waiting for room.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "mpi/audio/ao_records.h"
#include "sim/bind_graph.h"
#include "sim/driver.h"

namespace sim {

class AoDriver : public Driver {
 public:
  static constexpr int kDevices = QV_AO_DEV_NUM;
  static constexpr int kChannels = QV_AO_CHN_NUM;
  static constexpr int32_t kMinVolumeDb = -121;
  static constexpr int32_t kMaxVolumeDb = 6;
  // The largest device frame the library's hand-over caches hold, in bytes per channel.
  static constexpr uint32_t kMaxFrameBytes = 16384;

  explicit AoDriver(Chip& chip);
  ~AoDriver() override;
  void reset() override;
  void system_exit() override;

  // One device frame as a channel played it: 16-bit samples (8-bit scaled up, 24-bit taken from
  // the upper half), after the device's volume, mute and track mode; silence when the channel
  // had nothing queued. Block 1 is empty on a mono device.
  struct PlayedFrame {
    uint64_t seq = 0;      // device frames played before this one
    uint64_t time_us = 0;  // chip time it played at
    uint32_t rate = 0;
    std::vector<int16_t> blocks[2];
  };
  // The newest frame channel chn of device dev played. False until the device played a frame
  // with the channel enabled. The audio input's echo reference copies these.
  bool last_played(int dev, int chn, PlayedFrame* out) const;

  struct Stats {
    uint64_t accepted = 0;   // device frames taken by 'X' 5
    uint64_t refused = 0;    // 'X' 5 answers of a full queue after the wait
    uint64_t played = 0;     // device frames played
    uint64_t underruns = 0;  // periods in which no channel of the device had a frame
    uint64_t cleared = 0;    // frames dropped by clear or disable
    uint64_t bound = 0;          // device frames queued from a bound unit's frames
    uint64_t bound_dropped = 0;  // device frames of a bound unit dropped on a full queue
  };
  Stats stats(int dev) const;
  // Frames waiting in a channel's queue.
  size_t queued(int dev, int chn) const;

 private:
  struct Frame {
    std::vector<int16_t> blocks[2];
  };
  struct Channel {
    bool enabled = false;
    bool paused = false;
    std::deque<Frame> queue;
    mpi::ao_resmp_dbg_info resmp{};
    mpi::ao_vqe_dbg_info vqe{};
    qv_audio_save_file_info save{};
    bool has_played = false;
    PlayedFrame last;
    bool attached = false;           // takes frames from the bind graph
    std::vector<int16_t> bound[2];   // bound samples short of a whole device frame
  };
  struct Device {
    bool attr_set = false;
    qv_aio_attr attr{};
    bool enabled = false;
    int32_t volume_db = 0;
    mpi::ao_mute_info mute{};
    double gain = 1.0;  // where the mute fade stands
    int32_t track_mode = 0;
    int clock_task = -1;
    uint64_t period_us = 0;
    uint64_t seq = 0;
    Stats stats;
    std::array<Channel, kChannels> chns;
  };

  Device& dev_of(const Handle& h) { return devs_[static_cast<size_t>(h.chn() / kChannels)]; }
  Channel& chn_of(const Handle& h) {
    return dev_of(h).chns[static_cast<size_t>(h.chn() % kChannels)];
  }
  static int chn_index(const Handle& h) { return h.chn() % kChannels; }

  int set_attr(Handle& h, const qv_aio_attr& attr);
  int enable_dev(Handle& h);
  int disable_dev(Handle& h);
  int send_frame(Handle& h, mpi::ao_drv_frame& rec);
  int enable_chn(Handle& h);
  int disable_chn(Handle& h);
  bool take_bound(int dev, int chn, const FrameRef& frame);
  // Channels that stop taking bound frames; the caller detaches them once the lock is let go.
  void unattach_locked(int dev, Channel& ch, std::vector<int>& detach);
  void detach(const std::vector<int>& indexes);
  int set_mute(Handle& h, const mpi::ao_mute_info& mute);
  void play(int dev);
  void apply_output(Device& d, std::vector<int32_t> (&mix)[2], size_t n);
  void feed_echo(int dev, uint64_t period_us,
                 const std::vector<std::pair<int, PlayedFrame>>& frames);
  void stop_clock(std::unique_lock<std::mutex>& lock, Device& d);
  void drop_queue(Device& d, Channel& ch);

  mutable std::mutex mutex_;
  // Held from a channel's attached flag changing until the bind graph follows it, outside
  // mutex_ (a delivery takes mutex_): an enable and a disable never interleave their halves.
  std::mutex attach_mutex_;
  std::condition_variable room_;
  std::array<Device, kDevices> devs_;
};

}  // namespace sim
