// The start-up of every compile (MESS(n <= 0) of the system): table reset,
// message defaults, control file, listing and comment trace, start-up
// listing.
#pragma once

#include "state/state.h"

namespace tervin {

void compileStartup(State& s);

}  // namespace tervin
