// The drivers of the simulated chip's nodes.
#pragma once

#include <memory>

#include "sim/driver.h"

namespace sim {

// Each function builds the driver behind one group of the chip's commands and hands its ownership
// to the caller as a plain Driver, so code that sets up the chip needs no driver's own header.
// Code that wants more than the Driver interface finds the driver by its node path and casts it,
// as rgn_driver and bind_graph do.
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
std::unique_ptr<Driver> make_es8388_driver(Chip& chip);

}  // namespace sim
