// The scalar semantics of the simple operations: the opcodes the instruction
// table marks kFast (isa/opcodes.h). One definition serves the interpreter's
// general routine (operate), its straight runs (XQTRUN) and the power that
// the generated code takes inline; the generated code's machine code for the
// opcodes marked kInline gives these bits (the differential tests and the
// fuzz target compare them).
#pragma once

#include <cmath>
#include <cstdint>

#include "isa/opcodes.h"

namespace tervin::exec {

// Sum and product with the hardware's operand order pinned: A is the first
// operand, so when both operands are NaN the result carries A's payload in
// every build (a compiler may otherwise commute them), and the generated code
// gives the same bits.
inline double sum(double a, double b) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  asm("addsd %1, %0" : "+x"(a) : "x"(b));
  return a;
#else
  return a + b;
#endif
}
inline double product(double a, double b) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  asm("mulsd %1, %0" : "+x"(a) : "x"(b));
  return a;
#else
  return a * b;
#endif
}

// Exponents that count as an integer up to this are applied inline.
inline constexpr int kSmallPower = 16;

// A power whose exponent counts as an integer n of at most kSmallPower and
// whose steps stay within the limit: r = 1.0, then n multiplications by a
// (divisions for b < 0), the same operations in the same order as the
// general power of the interpreter, which leaves its loop early only once
// the remaining steps are known to repeat the value in hand, so the full
// loop gives the same bits. Anything else (a fractional exponent, a large n,
// a step above 1e30) returns false and leaves r alone, for the general power
// to decide.
inline bool smallIntegerPower(double a, double b, double& r) {
  const double mag = std::fabs(b);
  const double rounded = mag + kPowRound;
  if (!(rounded < kSmallPower + 1.0)) return false;
  const int32_t n = static_cast<int32_t>(rounded);
  if (!(mag - n < kPowIntTol)) return false;
  const bool up = b > 0.0;
  double x = 1.0;
  for (int32_t k = 0; k < n; ++k) {
    x = up ? product(x, a) : x / a;
    if (std::fabs(x) > kPowOverflow) return false;
  }
  r = x;
  return true;
}

// The operation of a kFast opcode: true with r set when it succeeds; false
// with r untouched for a failure (division by zero, the square root of a
// negative value, a power beyond the small integer ones), which the general
// routine decides and reports, and for every opcode the table does not mark
// kFast.
inline bool simpleOperation(int op, double a, double b, double& r) {
  switch (op) {
    case kAdd: r = sum(a, b); return true;
    case kSub: r = a - b; return true;
    case kMul: r = product(a, b); return true;
    case kDiv:
      if (std::fabs(b) <= 0.0) return false;  // status 1
      r = a / b;
      return true;
    case kPow: return smallIntegerPower(a, b, r);
    case kMove: r = a; return true;
    case kNeg: r = -a; return true;
    case kAbs: r = std::fabs(a); return true;
    case kMax: r = a < b ? b : a; return true;
    case kMin: r = b < a ? b : a; return true;
    case kSqrt:
      if (a < 0.0) return false;  // status 5
      r = std::sqrt(a);
      return true;
    default: return false;
  }
}

}  // namespace tervin::exec
