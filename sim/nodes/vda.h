// "/dev/vda": the simulated detection unit. A channel takes the frames of the processing channel
// bound to it (or sent to it) while it receives and compares their luma, macro-block by
// macro-block: motion detection against the previous frame or a reference, occlusion detection
// by how flat each region's picture is. Results go into the channel's result memory, a few
// slots of it, and queue for get-data; the channel's descriptors are readable while one is queued.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "mpi/vda_records.h"
#include "sim/bind_graph.h"
#include "sim/driver.h"

namespace sim {

class VbDriver;

class VdaDriver : public Driver {
 public:
  static constexpr int kChannels = QV_VDA_MAX_CHN_NUM;
  static constexpr int kSlots = 4;
  static constexpr uint32_t kMaxObj = 128;

  explicit VdaDriver(Chip& chip);
  ~VdaDriver() override;
  void reset() override;

  // A luma picture reaching channel chn as a frame would: the deterministic road for tests.
  bool feed_luma(int chn, const uint8_t* y, uint32_t stride, uint32_t width, uint32_t height);

 private:
  struct Luma {
    std::vector<uint8_t> y;
    uint32_t width = 0, height = 0;
    bool empty() const { return y.empty(); }
  };
  struct Result {
    int slot;
    qv_vda_data data;
  };
  struct Channel {
    bool created = false;
    bool receiving = false;
    qv_vda_chn_attr attr{};
    uint32_t phys = 0, size = 0, slot_bytes = 0, stride = 0;
    uint32_t frames = 0;
    Luma previous, reference;
    std::array<bool, QV_VDA_OD_RGN_NUM_MAX> occluded{};
    std::array<uint32_t, QV_VDA_OD_RGN_NUM_MAX> flat_run{};
    std::deque<Result> queued;
    std::deque<int> lent;
    uint64_t dropped = 0;
  };

  void add_commands();
  template <class Record>
  void chn_cmd(mpi::Dir dir, uint32_t nr, std::function<int(int, Channel&, Record&)> fn);
  void chn_bare(uint32_t nr, std::function<int(int, Channel&)> fn);

  int create(int chn, const qv_vda_chn_attr& attr);
  int destroy(int chn);
  int get_data(int chn, mpi::vda_get_data_info& rec);
  int release(int chn, Channel& ch, const qv_vda_data& data);
  int send_pic(int chn, const mpi::vda_send_pic_info& rec);
  int update_ref(Channel& ch, const qv_video_frame_info& rec);
  bool accept(int chn, const FrameRef& frame);
  bool process_locked(int chn, const Luma& picture);
  void detect_motion(Channel& ch, const Luma& now, const Luma& ref, int slot, qv_vda_data& out);
  void detect_occlusion(Channel& ch, const Luma& now, qv_vda_data& out);
  int free_slot(const Channel& ch) const;
  void update_ready_locked(int chn);
  bool luma_of(const qv_video_frame_info& rec, Luma* out) const;
  VbDriver& vb() const;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Channel> chns_;
};

}  // namespace sim
