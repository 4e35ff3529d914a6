// A node whose unit is not modelled: it opens, and refuses every command and mapping.
#include "sim/nodes/nodes.h"

namespace sim {
namespace {

class BareDriver : public Driver {
 public:
  BareDriver(Chip& chip, const char* path, char type, qv_mod_id mod, int bind_nr)
      : Driver(chip, path, type, mod) {
    if (bind_nr >= 0) on_bind(static_cast<uint32_t>(bind_nr), [](uint32_t) { return true; });
  }
};

}  // namespace

std::unique_ptr<Driver> make_bare_driver(Chip& chip, const char* path, char type, qv_mod_id mod,
                                         int bind_nr) {
  return std::make_unique<BareDriver>(chip, path, type, mod, bind_nr);
}

}  // namespace sim
