// The talk gain control's gain decision: the shared decision on the talk state.
#include "vocis/agc/src_lib/src/vocis_agc_state.h"
#include "vocis/common/agc_tracking.h"

namespace vocis::agc {

void vocis_agc_gain_calc(State& st) { agc_tracking::gain_calc<TalkOps>(st); }

void vocis_agc_ctrl_mode_judge(State& st, int32_t force_mute) {
  agc_tracking::ctrl_mode_judge(st, force_mute);
}

}  // namespace vocis::agc
