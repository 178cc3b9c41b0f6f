// Operand fetch and store, arithmetic opcodes with their failures, the quality
// accumulator, trace lines and the guards against malformed instructions.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "control/calculate.h"
#include "executor/exec_fixture.h"
#include "executor/jit.h"
#include "executor/scalar.h"
#include "isa/opcodes.h"

namespace tervin::test {
namespace {

// ---- operand fetch ---------------------------------------------------------

TEST_F(ExecTest, FetchDecodesEveryPlaceAndNeutralCodes) {
  point(7, "PT7TAGXYZ", 1.5, 3);
  point(5000, "LAST", 2.0, -4);
  cons("CF", 2.5);
  sym("SX", 4.5, 2);
  lit(6.5);
  s->tval[1] = 7.5;
  s->tvalQuality[1] = 5;
  // Beyond the counts but within storage: read as the slots are.
  task().consValue[70] = 8.5;
  task().consName[70] = makeName("C70");
  s->tval[100] = 9.5;
  s->tvalQuality[100] = 1;

  struct Row {
    int code;
    double value;
    const char* name;
    int added;
  };
  const Row rows[] = {
      {pointCode(7), 1.5, "PT7TAGXY", 3},
      {pointCode(5000), 2.0, "LAST", -4},
      {consCode(1), 2.5, "CF", 0},
      {consCode(70), 8.5, "C70", 0},
      {symCode(1), 4.5, "SX", 2},
      {tconCode(1), 6.5, "T:CON", 0},
      {tvalCode(1), 7.5, "T:VAL", 5},
      {tvalCode(100), 9.5, "T:VAL", 1},
      // Neutral: outside the five ranges or beyond a table's storage.
      {999, 0.0, "", 0},
      {0, 0.0, "", 0},
      {-1, 0.0, "", 0},
      {-1001, 0.0, "", 0},
      {-32768, 0.0, "", 0},
      {consCode(71), 0.0, "", 0},
      {symCode(71), 0.0, "", 0},
      {tconCode(101), 0.0, "", 0},
      {tvalCode(101), 0.0, "", 0},
      {10013, 0.0, "", 0},
      {32767, 0.0, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    double value = -123.0;
    Name8 name = makeName("XXXXXXXX");
    int32_t qacc = 10;
    GETOPD(*s, row.code, value, name, qacc);
    EXPECT_EQ(value, row.value);
    EXPECT_EQ(view(name), view(makeName(row.name)));
    EXPECT_EQ(qacc, 10 + row.added);
  }
}

TEST_F(ExecTest, FetchWithoutCurrentTaskReadsOnlySharedPlaces) {
  cons("CF", 2.5);
  point(3, "P3", 1.25, 2);
  s->kt = 0;
  double value = -1.0;
  Name8 name{};
  int32_t qacc = 0;
  GETOPD(*s, consCode(1), value, name, qacc);
  EXPECT_EQ(value, 0.0);
  EXPECT_EQ(view(name), view(blankName()));
  GETOPD(*s, pointCode(3), value, name, qacc);
  EXPECT_EQ(value, 1.25);
  EXPECT_EQ(qacc, 2);
}

TEST_F(ExecTest, AccumulatorWrapsAsSigned32BitSum) {
  point(1, "P1", 0.0, 1);
  double value = 0.0;
  Name8 name{};
  int32_t qacc = std::numeric_limits<int32_t>::max();
  GETOPD(*s, pointCode(1), value, name, qacc);
  EXPECT_EQ(qacc, std::numeric_limits<int32_t>::min());
}

// ---- store -------------------------------------------------------------------

TEST_F(ExecTest, StoreWritesPointsSymbolsTemporariesOnly) {
  const int c = cons("CF", 2.5);
  const int k = lit(6.5);
  const int src = lit(42.0);
  const int y = sym("Y", 1.0);
  point(9, "P9", 1.0);
  struct Row {
    int target;
    bool stored;
  };
  const Row rows[] = {{pointCode(9), true}, {y, true}, {tvalCode(4), true},
                      {c, false},           {k, false}, {999, false},
                      {-5, false},          {tvalCode(101), false}, {symCode(71), false},
                      {20000, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    task().np = task().npt = 0;
    emit(src, 6, src, row.target, 1);
    s->store.value[9] = 1.0;
    task().symValue[1] = 1.0;
    s->tval[4] = 1.0;
    run();
    double value = 0.0;
    Name8 name{};
    int32_t q = 0;
    GETOPD(*s, row.target, value, name, q);
    EXPECT_EQ(value == 42.0, row.stored);
  }
  EXPECT_EQ(task().consValue[1], 2.5);
  EXPECT_EQ(task().tcon[1], 6.5);
  EXPECT_EQ(s->store.value[0], 0.0);
  EXPECT_EQ(s->store.quality[0], 0);
}

// ---- arithmetic --------------------------------------------------------------

struct ArithRow {
  int op;
  double a, b;
  double result;  // expected value of the target (99 when it must stay)
  int status;
};

class ArithmeticTest : public ExecTest, public ::testing::WithParamInterface<ArithRow> {};

TEST_P(ArithmeticTest, ResultStatusAndQuality) {
  const ArithRow& row = GetParam();
  openListing();
  const int a = sym("AA", row.a);
  const int b = sym("BB", row.b);
  const int y = sym("Y", 99.0, 7);
  emit(a, row.op, b, y, 1);
  run();
  if (std::isnan(row.result)) {
    EXPECT_TRUE(std::isnan(symValue(y)));
  } else {
    EXPECT_EQ(symValue(y), row.result);
    EXPECT_EQ(std::signbit(symValue(y)), std::signbit(row.result));
  }
  EXPECT_EQ(inst(1).status, row.status);
  EXPECT_EQ(s->qacc, row.status);
  EXPECT_EQ(symQuality(y), row.status == 0 ? 0 : 7);
  const auto lines = listing();
  if (row.status == 0) {
    EXPECT_TRUE(lines.empty());
  } else {
    const int message[] = {0, 21, 24, 23, 24, 22};
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], row.status == 1 ? " BB      " : " AA      ");
    EXPECT_EQ(lines[1], messageLine(message[row.status]));
  }
}

const double kStay = 99.0;

INSTANTIATE_TEST_SUITE_P(
    Opcodes, ArithmeticTest,
    ::testing::Values(
        ArithRow{1, 2, 3, 5, 0}, ArithRow{2, 2, 3, -1, 0}, ArithRow{3, 2, 3, 6, 0},
        ArithRow{4, 1, 4, 0.25, 0}, ArithRow{4, 1, 0, kStay, 1}, ArithRow{4, 1, -0.0, kStay, 1},
        ArithRow{6, 2.5, 0, 2.5, 0}, ArithRow{10, 2.5, 0, -2.5, 0},
        // Power: integer exponents by repeated multiplication or division.
        ArithRow{5, 2, 3, 8, 0}, ArithRow{5, 2, 2.9995, 8, 0}, ArithRow{5, 2, 3.00005, 8, 0},
        ArithRow{5, 2, -3, 0.125, 0}, ArithRow{5, -2, 2, 4, 0}, ArithRow{5, 3, 0, 1, 0},
        ArithRow{5, 0, 0, 1, 0}, ArithRow{5, -5, 0.00005, 1, 0},
        ArithRow{5, 3, -2, (1.0 / 3.0) / 3.0, 0},
        // Power through the logarithm.
        ArithRow{5, 2, 2.5, std::exp(std::log(2.0) * 2.5), 0},
        ArithRow{5, 2, 3.0002, std::exp(std::log(2.0) * 3.0002), 0},
        ArithRow{5, 2, 2.998, std::exp(std::log(2.0) * 2.998), 0},
        // Power failures.
        ArithRow{5, 10, 40, kStay, 2}, ArithRow{5, 0, -2, kStay, 2},
        ArithRow{5, -2, 0.5, kStay, 3}, ArithRow{5, -8, 1.0 / 3.0, kStay, 3},
        ArithRow{5, 0, 0.5, kStay, 3}, ArithRow{5, 10, 35.5, kStay, 4},
        ArithRow{5, 0.5, 200.5, kStay, 4},
        // Huge exponents: repeating sequences end early, beyond 2^31 the
        // exponent is no integer.
        ArithRow{5, 1, 2e9, 1, 0}, ArithRow{5, -1, 2e9, 1, 0}, ArithRow{5, -1, 2e9 + 1, -1, 0},
        ArithRow{5, 0.5, 2e9, 0, 0}, ArithRow{5, -0.5, 2e9 + 1, -0.0, 0}, ArithRow{5, 1, 1e12, 1, 0}, ArithRow{5, 2, 1e12, kStay, 4},
        ArithRow{5, std::numeric_limits<double>::quiet_NaN(), 1e9,
                 std::numeric_limits<double>::quiet_NaN(), 0}));

TEST_F(ExecTest, PowerOverflowStopsAtThe31stMultiplication) {
  openListing();
  const int a = lit(10.0);
  const int b = lit(40.0);
  emit(a, 5, b, sym("Y"), 1);
  XQT(*s, 1, s->listingUnit);
  EXPECT_DOUBLE_EQ(s->r, 1e31);
  const auto lines = listing();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], " 1  T:CON   **   40 1E+31");
}

// ---- quality accumulator ---------------------------------------------------

TEST_F(ExecTest, MoveCountsTheSourceTwice) {
  const int p3 = point(3, "P3", 4.0, 3);
  const int p4 = point(4, "P4", 0.0);
  s->qacc = 5;
  emit(p3, 6, p3, p4, 0);  // no reset: on top of the accumulator
  run();
  EXPECT_EQ(s->store.value[4], 4.0);
  EXPECT_EQ(s->store.quality[4], 11);
  task().inst[1].mark = 1;  // reset: only its own inputs
  run();
  EXPECT_EQ(s->store.quality[4], 6);
}

TEST_F(ExecTest, QualityRunsThroughAStatementUntilTheNextReset) {
  const int p1 = point(1, "P1", 2.0, 3);
  const int p2 = point(2, "P2", 5.0, 4);
  const int y = sym("Y");
  const int z = sym("Z");
  emit(p1, 1, p2, tvalCode(1), 1);          // t1 = P1 + P2, quality 7
  emit(tvalCode(1), 3, lit(2.0), y, -1);    // Y = t1 * 2: 7 + 7
  emit(lit(1.0), 1, lit(1.0), z, 0);        // no reset: carries 14
  run();
  EXPECT_EQ(s->tval[1], 7.0);
  EXPECT_EQ(s->tvalQuality[1], 7);
  EXPECT_EQ(symValue(y), 14.0);
  EXPECT_EQ(symQuality(y), 14);
  EXPECT_EQ(symQuality(z), 14);

  // Executing the last instruction again without a reset adds nothing new
  // (constants carry no quality); executing one with a quality input does.
  XQT(*s, 3, 0);
  EXPECT_EQ(symQuality(z), 14);
  task().inst[1].mark = 0;
  XQT(*s, 1, 0);
  EXPECT_EQ(s->tvalQuality[1], 21);
}

TEST_F(ExecTest, FailureStatusReachesLaterResults) {
  const int p1 = point(1, "P1", 2.0, 1);
  const int y = sym("Y", 5.0);
  emit(p1, 4, lit(0.0), tvalCode(1), 1);  // fails: +1 quality, +1 status
  emit(p1, 1, lit(1.0), y, -1);           // +1 quality
  run();
  EXPECT_EQ(inst(1).status, 1);
  EXPECT_EQ(inst(2).status, 0);
  EXPECT_EQ(symValue(y), 3.0);
  EXPECT_EQ(symQuality(y), 3);
  // The status word is cleared by the next successful execution.
  s->store.value[1] = 0.0;
  task().inst[1].b = static_cast<int16_t>(lit(2.0));
  run();
  EXPECT_EQ(inst(1).status, 0);
}

// Saturating words: a sum past the word's limits stays at the limit, a sum
// that cancels to 0 although a word was negative is stored as bad, and every
// other sum is stored as it is. The interpreter one instruction at a time,
// its straight runs and the generated code give the same words.
TEST_F(ExecTest, StoredQualitySaturatesAndNeverCancelsToGood) {
  struct Row {
    const char* name;
    int16_t qa, qb;  // quality words of A and B in Y = A + B (a reset)
    int16_t qc, qd;  // quality words of C and D in Z = C + D (no reset)
    int16_t y, z;    // stored words
  };
  const Row rows[] = {
      {"ordinary sums are unchanged", 3, 4, 1, 0, 7, 8},
      {"a negative word alone", -5, 3, 0, 0, -2, -2},
      {"past the upper limit", 30000, 30000, 0, 0, 32767, 32767},
      {"past the lower limit", -30000, -30000, 0, 0, -32768, -32768},
      {"cancelling to 0 is bad", -5, 5, 0, 0, 32767, 32767},
      {"cancelling later in the statement", -5, 0, 2, 3, -5, 32767},
      {"back from the limit", 30000, 30000, -2, 0, 32767, 32765},
      {"all good", 0, 0, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string way : {"XQT", "straight run", "generated code"}) {
      SCOPED_TRACE(way);
      SetUp();
      const int a = point(1, "A", 1.0, row.qa), b = point(2, "B", 2.0, row.qb);
      const int c = point(3, "C", 3.0, row.qc), d = point(4, "D", 4.0, row.qd);
      const int y = sym("Y"), z = sym("Z");
      emit(a, 1, b, y, 1);
      emit(c, 1, d, z, 0);
      if (way == "XQT") {
        run();
      } else {
        exec::setJitEnabled(*s, way == "generated code");
        CALCULATE(*s, 1, {.handover = false});
      }
      EXPECT_EQ(symQuality(y), row.y);
      EXPECT_EQ(symQuality(z), row.z);
    }
  }
}

// An accumulator never reset runs on across scans: it stays at the limit
// instead of wrapping round to a good 0 (with 100 per scan it would pass 0
// after 655 scans).
TEST_F(ExecTest, AccumulatorNeverResetStaysAtTheLimitAcrossScans) {
  const int p = point(1, "P", 1.0, 50);
  const int q = point(2, "Q", 0.0);
  emit(p, 6, p, q, 0);  // a point target: never a reset
  for (bool jit : {false, true}) {
    SCOPED_TRACE(jit);
    exec::setJitEnabled(*s, jit);
    s->qacc = 0;
    s->qneg = 0;
    for (int scan = 1; scan <= 1000; ++scan) {
      CALCULATE(*s, 1, {.handover = false});
      ASSERT_EQ(s->store.quality[2], std::min(100 * scan, 32767)) << scan;
    }
    EXPECT_EQ(s->qacc, 32767);
  }
}

// ---- trace lines -------------------------------------------------------------

TEST_F(ExecTest, TraceLinesPerOpcodeGroup) {
  openListing();
  const int t = sym("T");
  const int p = point(1, "FLOW", -2.0);
  emit(lit(2.0), 1, lit(3.0), t, 1);       // binary
  emit(p, 6, p, t);                        // move
  emit(p, 10, p, t);                       // unary minus
  emit(p, 11, p, t);                       // built-in, width 5
  emit(point(2, "PR", 5.0), 22, pointCode(2), t);  // width 6
  emit(p, 41, t, tvalCode(1));             // saving: no line
  emit(t, 42, lit(1.0), t);                // SWI, width 4
  emit(lit(100.0), 26, lit(100.0), t);     // ALOG10, width 7
  run(true);
  const auto lines = listing();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], " 1  T:CON   +    T:CON    2 3 5");
  EXPECT_EQ(lines[1], " 2  FLOW    =     -2 -2");
  EXPECT_EQ(lines[2], " 3  FLOW    - =   -2 2");
  EXPECT_EQ(lines[3], " 4  FLOW    ABS   -2 2");
  EXPECT_EQ(lines[4].substr(0, 22), " 5  PR      TSLP   5 1");
  EXPECT_EQ(lines[5].substr(0, 25), " 7  T       SWI T:CON    ");
  EXPECT_EQ(lines[6], " 8  T:CON   ALOG10  100 2");
}

TEST_F(ExecTest, FailureTraceLinesComeBeforeTheMessage) {
  openListing();
  const int x = sym("XX", -1.0);
  const int z = sym("ZZ", 0.0);
  const int y = sym("Y");
  emit(lit(1.0), 4, z, y, 1);  // status 1
  emit(x, 15, x, y);           // status 5
  emit(z, 16, z, y);           // status 3
  emit(lit(81.0), 17, lit(81.0), y);  // status 4
  emit(x, 5, lit(0.5), y);     // power, status 3
  emit(lit(2.0), 5, lit(0.5e3), y);   // power, status 2
  run(true);
  const auto lines = listing();
  const std::vector<std::string> expected = {
      " 1  T:CON   /    ZZ       1 0",  " ZZ      ",    messageLine(21),
      " 2  XX      SQRT  -1",            " XX      ",    messageLine(22),
      " 3  ZZ      ALOG  0",             " ZZ      ",    messageLine(23),
      " 4  T:CON   EXP   81",            " T:CON   ",    messageLine(24),
      " 5  XX      ALOG  -1",            " XX      ",    messageLine(23),
      " 6  T:CON   **   500 1.26765060022823E+30", " T:CON   ", messageLine(24),
  };
  EXPECT_EQ(lines, expected);
}

// ---- malformed instructions ------------------------------------------------

TEST_F(ExecTest, OpcodesOutsideTheSetDoNothing) {
  openListing();
  const int p = point(1, "P1", 3.0, 2);
  const int y = sym("Y", 99.0, 9);
  for (int op : {0, -1, -100, 7, 8, 9, 27, 31, 40, 54, 99}) {
    SCOPED_TRACE(op);
    task().np = task().npt = 0;
    emit(p, op, p, y, 1);
    s->r = 55.0;
    run(true);
    EXPECT_EQ(symValue(y), 99.0);
    EXPECT_EQ(symQuality(y), 9);
    EXPECT_EQ(inst(1).status, 0);
    EXPECT_EQ(s->qacc, 4);  // both operands are still fetched
  }
  EXPECT_TRUE(listing().empty());
}

// The one definition of the simple operations computes exactly the opcodes
// the instruction table marks kFast, so the interpreter's routing and the
// table cannot part; its failures are left to the general routine.
TEST(ScalarSemantics, SimpleOperationsAreTheTablesFastOpcodes) {
  for (int op = -1; op <= exec::kLastOp + 1; ++op) {
    double r = 0.0;
    EXPECT_EQ(exec::simpleOperation(op, 2.0, 3.0, r), exec::takesPath(op, exec::kFast)) << op;
  }
  double r = 0.0;
  EXPECT_FALSE(exec::simpleOperation(exec::tableOpcode(1), 2.0, 3.0, r));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    int op;
    double a, b;
    bool computed;
    double r;  // compared bit for bit when computed
  } rows[] = {
      {exec::kDiv, 1.0, -0.0, false, 0.0},        // status 1 of the general routine
      {exec::kSqrt, -1.0, -1.0, false, 0.0},      // status 5
      {exec::kPow, 2.0, 17.0, false, 0.0},        // beyond the small integer powers
      {exec::kPow, 2.0, 2.5, false, 0.0},         // the logarithm's power
      {exec::kPow, 2.0, 2.9995, true, 8.0},       // counts as the integer 3
      {exec::kPow, 2.0, -2.0, true, 0.25},
      {exec::kMax, nan, 1.0, true, nan},          // a < b false: a
      {exec::kMin, 0.0, -0.0, true, 0.0},         // b < a false: a, with its sign
      {exec::kMax, -0.0, 0.0, true, -0.0},
      {exec::kNeg, 0.0, 0.0, true, -0.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.op);
    double got = 42.0;
    EXPECT_EQ(exec::simpleOperation(row.op, row.a, row.b, got), row.computed);
    if (row.computed) EXPECT_EQ(std::memcmp(&got, &row.r, sizeof got), 0) << got;
    else EXPECT_EQ(got, 42.0);  // untouched
  }
}

TEST_F(ExecTest, InstructionAndTaskNumbersAreGuarded) {
  const int y = sym("Y", 1.0);
  emit(lit(2.0), 6, lit(2.0), y, 1);
  for (int i : {0, -1, 701, 32767}) XQT(*s, i, 0);
  EXPECT_EQ(symValue(y), 1.0);
  for (int kt : {0, 8, -3}) {
    s->kt = kt;
    XQT(*s, 1, 0);
  }
  s->kt = 1;
  EXPECT_EQ(symValue(y), 1.0);
  XQT(*s, 1, 0);
  EXPECT_EQ(symValue(y), 2.0);
}

// ---- atmospheric setting ---------------------------------------------------

TEST_F(ExecTest, AtmosphericSettingFromIndx25) {
  struct Row {
    int32_t setting;
    float offset;
    int mpa;
  };
  const Row rows[] = {
      {1033230, 1.03323f, 0}, {101325, 0.101325f, 1}, {500000, 0.5f, 1},
      {500001, 0.500001f, 0}, {1001, 0.001001f, 1},   {1000, 0.0f, 0},
      {1, 0.0f, 0},
  };
  emit(lit(1.0), 6, lit(1.0), sym("Y"), 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    s->indx[25] = row.setting;
    run();
    EXPECT_EQ(s->atmOffset, row.offset);
    EXPECT_EQ(s->mpaFlag, row.mpa);
    EXPECT_EQ(s->indx[25], 0);
  }
  // Zero and negative settings leave the last one in force.
  for (int32_t setting : {0, -5}) {
    s->indx[25] = setting;
    run();
    EXPECT_EQ(s->atmOffset, 0.0f);
    EXPECT_EQ(s->indx[25], setting);
  }
}

}  // namespace
}  // namespace tervin::test
