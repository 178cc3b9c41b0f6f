// Section driver of a formula source: section keywords, *VALUE renames, *CONS
// constants, dispatch to *FUNC and *FORM, per-line listings, test execution.
#pragma once

#include "state/state.h"

namespace tervin {

void FORMC(State& s, int& icd);
void CVALU(State& s);
void CCONS(State& s);

}  // namespace tervin
