// Task tables: the start-up reset done at the beginning of every compile.
#pragma once

#include "state/state.h"

namespace tervin {

// Resets every task's counts, the capacities to their maxima, NKT, NVALUE, the
// point texts and INDX(11..30). Table contents other than counts are kept.
void resetTables(State& s);

// Gives s.tablesVersion a value no State of the process has held: every
// writer of instruction words or instruction counts calls it (the compiler's
// emitter and commit, the statement register, the image reload, and any
// caller that edits the tables in place).
void noteTablesChanged(State& s);

}  // namespace tervin
