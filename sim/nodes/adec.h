// "/dev/adec": the audio decoder decodes in the library, so its driver only keeps what it is
// told per channel: the attributes of a created channel and the latest statistics block.
#pragma once

#include <array>
#include <mutex>
#include <optional>

#include "mpi/audio/adec_records.h"
#include "sim/driver.h"

namespace sim {

class AdecDriver : public Driver {
 public:
  static constexpr int kChannels = QV_ADEC_MAX_CHN_NUM;

  explicit AdecDriver(Chip& chip);
  void reset() override;

  struct Channel {
    bool created = false;
    qv_adec_chn_attr attr{};
    mpi::adec_stats stats{};
    uint32_t stats_updates = 0;
  };
  Channel channel(int chn) const;

 private:
  Channel* bound(const Handle& h);

  mutable std::mutex mutex_;
  std::array<Channel, kChannels> chns_;
};

}  // namespace sim
