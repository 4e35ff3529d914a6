// "/dev/venc": encoder channels with their stream buffers in physical memory, real encoding of
// the pictures a started channel receives, and the mapping descriptor's mirrored mapping.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "mpi/venc_records.h"
#include "sim/bind_graph.h"
#include "sim/driver.h"
#include "sim/media/picture.h"
#include "sim/media/video_encoder.h"

namespace sim {

class VencDriver : public Driver {
 public:
  static constexpr int kChannels = VENC_MAX_CHN_NUM;
  static constexpr uint32_t kMaxUserData = 1024;
  static constexpr size_t kMaxPendingUserData = 8;

  explicit VencDriver(Chip& chip);
  ~VencDriver() override;

  void* mmap(Handle& handle, void* addr, size_t len, int prot, int flags, uint64_t offset) override;
  void reset() override;
  void system_exit() override;
  void shutdown() override;
  void report_drops(std::FILE* out) const override;

  // What a started channel's input would hand it, until the input units bind to the encoder.
  // Each returns false when the channel took nothing (not created, not started, receive count
  // reached, encoder refused) or had to drop the frame because its ring was full.
  // The moving test picture, frame by frame, at the channel's picture size.
  bool feed_test_picture(int chn);
  bool feed_picture(int chn, const media::Picture& picture);
  // One frame made of exactly these packs (the encoder's work already done).
  bool feed_packs(int chn, const std::vector<std::vector<uint8_t>>& packs);

  // Test switch: the next ring created starts in_page bytes into its first page and is exactly
  // as long as the channel asked, as a driver may hand out; packs then never wrap its end.
  void offset_next_buffer(uint32_t in_page);
  // Test switch: buffer information says whether the caller must map the ring (the chip always
  // says so; a driver may not).
  void report_needs_mapping(bool needs);
  // Test switch: the next frame channel chn lends is described with the packs as spoil leaves
  // them, as a faulty driver would; its release must then name them the same way.
  void spoil_next_stream(int chn, std::function<void(qv_venc_pack*)> spoil);

  struct Stats {
    uint64_t frames = 0;   // placed in the ring
    uint64_t dropped = 0;  // lost to a full ring
    size_t pending = 0;
    size_t lent = 0;
    uint32_t buf_phys = 0;
    uint32_t buf_size = 0;
    uint64_t kernel_addr = 0;
    uint64_t ring_head = 0;      // offset of the next write
    uint64_t input_dropped = 0;  // bound input frames the encoder had no time for
    uint64_t encode_ns = 0;      // time spent encoding pictures
    uint64_t bytes = 0;          // payload placed in the ring
    uint64_t pictures = 0;       // pictures the encoder took (some may still be inside it)
    uint64_t encoders_opened = 0;  // codec encoders opened for the channel since power-on
  };
  Stats stats(int chn) const;

  // A frame that reaches channel chn through the bind graph. With the manual clock it is encoded
  // before the call returns; in real time the encoder thread takes it, and a frame still waiting
  // when a newer one comes is dropped, as an overloaded encoder would.
  bool take_frame(int chn, const FrameRef& frame);

 private:
  struct Pack {
    uint32_t header_phys;
    uint32_t data_len;
    uint32_t type;
  };
  struct Frame {
    uint32_t seq = 0;
    std::vector<Pack> packs;
    uint64_t span = 0;
    uint64_t pts = 0;
    bool idr = false;
    uint32_t bytes = 0;
    uint32_t pix_num = 0;
    uint64_t sse = 0;
    std::vector<qv_venc_pack> handed;  // the packs as the caller got them
  };
  struct Channel {
    bool created = false;
    bool started = false;
    qv_venc_chn_attr attr{};
    qv_venc_rc_param rc_param{};
    int32_t recv_left = -1;
    bool idr_pending = false;
    uint32_t alloc_phys = 0;  // the pages the ring lies in
    uint32_t buf_phys = 0;
    uint32_t buf_size = 0;
    bool mirrored = true;  // whole pages: the mapping's second half continues the first
    uint32_t buf_id = 0;
    uint64_t head = 0;
    uint64_t used = 0;
    std::deque<Frame> pending;
    std::deque<Frame> lent;
    uint32_t seq = 0;
    uint32_t picture_index = 0;
    uint64_t frames = 0;
    uint64_t dropped = 0;
    uint64_t config_gen = 0;  // changes when the encoder must be set up again
    uint32_t last_pix_num = 0;
    uint64_t last_sse = 0;
    std::vector<std::vector<uint8_t>> user_data;
    // Coding parameters by their setter's number; indexed records by number and index.
    std::map<uint32_t, std::vector<uint8_t>> params;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> indexed;
    uint64_t input_dropped = 0;
    uint64_t encode_ns = 0;
    uint64_t bytes = 0;
    uint64_t pictures = 0;
    std::function<void(qv_venc_pack*)> spoil;
  };
  // The encoder of a channel lives outside the driver mutex: encoding takes milliseconds.
  struct Coder {
    std::mutex mutex;
    std::unique_ptr<media::VideoEncoder> encoder;
    uint64_t gen = 0;
    bool pipelined = false;
    bool in_flight = false;  // pictures given to a pipelined encoder since its last flush
    std::atomic<uint64_t> opened{0};
  };
  struct Unit {
    std::vector<uint8_t> bytes;
    uint32_t type;
  };

  void add_commands();
  void add_param_commands();
  template <class Record>
  void on_param(mpi::VencParamRole role, uint32_t nr, mpi::Dir dir);
  int param_command(Handle& h, mpi::VencParamRole role, uint32_t key, void* record, size_t len);
  template <class Record>
  void on_indexed(uint32_t get_nr, uint32_t limit, int (*valid)(const Record&));
  int send_frame(Handle& h, const mpi::venc_kernel_frame& k);
  int encode_picture(int chn, const media::Picture& picture, int32_t milli_sec,
                     bool pipelined = false);
  void drain_coder_locked(int chn, Coder& coder);
  bool open_coder_locked(int chn, Coder& coder, const media::EncoderConfig& config, uint64_t gen);
  void prepare_coder(int chn);
  void open_prepared_coder(int chn);
  void start_encoder_thread_locked();
  void flush_channel(int chn);
  void close_coders();
  int place_encoded(int chn, uint64_t gen, uint32_t pt, uint64_t pixels,
                    media::EncodedFrame& encoded, uint64_t spent_ns, int32_t milli_sec);
  // Bound input that stops for this long lets a pipelined encoder give back what it holds.
  static constexpr std::chrono::milliseconds kIdleFlush{100};
  void attach_inputs();
  void run_encoder_thread();
  bool bound_picture(int chn, const sim::Frame& frame, media::Picture* out);
  void stop_encoder_thread();
  Channel* bound(Handle& h);
  static uint64_t kernel_addr_of(uint32_t phys);
  void destroy_locked(int chn);
  void update_ready(int chn);
  struct Layout {
    std::vector<std::pair<uint64_t, uint64_t>> slots;  // header and data offset of each pack
    uint64_t span = 0;
    uint64_t end = 0;
  };
  Layout layout_locked(const Channel& ch, const std::vector<Unit>& units) const;
  bool place_locked(int chn, const std::vector<Unit>& units, bool idr, uint64_t sse);
  bool take_picture_locked(Channel& ch);
  media::EncoderConfig config_of(const Channel& ch) const;
  std::vector<Unit> with_user_data(Channel& ch, std::vector<Unit> units);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::array<Channel, kChannels> channels_;
  std::array<Coder, kChannels> coders_;
  uint32_t next_buf_id_ = 1;
  uint32_t next_in_page_ = 0;
  bool needs_mapping_ = true;
  // Since power-on, across destroy and system exit: what each channel encoded and lost.
  struct Totals {
    uint64_t encoded = 0;
    uint64_t busy = 0;  // bound input that found the encoder still busy and its inbox full
    uint64_t full = 0;  // encoded frames with no room left in the stream buffer
  };
  std::array<Totals, kChannels> totals_{};
  qv_venc_mod_param mod_param_{};  // module-wide, reachable from any descriptor

  // Bound input waiting for the encoder thread. Three frames per channel absorb the encoder's
  // jitter (a pipelined encoder's frames do not all cost the same); the oldest gives way.
  static constexpr size_t kInboxDepth = 3;
  std::mutex inbox_mutex_;
  std::condition_variable inbox_cv_;
  std::map<int, std::deque<FrameRef>> inbox_;
  std::set<int> to_prepare_;  // started channels whose encoder the thread opens ahead
  int last_served_ = -1;
  bool inbox_stop_ = false;
  std::thread encoder_thread_;
};

}  // namespace sim
