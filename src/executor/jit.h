// The code generator of the executor: machine code per task, generated from
// the task's instructions and run by the calculate driver for the straight
// runs between jump positions when no trace is asked for. The code does what
// XQT does instruction by instruction, bit for bit (the same IEEE operations
// in the same order, the same status words, quality words, accumulator,
// registers and display names); every operation it does not carry itself
// (failures, powers beyond the small integer ones, the transcendental and
// steam functions, HGAST, INTER, FUNC3, IF, table functions) goes through the
// interpreter's own code. The interpreter stays the reference: it runs every
// trace, and everything when no code can be had (a platform without the
// generator, TERVIN_NO_JIT=1, a failed generation).
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/state.h"

namespace tervin::exec {

class JitTask;

// The code of task k for its current instructions 1..n and the jump map m
// (whose positions end the straight runs): generated when there is none yet
// or when the instruction words 1 to 5, n or the map differ from those it was
// generated from. Null when the interpreter must run the task.
const JitTask* jitTask(State& s, int k, const JumpMap& m, int n);

// Runs the current task's instructions from `from` (1..n of the code) up to
// the end of its straight run: the first position at or after `from` with an
// IF or GO TO entry, or n. Returns the last instruction executed, or 0 when
// the code has no entry at `from` (a jump target that was not one when the
// code was generated: the interpreter runs that straight run). A stop
// raised by the code it calls is rethrown with the State as the interpreter
// leaves it.
int jitRun(State& s, const JitTask& code, int from);

// Whether this build has the generator at all.
bool jitAvailable();

// Turns the generated code of this State on or off (on by default unless
// TERVIN_NO_JIT=1 was set when the State first calculated).
void setJitEnabled(State& s, bool on);

// Bytes of generated code this State may hold; a generation that would go
// beyond fails, and the interpreter runs that task.
void setJitCodeLimit(State& s, size_t bytes);

}  // namespace tervin::exec
