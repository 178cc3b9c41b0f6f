// Name lookup of the formula language and the handlers of the built-in calls
// with two or more arguments (HPT, MAX, MIN, SWI, IF, HGAST, INTER, FUNC3).
#include "compiler/names.h"

#include <algorithm>
#include <array>

#include "compiler/codegen.h"
#include "compiler/functab.h"
#include "diag/tracker.h"
#include "state/tagindex.h"

namespace tervin {

using namespace codegen;

void LOOKNM(State& s, const Name8& name, int& code, int& err) {
  err = 0;
  code = 0;
  Task& t = s.task();

  if (const int k = builtinNumber(name)) {
    code = kBuiltinBase + k;
    return;
  }
  for (int j = 1; j <= bounded(t.nf1, kMaxFuncN); ++j)
    if (t.funcName[j] == name) {
      code = kUserFuncBase + j;
      return;
    }
  for (int j = 1; j <= bounded(t.ncons, kMaxCons); ++j)
    if (t.consName[j] == name) {
      code = consCode(j);
      return;
    }
  for (int j = 1; j <= bounded(t.nsym, kMaxSym); ++j)
    if (t.symName[j] == name) {
      code = symCode(j);
      return;
    }

  // A relation word is always a symbol of its own; any other name may be a
  // point's tag (characters 13..20 of its name record), lowest point first.
  if (!isRelationWord(name)) {
    if (const int point = tagFindFirst(s, name)) {
      code = pointCode(point);
      return;
    }
    // Only the first token of a statement (its target) may create a symbol.
    if (s.nq > 0) {
      err = 2;
      return;
    }
  }

  if (t.nsym < 0 || t.nsym + 1 > bounded(s.msym, kMaxSym)) {
    err = 1;
    return;
  }
  ++t.nsym;
  t.symName[t.nsym] = name;
  code = symCode(t.nsym);
}

std::string suggestName(const State& s, const Name8& name) {
  Nearest nearest(trimName(view(name)));
  const Task& t = s.task();
  for (int k = 1; k <= 21; ++k) nearest.offer(builtinName(k));
  for (int j = 1; j <= bounded(t.nf1, kMaxFuncN); ++j) nearest.offer(view(t.funcName[j]));
  for (int j = 1; j <= bounded(t.ncons, kMaxCons); ++j) nearest.offer(view(t.consName[j]));
  for (int j = 1; j <= bounded(t.nsym, kMaxSym); ++j)
    if (!isRelationWord(t.symName[j])) nearest.offer(view(t.symName[j]));
  nearest.offerTags(s);
  return nearest.hint();
}

namespace {

// The instructions of a multi-argument call: which arguments each one takes.
// Opcodes are consecutive from the handler's first opcode.
struct CallShape {
  const char* label;  // listing label under INDX(11)
  int args;           // n: exactly n single-operand arguments
  int instructions;
  std::array<std::array<int, 2>, 4> operands;  // argument numbers (1-based) of A and B
};

constexpr CallShape kShape2 = {" FUNCT2(KT,I1,I2,IRC)", 2, 1, {{{1, 2}}}};
constexpr CallShape kShape3 = {" FUNCT3(KT,I1,I2,IRC)", 3, 2, {{{1, 2}, {2, 3}}}};
constexpr CallShape kShape6 = {" FUNCT6(KT,I1,I2,IRC)", 6, 3, {{{1, 2}, {3, 4}, {5, 6}}}};
constexpr CallShape kShape8 = {
    " FUNCT8(KT,I1,I2,IRC)", 8, 4, {{{1, 2}, {3, 4}, {5, 6}, {7, 8}}}};

constexpr int kIrcOk = 0, kIrcNoInstruction = 1, kIrcMalformed = 2, kIrcNoTemporary = 3;

int ircOf(Emit e) {
  return e == Emit::NoInstruction ? kIrcNoInstruction
                                  : (e == Emit::NoTemporary ? kIrcNoTemporary : kIrcOk);
}

// Compiles the call whose "(" is at i1 and matching ")" at i2, the function
// code at i1 - 1. opcode is the first opcode of the call (0 for FUNCT2, which
// takes it from the function code).
void compileCall(State& s, const CallShape& shape, int opcode, int i1, int i2, int& irc) {
  {
    io::ListRecord head;
    head << shape.label << s.kt << s.nq << i1 << i2;
    listQueue(s, head);
  }
  irc = kIrcOk;
  const int nq = bounded(s.nq, kMaxQueue + 1);
  if (i1 < 2 || i2 <= i1 || i2 > nq) {
    irc = kIrcMalformed;
    return;
  }
  auto& q = s.iqt;
  if (opcode == 0) opcode = functionOpcode(q[i1 - 1]);

  // Every "-" inside the call is the sign of the single operand after it.
  for (int p = i1; p <= i2; ++p) {
    if (q[p] != kCodeMinus) continue;
    if (p + 1 >= i2 || !isOperandCode(q[p + 1])) {
      irc = kIrcMalformed;
      return;
    }
    int t = 0;
    if (const Emit e = emitWithTemp(s, q[p + 1], exec::kNeg, q[p + 1], t); e != Emit::Ok) {
      irc = ircOf(e);
      return;
    }
    q[p] = kCodeNone;
    q[p + 1] = static_cast<int16_t>(t);
  }

  // Each argument is one operand standing directly before its "," (or ")").
  std::array<int, 9> arg{};
  int pos = i1;
  for (int m = 1; m <= shape.args; ++m) {
    int p = pos + 1;
    while (p < i2 && q[p] == kCodeNone) ++p;
    if (p >= i2 || !isOperandCode(q[p])) {
      irc = kIrcMalformed;
      return;
    }
    arg[m] = q[p];
    const int after = p + 1;
    if (m < shape.args ? (after >= i2 || q[after] != kCodeComma) : after != i2) {
      irc = kIrcMalformed;
      return;
    }
    pos = after;
  }

  int t = 0;
  if (!newTemp(s, t)) {
    irc = kIrcNoTemporary;
    return;
  }
  for (int j = 0; j < shape.instructions; ++j) {
    if (!hasRoom(s)) {
      irc = kIrcNoInstruction;
      return;
    }
    append(s, arg[shape.operands[j][0]], opcode + j, arg[shape.operands[j][1]], t);
  }
  q[i1 - 1] = static_cast<int16_t>(t);
  for (int p = i1; p <= i2; ++p) q[p] = kCodeNone;
}

}  // namespace

void FUNCT2(State& s, int k, int i1, int i2, int& irc) { compileCall(s, kShape2, 0, i1, i2, irc); }
void FUNCT3(State& s, int k, int i1, int i2, int& irc) { compileCall(s, kShape3, k, i1, i2, irc); }
void FUNCT6(State& s, int k, int i1, int i2, int& irc) { compileCall(s, kShape6, k, i1, i2, irc); }
void FUNCT8(State& s, int k, int i1, int i2, int& irc) { compileCall(s, kShape8, k, i1, i2, irc); }

}  // namespace tervin
