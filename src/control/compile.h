// The compile driver: source list, start-up, value files, then tasks 1..7
// statement by statement, table listing and compiled image per task.
#pragma once

#include "state/state.h"

namespace tervin {

// May raise ProgramStop (source list unusable, fatal message, image written).
void COMPILE(State& s, int sourceUnit);

}  // namespace tervin
