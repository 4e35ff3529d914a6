// "/dev/aio": the audio interface driver keeps one module parameter word.
#include <mutex>

#include "qv_aio.h"
#include "sim/nodes/nodes.h"

namespace sim {
namespace {

using mpi::Dir;

// Command 0 stores the parameter record whole and command 1 reads it back; the value is neither
// checked nor interpreted here. A read before the first write, or after reset(), gives the default
// record. The mutex keeps a read from seeing a half-written record.
class AioDriver : public Driver {
 public:
  explicit AioDriver(Chip& chip) : Driver(chip, "/dev/aio", 'S', QV_MOD_ID_AIO) {
    on<qv_audio_mod_param>(Dir::w, 0, [this](Handle&, qv_audio_mod_param& param) {
      std::lock_guard lock(mutex_);
      param_ = param;
      return 0;
    });
    on<qv_audio_mod_param>(Dir::r, 1, [this](Handle&, qv_audio_mod_param& param) {
      std::lock_guard lock(mutex_);
      param = param_;
      return 0;
    });
  }

  void reset() override {
    std::lock_guard lock(mutex_);
    param_ = {};
  }

 private:
  std::mutex mutex_;
  qv_audio_mod_param param_{};
};

}  // namespace

std::unique_ptr<Driver> make_aio_driver(Chip& chip) { return std::make_unique<AioDriver>(chip); }

}  // namespace sim
