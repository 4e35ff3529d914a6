// One channel and one frame of the record high/low-pass filter.
#pragma once

#include <stdint.h>

#include "vocis/record/src_lib/src_hlpf/vocis_hlpf_api.h"

// n a multiple of 8. Rewrites small values of `in` when `level` is above the frame's level.
void record_record_vocis_hlpf_high_low_pass_filter(record_hlpf_channel* channel, int16_t* in,
                                                   int32_t* out, int32_t n, int32_t level);
