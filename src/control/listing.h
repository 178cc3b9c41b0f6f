// The table listing of the compile, to the listing unit.
#pragma once

#include "tervin/state.h"

namespace tervin {

// Table listing; writes only when the listing is open and level > 4.
void tableListing(State& s, int level);

}  // namespace tervin
