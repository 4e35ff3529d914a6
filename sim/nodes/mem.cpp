// "/dev/mem": no commands, only mappings of physical memory.
#include "sim/chip.h"
#include "sim/nodes/nodes.h"

namespace sim {
namespace {

class MemDriver : public Driver {
 public:
  explicit MemDriver(Chip& chip) : Driver(chip, "/dev/mem", 'M', QV_MOD_ID_SYS) {}

  void* mmap(Handle&, void* addr, size_t len, int prot, int flags, uint64_t offset) override {
    return chip().phys().map(addr, len, prot, flags, offset);
  }
};

}  // namespace

std::unique_ptr<Driver> make_mem_driver(Chip& chip) { return std::make_unique<MemDriver>(chip); }

}  // namespace sim
