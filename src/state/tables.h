// Task tables: the start-up reset done at the beginning of every compile.
#pragma once

#include "state/state.h"

namespace tervin {

// Resets every task's counts, the capacities to their maxima, NKT, NVALUE, the
// point texts and INDX(11..30). Table contents other than counts are kept.
void resetTables(State& s);

}  // namespace tervin
