// Labels, GO TO and IF statements of a formula source, and the resolution of
// jump targets. split (out) is the position of the ":" when an assignment
// follows it (the text after it has then been moved to the front), else 0.
#pragma once

#include "state/state.h"

namespace tervin {

void CNTRL(State& s, int& split);

}  // namespace tervin
