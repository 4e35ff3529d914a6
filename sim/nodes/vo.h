// "/dev/vo": the simulated output unit. Devices show, at their timing's size, their background
// with the enabled layers bound to them composed in priority order; a layer shows the current
// frame of each shown channel, scaled into the channel's rectangle. Frames come from send-frame
// or from the decoder or processing channel bound to an output channel. Write-back and the
// screen-frame call capture the composition into a buffer-pool block. Tests read what a device
// shows with output().
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mpi/vo_records.h"
#include "sim/bind_graph.h"
#include "sim/driver.h"
#include "sim/frame_refs.h"
#include "sim/media/picture.h"

namespace sim {

class VbDriver;

class VoDriver : public Driver {
 public:
  static constexpr int kDevs = QV_VO_MAX_DEV_NUM;
  static constexpr int kLayers = QV_VO_MAX_LAYER_NUM;
  static constexpr int kChns = QV_VO_MAX_CHN_NUM;
  static constexpr uint32_t kMaxSize = 8192;

  explicit VoDriver(Chip& chip);
  ~VoDriver() override;
  void reset() override;

  // What device dev shows now; an empty picture while it is disabled.
  media::Picture output(int dev) const;
  // The same as a binary PPM file, for a person to look at.
  bool save_output(int dev, const std::string& path) const;
  // Test switch: whether an HDMI sink is plugged in (it is at power-on).
  void set_hdmi_plugged(bool plugged);
  // Frames a channel took for showing since it was enabled.
  uint64_t frames_shown(int layer, int chn) const;
  // Called, outside the unit's lock, after a channel takes a new frame for showing; a test reads
  // output() there to see every frame as it was shown. Null stops watching.
  void watch(std::function<void(int layer, int chn)> on_shown);

 private:
  struct Device {
    bool enabled = false;
    bool attr_set = false;
    qv_vo_pub_attr attr{};
    qv_vo_dev_param param{};
    uint32_t frame_rate = 0;
    qv_vo_user_sync_info user_sync{};
    uint32_t vtth = 0;
    qv_vo_less_buf_attr less_buf{};
    qv_vo_vga_param vga{};
    qv_vo_hdmi_param hdmi{};
    qv_vo_rgb_param rgb{};
    qv_vo_bt_param bt{};
  };
  struct Layer {
    bool enabled = false;
    bool attr_set = false;
    qv_vo_video_layer_attr attr{};
    qv_vo_layer_crop crop{};
    uint32_t early_display = 0;
    uint32_t toleration = 0;
    uint32_t priority = 0;
    qv_vo_csc csc{};
    int dev = -1;
    bool batch = false;
    LentFrames lent;
  };
  struct Channel {
    bool enabled = false;
    bool attr_set = false;
    qv_vo_chn_attr attr{};
    qv_vo_chn_param param{};
    qv_vo_display_pos pos{};
    uint32_t frame_rate = 0;  // 0: the layer's display rate
    qv_vo_zoom_attr zoom{};
    qv_vo_border border{};
    uint32_t recv_threshold = 0;
    uint32_t rotation = 0;
    uint32_t mirror = 0;
    bool paused = false;
    bool hidden = false;
    bool step = false;
    FrameRef current;
    uint64_t frames_shown = 0;
    LentFrames lent;
  };
  struct Wbc {
    bool src_set = false;
    qv_vo_wbc_src src{};
    bool attr_set = false;
    qv_vo_wbc_attr attr{};
    uint32_t mode = 0;
    uint32_t depth = 0;
    bool enabled = false;
    LentFrames lent;
  };

  void add_dev_commands();
  void add_layer_commands();
  void add_chn_commands();
  void add_wbc_commands();
  template <class T>
  void dev_cmd(mpi::Dir dir, uint32_t nr, std::function<int(int, Device&, T&)> fn);
  void dev_bare(uint32_t nr, std::function<int(int, Device&)> fn);
  template <class T>
  void dev_stored(uint32_t set_nr, uint32_t get_nr, T Device::*field);
  template <class T>
  void layer_cmd(mpi::Dir dir, uint32_t nr, std::function<int(int, Layer&, T&)> fn);
  void layer_bare(uint32_t nr, std::function<int(int, Layer&)> fn);
  template <class T>
  void layer_stored(uint32_t set_nr, uint32_t get_nr, T Layer::*field);
  template <class T>
  void chn_cmd(mpi::Dir dir, uint32_t nr, std::function<int(int, int, Channel&, T&)> fn);
  void chn_bare(uint32_t nr, std::function<int(int, int, Channel&)> fn);
  template <class T>
  void chn_stored(uint32_t set_nr, uint32_t get_nr, T Channel::*field);
  template <class T>
  void wbc_stored(uint32_t set_nr, uint32_t get_nr, T Wbc::*field);

  int enable_chn(int layer, int chn);
  int disable_chn(int layer, int chn);
  bool accept(int layer, int chn, const FrameRef& frame);
  int send_frame(const mpi::vo_frame_info& rec);
  int get_chn_frame(mpi::vo_frame_info& rec);
  int chn_rgn_luma(const mpi::vo_rgn_luma_info& rec);
  int get_screen_frame(mpi::vo_frame_info& rec);
  int get_wbc_frame(mpi::vo_frame_info& rec);
  int release(LentFrames& lent, const qv_video_frame_info& rec);
  bool device_size_locked(int dev, uint32_t* width, uint32_t* height) const;
  media::Picture compose_device_locked(int dev) const;
  media::Picture compose_layer_locked(int layer) const;
  FrameRef capture(media::Picture& picture, uint32_t width, uint32_t height);
  VbDriver& vb() const;

  mutable std::mutex mutex_;
  std::mutex watch_mutex_;
  std::function<void(int, int)> on_shown_;
  std::condition_variable cv_;
  std::array<Device, kDevs> devs_;
  std::array<Layer, kLayers> layers_;
  std::vector<Channel> chns_;  // kLayers x kChns
  Wbc wbc_;
  qv_vo_mod_param mod_param_{};
  bool hdmi_plugged_ = true;

  Channel& chn_at(int layer, int chn) { return chns_[static_cast<size_t>(layer * kChns + chn)]; }
  const Channel& chn_at(int layer, int chn) const {
    return chns_[static_cast<size_t>(layer * kChns + chn)];
  }
};

}  // namespace sim
