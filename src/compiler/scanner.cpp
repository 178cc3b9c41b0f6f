// Token scanner of the formula language: character classes, the character
// reader over the assembled statement text and the tokeniser shared by the
// four section parsers (*VALUE, *CONS, *FUNC, *FORM).
#include "compiler/scanner.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "diag/mess.h"
#include "diag/tracker.h"

namespace tervin {
namespace {

// The two rows of the class table; the class of a character is its column in
// either row, so upper and lower case letters share a class.
constexpr std::string_view kUpperRow = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ+-*/(),.=$@ ";
constexpr std::string_view kLowerRow = "0123456789abcdefghijklmnopqrstuvwxyz+-*/(),.=$@ ";
static_assert(kUpperRow.size() == 48 && kLowerRow.size() == 48);

constexpr int kClassOther = 99;
constexpr int kClassDot = 43;
constexpr int kClassE = 14;
constexpr int kClassPlus = 36;
constexpr int kClassMinus = 37;
constexpr int kClassBlank = 47;
constexpr int kLastLetter = 35;
constexpr int kMaxNameChars = 8;

// Byte -> class, built once from the two rows at compile time.
constexpr std::array<int, 256> kClassTable = [] {
  std::array<int, 256> t{};
  t.fill(kClassOther);
  for (int c = 0; c < 48; ++c) {
    t[static_cast<unsigned char>(kUpperRow[c])] = c;
    t[static_cast<unsigned char>(kLowerRow[c])] = c;
  }
  return t;
}();

// Statement length word L, held within the statement storage (1..701), so
// that positions 1..L-1 are always inside stmt[1..700].
int clampedLength(const State& s) {
  int l = s.scanLength;
  if (l < 1) l = 1;
  if (l > kStmtChars + 1) l = kStmtChars + 1;
  return l;
}

// Reads the next character and its class into the scanner state.
int readClass(State& s) {
  char ch;
  NEXTCH(s, ch);
  return s.curClass;
}

// A number of the statement text at from..to whose exponent has no digits
// (the letter E is eaten and no exponent applied), or whose value lies
// outside the single-precision range the power of ten is taken in.
void checkNumber(State& s, int from, int to, double mantissa, double value, bool exponentDigits,
                 bool exponentLetter) {
  const bool noDigits = exponentLetter && !exponentDigits;
  const double a = std::fabs(value);
  const bool outOfRange = !std::isfinite(value) || a > FLT_MAX || (a > 0.0 && a < FLT_MIN) ||
                          (value == 0.0 && mantissa != 0.0);
  if (!noDigits && !outOfRange) return;  // every number of a plant passes here: format only to report
  const std::string_view text(&s.stmt[from], static_cast<size_t>(std::max(to - from + 1, 0)));
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.9g", value);
  if (noDigits) note(s, Problem::ExponentWithoutDigits, {from, to}, {text, shown});
  if (outOfRange) note(s, Problem::ConstantOutOfRange, {from, to}, {text, shown});
}

}  // namespace

int CHCLAS(char ch) { return kClassTable[static_cast<unsigned char>(ch)]; }

void NEXTCH(State& s, char& ch) {
  const int l = clampedLength(s);
  if (s.ira < 0) s.ira = 0;
  // Past the end the position is held at L + 1: every further read is "!".
  if (s.ira <= l) ++s.ira;
  if (s.ira == l) {
    ch = ' ';
  } else if (s.ira > l) {
    ch = '!';
  } else {
    ch = s.stmt[s.ira];
  }
  s.curChar = ch;
  s.curClass = CHCLAS(ch);
}

void GETTOK(State& s, Name8& name, double& value, int& kind, int& error) {
  error = 0;
  name = blankName();

  int k;
  do {
    k = readClass(s);
  } while (k == kClassBlank);
  const int from = s.ira;

  if (k <= 9) {
    bool exponentLetter = false, exponentDigits = false;
    double mantissa = 0.0;
    // Unsigned number: integer digits, fraction, exponent; accumulated in
    // double, the power of ten in single precision.
    double v = k;
    k = readClass(s);
    while (k <= 9) {
      v = v * 10.0 + k;
      k = readClass(s);
    }
    if (k == kClassDot) {
      double f = 1.0;
      k = readClass(s);
      while (k <= 9) {
        f = f * 0.1;
        v = v + k * f;
        k = readClass(s);
      }
    }
    mantissa = v;
    if (k == kClassE) {
      exponentLetter = true;
      int sign = 1;
      int e = 0;
      bool exponent = true;
      k = readClass(s);
      if (k == kClassPlus) {
        k = readClass(s);
      } else if (k == kClassMinus) {
        sign = -1;
        k = readClass(s);
      } else if (k > 9) {
        exponent = false;  // "2EX": the E is eaten, no exponent
      }
      if (exponent) {
        // Beyond 99 single-precision powers are already infinite or zero;
        // the cap keeps the count from overflowing.
        while (k <= 9) {
          exponentDigits = true;
          if (e < 1000) e = e * 10 + k;
          k = readClass(s);
        }
        float p = 1.0f;
        for (int i = 0; i < e && i < 100; ++i) p = sign > 0 ? p * 10.0f : p / 10.0f;
        v = v * static_cast<double>(p);
      }
    }
    value = v;
    kind = kTokNumber;
    --s.ira;  // the first character after the number is read again
    if (recording(s)) {
      trackToken(s, from, s.ira);
      checkNumber(s, from, s.ira, mantissa, v, exponentDigits, exponentLetter);
    }
    return;
  }

  if (k <= kLastLetter) {
    name[0] = s.curChar;
    int n = 1;
    k = readClass(s);
    while (k <= kLastLetter) {
      if (n == kMaxNameChars) {
        const char ninth = s.curChar;
        error = 1;
        if (recording(s)) {
          // The whole name, up to the first character that is no letter or digit.
          int to = s.ira;
          const int last = std::min(s.scanLength - 1, kStmtChars);
          while (to < last && CHCLAS(s.stmt[to + 1]) <= kLastLetter) ++to;
          const std::string_view whole(&s.stmt[from], static_cast<size_t>(to - from + 1));
          raise(s, Problem::NameTooLong, std::string_view(&ninth, 1), {from, to}, {whole});
        } else {
          MESS(s, 17, std::string_view(&ninth, 1));
        }
        return;
      }
      name[n++] = s.curChar;
      k = readClass(s);
    }
    kind = kTokName;
    --s.ira;
    trackToken(s, from, s.ira);
    return;
  }

  if (k == kClassOther) k = kClassBlank;
  kind = k - 33;
  name[0] = s.curChar;
  trackToken(s, from, s.ira);
}

}  // namespace tervin
