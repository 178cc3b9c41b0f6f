// The branch log's entries (see executor/branches.h): what each deciding
// instruction chose, read from the registers XQT leaves after it.
#include "executor/branches.h"

#include <cmath>

#include "executor/builtins.h"
#include "isa/opcodes.h"

namespace tervin::exec {
namespace {

void add(State& s, int i, BranchKind kind, int32_t outcome) {
  s.branches->entries.push_back(
      {static_cast<int16_t>(s.kt), static_cast<int16_t>(i), kind, outcome});
}

}  // namespace

void noteBranch(State& s, int i, const Instruction& in) {
  if (in.status != 0) add(s, i, BranchKind::Failed, in.status);
  const int op = in.op;
  if (in.isTableCall()) {
    add(s, i, BranchKind::Table, tableSegment(s.tasks[s.kt], in.tableFunction(), s.a));
    return;
  }
  switch (op) {
    case kSwi: add(s, i, BranchKind::Swi, s.b > 0.0); break;
    case kIf: add(s, i, BranchKind::If, s.r != 0.0); break;
    case kMax: add(s, i, BranchKind::Kink, s.a < s.b); break;
    case kMin: add(s, i, BranchKind::Kink, s.b < s.a); break;
    case kAbs: add(s, i, BranchKind::Kink, std::signbit(s.a)); break;
    case kInter:
      // The parabola is one smooth piece; the straight lines meet at x2.
      if (!(s.im > 1.5)) add(s, i, BranchKind::Kink, s.ix > s.ix2);
      break;
    case kCurve: add(s, i, BranchKind::Curve, plantCurvePiece(s.savedFirst, s.a, s.b)); break;
    case kHslp:
    case kHsvp:
    case kPslt:
    case kTslp:
    case kHpt:
      add(s, i, BranchKind::Steam, s.steam.region * 4 + s.steam.side * 2 + (s.steam.unresolved ? 1 : 0));  // region may be negative
      break;
    default: break;
  }
}

void noteJump(State& s, int i, int to) { add(s, i, BranchKind::Jump, to); }

}  // namespace tervin::exec
