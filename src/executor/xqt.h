// The executor: one instruction at a time, operand fetch and store with
// quality words, and the built-in functions.
#pragma once

#include <cstdint>

#include "tervin/state.h"

namespace tervin {

// Executes instruction i of the current task; lut is the trace unit (0: none).
void XQT(State& s, int i, int lut);

// Executes instructions from..to of the current task in order, with the same
// effects as XQT on each of them (for a straight run without jumps).
void XQTRUN(State& s, int from, int to, int lut);

// Fetches the value and display name of an operand code, adding its quality
// word to qacc.
void GETOPD(State& s, int code, double& value, Name8& name, int32_t& qacc);

// User table function j of the current task at x.
void FANC(State& s, int j, double x, double& r);

}  // namespace tervin
