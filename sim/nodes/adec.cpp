/*
 * Every command handler locks the mutex, maps the handle to its channel slot and stores or clears
 * state there, and channel() hands out a copy made under the same lock.
 */
#include "sim/nodes/adec.h"

#include "sim/nodes/nodes.h"

namespace sim {

using mpi::Dir;

AdecDriver::AdecDriver(Chip& chip) : Driver(chip, "/dev/adec", 'H', QV_MOD_ID_ADEC) {
  on_bind(0, [](uint32_t word) { return word < kChannels; });
  on<qv_adec_chn_attr>(Dir::w, 1, [this](Handle& h, qv_adec_chn_attr& attr) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    ch->created = true;
    ch->attr = attr;
    return 0;
  });
  // Puts the whole slot back to its defaults, so the statistics and their update count go along
  // with the created flag.
  on_none(2, [this](Handle& h) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    *ch = Channel{};
    return 0;
  });
  on<mpi::adec_stats>(Dir::w, 3, [this](Handle& h, mpi::adec_stats& stats) {
    std::lock_guard lock(mutex_);
    Channel* ch = bound(h);
    if (ch == nullptr) return error(QV_ERR_INVALID_CHNID);
    ch->stats = stats;
    ++ch->stats_updates;
    return 0;
  });
}

void AdecDriver::reset() {
  std::lock_guard lock(mutex_);
  chns_ = {};
}

AdecDriver::Channel AdecDriver::channel(int chn) const {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for a bad index; a negative chn turns into a huge size_t and
  // throws too.
  return chns_.at(static_cast<size_t>(chn));
}

AdecDriver::Channel* AdecDriver::bound(const Handle& h) {
  int chn = h.chn();
  return chn >= 0 && chn < kChannels ? &chns_[static_cast<size_t>(chn)] : nullptr;
}

std::unique_ptr<Driver> make_adec_driver(Chip& chip) { return std::make_unique<AdecDriver>(chip); }

}  // namespace sim
