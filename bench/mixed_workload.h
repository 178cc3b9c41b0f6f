// The mixed formula workload of the benchmarks: per task 172 seeded random
// statements of 2 to 6 operations, + - * / in the ratio 30:25:25:12 and the
// remaining 8 in MAX, ABS, SQRT and small integer powers, over named inputs,
// results of earlier statements, literals and named constants. One
// description renders it as a formula source, as muparser expressions and as
// C++ (the native floor, generated at build time), so that every engine
// computes the same operations.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tervin::bench {

inline constexpr int kMixedStatements = 172;
inline constexpr int kMixedInputs = 100;  // points 1..100
inline constexpr int kMixedResultBase = 200;  // results of task t: points 200 + 172 (t - 1) + 1 ...
inline constexpr int kMixedMaxOperations = 700;  // the instruction capacity of a task
inline constexpr double kMixedConstants[] = {1.5, 0.75, 2.25, 1.125, 0.5};

// Input point i holds 1 + i / 4.
inline double mixedInput(int i) { return 1.0 + i * 0.25; }

struct Operand {
  enum Kind { Input, Result, Literal, Constant } kind;
  int index;  // point number, constant number (1..5), or the literal's value * 4
  double literal() const { return index / 4.0; }
};

// One operation applied to the running value x of a statement.
struct Operation {
  enum Kind { Add, Sub, Mul, Div, Max, Abs, Sqrt, Pow } kind;
  Operand operand;  // second operand (Add..Max), the argument of Sqrt, unused for Abs
  int exponent = 2;  // Pow
};

struct Statement {
  int target;  // point number
  Operand first;
  std::vector<Operation> ops;
};

// Seeded generator (xorshift), the same on every machine.
class MixedRandom {
 public:
  explicit MixedRandom(uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 0x1234567ull) {}
  unsigned next(unsigned n) {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return static_cast<unsigned>(x_ % n);
  }

 private:
  uint64_t x_;
};

// Task t (1..7) of the workload.
inline std::vector<Statement> mixedTask(int t) {
  MixedRandom rnd(static_cast<uint64_t>(t));
  const int base = kMixedResultBase + kMixedStatements * (t - 1);
  std::vector<Statement> out;
  auto operand = [&](int k, bool divisor) {
    const unsigned c = rnd.next(100);
    // Divisors are never results, so that no statement divides by zero.
    if (c < 45 || (divisor && c < 70)) return Operand{Operand::Input, 1 + static_cast<int>(rnd.next(kMixedInputs))};
    if (c < 70 && k > 0) return Operand{Operand::Result, base + 1 + static_cast<int>(rnd.next(static_cast<unsigned>(k)))};
    if (c < 85) return Operand{Operand::Literal, 1 + static_cast<int>(rnd.next(40))};
    return Operand{Operand::Constant, 1 + static_cast<int>(rnd.next(5))};
  };
  // The values as the statements compute them, so that no power of the
  // workload leaves the range where it succeeds.
  std::vector<double> value(static_cast<size_t>(base + kMixedStatements + 1), 0.0);
  for (int i = 1; i <= kMixedInputs; ++i) value[static_cast<size_t>(i)] = mixedInput(i);
  auto valueOf = [&](const Operand& o) {
    switch (o.kind) {
      case Operand::Input:
      case Operand::Result: return value[static_cast<size_t>(o.index)];
      case Operand::Literal: return o.literal();
      case Operand::Constant: return kMixedConstants[o.index - 1];
    }
    return 0.0;
  };
  for (int k = 0; k < kMixedStatements; ++k) {
    Statement s{base + 1 + k, operand(k, false), {}};
    double x = valueOf(s.first);
    const int n = 2 + static_cast<int>(rnd.next(5));
    for (int j = 0; j < n; ++j) {
      const unsigned w = rnd.next(100);
      Operation op{};
      if (w < 30) op.kind = Operation::Add;
      else if (w < 55) op.kind = Operation::Sub;
      else if (w < 80) op.kind = Operation::Mul;
      else if (w < 92) op.kind = Operation::Div;
      else if (w < 94) op.kind = Operation::Max;
      else if (w < 96) op.kind = Operation::Abs;
      else if (w < 98) op.kind = Operation::Sqrt;
      else op.kind = Operation::Pow;
      // SQRT takes an input, so that its argument is never negative.
      op.operand = op.kind == Operation::Sqrt ? Operand{Operand::Input, 1 + static_cast<int>(rnd.next(kMixedInputs))}
                                              : operand(k, op.kind == Operation::Div);
      op.exponent = 2 + static_cast<int>(rnd.next(2));
      if (op.kind == Operation::Pow && !(std::fabs(x) < 1e6)) op.kind = Operation::Abs;
      const double b = valueOf(op.operand);
      switch (op.kind) {
        case Operation::Add: x = x + b; break;
        case Operation::Sub: x = x - b; break;
        case Operation::Mul: x = x * b; break;
        case Operation::Div: x = x / b; break;
        case Operation::Max: x = x < b ? b : x; break;
        case Operation::Abs: x = std::fabs(x); break;
        case Operation::Sqrt: x = x + std::sqrt(b); break;
        case Operation::Pow: x = op.exponent == 2 ? x * x : x * x * x; break;
      }
      s.ops.push_back(op);
    }
    value[static_cast<size_t>(s.target)] = x;
    out.push_back(s);
  }
  // A task holds at most 700 instructions: statements give up operations
  // from the end while the task has more.
  auto count = [&] {
    int n = 0;
    for (const Statement& st : out)
      for (const Operation& op : st.ops) n += op.kind == Operation::Sqrt ? 2 : 1;
    return n;
  };
  for (size_t k = out.size(); k-- > 0 && count() > kMixedMaxOperations;)
    while (out[k].ops.size() > 2 && count() > kMixedMaxOperations) out[k].ops.pop_back();
  return out;
}

// Operations of a task as the formula compiler counts them (instructions):
// SQRT(a) added to x is two.
inline int mixedOperations(const std::vector<Statement>& task) {
  int n = 0;
  for (const Statement& s : task)
    for (const Operation& op : s.ops) n += op.kind == Operation::Sqrt ? 2 : 1;
  return n;
}

// Default tag of point n.
inline std::string mixedTag(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, n < 1000 ? "VALUE%03d" : "VALU%04d", n);
  return buf;
}

inline std::string literalText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  std::string s = buf;
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// The operand in a language: `var` names a point, `cons` a constant.
template <typename Var, typename Cons>
std::string operandText(const Operand& o, Var var, Cons cons) {
  switch (o.kind) {
    case Operand::Input:
    case Operand::Result: return var(o.index);
    case Operand::Literal: return literalText(o.literal());
    case Operand::Constant: return cons(o.index);
  }
  return "";
}

enum class Dialect { Formula, Muparser, Cpp };

// A statement in a language, operations applied left to right. For the
// formula language the result is one or more lines assigning the target:
// calls take names (or arguments without parentheses), so a running value
// that is an expression is first stored into the target. For muparser it is the expression, for C++ the
// assignment `target = expression;`.
template <typename Var, typename Cons>
std::string statementText(const Statement& s, Dialect d, Var var, Cons cons) {
  const std::string target = var(s.target);
  std::string lines, x = operandText(s.first, var, cons);
  bool simple = true;  // x is a name or a number
  for (const Operation& op : s.ops) {
    const std::string b = operandText(op.operand, var, cons);
    const bool call = op.kind == Operation::Abs || op.kind == Operation::Sqrt || op.kind == Operation::Max;
    if (d == Dialect::Formula && !simple && (call || x.size() > 48)) {
      // A call takes a name, and a source line holds 80 columns: the
      // running value goes into the target first.
      lines += target + "=" + x + "\n";
      x = target;
    }
    switch (op.kind) {
      case Operation::Add: x = "(" + x + ")+" + b; break;
      case Operation::Sub: x = "(" + x + ")-" + b; break;
      case Operation::Mul: x = "(" + x + ")*" + b; break;
      case Operation::Div: x = "(" + x + ")/" + b; break;
      case Operation::Abs:
        x = (d == Dialect::Cpp ? "std::fabs(" : d == Dialect::Muparser ? "abs(" : "ABS(") + x + ")";
        break;
      case Operation::Sqrt:
        x = (d == Dialect::Formula ? x : "(" + x + ")") + "+" + (d == Dialect::Cpp ? "std::sqrt(" : d == Dialect::Muparser ? "sqrt(" : "SQRT(") + b + ")";
        break;
      case Operation::Pow:
        if (d == Dialect::Cpp) {
          x = op.exponent == 2 ? "sq(" + x + ")" : "cube(" + x + ")";
        } else {
          x = "(" + x + ")" + (d == Dialect::Muparser ? "^" : "**") + std::to_string(op.exponent);
        }
        break;
      case Operation::Max:
        x = (d == Dialect::Cpp ? "std::max<double>(" : d == Dialect::Muparser ? "max(" : "MAX(") + x + "," + b + ")";
        break;
    }
    simple = false;
  }
  switch (d) {
    case Dialect::Formula: return lines + target + "=" + x + "\n";
    case Dialect::Muparser: return x;
    case Dialect::Cpp: return target + " = " + x + ";";
  }
  return x;
}

}  // namespace tervin::bench
