// "/dev/aenc": the audio encoder's driver. Encoding runs in the library; the driver keeps each
// channel's captured-frame queue (fed by the kernel bind from audio input), follows the stream
// ring the library fills through the write offsets it is told, lends out and takes back its
// slots in order, and makes the channel's descriptor readable while an unread slot exists.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "mpi/audio/aenc_records.h"
#include "sim/bind_graph.h"
#include "sim/driver.h"

namespace sim {

class AencDriver : public Driver {
 public:
  static constexpr int kChannels = QV_AENC_MAX_CHN_NUM;
  // Captured frames a channel keeps while its thread does not take them; older ones are dropped.
  static constexpr size_t kCapturedDepth = 8;

  explicit AencDriver(Chip& chip);
  void reset() override;
  void system_exit() override;

  // What a test may look at.
  struct State {
    bool created = false;
    qv_aenc_chn_attr attr{};
    mpi::aenc_stats stats{};
    uint32_t stats_updates = 0;
    bool ring = false;
    uint32_t write = 0, get = 0, release = 0;
    uint32_t mute = 0;
    size_t captured = 0, held = 0;
    uint64_t captured_dropped = 0;
    uint32_t frames_written = 0;  // notifications after a published write offset
  };
  State state(int chn) const;

 private:
  struct Captured {
    mpi::aenc_captured_frame rec{};
    FrameRef frame;
  };
  struct Channel {
    State st;
    uint32_t buf_phys = 0, slot = 0, data_len = 0;
    uint32_t next_id = 0;
    std::deque<Captured> queue;
    std::map<uint32_t, Captured> held;  // taken by the library, by id
  };

  void add_commands();
  void add_ring_commands();
  Channel* bound(const Handle& h);
  bool take(int chn, const FrameRef& frame);
  void drop_locked(Channel& ch, int chn);
  void update_ready_locked(int chn);
  uint32_t next_locked(const Channel& ch, uint32_t off) const;
  int answer_stream_locked(Channel& ch, qv_audio_stream& s);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::array<Channel, kChannels> chns_;
};

}  // namespace sim
