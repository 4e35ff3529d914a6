// "/dev/hdmi": the simulated HDMI transmitter with one virtual sink. Tests plug and unplug the
// sink (each raising its event), push any event number, and replace the sink's capability
// record and raw EDID, which stand for data read from outside and need not be well formed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "mpi/hdmi_records.h"
#include "sim/driver.h"

namespace sim {

class HdmiDriver : public Driver {
 public:
  explicit HdmiDriver(Chip& chip);
  void reset() override;

  void set_plugged(bool plugged);
  void push_event(uint32_t event);
  void set_capability(const mpi::hdmi::CapabilityRecord& cap);
  // The raw EDID and what the driver claims about it (a length above 512 is a switch).
  void set_edid(std::vector<uint8_t> edid, uint32_t claimed_length, bool valid);
  const mpi::hdmi::CapabilityRecord& capability() const { return cap_; }
  std::vector<uint8_t> edid() const;
  // Every command answers only after ms milliseconds (0: at once), as a busy driver would.
  void set_slow_answers(int ms);
  // Commands held in such a wait right now.
  int answers_waiting() const { return waiting_.load(); }
  int registrations() const;
  using Driver::opened;
  bool opened() const;
  bool started() const;

  // A common 1080p monitor: its capability record and the EDID it was read from.
  static mpi::hdmi::CapabilityRecord default_capability();
  static std::vector<uint8_t> default_edid();

 private:
  int need_open() const;

  void answer_delay() const;

  std::atomic<int> slow_ms_{0};
  mutable std::atomic<int> waiting_{0};
  mutable std::mutex mutex_;
  bool opened_ = false;
  bool started_ = false;
  uint32_t open_word_ = 0;
  bool plugged_ = true;
  std::deque<uint32_t> events_;
  mpi::hdmi::AttrRecord attr_{};
  std::map<uint32_t, mpi::hdmi::InfoframeRecord> infoframes_;
  uint32_t avmute_ = 0;
  qv_hdmi_mod_param mod_param_{};
  qv_hdmi_hw_spec hw_spec_{};
  mpi::hdmi::CapabilityRecord cap_{};
  std::vector<uint8_t> edid_;
  uint32_t edid_length_ = 0;
  bool edid_valid_ = true;
  int registrations_ = 0;
};

}  // namespace sim
