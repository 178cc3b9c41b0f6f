// The table listing of the compile, to the listing unit, and the report of
// listing and trace writes that failed.
#pragma once

#include "state/state.h"

namespace tervin {

// Table listing; writes only when the listing is open and level > 4.
void tableListing(State& s, int level);

// At the end of a compile: a listing or comment trace whose writes failed
// (a full disk) is a warning of an attached sink, naming the file; the
// faithful face (no sink) is unchanged.
void reportOutputFailures(State& s);

}  // namespace tervin
