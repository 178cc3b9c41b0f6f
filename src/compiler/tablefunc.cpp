// *FUNC sections: user table functions defined by an abscissa list
// NAME/x1,...,xn/ and, on a later line, an ordinate list =/y1,...,yn/. A
// list may continue over several lines (the continuation flag is the
// operand-flag word); a line that fails stores nothing of what it read.
#include <array>
#include <string_view>

#include "compiler/codegen.h"
#include "compiler/names.h"
#include "compiler/scanner.h"
#include "diag/mess.h"
#include "diag/tracker.h"

namespace tervin {

using codegen::bounded;

namespace {

constexpr int kAbscissas = 1;  // list kind, and the definition state after it
constexpr int kOrdinates = 2;

struct Failure {
  int message = 0;
  Name8 text = blankName();
};

// The open list as one line sees it; copied back to State only on success.
struct ListCursor {
  int kind = 0;
  int start = 0;  // point index before the first value not yet stored
  int index = 0;  // point index of the last value read
  int sign = 1;
};

// Reads one line into values[]; returns the failure, if any. scanError means
// the scanner has already reported it.
Failure readLine(State& s, ListCursor& c, std::array<double, kMaxFuncD + 1>& values, int& count,
                 bool& closed, bool& scanError) {
  Task& t = s.task();
  const int nf2 = bounded(s.nf2, kMaxFuncD);
  const int capacity = bounded(s.mfuncd, kMaxFuncD);
  Name8 name = blankName();
  double value = 0.0;
  int kind = 0, err = 0;
  auto next = [&]() {
    GETTOK(s, name, value, kind, err);
    scanError = err != 0;
    return !scanError;
  };
  auto currentName = [&]() { return t.nf1 >= 1 && t.nf1 <= kMaxFuncN ? t.funcName[t.nf1] : name; };

  count = 0;
  closed = false;
  const bool continuing = s.operandFlag == 1 && (c.kind == kAbscissas || c.kind == kOrdinates);
  if (!continuing) {
    if (!next()) return {};
    if (kind == kTokName && t.funcState == 2) {
      for (int j = 1; j <= bounded(t.nf1, kMaxFuncN); ++j)
        if (t.funcName[j] == name) return {3, name};
      if (t.nf1 < 0 || t.nf1 + 1 > bounded(s.mf1, kMaxFuncN)) return {5, name};
      ++t.nf1;
      t.funcName[t.nf1] = name;
      t.funcFirst[t.nf1] = nf2 + 1;
      c = {kAbscissas, nf2, nf2, 1};
    } else if (kind == kTokEquals && t.funcState == 1) {
      // Ordinates of the task's last function; without one (the state was set
      // by another task's list) there is nothing to give them to.
      if (t.nf1 < 1 || t.nf1 > kMaxFuncN) return {1, name};
      const int start = t.funcFirst[t.nf1] - 1;
      if (start < 0 || start > nf2) return {1, name};
      c = {kOrdinates, start, start, 1};
    } else {
      return {1, name};
    }
    if (!next()) return {};
    if (kind != kTokSlash) return {1, name};
  }

  for (;;) {
    if (!next()) return {};
    if (kind == kTokNumber) {
      if (++c.index > capacity) return {5, currentName()};
      values[++count] = value * c.sign;
      c.sign = 1;
      if (!next()) return {};
      if (kind == kTokComma) continue;
      if (kind != kTokSlash) return {1, name};
      closed = true;
      break;
    }
    if (kind == kTokMinus) {
      if (c.sign == -1) return {1, name};
      c.sign = -1;
      continue;
    }
    if (kind == kTokEnd) {
      if (c.kind == kOrdinates && c.index >= nf2) return {1, name};
      break;
    }
    return {1, name};
  }
  if (closed && c.kind == kOrdinates && c.index != nf2) return {11, currentName()};
  return {};
}

Problem problemOf(int message) {
  switch (message) {
    case 3: return Problem::DuplicateFunction;
    case 5: return Problem::FunctionTableFull;
    case 11: return Problem::OrdinateCount;
    default: return Problem::BadFuncLine;
  }
}

}  // namespace

void CFUNC(State& s) {
  Task& t = s.task();
  s.ira = 0;
  const int savedNf1 = t.nf1;
  ListCursor c{s.funcListKind, s.funcListStart, s.funcIndex, s.funcSign};
  std::array<double, kMaxFuncD + 1> values{};
  int count = 0;
  bool closed = false, scanError = false;

  const Failure f = readLine(s, c, values, count, closed, scanError);
  if (f.message != 0 || scanError) {
    t.nf1 = savedNf1;  // a new function's name goes with its failed line
    if (f.message != 0) raise(s, problemOf(f.message), view(f.text));
    return;
  }

  auto& column = c.kind == kAbscissas ? t.funcX : t.funcY;
  for (int i = 1; i <= count; ++i)
    if (c.start + i >= 1 && c.start + i <= kMaxFuncD) column[c.start + i] = values[i];
  c.start = c.index;

  if (closed) {
    s.nf2 = c.index;
    if (t.nf1 >= 1 && t.nf1 <= kMaxFuncN) t.funcLast[t.nf1] = c.index;
    for (int k = 1; k <= kTasks; ++k) s.tasks[k].funcState = c.kind;
    s.operandFlag = 0;
  } else {
    s.operandFlag = 1;
  }
  s.funcListKind = c.kind;
  s.funcListStart = c.start;
  s.funcIndex = c.index;
  s.funcSign = c.sign;
}

}  // namespace tervin
