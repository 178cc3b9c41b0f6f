// Code generation shared by the expression translator and the multi-argument
// call handlers: operand-code tests, temporaries, appending instructions to
// the current task, and the queue listing under INDX(11).
#pragma once

#include <string_view>

#include "isa/opcodes.h"
#include "state/state.h"

namespace tervin::codegen {

// The operator codes that stand for an opcode are the instruction set's
// (kCodePlus .. kCodeOpen); these are the compiler's own.
inline constexpr int kCodeNone = 0;     // empty queue slot
inline constexpr int kCodeClose = 8;
inline constexpr int kCodeComma = 9;
inline constexpr int kCodeEquals = 11;

// A working capacity or count held within its storage size.
inline int bounded(int v, int max) { return v < 0 ? 0 : (v > max ? max : v); }

enum class Emit { Ok, NoInstruction, NoTemporary };

// Room for one more instruction in the current task (NP + 1 <= MP)?
bool hasRoom(const State& s);
// Takes the next temporary (tvalCode(NT)); when NT = MT it sets NT to MT
// and fails.
bool newTemp(State& s, int& t);
// Appends instruction NP + 1 with words 1..4; words 5 and 6 are left as they
// are. The caller has checked hasRoom.
void append(State& s, int a, int op, int b, int r);
// Room check, new temporary, append: the order of the checks decides which
// failure a statement reports.
Emit emitWithTemp(State& s, int a, int op, int b, int& t);

// With INDX(11) set and a listing open: the header record, then the queue
// codes IQT(1..NQ) on one record.
void listQueue(State& s, const io::ListRecord& header);

bool listing(const State& s);

}  // namespace tervin::codegen
