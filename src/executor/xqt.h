// The executor: one instruction at a time, operand fetch and store with
// quality words, and the built-in functions.
#pragma once

#include <cstdint>

#include "state/state.h"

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

namespace exec {

// Shared by the interpreter and the code generator (internal to the executor).

// The places instruction `in` of task k reads and stores, decoded as the
// interpreter decodes them.
DecodedInst decodeOperands(State& s, int k, const Instruction& in);

// Instruction i of the current task after its fetch: with a, b, the display
// names and the accumulator already set, the operation, a failure or the
// store, exactly as XQT goes on without a trace.
void operateFetched(State& s, int i);

// The run-time events of user table function j at x with result r, as
// instruction i of the current task raises them (nothing without a sink).
void tableEvents(State& s, int i, int j, double x, double r);
// The run-time event of steam instruction i whose routine returned status
// (0, or kStatusSteamUnresolved) with its range message in s.steam.
void steamEvents(State& s, int i, int status);

// Instruction i's store of the result register with the word of the
// accumulator as the interpreter makes it (saturated, never cancelled to 0).
void storeSettled(State& s, int i);

}  // namespace exec
}  // namespace tervin
