// Initial value files: default point names, the value name file (slot 152)
// and the value data file (slot 150), and the value listing.
#pragma once

#include "state/state.h"

namespace tervin {

void VALINI(State& s);

}  // namespace tervin
