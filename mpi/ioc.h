// Command words of the media drivers: the Linux _IOC encoding, computed from the record type so
// that a record whose size changes changes its command word with it.
#pragma once

#include <cstdint>

namespace mpi {

enum class Dir : uint32_t { none = 0, w = 1, r = 2, rw = 3 };

constexpr uint32_t ioc(Dir dir, char type, uint32_t nr, uint32_t size) {
  return (static_cast<uint32_t>(dir) << 30) | ((size & 0x3FFFu) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(type)) << 8) | (nr & 0xFFu);
}

constexpr uint32_t ioc_none(char type, uint32_t nr) { return ioc(Dir::none, type, nr, 0); }
template <class Record>
constexpr uint32_t ioc_w(char type, uint32_t nr) {
  return ioc(Dir::w, type, nr, sizeof(Record));
}
template <class Record>
constexpr uint32_t ioc_r(char type, uint32_t nr) {
  return ioc(Dir::r, type, nr, sizeof(Record));
}
template <class Record>
constexpr uint32_t ioc_rw(char type, uint32_t nr) {
  return ioc(Dir::rw, type, nr, sizeof(Record));
}

constexpr Dir ioc_dir(uint32_t cmd) { return static_cast<Dir>(cmd >> 30); }
constexpr uint32_t ioc_size(uint32_t cmd) { return (cmd >> 16) & 0x3FFFu; }
constexpr char ioc_type(uint32_t cmd) { return static_cast<char>((cmd >> 8) & 0xFFu); }
constexpr uint32_t ioc_nr(uint32_t cmd) { return cmd & 0xFFu; }

static_assert(ioc(Dir::w, 'H', 0, 4) == 0x40044800);
static_assert(ioc(Dir::rw, 'R', 3, 92) == 0xC05C5203);
static_assert(ioc(Dir::r, 'D', 3, 40) == 0x80284403);
static_assert(ioc_none('V', 1) == 0x00005601);

}  // namespace mpi
