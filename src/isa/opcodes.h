// The instruction set of the executor: every opcode with its trace label, the
// width of the label's field in a trace line and the items the trace line
// shows. a and b are the values of operands A and B, r the result register.
// Opcodes absent from the list (7-9, 27-40, 54-99, and anything below 1) are
// never produced by the compiler: the executor fetches their operands and
// otherwise does nothing.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tervin::exec {

enum Op : int {
  kAdd = 1,       // r = a + b
  kSub = 2,       // r = a - b
  kMul = 3,       // r = a * b
  kDiv = 4,       // r = a / b; |b| <= 0 fails with status 1
  kPow = 5,       // r = a ** b: integer exponents by repeated multiplication, else exp(ln a * b)
  kMove = 6,      // r = a
  kNeg = 10,      // r = -a
  kAbs = 11,      // r = |a|
  kSin = 12,      // r = sin a (radians)
  kCos = 13,      // r = cos a
  kTan = 14,      // r = sin a / cos a
  kSqrt = 15,     // r = sqrt a; a < 0 fails with status 5
  kAlog = 16,     // r = ln a; a <= 0 fails with status 3
  kExp = 17,      // r = e ** a; |a| > 80 fails with status 4
  kAtan = 18,     // r = tan a (the language's ATAN is the tangent)
  kHslp = 19,     // r = saturated-liquid enthalpy at gauge pressure a, kcal/kg
  kHsvp = 20,     // r = saturated-vapour enthalpy at gauge pressure a, kcal/kg
  kPslt = 21,     // r = saturation gauge pressure at a deg C
  kTslp = 22,     // r = saturation temperature at gauge pressure a, deg C
  kHpt = 23,      // r = enthalpy at gauge pressure a and b deg C, kcal/kg
  kMax = 24,      // r = a, or b when a < b
  kMin = 25,      // r = a, or b when b < a
  kAlog10 = 26,   // r = log10 a; a <= 0 reports message 23 without a status
  kSwiSave = 41,  // SWI(x, y, s): saves x
  kSwi = 42,      // r = x, or y (= a) when s (= b) > 0
  kIfSave = 43,   // IF(x, rel, y): saves x
  kIf = 44,       // r = 1 when x rel y holds (rel = name of A), else 0
  kGasSave1 = 45, // HGAST: saves single(t + 273.15 K) and fN2
  kGasSave2 = 46, // HGAST: saves fO2 and fH2O
  kGas = 47,      // r = flue-gas enthalpy with fCO2 (= a) and fSO2 (= b), kcal/kg
  kInterSave1 = 48,  // INTER: saves m, x
  kInterSave2 = 49,  // INTER: saves x1, x2
  kInterSave3 = 50,  // INTER: saves x3, y1
  kInter = 51,       // INTER: y2 = a, y3 = b; r = parabola (m > 1.5) or line through the points
  kCurveSave = 52,   // FUNC3(n, x, y): saves n
  kCurve = 53,       // r = plant curve n at x = a, y = b
  kTableBase = 100,  // 100 + j: r = user table function j of the task at a
};

// What a trace line shows after the label.
enum class Trace : uint8_t {
  None,    // not an instruction of the set: nothing happens
  Saving,  // stores the stale result register, writes no trace line
  Binary,  // name of B, a, b, r
  Move,    // a, a
  Unary,   // a, r
  Gas,     // name of B, the four saved arguments, single(a), single(b), r
  Inter,   // name of B, x, x1, x2, x3, y1, y2, y3, r
  Curve,   // name of B, x, y, r
};

struct OpInfo {
  std::string_view label;
  uint8_t width;
  Trace trace;
};

inline constexpr int kLastOp = 53;

// Indexed by opcode 0..53.
inline constexpr std::array<OpInfo, kLastOp + 1> kOps = [] {
  std::array<OpInfo, kLastOp + 1> t{};
  for (auto& e : t) e = {"", 0, Trace::None};
  t[kAdd] = {"+", 5, Trace::Binary};
  t[kSub] = {"-", 5, Trace::Binary};
  t[kMul] = {"*", 5, Trace::Binary};
  t[kDiv] = {"/", 5, Trace::Binary};
  t[kPow] = {"**", 5, Trace::Binary};
  t[kMove] = {"=", 5, Trace::Move};
  t[kNeg] = {"- =", 5, Trace::Unary};
  t[kAbs] = {"ABS", 5, Trace::Unary};
  t[kSin] = {"SIN", 5, Trace::Unary};
  t[kCos] = {"COS", 5, Trace::Unary};
  t[kTan] = {"TAN", 5, Trace::Unary};
  t[kSqrt] = {"SQRT", 5, Trace::Unary};
  t[kAlog] = {"ALOG", 5, Trace::Unary};
  t[kExp] = {"EXP", 5, Trace::Unary};
  t[kAtan] = {"ATAN", 5, Trace::Unary};
  t[kHslp] = {"HSLP", 6, Trace::Unary};
  t[kHsvp] = {"HSVP", 6, Trace::Unary};
  t[kPslt] = {"PSLT", 6, Trace::Unary};
  t[kTslp] = {"TSLP", 6, Trace::Unary};
  t[kHpt] = {"HPT", 5, Trace::Binary};
  t[kMax] = {"MAX", 5, Trace::Binary};
  t[kMin] = {"MIN", 5, Trace::Binary};
  t[kAlog10] = {"ALOG10", 7, Trace::Unary};
  t[kSwiSave] = {"SWI", 4, Trace::Saving};
  t[kSwi] = {"SWI", 4, Trace::Binary};
  t[kIfSave] = {"IF", 4, Trace::Saving};
  t[kIf] = {"IF", 4, Trace::Binary};
  t[kGasSave1] = {"HGAST", 6, Trace::Saving};
  t[kGasSave2] = {"HGAST", 6, Trace::Saving};
  t[kGas] = {"HGAST", 6, Trace::Gas};
  t[kInterSave1] = {"INTER", 6, Trace::Saving};
  t[kInterSave2] = {"INTER", 6, Trace::Saving};
  t[kInterSave3] = {"INTER", 6, Trace::Saving};
  t[kInter] = {"INTER", 6, Trace::Inter};
  t[kCurveSave] = {"FUNC3", 6, Trace::Saving};
  t[kCurve] = {"FUNC3", 6, Trace::Curve};
  return t;
}();

// User table functions (opcode 100 + j).
inline constexpr OpInfo kTableOp = {"FANC", 5, Trace::Unary};

// Run-time failures: status word, message number and whose name the message
// shows, with the label of the failure's trace line.
struct FailInfo {
  int message;
  bool nameOfB;  // the divisor's name (division) instead of A's
  std::string_view label;
  uint8_t width;
};

inline constexpr std::array<FailInfo, 6> kFails = {{
    {0, false, "", 0},
    {21, true, "/", 5},      // 1: division by zero; trace: name of B, a, b
    {24, false, "**", 4},    // 2: power above 1e30; trace: b, r
    {23, false, "ALOG", 5},  // 3: logarithm of a value <= 0; trace: a
    {24, false, "EXP", 5},   // 4: exponential argument above 80; trace: a
    {22, false, "SQRT", 5},  // 5: square root of a negative value; trace: a
}};

// Status of a steam function whose inputs F010 could not bring into range (a
// NaN, both pressure and temperature to be found, a temperature to be found
// below the triple point). Unlike the failures above it has no message of its
// own (F010 prints its range message) and the result is stored, with the
// status in its quality word.
inline constexpr int kStatusSteamUnresolved = 6;

// Single-precision constants of the power rule and the exponential limit.
inline constexpr double kPowRound = 0.0010000000474974513;       // 0.001f
inline constexpr double kPowIntTol = 9.999999747378752e-05;      // 1e-4f
inline constexpr double kPowOverflow = 1.0000000150474662e+30;   // 1e30f
// 0 deg C in kelvin, held in single precision (the flue-gas temperature).
inline constexpr double kKelvin = 273.1499938964844;              // 273.15f
inline constexpr double kExpLimit = 80.0;
// Smallest determinant or abscissa difference taken as non-zero (1e-20f).
inline constexpr double kTiny = 9.999999682655225e-21;

}  // namespace tervin::exec
