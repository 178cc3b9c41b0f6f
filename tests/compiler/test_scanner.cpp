// Token scanner: character classes, the reader's end of statement, numbers
// (with the single-precision power of ten), names and symbols.
#include <cmath>
#include <cstdio>
#include <string>

#include "compiler/compiler_fixture.h"
#include "compiler/scanner.h"
#include "platform/stop.h"

namespace tervin::test {
namespace {

// Drives the token scanner directly on a text placed in the statement storage, without going
// through FORMC. text() loads the characters and rewinds the read position, after which GETTOK or
// NEXTCH can be called repeatedly, each call going on where the last one stopped. tokens() gathers
// such a run into one string, so a whole sequence can be compared at once.
class ScannerTest : public CompilerTest {
 protected:
  void text(const std::string& t) {
    int n = 0;
    // Blanks are kept here, unlike in the fixture's line().
    for (char c : t) s->stmt[++n] = c;
    s->scanLength = n + 1;
    s->ira = 0;
  }
  // The tokens up to the end of the statement: numbers as #value, names as
  // written, symbols as their character, the end as <end>.
  std::string tokens(const std::string& t) {
    text(t);
    std::string out;
    // The limit ends the loop even if the scanner never reports the end of the statement.
    for (int guard = 0; guard < 50; ++guard) {
      Name8 name;
      double value = -1.0;
      int kind = 0, err = 0;
      GETTOK(*s, name, value, kind, err);
      if (!out.empty()) out += ' ';
      if (err != 0) return out + "<error>";
      if (kind == kTokEnd) return out + "<end>";
      if (kind == kTokNumber) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "#%.17g", value);
        out += buf;
      } else if (kind == kTokName) {
        std::string n(name.begin(), name.end());
        // Padding blanks are cut; for an all-blank name npos + 1 wraps to 0 and gives an empty
        // string.
        out += n.substr(0, n.find_last_not_of(' ') + 1);
      } else {
        out += name[0];
      }
    }
    return out + "<no end>";
  }
};

TEST_F(ScannerTest, ClassesAreCaseBlindAndEverythingElseIs99) {
  EXPECT_EQ(CHCLAS('0'), 0);
  EXPECT_EQ(CHCLAS('9'), 9);
  EXPECT_EQ(CHCLAS('A'), 10);
  EXPECT_EQ(CHCLAS('a'), 10);
  EXPECT_EQ(CHCLAS('Z'), 35);
  EXPECT_EQ(CHCLAS('z'), 35);
  const std::string symbols = "+-*/(),.=$@ ";
  // The order of this string is the order of the classes, from 36 for "+" to 47 for the blank.
  for (size_t i = 0; i < symbols.size(); ++i) EXPECT_EQ(CHCLAS(symbols[i]), 36 + int(i));
  for (char c : std::string(":;<'!\t\"")) EXPECT_EQ(CHCLAS(c), 99) << c;
  EXPECT_EQ(CHCLAS('\0'), 99);
  // Where char is signed this value is negative, so it checks that such characters also get class
  // 99.
  EXPECT_EQ(CHCLAS(static_cast<char>(0xE9)), 99);
}

TEST_F(ScannerTest, TokenSequences) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"12.5", "#12.5 <end>"},
      {"7.", "#7 <end>"},
      {".5", ". #5 <end>"},
      {"1.5E2", "#150 <end>"},
      {"2E", "#2 <end>"},
      {"2EX", "#2 X <end>"},
      {"2E+", "#2 <end>"},
      {"2E-", "#2 <end>"},
      {"3e1", "#30 <end>"},
      {"ABCDEFGH", "ABCDEFGH <end>"},
      {"A1B2", "A1B2 <end>"},
      {"1A", "#1 A <end>"},
      {"a+b", "a + b <end>"},
      {"A:B", "A <end>"},
      {"A=B*(C-D)/E,F$G@", "A = B * ( C - D ) / E , F $ G @ <end>"},
      {"-5", "- #5 <end>"},
      {"1.5.3", "#1.5 . #3 <end>"},
  };
  // An E after a number is consumed even when no digits follow, with its sign if there is one:
  // "2E+" is just 2. A character of class 99, as in "A:B", ends the statement.
  for (const auto& c : cases) EXPECT_EQ(tokens(c.in), c.want) << c.in;
}

TEST_F(ScannerTest, ExponentUsesSinglePrecisionPowerOfTen) {
  text("1.5E-1");
  Name8 name;
  double v = 0;
  int kind = 0, err = 0;
  GETTOK(*s, name, v, kind, err);
  // The float 0.1 is slightly more than 0.1, and widening it to double keeps that difference, so
  // the product is not 0.15.
  EXPECT_EQ(v, 1.5 * static_cast<double>(0.1f));
  EXPECT_NE(v, 0.15);

  text("1E-2");
  GETTOK(*s, name, v, kind, err);
  // Negative powers come from repeated single-precision division, so the expected value is built
  // in the same way.
  EXPECT_EQ(v, static_cast<double>(1.0f / 10.0f / 10.0f));

  // Far beyond single precision: the power saturates instead of looping.
  text("1E999999999999");
  GETTOK(*s, name, v, kind, err);
  EXPECT_TRUE(std::isinf(v));
  text("1E-999999999999");
  GETTOK(*s, name, v, kind, err);
  EXPECT_EQ(v, 0.0);
}

TEST_F(ScannerTest, ReadingPastTheEndGivesBlankThenBang) {
  text("AB");
  std::string got;
  for (int i = 0; i < 6; ++i) {
    char c = '?';
    NEXTCH(*s, c);
    got += c;
  }
  // The length word is 3 for two characters: the third read gives the blank, and each later one
  // gives "!".
  EXPECT_EQ(got, "AB !!!");
  for (int i = 0; i < 5; ++i) {
    Name8 name;
    double v = 0;
    int kind = 0, err = 0;
    GETTOK(*s, name, v, kind, err);
    EXPECT_EQ(kind, kTokEnd);
  }
}

TEST_F(ScannerTest, LengthWordIsHeldWithinTheStatementStorage) {
  // A length word beyond the storage reads positions 1..700 and then ends.
  for (int p = 1; p <= kStmtChars + 1; ++p) s->stmt[p] = 'Q';
  s->scanLength = 30000;
  s->ira = 0;
  char c = 0;
  for (int p = 1; p <= kStmtChars; ++p) NEXTCH(*s, c);
  EXPECT_EQ(c, 'Q');
  NEXTCH(*s, c);
  EXPECT_EQ(c, ' ');
  NEXTCH(*s, c);
  EXPECT_EQ(c, '!');

  // A negative length acts as an empty statement, with the blank on the first read.
  s->scanLength = -4;
  s->ira = 0;
  NEXTCH(*s, c);
  EXPECT_EQ(c, ' ');
  NEXTCH(*s, c);
  EXPECT_EQ(c, '!');
}

TEST_F(ScannerTest, NineCharacterNameIsMessage17WithTheNinthCharacter) {
  // Without a listing the scanner reports the error and goes on.
  EXPECT_EQ(tokens("ABCDEFGHI"), "<error>");

  openListing();
  text("ABCDEFGHIJ");
  Name8 name;
  double v = 0;
  int kind = 0, err = 0;
  try {
    GETTOK(*s, name, v, kind, err);
    FAIL() << "no stop";
  } catch (const ProgramStop& stop) {
    EXPECT_EQ(stop.message, 17);
  }
  const auto lines = listing();
  ASSERT_GE(lines.size(), 2u);
  // Only the ninth character is reported, behind the leading column; the J after it plays no part.
  EXPECT_EQ(lines[lines.size() - 2], " I");
  EXPECT_EQ(lines.back(), " ERROR 17            ");
}

}  // namespace
}  // namespace tervin::test
