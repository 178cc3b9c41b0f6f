// Instruction emission for the formula compiler.
#include "compiler/codegen.h"

#include "state/tables.h"

namespace tervin::codegen {

bool listing(const State& s) { return s.listingUnit > 0; }

bool hasRoom(const State& s) {
  const int np = s.tasks[s.kt].np;
  // Instructions are numbered from 1. Refusing a negative NP and capping MP at kMaxInst keep the
  // index NP + 1 that append writes within 1..kMaxInst.
  return np >= 0 && np + 1 <= bounded(s.mp, kMaxInst);
}

bool newTemp(State& s, int& t) {
  const int mt = bounded(s.mt, kMaxTval);
  if (s.nt + 1 > mt) {
    s.nt = mt;
    return false;
  }
  ++s.nt;
  t = tvalCode(s.nt);
  return true;
}

void append(State& s, int a, int op, int b, int r) {
  Task& t = s.task();
  ++t.np;
  Instruction& in = t.inst[t.np];
  // Instruction words are 16 bits wide, so a code outside -32768..32767 would not survive these
  // casts.
  in.a = static_cast<int16_t>(a);
  in.op = static_cast<int16_t>(op);
  in.b = static_cast<int16_t>(b);
  in.r = static_cast<int16_t>(r);
  noteTablesChanged(s);
}

Emit emitWithTemp(State& s, int a, int op, int b, int& t) {
  // Tested before newTemp so that a full task fails without using up a temporary.
  if (!hasRoom(s)) return Emit::NoInstruction;
  if (!newTemp(s, t)) return Emit::NoTemporary;
  append(s, a, op, b, t);
  return Emit::Ok;
}

void listQueue(State& s, const io::ListRecord& header) {
  if (s.indx[11] <= 0 || !listing(s)) return;
  s.channels.writeRecord(s.listingUnit, header.str());
  io::ListRecord codes;
  // With NQ at zero or below, the header is still followed by a record, one without codes.
  const int nq = bounded(s.nq, kMaxQueue + 1);
  for (int i = 1; i <= nq; ++i) codes << static_cast<int>(s.iqt[i]);
  s.channels.writeRecord(s.listingUnit, codes.str());
}

}  // namespace tervin::codegen
