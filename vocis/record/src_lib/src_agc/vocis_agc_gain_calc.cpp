// The record gain control's gain decision: the shared decision with the record rules. The
// adjustment A never becomes a gain here (there is no frequency-domain gain); it only takes part
// in the gain conditions.
#include "vocis/common/agc_tracking.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_state.h"

namespace vocis::record_agc {

void record_record_vocis_agc_gain_calc(Channel& ch) { agc_tracking::gain_calc<RecordOps>(ch); }

void record_record_vocis_agc_ctrl_mode_judge(Channel& ch, int32_t force_mute) {
  agc_tracking::ctrl_mode_judge(ch, force_mute);
}

}  // namespace vocis::record_agc
