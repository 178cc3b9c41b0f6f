// *FORM statements: CFORM turns the statement into a queue of codes, TRANS
// reduces the queue in place (innermost parentheses first, operators by
// precedence) into three-address instructions of the current task. The last
// instruction of a statement has the target as its result; a statement is
// committed (NPT = NP) only when it translated completely.
#include <algorithm>
#include "compiler/trans.h"

#include <array>
#include <cmath>
#include <string_view>

#include "compiler/codegen.h"
#include "compiler/functab.h"
#include "compiler/names.h"
#include "compiler/scanner.h"
#include "diag/mess.h"
#include "diag/tracker.h"
#include "state/tables.h"
#include "state/tagindex.h"

namespace tervin {

using namespace codegen;

namespace {

constexpr std::string_view kTransText = "*TRANS *";

// Failures of TRANS (all carry kTransText), each with the queue slots it
// concerns (0: the whole statement).
struct Failure {
  Problem problem = Problem::None;
  int from = 0, to = 0;
  explicit operator bool() const { return problem != Problem::None; }
};
constexpr Failure kOk{};
constexpr Failure kNoTemporary{Problem::TemporariesExhausted};
constexpr Failure kNoEquals{Problem::MissingEquals, 2, 2};
constexpr Failure kNoInstruction{Problem::InstructionTableFull};
constexpr Failure kLeftOver{Problem::MalformedExpression};

Failure failureOf(Emit e) { return e == Emit::NoInstruction ? kNoInstruction : kNoTemporary; }
Failure failAt(Problem p, int from, int to) { return Failure{p, from, to}; }

int nearestLeft(const State& s, int q, int lo) {
  for (int p = q - 1; p >= lo; --p)
    if (s.iqt[p] != kCodeNone) return p;
  return lo - 1;
}

int nearestRight(const State& s, int q, int hi) {
  for (int p = q + 1; p <= hi; ++p)
    if (s.iqt[p] != kCodeNone) return p;
  return hi + 1;
}

// Binary instruction for the operator at q of the segment open..close. Both
// neighbours must be operands inside the segment: an operator, a function
// code or a parenthesis there is a malformed expression.
Failure binaryAt(State& s, int open, int close, int q) {
  const int left = nearestLeft(s, q, open);
  const int right = nearestRight(s, q, close);
  if (left <= open || right >= close || !isOperandCode(s.iqt[left]) || !isOperandCode(s.iqt[right]))
    return failAt(Problem::MalformedExpression, q, q);
  int t = 0;
  if (const Emit e = emitWithTemp(s, s.iqt[left], operatorOpcode(s.iqt[q]), s.iqt[right], t); e != Emit::Ok)
    return failureOf(e);
  for (int p = left; p <= right; ++p) s.iqt[p] = kCodeNone;
  s.iqt[left] = static_cast<int16_t>(t);
  return kOk;
}

// First position in open+1..close-1 holding one of the two codes, or 0.
int findEither(const State& s, int open, int close, int c1, int c2) {
  for (int q = open + 1; q < close; ++q)
    if (s.iqt[q] == c1 || s.iqt[q] == c2) return q;
  return 0;
}

// The four passes over one parenthesised segment; each pass restarts from the
// left after every instruction and ends when a scan finds nothing.
Failure reduceSegment(State& s, int open, int close) {
  auto& q = s.iqt;
  // Pass 1, power: "*" "*" in adjacent slots.
  for (;;) {
    int at = 0;
    for (int p = open + 1; p + 1 < close && at == 0; ++p)
      if (q[p] == kCodeStar && q[p + 1] == kCodeStar) at = p;
    if (at == 0) break;
    q[at] = kCodeOpen;  // operatorOpcode gives kPow
    q[at + 1] = kCodeNone;
    if (const Failure m = binaryAt(s, open, close, at)) return m;
  }
  // Pass 2, unary minus: a "-" directly after the segment's "(".
  for (;;) {
    int at = 0;
    for (int p = open + 1; p < close && at == 0; ++p)
      if (q[p] == kCodeMinus && nearestLeft(s, p, open) == open) at = p;
    if (at == 0) break;
    const int operand = nearestRight(s, at, close);
    if (operand >= close || !isOperandCode(q[operand])) return failAt(Problem::MalformedExpression, at, at);
    int t = 0;
    if (const Emit e = emitWithTemp(s, q[operand], exec::kNeg, q[operand], t); e != Emit::Ok)
      return failureOf(e);
    q[at] = kCodeNone;
    q[operand] = static_cast<int16_t>(t);
  }
  // Pass 3 "*" "/", pass 4 "+" "-", each left to right.
  for (const auto& ops : {std::array<int, 2>{kCodeStar, kCodeSlash},
                          std::array<int, 2>{kCodePlus, kCodeMinus}}) {
    while (const int op = findEither(s, open, close, ops[0], ops[1]))
      if (const Failure m = binaryAt(s, open, close, op)) return m;
  }
  return kOk;
}

// The multi-argument handler of a function code, or nullptr.
using Handler = void (*)(State&, int, int, int, int&);
struct CallEntry {
  int code;
  Handler handler;
  int firstOpcode;
};
constexpr CallEntry kCalls[] = {
    {kCodeHPT, FUNCT2, 0},  {kCodeMAX, FUNCT2, 0},    {kCodeMIN, FUNCT2, 0},
    {kCodeSWI, FUNCT3, 41}, {kCodeIF, FUNCT3, 43},    {kCodeHGAST, FUNCT6, 45},
    {kCodeINTER, FUNCT8, 48}, {kCodeFUNC3, FUNCT3, 52},
};

Failure translate(State& s) {
  Task& task = s.task();
  s.nt = 0;
  task.np = task.npt;
  const int first = task.npt + 1;
  auto& q = s.iqt;
  int& nq = s.nq;
  nq = bounded(nq, kMaxQueue);

  if (nq < 2 || q[2] != kCodeEquals) return nq < 2 ? failAt(Problem::MissingEquals, 1, 1) : kNoEquals;
  // The target must name a value; a function code or an operator there
  // would become the result code of the statement.
  if (!isOperandCode(q[1])) return failAt(Problem::MalformedExpression, 1, 1);
  q[2] = kCodeOpen;
  q[++nq] = kCodeClose;

  for (;;) {
    int close = 0;
    for (int p = 1; p <= nq && close == 0; ++p)
      if (q[p] == kCodeClose) close = p;
    if (close == 0) break;
    int open = 0;
    for (int p = close; p >= 2 && open == 0; --p)
      if (q[p] == kCodeOpen) open = p;
    if (open == 0) return failAt(Problem::UnmatchedParenthesis, close, close);

    const int f = q[open - 1];
    bool handled = false;
    for (const CallEntry& c : kCalls) {
      if (c.code != f) continue;
      int irc = 0;
      c.handler(s, c.firstOpcode, open, close, irc);
      if (irc == 1) return failAt(Problem::CallInstructionTableFull, open - 1, close);
      if (irc == 2) return failAt(Problem::MalformedArguments, open - 1, close);
      if (irc == 3) return kNoTemporary;
      handled = true;
      break;
    }
    if (handled) continue;  // the handler emptied open..close

    if (const Failure m = reduceSegment(s, open, close)) return m;

    if (isFunctionCode(f)) {
      // One-argument call: the reduced argument stands right after "(".
      const int arg = q[open + 1];
      if (open + 1 >= close || !isOperandCode(arg))
        return failAt(Problem::MalformedArguments, open - 1, close);
      const int op = functionOpcode(f);
      int t = 0;
      if (const Emit e = emitWithTemp(s, arg, op, arg, t); e != Emit::Ok) return failureOf(e);
      q[open] = q[close] = q[open + 1] = kCodeNone;
      q[open - 1] = static_cast<int16_t>(t);
    } else {
      q[open] = q[close] = kCodeNone;
    }
  }

  if (task.np < first) {
    // Nothing computed: a move of the one operand left.
    int a = 0;
    for (int p = 2; p <= nq && a == 0; ++p)
      if (q[p] != kCodeNone) a = q[p];
    if (!isOperandCode(a)) return kLeftOver;
    if (!hasRoom(s)) return kNoInstruction;
    append(s, a, exec::kMove, a, 0);
  }
  task.inst[task.np].r = q[1];

  int left = 0, stray = 0;
  for (int p = 1; p <= nq; ++p)
    if (q[p] != kCodeNone) {
      ++left;
      if (left == 3) stray = p;
    }
  if (left != 2) return stray > 0 ? failAt(Problem::MalformedExpression, stray, stray) : kLeftOver;
  task.npt = task.np;
  noteTablesChanged(s);
  return kOk;
}

// The parenthesis of the statement text that has no partner: the first ")"
// too many, else the last "(" left open; 0 when they balance.
int unbalancedParenthesis(const State& s, int length) {
  std::array<int, kStmtChars + 1> open{};
  int depth = 0;
  for (int p = 1; p <= length; ++p) {
    if (s.stmt[p] == '(') open[static_cast<size_t>(depth++)] = p;
    if (s.stmt[p] == ')' && --depth < 0) return p;
  }
  return depth > 0 ? open[static_cast<size_t>(depth - 1)] : 0;
}

// Statement positions of the queue slots from..to of a failure (the ")"
// TRANS appends stands for the end of the statement).
Span spanOf(const State& s, const Failure& f) {
  const SourceTracker& t = *s.source;
  const int nq = std::min(s.nq, kMaxQueue + 1);
  auto slotFrom = [&](int p) { return p >= 1 && p <= nq ? static_cast<int>(t.queueFrom[p]) : 0; };
  auto slotTo = [&](int p) { return p >= 1 && p <= nq ? static_cast<int>(t.queueTo[p]) : 0; };
  const int from = f.from > 0 ? slotFrom(f.from) : 0, to = f.to > 0 ? slotTo(f.to) : 0;
  if (from > 0) return {from, std::max(to, from)};
  // Unmatched or leftover parentheses: the one without a partner.
  if (f.problem == Problem::UnmatchedParenthesis || f.problem == Problem::MalformedExpression)
    if (const int p = unbalancedParenthesis(s, t.mapLength)) return {p, p};
  return {1, t.mapLength};
}

}  // namespace

void TRANS(State& s) {
  const Failure f = translate(s);
  if (!f) return;
  if (!recording(s)) return MESS(s, problemInfo(f.problem).message, kTransText);
  const Span sp = spanOf(s, f);
  std::string name;
  if (f.problem == Problem::MalformedArguments && f.from >= 1) {
    const SourceTracker& t = *s.source;
    const int to = std::min(static_cast<int>(t.queueTo[f.from]), t.mapLength);
    if (sp.from >= 1 && to >= sp.from) name.assign(&s.stmt[sp.from], static_cast<size_t>(to - sp.from + 1));
  }
  // Two misreadings a newcomer makes, said as such.
  std::string hint;
  const std::string text(&s.stmt[1], static_cast<size_t>(std::clamp(s.source->mapLength, 0, kStmtChars)));
  const std::string call = sp.from >= 1 && sp.to >= sp.from && sp.to <= static_cast<int>(text.size())
                               ? text.substr(static_cast<size_t>(sp.from - 1), static_cast<size_t>(sp.to - sp.from + 1))
                               : std::string();
  if (f.problem == Problem::MalformedArguments && call.find("(-") != std::string::npos &&
      call.find(',') == std::string::npos) {
    hint = "'" + call + "': a one-argument function takes no negated number or name; put the negated value "
           "into a name first (N = -3, then " + name + "(N))";
  } else if (f.problem == Problem::MissingEquals && text.find('\t') != std::string::npos &&
             text.find('\t') < text.find('=')) {
    hint = "a tab is no blank in a formula: the target reads as '" + text.substr(0, text.find('=')) +
           "' with the tab in it; replace the tab by spaces";
  }
  raise(s, f.problem, kTransText, sp, {name}, hint);
}

void CFORM(State& s) {
  Task& task = s.task();
  s.operandFlag = 0;
  s.nq = 0;
  s.ira = 0;
  const int mq = bounded(s.mq, kMaxQueue);
  const int mc = bounded(s.mc, kMaxTcon);

  Name8 name = blankName();
  double value = 0.0;
  int kind = 0;
  int err = 0;
  // CFORM's messages carry the current token's name field.
  auto fail = [&](Problem p, std::string_view hint = {}) {
    raise(s, p, view(name), {}, {}, hint);
  };
  SourceTracker* const tracker = recording(s) ? s.source : nullptr;
  if (tracker != nullptr) tracker->queueFrom[1] = tracker->queueTo[1] = 0;
  auto queue = [&](int code) {
    if (s.nq + 1 > mq) return false;
    s.iqt[++s.nq] = static_cast<int16_t>(code);
    if (tracker != nullptr) {
      const auto q = static_cast<size_t>(s.nq);
      tracker->queueFrom[q] = static_cast<int16_t>(tracker->tokenFrom);
      tracker->queueTo[q] = static_cast<int16_t>(tracker->tokenTo);
      tracker->queueFrom[q + 1] = tracker->queueTo[q + 1] = 0;  // the ")" TRANS appends
    }
    return true;
  };

  for (;;) {
    GETTOK(s, name, value, kind, err);
    if (err != 0) return;
    switch (kind) {
      case kTokNumber: {
        if (s.operandFlag == 1) return fail(Problem::MissingOperator);
        // Literal constants are shared within the task by exact equality.
        const int nc = bounded(task.nc, kMaxTcon);
        int index = 0;
        for (int i = 1; i <= nc && index == 0; ++i)
          if (std::fabs(task.tcon[i] - value) <= 0.0) index = i;
        if (index == 0) {
          if (nc + 1 > mc) return fail(Problem::LiteralTableFull);
          task.nc = nc + 1;
          task.tcon[task.nc] = value;
          index = task.nc;
        }
        if (!queue(tconCode(index))) return fail(Problem::TokenQueueFull);
        s.operandFlag = 1;
        break;
      }
      case kTokName: {
        if (s.operandFlag == 1) return fail(Problem::MissingOperator);
        int code = 0;
        int lookErr = 0;
        LOOKNM(s, name, code, lookErr);
        if (lookErr == 1) return fail(Problem::SymbolTableFull);
        if (lookErr == 2) {
          if (tracker == nullptr) return fail(Problem::UndefinedName);
          const std::string hint = suggestName(s, name);
          return fail(Problem::UndefinedName, hint);
        }
        if (!queue(code)) return fail(Problem::TokenQueueFull);
        s.operandFlag = 1;
        break;
      }
      case kTokDot:
      case kTokDollar:
      case kTokAt:
        return fail(Problem::BadCharacter);
      case kTokEnd: {
        io::ListRecord head;
        head << " TRANS(KT)" << s.kt << "   IQT(I),I=1,NQ" << s.nq;
        listQueue(s, head);
        TRANS(s);
        return;
      }
      default:
        if (!queue(kind)) return fail(Problem::TokenQueueFull);
        s.operandFlag = 0;
        break;
    }
  }
}

}  // namespace tervin
