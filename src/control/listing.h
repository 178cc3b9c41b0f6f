// Output routines of the compile: the comment echo to the comment trace and
// the table listing to the listing unit.
#pragma once

#include "tervin/state.h"

namespace tervin {

// Echoes the "!" comment of a line (after its significant length l) to the
// comment trace, when that is open.
void commentEcho(State& s, int l, const char* line80);

// Table listing; writes only when the listing is open and level > 4.
void tableListing(State& s, int level);

}  // namespace tervin
