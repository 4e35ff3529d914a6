/*
 * Each of the 36 request numbers gets a handler that ends in take(), which logs the word, checks
 * the chip index and stores the decoded field in settings_. The const getters read that state back
 * under the same mutex. A soft reset request clears the settings but keeps the log, while reset()
 * clears settings, log and counter together.
 */
#include "sim/nodes/es8388.h"

#include <cerrno>

#include "sim/nodes/nodes.h"

namespace sim {

namespace {

constexpr Es8388Driver::Field kChipIndex{0, 3};
constexpr Es8388Driver::Field kInputSelect{3, 2};
constexpr Es8388Driver::Field kClockRatio{5, 5};
constexpr Es8388Driver::Field kClockFlag{10, 1};
constexpr Es8388Driver::Field kDataFormat{11, 2};
constexpr Es8388Driver::Field kDataWidth{13, 3};
constexpr Es8388Driver::Field kMasterSlave{16, 1};
constexpr Es8388Driver::Field kVolume{17, 8};
constexpr Es8388Driver::Field kMute{25, 1};
constexpr Es8388Driver::Field kPower{26, 1};

// Width must stay below 32, since a full-width shift is undefined. With kVolume (shift 17, width
// 8) the word 0x00060000 gives 3.
constexpr uint32_t read_field(uint32_t word, Es8388Driver::Field f) {
  return (word >> f.shift) & ((1u << f.width) - 1u);
}

}  // namespace

// The order of the tests matters: 17 lies inside the 13 to 23 range and must be caught first, or
// its mute bit would be read as a volume.
Es8388Driver::Field Es8388Driver::field_of(uint32_t nr) {
  if (nr <= 2) return kClockRatio;
  if (nr == 3 || nr == 4 || nr == 6) return kClockFlag;
  if (nr == 5) return kMasterSlave;
  if (nr == 7 || nr == 8) return kDataWidth;
  if (nr == 9 || nr == 10) return kDataFormat;
  if (nr == 11 || nr == 12) return kInputSelect;
  if (nr == 17 || nr == 24) return kMute;
  if (nr >= 13 && nr <= 23) return kVolume;
  if (nr >= 25 && nr <= 34) return kPower;
  return kChipIndex;
}

Es8388Driver::Es8388Driver(Chip& chip) : Driver(chip, "/dev/es8388", 'E', QV_MOD_ID_SYS) {
  for (uint32_t nr = 0; nr < kRequests; ++nr) {
    on<uint32_t>(mpi::Dir::w, nr, [this, nr](Handle&, uint32_t& word) { return take(nr, word); });
  }
}

int Es8388Driver::take(uint32_t nr, uint32_t word) {
  std::lock_guard lock(mutex_);
  // Logged before the index check, so refused requests appear in the log too.
  requests_.push_back({mpi::ioc_w<uint32_t>('E', nr), word});
  // One chip on the board: any other index names no device.
  if (read_field(word, kChipIndex) != 0) {
    errno = ENODEV;
    return -1;
  }
  if (nr == kSoftReset) {
    settings_.fill(std::nullopt);
    ++soft_resets_;
  } else {
    settings_[nr] = read_field(word, field_of(nr));
  }
  return 0;
}

void Es8388Driver::reset() {
  std::lock_guard lock(mutex_);
  settings_.fill(std::nullopt);
  requests_.clear();
  soft_resets_ = 0;
}

std::optional<uint32_t> Es8388Driver::setting(uint32_t nr) const {
  std::lock_guard lock(mutex_);
  // A number past the table answers as unset instead of reading beyond the array.
  return nr < kRequests ? settings_[nr] : std::nullopt;
}

std::vector<Es8388Driver::Request> Es8388Driver::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

uint32_t Es8388Driver::soft_resets() const {
  std::lock_guard lock(mutex_);
  return soft_resets_;
}

std::unique_ptr<Driver> make_es8388_driver(Chip& chip) {
  return std::make_unique<Es8388Driver>(chip);
}

}  // namespace sim
