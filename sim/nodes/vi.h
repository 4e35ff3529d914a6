// "/dev/vi": the simulated camera. Ports and channels keep the state their commands imply; an
// enabled channel captures the moving test picture at the source frame rate into a buffer-pool
// block per frame, hands it to the units bound to it and keeps the newest frames (up to the
// channel's frame depth) for get-frame.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "mpi/vi_records.h"
#include "sim/bind_graph.h"
#include "sim/driver.h"
#include "sim/media/test_picture.h"

namespace sim {

class VbDriver;

class ViDriver : public Driver {
 public:
  static constexpr int kPorts = QV_VI_MAX_DEV_NUM;
  static constexpr int kChannels = QV_VI_MAX_CHN_NUM;
  static constexpr uint32_t kMaxDepth = 8;
  static constexpr uint32_t kMaxWidth = 4096;
  static constexpr uint32_t kMaxHeight = 4096;
  static constexpr uint32_t kDefaultFps = 60;

  explicit ViDriver(Chip& chip);
  ~ViDriver() override;
  void reset() override;
  // Capture stops and every frame the unit holds goes back to its pool.
  void system_exit() override;
  void report_drops(std::FILE* out) const override;

  // The camera's frame rate; channels enabled later capture at it.
  void set_source_fps(uint32_t fps);

  struct Stats {
    uint64_t captured = 0;       // frames drawn into a block
    uint64_t rate_skipped = 0;   // left out by the channel's frame-rate control
    uint64_t no_block = 0;       // lost for want of a free block
    uint64_t queue_dropped = 0;  // the oldest frames pushed out of a full queue
    uint64_t draw_ns = 0;        // time spent drawing the test picture
  };
  Stats stats(int chn) const;

 private:
  struct Port {
    bool attr_set = false;
    qv_vi_dev_attr attr{};
    qv_vi_dev_attr_ex attr_ex{};
    bool enabled = false;
    bool dll_slave = false;
  };
  struct Channel {
    bool attr_set = false;
    bool minor_set = false;
    qv_vi_chn_attr attr{};
    qv_vi_chn_attr minor{};
    bool enabled = false;
    bool interrupts = true;
    uint32_t depth = 0;
    qv_vi_vbi_attr vbi{};
    int32_t vbi_mode = 0;
    bool vbi_enabled = false;
    bool bound = false;
    qv_vi_chn_bind_attr bind{};
    bool user_pic_set = false;
    bool user_pic_on = false;
    qv_vi_user_pic user_pic{};
    int32_t rotation = 0;
    int32_t skip_mode = 0;
    qv_vi_skip_mode_ex skip_mode_ex{};
    qv_vb_pool pool = -1;
    int32_t vb_src = 0;
    qv_vi_frame_interrupt_attr frame_interrupt{};
    int clock_task = -1;
    uint32_t frame_number = 0;
    int32_t rate_credit = 0;
    std::deque<FrameRef> queue;
    std::multimap<int32_t, FrameRef> lent;  // by block handle
    std::weak_ptr<const Frame> last;        // for luma, without holding its block
    Stats stats;
    std::shared_ptr<media::TestPicture> picture = std::make_shared<media::TestPicture>();
  };

  void add_commands();
  template <class Record>
  void port_cmd(mpi::Dir dir, uint32_t nr, std::function<int(Port&, Record&)> fn);
  void port_bare(uint32_t nr, std::function<int(Port&)> fn);
  template <class Record>
  void chn_cmd(mpi::Dir dir, uint32_t nr, std::function<int(int, Channel&, Record&)> fn);
  void chn_bare(uint32_t nr, std::function<int(int, Channel&)> fn);
  template <class Record>
  void stored(uint32_t set_nr, mpi::Dir get_dir, uint32_t get_nr, Record Channel::*field);

  int port_of(const Handle& h) const;
  int chn_of(const Handle& h) const;
  const qv_vi_chn_attr& active_attr(const Channel& ch) const;
  int set_chn_attr(Channel& ch, const qv_vi_chn_attr& attr, bool minor);
  int enable_chn(int chn);
  int disable_chn(int chn);
  int get_frame(int chn, mpi::vi_kernel_frame& rec);
  int release_frame(int chn, const qv_video_frame_info& frame);
  void capture(int chn);
  bool draw(Channel& ch, const media::VideoFrame& frame, uint32_t index);
  void keep(int chn, const FrameRef& frame);
  void update_ready_locked(int chn);
  std::vector<int> stop_all_locked();
  void cancel(const std::vector<int>& tasks);
  VbDriver& vb() const;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::array<Port, kPorts> ports_;
  std::array<Channel, kChannels> chns_;
  qv_vi_mod_param mod_param_{};
  uint32_t source_fps_ = kDefaultFps;
};

}  // namespace sim
