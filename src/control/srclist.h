// Source list set-up: "EXFORM.DAT" in the current directory names the source
// list, whose lines fill the slot table BFNAME.
#pragma once

#include "state/state.h"

namespace tervin {

// The fixed check value the slot total must equal when the running total is
// not negative.
inline constexpr int32_t kSourceListCheckValue = 1000000;

// checkTotal: in, the start value; out, the highest slot named (0 if none).
// result: 0 ok, 1 EXFORM.DAT or the list cannot be read (or EXFORM.DAT is
// empty), 2 a slot above 210, 3 check total mismatch.
void setupSourceList(State& s, int32_t& checkTotal, int& result);

}  // namespace tervin
