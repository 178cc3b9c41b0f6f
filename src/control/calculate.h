// The calculate driver: reload check, then the task's instructions one by one
// with the jump step after each.
#pragma once

#include "state/state.h"

namespace tervin {

// How one calculation runs. The defaults are the calculation of the exports.
struct CalculateOptions {
  // Take a handed-over image first (the reload check); false: calculate the
  // tables in memory, never reading or lowering the reload flag.
  bool handover = true;
};

void CALCULATE(State& s, int task, const CalculateOptions& options = {});

// Applies the task's IF and GO TO entries after instruction i; i is updated in
// place when a jump is taken.
void jumpStep(State& s, int& i, int lunit);

// Generates the machine code of task k now, as its next calculation without a
// trace would; false when the interpreter runs the task.
bool generateCode(State& s, int task);

}  // namespace tervin
