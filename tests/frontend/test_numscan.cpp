// The free-format scanner: modes 0, 1 and 2, terminator codes, the single- and
// double-precision results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "frontend/numscan.h"

namespace tervin {
namespace {

// One scanner call with its expected outputs. Positions count the characters already consumed: a
// scan from 3 on "12,5" begins at the 5, and the position afterwards can be passed straight to the
// next call.
struct ScanCase {
  const char* line;
  int mode;
  int nmax;
  int ipos0;  // start position
  int ival;
  // Kept in double so that the table can hold ordinary literals; the test narrows it to float
  // before comparing.
  double rval;
  const char* word;
  // What ended the scan: -2 the end of the line, -1 a ")" or "/", 0 a comma or NMAX, 5 a blank,
  // otherwise the code of the character, such as 46 for a period.
  int itype;
  int ipos;  // position after the call
};

// Drops the blank padding, so a word that is entirely blank compares equal to "".
std::string wordOf(const Name8& w) {
  std::string s(w.begin(), w.end());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the case in a
// failure instead of its raw bytes.
void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << "[" << c.line << "] mode " << c.mode << " nmax " << c.nmax << " from " << c.ipos0;
}

class NumscnTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(NumscnTest, Scans) {
  const ScanCase& c = GetParam();
  // The outputs start with values that no case expects, so one the scanner leaves unset makes the
  // comparison fail.
  int ipos = c.ipos0, ival = -77, itype = -77;
  float rval = -77.0f;
  // Many cases expect an empty word, which is met only if the scanner clears the old contents.
  Name8 word = makeName("JUNK");
  NUMSCN(c.mode, ipos, c.nmax, ival, rval, word, c.line, static_cast<int>(std::strlen(c.line)), itype);
  EXPECT_EQ(ival, c.ival);
  // Allows a few units in the last place and treats equal infinities as equal. Exact results are
  // checked bit by bit in a separate test.
  EXPECT_FLOAT_EQ(rval, static_cast<float>(c.rval));
  EXPECT_EQ(wordOf(word), c.word);
  EXPECT_EQ(itype, c.itype);
  EXPECT_EQ(ipos, c.ipos);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// In mode 1 blanks inside a number are skipped, so "12 34" is 1234, and a sign after digits starts
// an exponent, so "1.5-3" is 0.0015. Letters before the digits form the word, while after the
// digits a letter that starts no exponent ends the scan. The INDX cases show a resumed scan: the
// first call stops behind ")" at 8, and a second from 8 reads "=" as the word and 5 as the value.
INSTANTIATE_TEST_SUITE_P(
    Mode1, NumscnTest,
    ::testing::Values(
        ScanCase{"12.5", 1, 20, 0, 12, 12.5, "", -2, 4},
        ScanCase{"1.5E3", 1, 20, 0, 1500, 1500, "", -2, 5},
        ScanCase{"1.5e3", 1, 20, 0, 1500, 1500, "", -2, 5},
        ScanCase{"1.5-3", 1, 20, 0, 0, 0.0015, "", -2, 5},
        ScanCase{"12E-3", 1, 20, 0, 0, 0.012, "", -2, 5},
        ScanCase{"1E5", 1, 20, 0, 100000, 1e5, "", -2, 3},
        ScanCase{"1.5 E 3", 1, 20, 0, 1500, 1500, "", -2, 7},
        ScanCase{"12 34", 1, 20, 0, 1234, 1234, "", -2, 5},
        ScanCase{"-2.5", 1, 20, 0, -2, -2.5, "", -2, 4},
        ScanCase{"+-5", 1, 20, 0, -5, -5, "", -2, 3},
        ScanCase{"--5", 1, 20, 0, -5, -5, "", -2, 3},
        ScanCase{".5", 1, 20, 0, 0, 0.5, "", -2, 2},
        ScanCase{"5.", 1, 20, 0, 5, 5, "", -2, 2},
        // The added 0.1 rounds values a little below an integer up.
        ScanCase{"2.95", 1, 20, 0, 3, 2.95, "", -2, 4},
        ScanCase{"-2.95", 1, 20, 0, -3, -2.95, "", -2, 5},
        ScanCase{"2.5", 1, 20, 0, 2, 2.5, "", -2, 3},
        // Names before numbers.
        ScanCase{"TAG001", 1, 20, 0, 1, 1, "TAG", -2, 6},
        ScanCase{"E5", 1, 20, 0, 5, 5, "E", -2, 2},
        ScanCase{"ABC-5", 1, 20, 0, -5, -5, "ABC", -2, 5},
        ScanCase{"ABCDEFGHIJ 7", 1, 20, 0, 7, 7, "ABCDEFGH", -2, 12},
        ScanCase{"A B C", 1, 20, 0, 0, 0, "ABC", -2, 5},
        ScanCase{"(5", 1, 20, 0, 5, 5, "(", -2, 2},
        ScanCase{"*5", 1, 20, 0, 5, 5, "*", -2, 2},
        ScanCase{"INDX(13)=5", 1, 20, 0, 13, 13, "INDX", -1, 8},
        ScanCase{"INDX(13)=5", 1, 10, 8, 5, 5, "=", -2, 10},
        ScanCase{"INDX(13),5", 1, 10, 8, 0, 0, "", 0, 9},
        // Terminators.
        ScanCase{"1.2.3", 1, 20, 0, 1, 1.2, "", 46, 4},
        ScanCase{"12,5", 1, 20, 0, 12, 12, "", 0, 3},
        ScanCase{"12,5", 1, 20, 3, 5, 5, "", -2, 4},
        ScanCase{"12)x", 1, 20, 0, 12, 12, "", -1, 3},
        ScanCase{"12 / 3", 1, 20, 0, 12, 12, "", -1, 4},
        ScanCase{"12*3", 1, 20, 0, 12, 12, "", 42, 3},
        ScanCase{"12=", 1, 20, 0, 12, 12, "", 61, 3},
        ScanCase{"12(", 1, 20, 0, 12, 12, "", 40, 3},
        ScanCase{"12X", 1, 20, 0, 12, 12, "", 88, 3},
        ScanCase{"12\xE9", 1, 20, 0, 12, 12, "", 233, 3},
        ScanCase{"1E5E", 1, 20, 0, 100000, 1e5, "", 69, 4},
        ScanCase{"1E5 ", 1, 20, 0, 100000, 1e5, "", 5, 4},
        // Digit limits: 8 significant digits; leading zeros count.
        ScanCase{"123456789", 1, 20, 0, 12345678, 12345678, "", -2, 9},
        ScanCase{"000012345", 1, 20, 0, 1234, 1234, "", -2, 9},
        ScanCase{"0.123456789", 1, 20, 0, 0, 0.1234567, "", -2, 11},
        ScanCase{"99999999", 1, 20, 0, 100000000, 1e8, "", -2, 8},
        // NMAX reached without a stop: 0, or 5 when the last one was a blank.
        ScanCase{"12345", 1, 3, 0, 123, 123, "", 0, 3},
        ScanCase{"12 45", 1, 3, 0, 12, 12, "", 5, 3},
        // Start beyond the line: the end is reached at once.
        ScanCase{"12", 1, 20, 5, 0, 0, "", -2, 2},
        ScanCase{"12", 1, 20, -4, 12, 12, "", -2, 2},
        // IVAL is limited to +-2147462144; a zero mantissa is zero at any exponent.
        ScanCase{"3E9", 1, 20, 0, 2147462144, 3e9, "", -2, 3},
        ScanCase{"-3E9", 1, 20, 0, -2147462144, -3e9, "", -2, 4},
        // Within 32 bits but above the limit: still limited; just below it: kept.
        ScanCase{"2.14747E9", 1, 20, 0, 2147462144, 2.14747e9, "", -2, 9},
        ScanCase{"-2.14747E9", 1, 20, 0, -2147462144, -2.14747e9, "", -2, 10},
        ScanCase{"2.147462E9", 1, 20, 0, 2147462000, 2.147462e9, "", -2, 10},
        ScanCase{"1E99", 1, 20, 0, 2147462144, kInf, "", -2, 4},
        ScanCase{"0E99", 1, 20, 0, 0, 0, "", -2, 4},
        ScanCase{"1E-99", 1, 20, 0, 0, 0, "", -2, 5},
        ScanCase{"2E0000000000000000001", 1, 30, 0, 20, 20, "", -2, 21},
        ScanCase{"1E99999999999999999999", 1, 30, 0, 2147462144, kInf, "", -2, 22},
        ScanCase{"1E-99999999999999999999", 1, 30, 0, 0, 0, "", -2, 23}));

// Mode 0 lets a number be followed by other text. "154 /a/b.src" stops at the blank with position
// 4, exactly where the path begins. For "ABC" with NMAX 3 the limit and the end of the line
// coincide, and the limit decides: the code is 0, not -2.
INSTANTIATE_TEST_SUITE_P(
    Mode0, NumscnTest,
    ::testing::Values(
        // After integer digits a blank, a sign or an exponent letter ends the number.
        ScanCase{"12 34", 0, 20, 0, 12, 12, "", 5, 3},
        ScanCase{"154 /a/b.src", 0, 12, 0, 154, 154, "", 5, 4},
        ScanCase{"12+3", 0, 20, 0, 12, 12, "", 43, 3},
        ScanCase{"12-3", 0, 20, 0, 12, 12, "", 45, 3},
        ScanCase{"12E3", 0, 20, 0, 12, 12, "", 69, 3},
        ScanCase{"154,path", 0, 8, 0, 154, 154, "", 0, 4},
        // Only state 5 differs: fractions and exponents still continue.
        ScanCase{"1.5 3", 0, 20, 0, 1, 1.53, "", -2, 5},
        ScanCase{"1.5-3", 0, 20, 0, 0, 0.0015, "", -2, 5},
        ScanCase{"  -7", 0, 20, 0, -7, -7, "", -2, 4},
        ScanCase{"ABC", 0, 3, 0, 0, 0, "ABC", 0, 3}));

// The minus sign is taken as the sign of the number and left out of the word, while the letters
// behind it still join the word. With no digits the magnitude is zero.
TEST(Numscn, NameWithSignAndNoDigitsIsNegativeZero) {
  int ipos = 0, ival = 9, itype = 9;
  float rval = 9;
  Name8 word{};
  NUMSCN(1, ipos, 20, ival, rval, word, "AB-CD", 5, itype);
  EXPECT_EQ(wordOf(word), "ABCD");
  EXPECT_EQ(rval, 0.0f);
  // Needed because -0.0f compares equal to 0.0f, so the check above cannot see the sign.
  EXPECT_TRUE(std::signbit(rval));
  EXPECT_EQ(ival, 0);
}

TEST(Numscn, SinglePrecisionResultIsTheRoundedProduct) {
  // 0.1 is 1 times the single-precision 10^-1; 1.1 is 11 times it.
  int ipos = 0, ival = 0, itype = 0;
  float rval = 0;
  Name8 word{};
  NUMSCN(1, ipos, 20, ival, rval, word, "1.1", 3, itype);
  // Repeats the scanner's arithmetic, including the rounding error of 0.1f, and compares exactly;
  // the nearest float to 1.1 is not the criterion here.
  EXPECT_EQ(rval, static_cast<float>(11.0 * static_cast<double>(0.1f)));
  // The position is both input and output. Left at 3 it would make the next scan start inside the
  // new text.
  ipos = 0;
  NUMSCN(1, ipos, 20, ival, rval, word, "123.456789", 10, itype);
  // 8 digits: M = 1234 * 10^4 in single precision, plus K = 5678, times 10^-5.
  EXPECT_EQ(rval, static_cast<float>(static_cast<double>(12345678.0f) * static_cast<double>(1e-5f)));
  EXPECT_EQ(ival, 123);
}

TEST(Numscn, SinglePrecisionResultsBitForBit) {
  // RVAL is (K + M) in single precision times the single-precision power of
  // ten, rounded once more: not always the nearest float to the decimal text
  // (12345678E-8 gives 0x3DFCD6E8, the nearest float is 0x3DFCD6E9).
  struct Bits {
    const char* line;
    // The expected float as its bit pattern, since a tolerant comparison would hide a difference
    // in the last bit.
    uint32_t bits;
  };
  constexpr Bits kCases[] = {
      {"12345678E-8", 0x3DFCD6E8u}, {"123.456789", 0x42F6E9DFu}, {"0.7", 0x3F333333u},
      {"3.14159265", 0x40490FDBu},  {"1.234567E-5", 0x374F2040u}, {"6.02E23", 0x66FEF4F9u},
      {"1.5-3", 0x3AC49BA6u},       {"7.77777777", 0x40F8E38Eu},  {"-2.95", 0xC03CCCCDu},
  };
  for (const Bits& c : kCases) {
    int ipos = 0, ival = 0, itype = 0;
    float rval = 0;
    Name8 word{};
    NUMSCN(1, ipos, 20, ival, rval, word, c.line, static_cast<int>(std::strlen(c.line)), itype);
    uint32_t got = 0;
    // Copying the bytes is the well-defined way to read a float's bits; access through a uint32_t
    // pointer would break the aliasing rules.
    std::memcpy(&got, &rval, sizeof got);
    EXPECT_EQ(got, c.bits) << c.line;
  }
}

// A length of zero or less returns before any output is touched, in mode 1 as well as in mode 2.
// Each output starts with its own value so that a write would be noticed.
TEST(Numscn, NonPositiveLengthSetsNothing) {
  int ipos = 3, ival = 11, itype = 22;
  float rval = 33;
  Name8 word = makeName("KEEP");
  NUMSCN(1, ipos, 20, ival, rval, word, "12", 0, itype);
  NUMSCN(2, ipos, 20, ival, rval, word, "12", -5, itype);
  EXPECT_EQ(ipos, 3);
  EXPECT_EQ(ival, 11);
  EXPECT_EQ(itype, 22);
  EXPECT_EQ(rval, 33);
  EXPECT_EQ(wordOf(word), "KEEP");
}

TEST(Numscn, NeverReadsBeyondTheLength) {
  // The buffer continues with digits; LEN 2 must stop the scan at the end.
  const char line[] = "12345";
  int ipos = 0, ival = 0, itype = 0;
  float rval = 0;
  Name8 word{};
  // NMAX would allow 20 characters and the buffer holds five, so only LEN can end this scan. Code
  // -2 confirms that the end of the line was the reason.
  NUMSCN(1, ipos, 20, ival, rval, word, line, 2, itype);
  EXPECT_EQ(ival, 12);
  EXPECT_EQ(itype, -2);
  EXPECT_EQ(ipos, 2);
}

// ---- mode 2 ----------------------------------------------------------------

struct NameCase {
  // A mode 2 call, which collects a name instead of a number, with its expected outputs.
  const char* line;
  int nmax;
  int ipos0;
  const char* word;
  // The number of characters collected, which may exceed the eight that the word can hold.
  int ival;
  int itype;
  int ipos;
};

class NameScanTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameScanTest, CollectsName) {
  const NameCase& c = GetParam();
  int ipos = c.ipos0, ival = -1, itype = -9;
  // A value the scan has no reason to produce, so the last check can tell that RVAL was not
  // written.
  float rval = 7.5f;
  Name8 word = makeName("JUNK");
  NUMSCN(2, ipos, c.nmax, ival, rval, word, c.line, static_cast<int>(std::strlen(c.line)), itype);
  EXPECT_EQ(wordOf(word), c.word) << c.line;
  EXPECT_EQ(ival, c.ival) << c.line;
  EXPECT_EQ(itype, c.itype) << c.line;
  EXPECT_EQ(ipos, c.ipos) << c.line;
  EXPECT_EQ(rval, 7.5f) << "mode 2 leaves RVAL alone";
}

// Here digits, signs, ")", "=" and "*" are ordinary name characters; the scans end at a comma, a
// "/" or the end of the line. Blanks are dropped and not counted, yet they advance the position:
// "A B C/" gives ABC, count 3, position 6. LONGTAGNAME1 counts 12 although only LONGTAGN is kept,
// so a caller can recognise a name that was cut.
INSTANTIATE_TEST_SUITE_P(
    Mode2, NameScanTest,
    ::testing::Values(NameCase{"TAG001, Feed water", 20, 0, "TAG001", 6, 0, 7},
                      NameCase{"A B C/", 20, 0, "ABC", 3, -1, 6},
                      NameCase{"LONGTAGNAME1,", 20, 0, "LONGTAGN", 12, 0, 13},
                      NameCase{"12)x=*,", 20, 0, "12)x=*", 6, 0, 7},
                      NameCase{"12,FW-FLOW,Feed", 20, 3, "FW-FLOW", 7, 0, 11},
                      NameCase{",X", 20, 0, "", 0, 0, 1},
                      NameCase{"AB", 20, 0, "AB", 2, -2, 2}));

// ---- double precision --------------------------------------------------------

struct DoubleCase {
  // One double-precision scan in mode 1 from the start of the line.
  const char* line;
  double rval;
  int ival;
  const char* word;
  int itype;
};

class NumscdTest : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(NumscdTest, Scans) {
  const DoubleCase& c = GetParam();
  int ipos = 0, ival = 0, itype = 0;
  double rval = -1;
  Name8 word{};
  NUMSCD(1, ipos, 30, ival, rval, word, c.line, static_cast<int>(std::strlen(c.line)), itype);
  EXPECT_DOUBLE_EQ(rval, c.rval) << c.line;
  EXPECT_EQ(ival, c.ival) << c.line;
  EXPECT_EQ(wordOf(word), c.word) << c.line;
  EXPECT_EQ(itype, c.itype) << c.line;
}

// D and E both introduce an exponent, but D before any digit is a name, as in "D5". Sixteen digits
// count and the seventeenth is dropped. RVAL keeps 16777217 exactly, whereas IVAL passes through
// single precision, where neighbouring values are 2 apart at that size, and becomes 16777218.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumscdTest,
    ::testing::Values(DoubleCase{"1.5D3", 1500, 1500, "", -2}, DoubleCase{"1.5d3", 1500, 1500, "", -2},
                      DoubleCase{"2.5E2", 250, 250, "", -2}, DoubleCase{"1.5D-3", 0.0015, 0, "", -2},
                      DoubleCase{"0.1", 0.1, 0, "", -2}, DoubleCase{"-2.95", -2.95, -3, "", -2},
                      DoubleCase{"1234567890123", 1234567890123.0, 2147462144, "", -2},
                      DoubleCase{"12345678901234567", 1234567890123456.0, 2147462144, "", -2},
                      DoubleCase{"D5", 5, 5, "D", -2}, DoubleCase{"1.5,", 1.5, 1, "", 0},
                      // IVAL: the sum is rounded to single precision before truncation.
                      DoubleCase{"16777217", 16777217.0, 16777218, "", -2},
                      DoubleCase{"2.14747D9", 2.14747e9, 2147462144, "", -2},
                      DoubleCase{"0D999", 0, 0, "", -2}));

// Thirteen digits must come back exactly, hence the strict comparison. In the second text the zero
// before the point uses up one of the sixteen digits, so fifteen decimals remain.
TEST(Numscd, ThirteenDigitsExactAndDigitsAfterTheSixteenthIgnored) {
  int ipos = 0, ival = 0, itype = 0;
  double rval = 0;
  Name8 word{};
  NUMSCD(1, ipos, 30, ival, rval, word, "1234567890123", 13, itype);
  EXPECT_EQ(rval, 1234567890123.0);
  ipos = 0;
  NUMSCD(1, ipos, 30, ival, rval, word, "0.12345678901234567", 19, itype);
  EXPECT_DOUBLE_EQ(rval, 0.123456789012345);
}

TEST(Numscn, SingleDoesNotTakeDAsExponent) {
  int ipos = 0, ival = 0, itype = 0;
  float rval = 0;
  Name8 word{};
  NUMSCN(1, ipos, 20, ival, rval, word, "1.5D3", 5, itype);
  EXPECT_FLOAT_EQ(rval, 1.5f);
  EXPECT_EQ(itype, 'D');
  EXPECT_EQ(ipos, 4);
}

}  // namespace
}  // namespace tervin
