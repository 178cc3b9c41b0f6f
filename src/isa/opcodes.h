// The instruction set: the format of an instruction (six 16-bit words), the
// operand codes that name its places, every opcode with its trace label, the
// width of the label's field in a trace line and the items the trace line
// shows, which opcodes the interpreter's fast switch and the generated code
// compute themselves, and the queue codes of the compiler that stand for an
// opcode. The compiler, the interpreter, the code generator, the image reader
// and the checker all read the format from here. a and b are the values of
// operands A and B, r the result register.
// Opcodes absent from the list (7-9, 27-40, 54-99, and anything below 1) are
// never produced by the compiler: the executor fetches their operands and
// otherwise does nothing.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <string_view>

namespace tervin {

// ---- Operand codes -----------------------------------------------------------
// An operand is one word naming a place: q = code / 1000 selects the table
// and code - 1000 q + 1 is the 1-based index in it; q 1..5 together are the
// value store (point n has code 999 + n). Any other code names no place (the
// executor reads it as 0.0 with quality 0 and never stores into it).
enum class Place : uint8_t { None, Point, Cons, Sym, Tcon, Tval };

inline constexpr int kPointCodes = 1000;      // point n (1..5000): 999 + n
inline constexpr int kConsCodes = 6000;       // named constant j (CONS): 5999 + j
inline constexpr int kSymCodes = 7000;        // symbol j (SYM): 6999 + j
inline constexpr int kTconCodes = 8000;       // literal j (TCON): 7999 + j
inline constexpr int kTvalCodes = 9000;       // temporary j (TVAL): 8999 + j
inline constexpr int kLastOperandCode = 9999;

constexpr int pointCode(int n) { return kPointCodes - 1 + n; }
constexpr int consCode(int j) { return kConsCodes - 1 + j; }
constexpr int symCode(int j) { return kSymCodes - 1 + j; }
constexpr int tconCode(int j) { return kTconCodes - 1 + j; }
constexpr int tvalCode(int j) { return kTvalCodes - 1 + j; }

// True for the codes of a place; the queue holds operators and functions
// beside them.
constexpr bool isOperandCode(int code) { return code >= kPointCodes && code <= kLastOperandCode; }

struct Operand {
  Place place = Place::None;
  int index = 0;  // point number 1..5000, else the entry 1..1000 of the table
};

// The place a code names. The index is not held to a table's storage: the
// reader checks it against the table it reads.
constexpr Operand decodeOperand(int code) {
  if (!isOperandCode(code)) return {};
  if (code < kConsCodes) return {Place::Point, code - (kPointCodes - 1)};
  const int q = code / 1000;
  return {static_cast<Place>(q - 4), code - 1000 * q + 1};
}

}  // namespace tervin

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

// Which code computes an opcode besides the interpreter's general routine.
// Fast: the interpreter's run switch computes it in registers with the one
// definition of executor/scalar.h (falling back to the general routine on a
// failure). Inline: the generated code computes it in machine code. Call:
// the generated code calls the library's routine for it directly (the steam
// functions, the table functions), without the interpreter's. Any other
// opcode of the set goes from the generated code through the interpreter's
// routine.
enum Path : uint8_t { kGeneral = 0, kFast = 1, kInline = 2, kCall = 4 };

struct OpInfo {
  std::string_view label;
  uint8_t width;
  Trace trace;
  uint8_t paths = kGeneral;  // Path bits
};

inline constexpr int kLastOp = 53;

// Indexed by opcode 0..53.
inline constexpr std::array<OpInfo, kLastOp + 1> kOps = [] {
  std::array<OpInfo, kLastOp + 1> t{};
  for (auto& e : t) e = {"", 0, Trace::None, kGeneral};
  t[kAdd] = {"+", 5, Trace::Binary, kFast | kInline};
  t[kSub] = {"-", 5, Trace::Binary, kFast | kInline};
  t[kMul] = {"*", 5, Trace::Binary, kFast | kInline};
  t[kDiv] = {"/", 5, Trace::Binary, kFast | kInline};
  t[kPow] = {"**", 5, Trace::Binary, kFast | kInline};
  t[kMove] = {"=", 5, Trace::Move, kFast | kInline};
  t[kNeg] = {"- =", 5, Trace::Unary, kFast | kInline};
  t[kAbs] = {"ABS", 5, Trace::Unary, kFast | kInline};
  t[kSin] = {"SIN", 5, Trace::Unary};
  t[kCos] = {"COS", 5, Trace::Unary};
  t[kTan] = {"TAN", 5, Trace::Unary};
  t[kSqrt] = {"SQRT", 5, Trace::Unary, kFast | kInline};
  t[kAlog] = {"ALOG", 5, Trace::Unary};
  t[kExp] = {"EXP", 5, Trace::Unary};
  t[kAtan] = {"ATAN", 5, Trace::Unary};
  t[kHslp] = {"HSLP", 6, Trace::Unary, kCall};
  t[kHsvp] = {"HSVP", 6, Trace::Unary, kCall};
  t[kPslt] = {"PSLT", 6, Trace::Unary, kCall};
  t[kTslp] = {"TSLP", 6, Trace::Unary, kCall};
  t[kHpt] = {"HPT", 5, Trace::Binary, kCall};
  t[kMax] = {"MAX", 5, Trace::Binary, kFast | kInline};
  t[kMin] = {"MIN", 5, Trace::Binary, kFast | kInline};
  t[kAlog10] = {"ALOG10", 7, Trace::Unary};
  t[kSwiSave] = {"SWI", 4, Trace::Saving, kInline};
  t[kSwi] = {"SWI", 4, Trace::Binary, kInline};
  t[kIfSave] = {"IF", 4, Trace::Saving, kInline};
  t[kIf] = {"IF", 4, Trace::Binary};
  t[kGasSave1] = {"HGAST", 6, Trace::Saving, kInline};
  t[kGasSave2] = {"HGAST", 6, Trace::Saving, kInline};
  t[kGas] = {"HGAST", 6, Trace::Gas};
  t[kInterSave1] = {"INTER", 6, Trace::Saving, kInline};
  t[kInterSave2] = {"INTER", 6, Trace::Saving, kInline};
  t[kInterSave3] = {"INTER", 6, Trace::Saving, kInline};
  t[kInter] = {"INTER", 6, Trace::Inter};
  t[kCurveSave] = {"FUNC3", 6, Trace::Saving, kInline};
  t[kCurve] = {"FUNC3", 6, Trace::Curve};
  return t;
}();

// User table functions (opcode 100 + j).
inline constexpr OpInfo kTableOp = {"FANC", 5, Trace::Unary, kCall};
constexpr int tableOpcode(int j) { return kTableBase + j; }

// The entry of an opcode: its row, the table functions' row, or an empty row.
constexpr const OpInfo& opInfo(int op) {
  if (op >= kTableBase) return kTableOp;
  return kOps[static_cast<size_t>(op >= 0 && op <= kLastOp ? op : 0)];
}
constexpr bool takesPath(int op, Path p) { return (opInfo(op).paths & p) != 0; }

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

namespace tervin {

// ---- Queue codes that stand for an opcode ------------------------------------
// The compiler's token queue holds operand codes, the operator codes below and
// function codes. The four arithmetic operators and the pending power mark
// (the "(" code that replaces "**") give opcodes 1..5; built-in function k
// gives opcode 10 + k, user table function j opcode 100 + j.
inline constexpr int kCodePlus = 3;
inline constexpr int kCodeMinus = 4;
inline constexpr int kCodeStar = 5;
inline constexpr int kCodeSlash = 6;
inline constexpr int kCodeOpen = 7;           // "(", the rewritten "=", a pending power
inline constexpr int kBuiltinBase = 10000;    // queue code of built-in k: 10000 + k
inline constexpr int kUserFuncBase = 10100;   // queue code of user table function j: 10100 + j

// Function codes: built-ins and user table functions (10000..11999).
constexpr bool isFunctionCode(int code) { return code / 2000 == 5; }

// Opcode of the binary operator at a queue slot (+ - * / or the power mark).
constexpr int operatorOpcode(int code) { return code - kCodePlus + exec::kAdd; }
// Opcode of a one-argument built-in, of HPT, MAX or MIN, or of a user table
// function, from its function code.
constexpr int functionOpcode(int code) {
  return code <= kUserFuncBase ? code - kBuiltinBase + exec::kNeg : code - kUserFuncBase + exec::kTableBase;
}

// One three-address instruction: six signed 16-bit words. The getters of a
// word that means something only for some opcodes check the opcode.
struct Instruction {
  int16_t a = 0;       // word 1: first operand code
  int16_t op = 0;      // word 2: opcode
  int16_t b = 0;       // word 3: second operand code
  int16_t r = 0;       // word 4: result code
  int16_t mark = 0;    // word 5: statement marker (reset of the quality accumulator when > 0)
  int16_t status = 0;  // word 6: status of the last execution (0 ok, 1..5 failures, 6 steam inputs out of reach)

  bool isTableCall() const { return op >= exec::kTableBase; }
  // j of a call of user table function j.
  int tableFunction() const {
    assert(isTableCall());
    return op - exec::kTableBase;
  }
  // The operand code of the relation word of IF(x, rel, y): a symbol whose
  // name is the word.
  int relation() const {
    assert(op == exec::kIf);
    return a;
  }
};

}  // namespace tervin
