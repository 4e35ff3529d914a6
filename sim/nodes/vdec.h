// "/dev/vdec": the simulated decoder. Each created channel has a stream buffer of its attribute's
// size that send-stream fills and a decoding thread drains: in frame mode every piece marked as a
// frame's end closes one coded picture, in stream mode pictures are cut by start codes or JPEG
// markers. Decoded pictures go into buffer-pool blocks (the attached pool, else the decoder's
// module pools, else the common ones), to the units bound to the channel or, with none bound,
// into the channel's queue for get-frame. At most frame_buf_cnt pictures are out at once.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mpi/vdec_records.h"
#include "sim/bind_graph.h"
#include "sim/driver.h"
#include "sim/media/video_decoder.h"

namespace sim {

class VbDriver;

class VdecDriver : public Driver {
 public:
  static constexpr int kChannels = QV_VDEC_MAX_CHN_NUM;
  static constexpr uint32_t kMaxSize = 8192;
  static constexpr uint32_t kMaxStreamBuf = 64u << 20;
  static constexpr uint32_t kMaxUserData = 1024;

  explicit VdecDriver(Chip& chip);
  ~VdecDriver() override;
  void reset() override;
  void system_exit() override;

  // Test switch: user data is announced with valid = 0 (nothing lent).
  void set_user_data_invalid(bool invalid);

 private:
  struct Mark {
    size_t end;  // stream-buffer offset where the piece ended
    bool frame_end;
    bool eos;
    uint64_t pts;
  };
  struct UserData {
    uint32_t phys;
    uint32_t len;
  };
  struct Outstanding;
  struct Channel;

  void add_commands();
  template <class Record>
  void chn_cmd(mpi::Dir dir, uint32_t nr, std::function<int(int, Channel&, Record&)> fn);
  void chn_bare(uint32_t nr, std::function<int(int, Channel&)> fn);
  template <class Record>
  void chn_stored(uint32_t set_nr, uint32_t get_nr, Record Channel::*field);
  template <class Record>
  void chn_read(uint32_t nr, Record Channel::*field);

  int create_chn(int chn, const qv_vdec_chn_attr& attr);
  int destroy_chn(int chn);
  int send_stream(Channel& ch, const mpi::vdec_send_stream_info& rec);
  int get_frame(int chn, Channel& ch, const mpi::vdec_get_frame_info& rec);
  int release_frame(Channel& ch, const qv_video_frame_info& rec);
  int get_user_data(Channel& ch, const mpi::vdec_get_user_data_info& rec);
  int release_user_data(Channel& ch, const qv_vdec_user_data& rec);
  int emit_user_pic(int chn, Channel& ch);
  void run(int chn, Channel* ch);
  bool take_unit(Channel& ch, std::vector<uint8_t>& unit, Mark& mark);
  void decode_unit(int chn, Channel& ch, const std::vector<uint8_t>& unit, const Mark& mark);
  void lend_user_data(Channel& ch, const std::vector<uint8_t>& unit);
  void emit(int chn, Channel& ch, media::DecodedPicture& pic);
  FrameRef make_frame(int chn, Channel& ch, media::Picture& pic, uint64_t pts);
  void update_ready_locked(int chn, Channel& ch);
  void stop_all();
  VbDriver& vb() const;
  std::shared_ptr<Channel> channel(int chn) const;

  mutable std::mutex mutex_;
  std::array<std::shared_ptr<Channel>, kChannels> chns_;
  qv_vdec_mod_param mod_param_{};
  bool user_data_invalid_ = false;
};

}  // namespace sim
