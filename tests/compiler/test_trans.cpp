// *FORM statements: the emitted instructions of statement texts, the messages
// of malformed ones, commit and roll back, capacities and the safety of the
// queue indexes for any statement.
#include <array>
#include <random>
#include <string>

#include "compiler/compiler_fixture.h"
#include "compiler/names.h"
#include "compiler/trans.h"
#include "platform/stop.h"

namespace tervin::test {
namespace {

class TransTest : public CompilerTest {
 protected:
  void SetUp() override {
    CompilerTest::SetUp();
    // A named constant F and a symbol A (the usual target).
    Task& t = s->task();
    t.ncons = 1;
    t.consName[1] = makeName("F");
    t.consValue[1] = 2.0;
    t.nsym = 1;
    t.symName[1] = makeName("A");
  }
};

struct Row {
  const char* in;
  const char* want;
};

TEST_F(TransTest, StatementsCompileToInstructions) {
  const Row rows[] = {
      {"A = B", "(B,6,B,A)"},
      {"A = (B)", "(B,6,B,A)"},
      {"A = ((B))", "(B,6,B,A)"},
      {"A = B + C * D", "(C,3,D,t1)(B,1,t1,A)"},
      {"A = B - C - D", "(B,2,C,t1)(t1,2,D,A)"},
      {"A = B / C - D", "(B,4,C,t1)(t1,2,D,A)"},
      {"A = (B + C) * D", "(B,1,C,t1)(t1,3,D,A)"},
      {"A = -B * C", "(B,10,B,t1)(t1,3,C,A)"},
      {"A = -B ** 2", "(B,5,#2,t1)(t1,10,t1,A)"},
      {"A = B ** C ** D", "(B,5,C,t1)(t1,5,D,A)"},
      {"A = B * * C", "(B,5,C,A)"},
      {"A = -(B + C)", "(B,1,C,t1)(t1,10,t1,A)"},
      {"A = B - (-C)", "(C,10,C,t1)(B,2,t1,A)"},
      {"A = SQRT(B + C)", "(B,1,C,t1)(t1,15,t1,A)"},
      {"A = SIN(COS(B))", "(B,13,B,t1)(t1,12,t1,A)"},
      {"A = abs(B)", "(B,11,B,A)"},
      {"A = aLOG(B)", "(B,16,B,A)"},
      {"A = ALOG10(B)", "(B,26,B,A)"},
      {"A = tSLP(B)", "(B,22,B,A)"},
      {"A = HPT(P1, T1) * F + 2.5", "(P1,23,T1,t1)(t1,3,F,t2)(t2,1,#2.5,A)"},
      {"A = MAX(B, C)", "(B,24,C,A)"},
      {"A = max(B, C)", "(B,24,C,A)"},
      {"A = MIN(B, C)", "(B,25,C,A)"},
      {"A = MAX(-B, C)", "(B,10,B,t1)(t1,24,C,A)"},
      {"A = MAX(B, -C)", "(C,10,C,t1)(B,24,t1,A)"},
      {"A = MAX(B, C) + MIN(D, X)", "(B,24,C,t1)(D,25,X,t2)(t1,1,t2,A)"},
      {"A = SWI(X, Y, S)", "(X,41,Y,t1)(Y,42,S,A)"},
      {"A = IF(X, GT, Y)", "(X,43,GT,t1)(GT,44,Y,A)"},
      {"A = FUNC3(B, C, D)", "(B,52,C,t1)(C,53,D,A)"},
      {"A = HGAST(B, C, D, X, Y, S)", "(B,45,C,t1)(D,46,X,t1)(Y,47,S,A)"},
      {"A = INTER(B, C, D, X, Y, S, E, P1)",
       "(B,48,C,t1)(D,49,X,t1)(Y,50,S,t1)(E,51,P1,A)"},
      {"A = GT + 1", "(GT,1,#1,A)"},
      {"A = 1.0 + 1", "(#1,1,#1,A)"},
      {"5 = B", "(B,6,B,#5)"},
      {"B = B", "(B,6,B,B)"},
      {"A = F", "(F,6,F,A)"},
      {"NEW = B", "(B,6,B,NEW)"},
  };
  for (const Row& r : rows) EXPECT_EQ(compile(r.in), r.want) << r.in;
}

TEST_F(TransTest, MalformedStatementsReportTheirMessage) {
  const Row rows[] = {
      {"A = 2B", "1|B"},
      {"A = B(C)", "16|*TRANS *"},
      {"A = B.C", "1|."},
      {"A = B$", "1|$"},
      {"A = @", "1|@"},
      {"A = B)", "13|*TRANS *"},
      {"A = (B", "16|*TRANS *"},
      {"AB", "12|*TRANS *"},
      {"A + B", "12|*TRANS *"},
      {"A = B * - C", "16|*TRANS *"},
      {"A = --B", "16|*TRANS *"},
      {"A = -", "16|*TRANS *"},
      {"A =", "16|*TRANS *"},
      {"A = B, C", "16|*TRANS *"},
      {"A = B = C", "16|*TRANS *"},
      {"A = SQRT(-B)", "16|*TRANS *"},
      {"A = SQRT((B + C))", "16|*TRANS *"},
      {"A = SIN(B, C)", "16|*TRANS *"},
      {"A = SIN()", "16|*TRANS *"},
      {"A = MAX(B, C, D)", "16|*TRANS *"},
      {"A = MAX(B)", "16|*TRANS *"},
      {"A = MAX(B + C, D)", "16|*TRANS *"},
      {"A = MAX((B + C), D)", "16|*TRANS *"},
      {"A = MAX((B), C)", "16|*TRANS *"},
      {"A = MAX(SIN(B), C)", "16|*TRANS *"},
      {"A = MAX(MIN(B, C), D)", "16|*TRANS *"},
      {"A = MAX(B, )", "16|*TRANS *"},
      {"A = MAX(B, -)", "16|*TRANS *"},
      {"A = MAX(--B, C)", "16|*TRANS *"},
      {"A = SWI(X, Y)", "16|*TRANS *"},
      // Function codes and operators are never operands.
      {"A = SIN + 1", "16|*TRANS *"},
      {"A = SIN", "16|*TRANS *"},
      {"A = MAX(+, C)", "16|*TRANS *"},
      {"A = MAX(SIN, C)", "16|*TRANS *"},
      {"SIN = B", "16|*TRANS *"},
      {"A = B + Z", "18|Z"},
      {"A = If(B, GT, C)", "18|If"},
      {"A = aloG(B)", "18|aloG"},
      {"A = HGAst(B, C, D, X, Y, S)", "18|HGAst"},
      {"A = ABCDEFGHI", "17|I"},
  };
  for (const Row& r : rows) {
    s = freshState();
    dir.reset();
    SetUp();
    EXPECT_EQ(failure(r.in), r.want) << r.in;
    EXPECT_EQ(s->task().npt, 0) << r.in;
  }
}

TEST_F(TransTest, FailedStatementKeepsNptAndItsConstantsAndSymbols) {
  ASSERT_EQ(compile("A = B + 1"), "(B,1,#1,A)");
  ASSERT_EQ(s->task().npt, 1);
  const int nc = s->task().nc;

  // Without a listing the statement is abandoned silently.
  EXPECT_EQ(compile("Q = 7 + B * Z"), "");
  EXPECT_EQ(s->task().npt, 1);
  EXPECT_EQ(s->task().nc, nc + 1);
  EXPECT_EQ(s->task().tcon[nc + 1], 7.0);
  EXPECT_EQ(view(s->task().symName[s->task().nsym]), view(makeName("Q")));

  // A failed translation is rolled back: NP returns to NPT, and the next
  // statement's instructions take the same places.
  EXPECT_EQ(compile("A = B * C + D)"), "");
  EXPECT_EQ(s->task().npt, 1);
  EXPECT_EQ(s->task().np, 1);
  EXPECT_EQ(compile("A = C - D"), "(C,2,D,A)");
  EXPECT_EQ(s->task().np, 2);
  EXPECT_EQ(s->task().npt, 2);

  // With a listing the message ends the run; the tables are as above.
  EXPECT_EQ(failure("R = 9 + Z"), "18|Z");
  EXPECT_EQ(s->task().npt, 2);
  EXPECT_EQ(s->task().tcon[s->task().nc], 9.0);
  EXPECT_EQ(view(s->task().symName[s->task().nsym]), view(makeName("R")));
}

TEST_F(TransTest, NewSymbolsOnlyAsTargetAndRelationWordsAnywhere) {
  EXPECT_EQ(compile("X1 = 1"), "(#1,6,#1,X1)");
  EXPECT_EQ(compile("Y1 = X1 + 1"), "(X1,1,#1,Y1)");
  EXPECT_EQ(compile("Y2 = X1 + Z"), "");  // Z unknown: message 18 (Y2 stays a symbol)
  int code = 0, err = 0;
  s->nq = 1;
  LOOKNM(*s, makeName("Z"), code, err);
  EXPECT_EQ(err, 2);
  LOOKNM(*s, makeName("lE"), code, err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(view(s->task().symName[decodeOperand(code).index]), view(makeName("lE")));
}

TEST_F(TransTest, LookupOrderOfPrecedence) {
  Task& t = s->task();
  setTag(*s, 20, "F");    // point tag equal to a constant name
  setTag(*s, 21, "SIN");  // and to a built-in
  setTag(*s, 22, "GT");   // and to a relation word
  setTag(*s, 23, "DUP");
  setTag(*s, 24, "DUP");
  t.nf1 = 1;
  t.funcName[1] = makeName("A");  // a user function shadows the symbol A
  s->nq = 1;
  const struct {
    const char* name;
    int code;
  } rows[] = {{"SIN", 10002}, {"If", -1},  {"iF", 10018}, {"A", 10101},
              {"F", 6000},    {"DUP", 1022}, {"B", 1000}};
  for (const auto& r : rows) {
    int code = 0, err = 0;
    LOOKNM(*s, makeName(r.name), code, err);
    if (r.code < 0) {
      EXPECT_EQ(err, 2) << r.name;
    } else {
      EXPECT_EQ(err, 0) << r.name;
      EXPECT_EQ(code, r.code) << r.name;
    }
  }
  int code = 0, err = 0;
  LOOKNM(*s, makeName("GT"), code, err);
  EXPECT_EQ(code, symCode(t.nsym));  // a symbol, not point 22
}

TEST_F(TransTest, CapacitiesOfQueueTemporariesInstructionsAndTables) {
  // 100 tokens fit the queue; TRANS's extra ")" uses slot 101.
  std::string hundred = "A=-B";
  for (int i = 0; i < 48; ++i) hundred += "+B";
  EXPECT_EQ(compile(hundred).size() > 0, true);
  EXPECT_EQ(s->nq, 101);
  EXPECT_EQ(failure(hundred + "+"), "9|+");

  const struct {
    int State::*cap;
    int value;
    const char* in;
    const char* want;
  } rows[] = {
      {&State::mq, 4, "A = B + C", "9|C"},
      {&State::mt, 2, "A = B + C + D + X", "10|*TRANS *"},
      {&State::mt, 0, "A = MAX(B, C)", "10|*TRANS *"},
      {&State::mt, 1, "A = MAX(-B, C)", "10|*TRANS *"},
      {&State::mp, 1, "A = B + C * D", "15|*TRANS *"},
      {&State::mp, 0, "A = B", "15|*TRANS *"},
      {&State::mp, 1, "A = SWI(X, Y, S)", "13|*TRANS *"},
      {&State::mc, 1, "A = 1 + 2", "4|"},
      {&State::msym, 1, "Q = B", "7|Q"},
  };
  for (const auto& r : rows) {
    s = freshState();
    dir.reset();
    SetUp();
    (*s).*(r.cap) = r.value;
    EXPECT_EQ(failure(r.in), r.want) << r.in;
    EXPECT_EQ(s->task().npt, 0) << r.in;
    EXPECT_LE(s->nt, s->mt) << r.in;
  }
}

// With no room for anything, the first check that fails names the message:
// an operator or a one-argument call asks for instruction room before its
// temporary, a multi-argument call takes its one temporary first, and a sign
// inside a call asks for room first (the handler's "no room" is message 13).
TEST_F(TransTest, CapacityChecksComeInTheirOrder) {
  const Row rows[] = {
      {"A = B + C", "15|*TRANS *"},      {"A = -B", "15|*TRANS *"},
      {"A = SIN(B)", "15|*TRANS *"},     {"A = B", "15|*TRANS *"},
      {"A = MAX(B, C)", "10|*TRANS *"},  {"A = SWI(X, Y, S)", "10|*TRANS *"},
      {"A = MAX(-B, C)", "13|*TRANS *"},
  };
  for (const Row& r : rows) {
    s = freshState();
    dir.reset();
    SetUp();
    s->mp = 0;
    s->mt = 0;
    EXPECT_EQ(failure(r.in), r.want) << r.in;
    EXPECT_EQ(s->nt, 0) << r.in;
  }
}

// A number is stored once per task: the first entry of exactly the same value
// is reused, in later statements too. 1E-1 and 10.0E-1 are scaled by the
// single-precision 0.1, so they are neither 0.1 nor 1. Another task keeps its
// own constants.
TEST_F(TransTest, LiteralConstantsAreSharedByExactValueWithinATask) {
  const struct {
    const char* in;
    std::array<int, 4> a, b;  // operand codes of the statement's instructions
    int nc;
  } rows[] = {
      {"A = 1.0 + 1", {8000}, {8000}, 1},
      {"A = 0.1 + 1E-1 + 1", {8001, 9000}, {8002, 8000}, 3},
      {"A = 1E-1 * 10.0E-1", {8002}, {8003}, 4},
  };
  for (const auto& r : rows) {
    const int before = s->task().npt;
    line(r.in);
    const Task& t = s->task();
    ASSERT_GT(t.npt, before) << r.in;
    for (int i = before + 1; i <= t.npt; ++i) {
      EXPECT_EQ(t.inst[i].a, r.a[i - before - 1]) << r.in << " #" << i;
      EXPECT_EQ(t.inst[i].b, r.b[i - before - 1]) << r.in << " #" << i;
    }
    EXPECT_EQ(t.nc, r.nc) << r.in;
  }
  EXPECT_EQ(s->task().tcon[2], 0.1);
  EXPECT_EQ(s->task().tcon[3], static_cast<double>(0.1f));

  s->kt = 2;
  s->task().nsym = 1;
  s->task().symName[1] = makeName("A");
  line("A = 0.1");
  EXPECT_EQ(s->task().nc, 1);
  EXPECT_EQ(s->task().inst[1].a, 8000);
}

// Every multi-argument handler lists its label with KT, NQ, I1 and I2.
TEST_F(TransTest, HandlerListingLabelsUnderIndx11) {
  const Row rows[] = {
      {"A = HPT(P1, T1)", "  FUNCT2(KT,I1,I2,IRC) 1 9 4 8"},
      {"A = IF(X, GT, Y)", "  FUNCT3(KT,I1,I2,IRC) 1 11 4 10"},
      {"A = HGAST(B, C, D, X, Y, S)", "  FUNCT6(KT,I1,I2,IRC) 1 17 4 16"},
      {"A = INTER(B, C, D, X, Y, S, E, P1)", "  FUNCT8(KT,I1,I2,IRC) 1 21 4 20"},
  };
  for (const Row& r : rows) {
    dir.reset();
    openListing();
    s->indx[11] = 1;
    line(r.in);
    const auto lines = listing();
    ASSERT_GE(lines.size(), 4u) << r.in;
    EXPECT_EQ(lines[2], r.want) << r.in;
  }
}

TEST_F(TransTest, TemporariesRestartWithEveryStatement) {
  EXPECT_EQ(compile("A = B * C + D * X"), "(B,3,C,t1)(D,3,X,t2)(t1,1,t2,A)");
  EXPECT_EQ(compile("A = B * C + D"), "(B,3,C,t1)(t1,1,D,A)");
  EXPECT_EQ(s->task().npt, 5);
}

TEST_F(TransTest, QueueListingUnderIndx11) {
  openListing();
  s->indx[11] = 1;
  compile("A = MAX(B, C)");
  const auto lines = listing();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "  TRANS(KT) 1    IQT(I),I=1,NQ 8");
  EXPECT_EQ(lines[1], " 7000 11 10014 7 1000 9 1001 8");
  EXPECT_EQ(lines[2], "  FUNCT2(KT,I1,I2,IRC) 1 9 4 8");
  EXPECT_EQ(lines[3], " 7000 7 10014 7 1000 9 1001 8 8");
}

// Any sequence of tokens compiles or fails without leaving the tables: the
// instruction counts stay ordered and every committed instruction names only
// operands and opcodes the executor knows.
TEST_F(TransTest, RandomStatementsStayWithinTheTables) {
  const char* atoms[] = {"A", "B", "C", "2", "(", ")", "+", "-", "*", "/", ",", "=",
                         "SIN", "MAX", "SWI", "HGAST", "INTER", "GT", "Z", "1.5", "**", "F",
                         "FUNC3", "."};
  std::mt19937 rng(12345);
  for (int n = 0; n < 4000; ++n) {
    std::string text = (n % 3 == 0) ? "" : "A=";
    const int len = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) text += atoms[rng() % std::size(atoms)];
    if (n % 500 == 0) {
      s = freshState();
      SetUp();
      if (n % 1000 == 500) {  // small capacities half of the time
        s->mq = 6;
        s->mt = 3;
        s->mp = 40;
      }
    }
    const int before = s->task().npt;
    line(text);
    const Task& t = s->task();
    ASSERT_LE(0, t.npt);
    ASSERT_LE(t.npt, t.np) << text;
    ASSERT_LE(t.np, s->mp) << text;
    ASSERT_LE(s->nq, s->mq + 1) << text;
    for (int i = before + 1; i <= t.npt; ++i) {
      const Instruction& in = t.inst[i];
      EXPECT_TRUE(in.a >= 1000 && in.a <= 9999) << text;
      EXPECT_TRUE(in.b >= 1000 && in.b <= 9999) << text;
      EXPECT_TRUE(in.r >= 1000 && in.r <= 9999) << text;
    }
  }
}

}  // namespace
}  // namespace tervin::test
