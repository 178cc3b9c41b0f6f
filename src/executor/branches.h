// The branch log: while a BranchLog is attached to a State (State::branches),
// the calculate driver runs every instruction through the interpreter and
// appends one entry for each decision a run takes that a small change of an
// input could turn another way: the side of a SWI, the value of an IF, the
// jump taken after a position with IF entries, the segment of a table
// function or the piece of a plant curve, the IF97 region and side of a steam
// function, the arm of MAX, MIN and ABS and the interval of a straight-line
// INTER, and every failed operation. Two runs of the same tables took the
// same way exactly when their logs are equal, so the sensitivity analysis
// compares the logs of the runs of a step to find the branches it crossed.
// Without a log attached nothing is recorded and nothing is looked at beyond
// the one pointer.
#pragma once

#include <cstdint>
#include <vector>

#include "state/state.h"

namespace tervin::exec {

enum class BranchKind : uint8_t {
  Swi,     // SWI: which operand was chosen
  If,      // IF(x, rel, y): the value
  Jump,    // IF statement: where the run went on after the position
  Table,   // user table function: the segment
  Curve,   // FUNC3: the piece of the plant curve
  Steam,   // steam function: region, side and whether F010 reached a state
  Kink,    // MAX, MIN, ABS, straight-line INTER: the arm
  Failed,  // an operation failed: its status word
};

struct BranchEntry {
  int16_t task = 0;
  int16_t instruction = 0;  // the instruction, or the position of the jump step
  BranchKind kind = BranchKind::Swi;
  int32_t outcome = 0;
  bool operator==(const BranchEntry&) const = default;
};

struct BranchLog {
  std::vector<BranchEntry> entries;
};

// Appends the decision instruction i of the current task just took, if it
// is an instruction that decides (called by XQT when a log is attached).
void noteBranch(State& s, int i, const Instruction& in);
// Appends where the jump step after position i went on (to).
void noteJump(State& s, int i, int to);

}  // namespace tervin::exec
