// The drivers of the simulated chip's nodes.
#pragma once

#include <memory>

#include "sim/driver.h"

namespace sim {

std::unique_ptr<Driver> make_sys_driver(Chip& chip);
std::unique_ptr<Driver> make_log_driver(Chip& chip);
std::unique_ptr<Driver> make_mem_driver(Chip& chip);
std::unique_ptr<Driver> make_mmz_driver(Chip& chip);
std::unique_ptr<Driver> make_vb_driver(Chip& chip);
std::unique_ptr<Driver> make_venc_driver(Chip& chip);
std::unique_ptr<Driver> make_vi_driver(Chip& chip);
std::unique_ptr<Driver> make_vpss_driver(Chip& chip);
std::unique_ptr<Driver> make_rgn_driver(Chip& chip);
std::unique_ptr<Driver> make_aio_driver(Chip& chip);
std::unique_ptr<Driver> make_adec_driver(Chip& chip);
std::unique_ptr<Driver> make_vdec_driver(Chip& chip);
std::unique_ptr<Driver> make_vo_driver(Chip& chip);
std::unique_ptr<Driver> make_ao_driver(Chip& chip);
std::unique_ptr<Driver> make_ai_driver(Chip& chip);
std::unique_ptr<Driver> make_aenc_driver(Chip& chip);
std::unique_ptr<Driver> make_vda_driver(Chip& chip);
std::unique_ptr<Driver> make_hdmi_driver(Chip& chip);
// A node whose unit the simulated chip does not model yet: it opens, accepts its channel bind
// (bind_nr, or -1 for a single-descriptor node), refuses every other command with ENOTTY and
// maps nothing.
std::unique_ptr<Driver> make_bare_driver(Chip& chip, const char* path, char type, qv_mod_id mod,
                                         int bind_nr);

}  // namespace sim
