// The free-format scanner for names and numbers: a table-driven state machine
// over ten character classes. NUMSCN reads numbers in single precision (8
// significant digits), NUMSCD in double precision (16 digits, "D" exponents).
// Mode 2 collects a name without the state machine.
#include "frontend/numscan.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace tervin {
namespace {

// ---- character classes -------------------------------------------------------
// The defining strings: the first two characters bound the digit range (class
// 1); each following pair of characters is one class, 2 to 9. Every other byte
// is class 10. The double-precision scanner adds a ninth pair ("D", "d") that
// is folded into the exponent-letter class 6.
constexpr std::string_view kClassDefSingle = "09  (=+-..Ee,,)/**";
constexpr std::string_view kClassDefDouble = "09  (=+-..Ee,,)/**Dd";

enum Class : uint8_t {
  kDigitClass = 1,  // 0..9
  kBlank = 2,       // " "
  kOpen = 3,        // "(" "="
  kSignChar = 4,    // "+" "-"
  kPoint = 5,       // "."
  kExpLetter = 6,   // "E" "e" (and "D" "d" in double precision)
  kComma = 7,       // ","
  kClose = 8,       // ")" "/"
  kStar = 9,        // "*"
  kOther = 10,
};

using ClassTable = std::array<uint8_t, 256>;

constexpr ClassTable buildClasses(std::string_view def) {
  ClassTable t{};
  for (auto& c : t) c = kOther;
  for (int c = static_cast<unsigned char>(def[0]); c <= static_cast<unsigned char>(def[1]); ++c)
    t[static_cast<size_t>(c)] = kDigitClass;
  for (size_t pair = 0; 2 + 2 * pair + 1 < def.size(); ++pair) {
    const uint8_t cls = pair < 8 ? static_cast<uint8_t>(pair + 2) : uint8_t{kExpLetter};
    t[static_cast<unsigned char>(def[2 + 2 * pair])] = cls;
    t[static_cast<unsigned char>(def[3 + 2 * pair])] = cls;
  }
  return t;
}

constexpr ClassTable kClassesSingle = buildClasses(kClassDefSingle);
constexpr ClassTable kClassesDouble = buildClasses(kClassDefDouble);

// ---- transition table ------------------------------------------------------
// States: 1 start (or sign after a name), 2 name, 3 name full (8 characters),
// 4 exponent digits, 5 integer digits, 6 fraction digits, 7 exponent expected.
enum Action : uint8_t {
  kStop,      // end the scan at this character
  kSkip,      // nothing
  kSign,      // mantissa sign: "-" makes the number negative
  kExpSign,   // exponent sign
  kDigit,     // mantissa digit
  kFraction,  // fraction digit: counts a decimal, then as a digit
  kExpDigit,  // exponent digit
  kNameChar,  // append to WORD (state 3 once 8 characters are held)
  kDrop,      // consumed and ignored
};

struct Transition {
  Action action;
  uint8_t next;
  bool stopInMode0;  // mode 0 ends the number here instead
};

constexpr Transition S{kStop, 0, false};
constexpr Transition go(Action a, int next, bool mode0Stop = false) {
  return {a, static_cast<uint8_t>(next), mode0Stop};
}

// Rows: states 1..7 (row 0 unused). Columns: classes 1..10 (column 0 unused):
//   digit, blank, ( =, + -, ., E e, ",", ) /, *, other.
constexpr std::array<std::array<Transition, 11>, 8> kTransitions = {{
    {},
    {{S, go(kDigit, 5), go(kSkip, 1), go(kNameChar, 2), go(kSign, 1), go(kSkip, 6),
      go(kNameChar, 2), S, S, go(kNameChar, 2), go(kNameChar, 2)}},
    {{S, go(kDigit, 5), go(kSkip, 2), go(kSkip, 2), go(kSign, 1), go(kSkip, 6), go(kNameChar, 2),
      S, S, go(kNameChar, 2), go(kNameChar, 2)}},
    {{S, go(kDigit, 5), go(kSkip, 3), go(kSkip, 3), go(kSign, 1), go(kSkip, 6), go(kDrop, 3), S, S,
      go(kDrop, 3), go(kDrop, 3)}},
    {{S, go(kExpDigit, 4), S, S, S, S, S, S, S, S, S}},
    {{S, go(kDigit, 5), go(kSkip, 5, true), S, go(kExpSign, 7, true), go(kSkip, 6),
      go(kSkip, 7, true), S, S, S, S}},
    {{S, go(kFraction, 6), go(kSkip, 6), S, go(kExpSign, 7), S, go(kSkip, 7), S, S, S, S}},
    {{S, go(kExpDigit, 4), go(kSkip, 7), S, go(kExpSign, 7), S, S, S, S, S, S}},
}};

// ---- precision -------------------------------------------------------------

struct Single {
  using Real = float;
  static constexpr int kHeadDigits = 4;  // digits gathered in H
  static constexpr int kDigits = 8;      // significant digits kept
  static constexpr const ClassTable& classes = kClassesSingle;
};
struct Double {
  using Real = double;
  static constexpr int kHeadDigits = 8;
  static constexpr int kDigits = 16;
  static constexpr const ClassTable& classes = kClassesDouble;
};

// IVAL is limited to the single-precision values with bits 0xCEFFFF58 and
// 0x4EFFFF58, so that the truncation always fits in 32 bits.
constexpr float kIvalLimit = 2147462144.0f;
// The exponent accumulator saturates: larger exponents overflow or underflow
// every value anyway, and a wrapping 32-bit counter would produce arbitrary
// magnitudes from long digit strings.
constexpr int32_t kExponentCap = 1000000;

struct Accumulators {
  int32_t s = 1, t = 1, x = 0, n = 0, d = 0, h = 0, k = 0;
};

// Terminator code of the character that stopped a scan.
int terminatorCode(unsigned char ch, uint8_t cls) {
  if (cls == kComma) return 0;
  if (cls == kClose) return -1;
  if (ch == ' ') return 5;
  return ch;
}

int32_t limitedTrunc(double q) {
  if (q > kIvalLimit) q = kIvalLimit;
  if (q < -kIvalLimit) q = -kIvalLimit;
  return static_cast<int32_t>(q);
}

// Integer power of ten as an exact integer (0 <= e <= 8).
int64_t exactPow10(int e) {
  int64_t p = 1;
  while (e-- > 0) p *= 10;
  return p;
}

// Forms RVAL and IVAL from the accumulators.
void results(const Accumulators& a, float& rval, int& ival) {
  const float m = a.n <= Single::kHeadDigits
                      ? static_cast<float>(a.h)
                      : static_cast<float>(a.h * exactPow10(a.n - Single::kHeadDigits));
  const int e = a.t * a.x - a.d;
  const float mantissa = static_cast<float>(a.k) + m;
  // A zero mantissa is zero at any exponent (0 times an overflowed power
  // would otherwise give NaN).
  double v = 0.0;  // the exact product of the two single-precision factors
  if (mantissa != 0.0f) {
    const float p = static_cast<float>(std::pow(10.0, e));
    v = static_cast<double>(mantissa) * static_cast<double>(p);
  }
  rval = static_cast<float>(v);
  if (a.s == -1) rval = -rval;
  ival = limitedTrunc(a.s * (v + static_cast<double>(0.1f)));
}

void results(const Accumulators& a, double& rval, int& ival) {
  const double m = a.n <= Double::kHeadDigits
                       ? static_cast<double>(a.h)
                       : static_cast<double>(a.h) * static_cast<double>(exactPow10(a.n - Double::kHeadDigits));
  const int e = a.t * a.x - a.d;
  const double mantissa = static_cast<double>(a.k) + m;
  const double v = mantissa == 0.0 ? 0.0 : mantissa * std::pow(10.0, e);
  rval = a.s == -1 ? -v : v;
  ival = limitedTrunc(static_cast<float>(a.s * (v + 0.1)));
}

void digit(Accumulators& a, int delta, int headDigits, int digits) {
  ++a.n;
  if (a.n <= headDigits) {
    a.h = 10 * a.h + delta;
  } else if (a.n <= digits) {
    a.k = 10 * a.k + delta;
  } else {
    a.n = digits;
  }
}

// Steps ipos to the next character of the line; false past its end, with
// ipos left on the last character and itype -2 (the line ran out).
bool nextChar(int& ipos, int len, int& itype) {
  ++ipos;
  if (ipos <= len) return true;
  itype = -2;
  ipos = len;
  return false;
}

// Mode 2: collects a name up to "," or "/", skipping blanks.
void collectName(int& ipos, int nmax, int& ival, Name8& word, const char* line, int len, int& itype) {
  int count = 0;
  itype = -1;
  int examined = 0;
  for (; examined < nmax; ++examined) {
    if (!nextChar(ipos, len, itype)) {
      ival = count;
      return;
    }
    const char ch = line[ipos - 1];
    if (ch == ' ') continue;
    if (ch == ',') { itype = 0; ival = count; return; }
    if (ch == '/') { itype = -1; ival = count; return; }
    if (count < 8) word[static_cast<size_t>(count)] = ch;
    ++count;
  }
  itype = examined > 0 && line[ipos - 1] == ' ' ? 5 : 0;
  ival = count;
}

template <typename P>
void scan(int mode, int& ipos, int nmax, int& ival, typename P::Real& rval, Name8& word,
          const char* line, int len, int& itype) {
  if (len <= 0) return;
  if (ipos < 0) ipos = 0;
  word = blankName();
  if (mode == 2) {
    collectName(ipos, nmax, ival, word, line, len, itype);
    return;
  }

  Accumulators a;
  int wordLength = 0;
  int state = 1;
  itype = -1;
  bool stopped = false;
  int examined = 0;
  for (; examined < nmax; ++examined) {
    if (!nextChar(ipos, len, itype)) {
      stopped = true;
      break;
    }
    const auto ch = static_cast<unsigned char>(line[ipos - 1]);
    const uint8_t cls = P::classes[ch];
    const Transition& tr = kTransitions[static_cast<size_t>(state)][cls];
    if (tr.action == kStop || (mode == 0 && tr.stopInMode0)) {
      itype = terminatorCode(ch, cls);
      stopped = true;
      break;
    }
    int next = tr.next;
    const int delta = ch - '0';
    switch (tr.action) {
      case kSign:
        if (ch == '-') a.s = -1;
        break;
      case kExpSign:
        if (ch == '-') a.t = -1;
        break;
      case kFraction:
        if (a.n < P::kDigits) ++a.d;
        digit(a, delta, P::kHeadDigits, P::kDigits);
        break;
      case kDigit:
        digit(a, delta, P::kHeadDigits, P::kDigits);
        break;
      case kExpDigit:
        a.x = a.x >= kExponentCap ? kExponentCap : 10 * a.x + delta;
        break;
      case kNameChar:
        if (wordLength < 8) {
          word[static_cast<size_t>(wordLength++)] = static_cast<char>(ch);
          if (wordLength == 8) next = 3;
        }
        break;
      case kStop:
      case kSkip:
      case kDrop:
        break;
    }
    state = next;
  }
  if (!stopped) itype = examined > 0 && line[ipos - 1] == ' ' ? 5 : 0;
  results(a, rval, ival);
}

}  // namespace

void NUMSCN(int mode, int& ipos, int nmax, int& ival, float& rval, Name8& word, const char* line,
            int len, int& itype) {
  scan<Single>(mode, ipos, nmax, ival, rval, word, line, len, itype);
}

void NUMSCD(int mode, int& ipos, int nmax, int& ival, double& rval, Name8& word, const char* line,
            int len, int& itype) {
  scan<Double>(mode, ipos, nmax, ival, rval, word, line, len, itype);
}

}  // namespace tervin
