// "/dev/vpss": the simulated processing unit. Groups take frames from the unit bound to them (or
// from send-frame); for each input frame each enabled channel applies its frame-rate control,
// scales to its size into a block of its own (or passes the input block on by reference when the
// sizes match), hands the frame to the units bound to it and keeps the newest frames, up to its
// queue depth, for get-frame.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "mpi/vpss_records.h"
#include "sim/bind_graph.h"
#include "sim/driver.h"

namespace sim {

class VbDriver;

class VpssDriver : public Driver {
 public:
  static constexpr int kGroups = QV_VPSS_MAX_GRP_NUM;
  static constexpr int kChannels = QV_VPSS_MAX_CHN_NUM;
  static constexpr uint32_t kMaxDepth = 8;
  static constexpr uint32_t kMaxSize = 8192;

  explicit VpssDriver(Chip& chip);
  ~VpssDriver() override;
  void reset() override;
  // Every group goes, with the frames it holds.
  void system_exit() override;
  void report_drops(std::FILE* out) const override;

  struct Stats {
    uint64_t frames_in = 0;      // input frames the channel saw while enabled
    uint64_t frames_out = 0;     // frames it produced
    uint64_t rate_skipped = 0;   // left out by frame-rate control
    uint64_t passed_by_ref = 0;  // produced without a copy
    uint64_t no_block = 0;       // lost for want of a free block
    uint64_t queue_dropped = 0;  // oldest frames pushed out of a full queue
    uint64_t scale_ns = 0;       // time spent scaling
  };
  Stats stats(int grp, int chn) const;

 private:
  struct Channel {
    bool attr_set = false;
    qv_vpss_chn_attr attr{};
    bool enabled = false;
    qv_vpss_crop_info crop{};
    qv_vpss_rotation_info rotation{};
    qv_vpss_chn_sharpen sharpen{};
    qv_vpss_low_delay_info low_delay{};
    qv_vb_pool pool = -1;
    bool quick_send = false;
    int32_t rate_credit = 0;
    std::deque<FrameRef> queue;
    std::multimap<int32_t, FrameRef> lent;  // by block handle
    std::weak_ptr<const Frame> last;        // for luma, without holding its block
    Stats stats;
  };
  struct Group {
    bool created = false;
    bool started = false;
    qv_vpss_grp_attr attr{};
    qv_vpss_grp_param param{};
    qv_vpss_grp_nrx_adv_param nrx{};
    qv_vpss_crop_info crop{};
    qv_vpss_sizer_info sizer{};
    qv_vpss_ldci_attr ldci{};
    uint32_t delay = 0;
    bool backup_frame = false;
    bool user_frame_rate = false;
    int32_t rate_credit = 0;
    std::weak_ptr<const Frame> last;  // for luma, without holding its block
    std::multimap<int32_t, FrameRef> lent;
    std::array<Channel, kChannels> chns;
  };
  // What one channel does with one input frame, decided under the lock.
  struct Job {
    int chn;
    uint32_t width, height;
    qv_vb_pool pool;
  };

  void add_commands();
  template <class Record>
  void grp_cmd(mpi::Dir dir, uint32_t nr, std::function<int(int, Group&, Record&)> fn);
  void grp_bare(uint32_t nr, std::function<int(int, Group&)> fn);
  template <class Record>
  void chn_cmd(mpi::Dir dir, uint32_t nr, std::function<int(int, int, Channel&, Record&)> fn);
  void chn_bare(uint32_t nr, std::function<int(int, int, Channel&)> fn);
  template <class Record>
  void grp_stored(uint32_t set_nr, uint32_t get_nr, Record Group::*field);
  template <class Record>
  void chn_stored(uint32_t set_nr, uint32_t get_nr, Record Channel::*field);

  int create_grp(int grp, const qv_vpss_grp_attr& attr);
  int destroy_grp(int grp);
  int set_chn_attr(Group& g, Channel& ch, const qv_vpss_chn_attr& attr);
  int send_frame(int grp, const mpi::vpss_send_frame_info& rec);
  int get_chn_frame(int grp, int chn, const mpi::vpss_get_chn_frame_info& rec);
  int release_chn_frame(int grp, int chn, const qv_video_frame_info& rec);
  int get_grp_frame(int grp, const mpi::vpss_get_grp_frame_info& rec);
  int release_grp_frame(int grp, const mpi::vpss_release_grp_frame_info& rec);
  int rgn_luma(const FrameRef& frame, uint32_t num, const qv_rect* rects, uint64_t* luma);
  bool process(int grp, const FrameRef& in);
  FrameRef produce(int grp, const Job& job, const FrameRef& in);
  void keep(int grp, int chn, const FrameRef& frame);
  void update_ready_locked(int grp, int chn);
  VbDriver& vb() const;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Group> groups_;
  // What channels of groups that are gone (destroyed, or taken by the system exit) counted, so
  // the report at exit has all.
  std::map<std::pair<int, int>, Stats> earlier_;
  qv_vpss_mod_param mod_param_{};
};

}  // namespace sim
