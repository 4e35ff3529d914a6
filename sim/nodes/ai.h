// "/dev/ai": the simulated microphones. An enabled device captures its PCM source at the real
// pace (or the manual clock) into blocks of its own buffer pool, one block per frame with one
// half per channel of 2048 samples each. Each enabled channel keeps a raw queue (frames for the
// library's processing) and a reader queue (processed frames handed back), both bounded: the
// oldest frame goes and is counted when nobody reads. Processed frames (raw ones for channels
// that process on the caller's thread) reach the units bound to the channel in the kernel.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "mpi/audio/ai_records.h"
#include "sim/bind_graph.h"
#include "sim/driver.h"

namespace sim {

class VbDriver;

class AiDriver : public Driver {
 public:
  static constexpr int kDevs = QV_AI_DEV_MAX_NUM;
  static constexpr int kChnsPerDev = QV_AI_MAX_CHN_NUM;
  // One channel's half of a frame block: 2048 16-bit samples.
  static constexpr uint32_t kHalfBytes = 2 * MAX_AI_POINT_NUM;
  static constexpr uint32_t kBlockBytes = 2 * kHalfBytes;
  static constexpr uint32_t kMaxFrameNum = 50;
  static constexpr uint32_t kMaxUserDepth = 30;
  // Frames per channel that bound receivers may hold at once.
  static constexpr uint32_t kReceiverFrames = 8;
  // How long what an output channel played is kept for the echo reference.
  static constexpr uint64_t kPlayedKeepUs = 2000000;

  struct Stats {
    uint64_t captured = 0;        // frames filled into a block
    uint64_t raw_dropped = 0;     // pushed out of a full raw queue
    uint64_t reader_dropped = 0;  // pushed out of a full reader queue
    uint64_t no_block = 0;        // lost for want of a free block
    uint64_t delivered = 0;       // handed to bound receivers
    uint64_t with_reference = 0;  // carried an echo reference frame
  };

  // A test switch: what the microphones of a device hear besides their PCM source (the near-end
  // signal). What output channel (ao_dev, ao_chn) played, sample for sample as the echo
  // reference sees it, comes back delayed by delay_samples, through response (taps at the
  // capture rate, tap 0 right after the delay) and scaled by gain; white noise of noise_rms
  // (seeded, one draw per microphone and sample) is added on top, and the sum saturated. An
  // empty response means no echo; no echo and no noise is the path's default, off.
  struct EchoPath {
    int ao_dev = 0;
    int ao_chn = 0;
    uint32_t delay_samples = 0;
    std::vector<double> response;
    double gain = 1.0;
    double noise_rms = 0.0;
    uint32_t noise_seed = 1;
  };
  // A room-like response of taps: random signs under an envelope falling by decay_db over
  // the taps, scaled to unit energy, so that the echo's level is set by the gain alone.
  static std::vector<double> decaying_response(size_t taps, double decay_db, uint32_t seed);

  explicit AiDriver(Chip& chip);
  ~AiDriver() override;
  void reset() override;
  void system_exit() override;

  Stats stats(int dev, int chn) const;
  // Sets device dev's echo path, from its next capture on (the echo's history starts silent).
  void set_echo_path(int dev, EchoPath path);
  // What output channel (ao_dev, ao_chn) played in one device frame of count samples (one block
  // per channel) from start_us on for period_us. An input channel that names that output channel
  // gets as its echo reference what was played during its own capture period.
  void played(int ao_dev, int ao_chn, std::span<const int16_t* const> blocks, size_t count,
              uint64_t start_us, uint64_t period_us);

 private:
  struct Captured {
    mpi::ai_drv_frame_head rec{};
    FrameRef frame;  // holds the frame's blocks
  };
  struct Channel {
    bool enabled = false;
    qv_ai_chn_param param{};
    qv_ai_chn_attr attr{};
    std::deque<Captured> raw;
    std::deque<Captured> reader;
    std::multimap<uint32_t, Captured> lent;  // by the physical address of block 0
    bool aec_on = false;
    bool ref_on = false;
    mpi::ai_aec_ref_chn far_end{};
    mpi::ai_resmp_dbg_info resmp{};
    mpi::ai_vqe_dbg_info vqe{};
    qv_audio_save_file_info dump{};
    uint32_t seq = 0;
    Stats stats;
  };
  struct EchoState {
    EchoPath path;
    std::vector<double> history;  // what was played before this period, newest last
    std::mt19937 noise;
  };
  struct Device {
    bool attr_set = false;
    qv_aio_attr attr{};
    bool enabled = false;
    qv_vb_pool pool = -1;
    int clock_task = -1;
    uint64_t period_us = 0;
    int32_t track_mode = 0;
    std::array<Channel, kChnsPerDev> chns;
    std::unique_ptr<EchoState> echo;
  };
  struct PlayedFrame {
    uint64_t start_us = 0;
    uint64_t period_us = 0;
    std::array<std::vector<int16_t>, 2> blocks;
  };
  using Played = std::deque<PlayedFrame>;

  void add_commands();
  template <class Record>
  void dev_cmd(mpi::Dir dir, uint32_t nr, std::function<int(Device&, Record&)> fn);
  void dev_bare(uint32_t nr, std::function<int(int, Device&)> fn);
  template <class Record>
  void chn_cmd(mpi::Dir dir, uint32_t nr, std::function<int(int, Channel&, Record&)> fn);
  void chn_bare(uint32_t nr, std::function<int(int, Channel&)> fn);
  template <class Record>
  void stored(uint32_t set_nr, uint32_t get_nr, Record Channel::*field);

  int set_attr(Device& d, const qv_aio_attr& attr);
  int enable_dev(int dev);
  int disable_dev(int dev);
  int enable_chn(int index);
  int disable_chn(int index);
  int take(int index, mpi::ai_drv_frame& rec, bool reader);
  int put(int index, const mpi::ai_drv_frame_head& rec);
  int give_back(int index, const mpi::ai_drv_frame_head& rec);
  void capture(int dev);
  void mix_echo_locked(Device& d, uint64_t now, std::span<std::vector<int16_t>*> mics);
  bool fill_reference(Device& d, Channel& ch, uint64_t now, mpi::ai_drv_frame_head& rec,
                      std::vector<FrameRef>& blocks);
  void push_locked(int index, std::deque<Captured>& queue, Captured frame, uint32_t depth,
                   uint64_t& dropped);
  int deliver(int index, const Captured& frame);
  void update_ready_locked(int index);
  void stop_locked(std::vector<int>& tasks, std::vector<qv_vb_pool>& pools);
  void stop_all();
  Device& dev_of(int index) { return devs_[static_cast<size_t>(index / kChnsPerDev)]; }
  Channel& chn_at(int index) {
    return dev_of(index).chns[static_cast<size_t>(index % kChnsPerDev)];
  }
  VbDriver& vb() const;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::array<Device, kDevs> devs_;
  std::map<std::pair<int, int>, Played> played_;
};

}  // namespace sim
