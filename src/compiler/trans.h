// Expression translation of *FORM statements into three-address instructions.
#pragma once

#include "state/state.h"

namespace tervin {

void CFORM(State& s);
void TRANS(State& s);

}  // namespace tervin
