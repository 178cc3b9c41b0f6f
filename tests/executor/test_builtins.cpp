// The built-in functions as the executor computes them: one- and two-operand
// functions with their domain checks, SWI, IF, INTER, HGAST, FUNC3, user
// table functions and the steam functions with their pressure conversions.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "executor/builtins.h"
#include "executor/exec_fixture.h"
#include "library/library.h"

namespace tervin::test {
namespace {

// Each test builds a few instructions in task 1, runs them through the executor and checks the
// stored value, often together with the status word, the quality accumulator or the listing.
// Operands live in numbered slots handed out in order of creation, so a test either rewrites fixed
// slots between rows or sets the counters back to 0 and builds the program again. Expected values
// repeat the executor's own float and double steps, which is why most comparisons are exact. kStay
// is put into a result beforehand, so a result that was never stored still reads 99.0.
constexpr double kStay = 99.0;

TEST_F(ExecTest, OneAndTwoOperandFunctions) {
  openListing();
  struct Row {
    int op;
    double a, b;
    double result;
    int status;
  };
  const double e = std::exp(1.0);
  // The rows sit on both sides of each domain limit: 0.0 has a square root but no logarithm, and
  // the exponential accepts 80.0 and -80.0 but refuses 80.5 and -80.5. A refused argument leaves
  // kStay in the result. Opcodes 24 and 25 appear with the operands in both orders.
  const Row rows[] = {
      {11, -2.5, 0, 2.5, 0},
      {12, 0.5, 0, std::sin(0.5), 0},
      {13, 0.5, 0, std::cos(0.5), 0},
      {14, 1.0, 0, std::sin(1.0) / std::cos(1.0), 0},
      {15, 2.0, 0, std::sqrt(2.0), 0},
      {15, 0.0, 0, 0.0, 0},
      {15, -1.0, 0, kStay, 5},
      {16, e, 0, std::log(e), 0},
      {16, 0.0, 0, kStay, 3},
      {16, -1.0, 0, kStay, 3},
      {17, 80.0, 0, std::exp(80.0), 0},
      {17, -80.0, 0, std::exp(-80.0), 0},
      {17, 80.5, 0, kStay, 4},
      {17, -80.5, 0, kStay, 4},
      {18, 0.5, 0, std::tan(0.5), 0},
      {26, 100.0, 0, 2.0, 0},
      {24, 1.0, 2.0, 2.0, 0},
      {24, 2.0, 1.0, 2.0, 0},
      {25, 1.0, 2.0, 1.0, 0},
      {25, 2.0, 1.0, 1.0, 0},
  };
  // Creation order matters: AA, BB and Y take symbol slots 1, 2 and 3, which the loop below writes
  // by number.
  const int a = sym("AA");
  const int b = sym("BB");
  const int y = sym("Y");
  // Opcode 1 is a placeholder that the loop overwrites for each row. Mark 1 resets the
  // accumulator, so after a run qacc holds the status of this row alone and nothing from the
  // failing row before it.
  emit(a, 1, b, y, 1);
  // Indexed by status word: status 3 gives message 23, status 4 gives 24 and status 5 gives 22.
  const int message[] = {0, 21, 24, 23, 24, 22};
  int expectedLines = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    SCOPED_TRACE(row.a);
    task().inst[1].op = static_cast<int16_t>(row.op);
    task().symValue[1] = row.a;
    task().symValue[2] = row.b;
    task().symValue[3] = kStay;
    run();
    EXPECT_EQ(symValue(y), row.result);
    EXPECT_EQ(inst(1).status, row.status);
    EXPECT_EQ(s->qacc, row.status);
    // A message writes two lines, the operand name and the error text. Five rows fail, so ten
    // lines are expected; the run is untraced and adds none of its own.
    if (row.status != 0) expectedLines += 2;
  }
  // listing() closes the channel before it reads the file, so it has to come after the last run.
  const auto lines = listing();
  ASSERT_EQ(static_cast<int>(lines.size()), expectedLines);
  int k = 0;
  for (const Row& row : rows) {
    if (row.status == 0) continue;
    EXPECT_EQ(lines[static_cast<size_t>(k)], " AA      ");
    EXPECT_EQ(lines[static_cast<size_t>(k + 1)], messageLine(message[row.status]));
    k += 2;
  }
}

// The tangent of 1 is about 1.557, whereas an arctangent would give about 0.785. The first
// comparison allows a few units in the last place, because opcode 14 divides sine by cosine and
// opcode 18 matches the library tangent.
TEST_F(ExecTest, AtanIsTheTangent) {
  const int one = lit(1.0);
  const int t = sym("T");
  const int at = sym("AT");
  emit(one, 14, one, t, 1);
  emit(one, 18, one, at, 1);
  run();
  EXPECT_DOUBLE_EQ(symValue(at), symValue(t));
  EXPECT_NEAR(symValue(at), 1.5574077246549023, 1e-15);
}

// The failure shows in the listing alone: the result keeps both its value 99.0 and its quality
// word 5, and the instruction's status stays 0.
TEST_F(ExecTest, Alog10OfZeroReportsWithoutStatus) {
  openListing();
  const int p = point(1, "ZERO", 0.0, 2);
  const int y = sym("Y", kStay, 5);
  emit(p, 26, p, y, 1);
  run(true);
  EXPECT_EQ(symValue(y), kStay);
  EXPECT_EQ(symQuality(y), 5);
  EXPECT_EQ(inst(1).status, 0);
  // The point has quality 2 and serves as both operands, so 2 + 2 = 4; a status added for the
  // failure would make the sum larger.
  EXPECT_EQ(s->qacc, 4);  // the two fetches only
  // The run is traced, yet the failed instruction leaves no trace line, just the two lines of
  // message 23.
  EXPECT_EQ(listing(), (std::vector<std::string>{" ZERO    ", messageLine(23)}));
}

// ---- SWI and IF --------------------------------------------------------------

TEST_F(ExecTest, SwitchYieldsYOnlyForPositiveS) {
  struct Row {
    double x, y, sw, result;
  };
  // Zero counts as not positive: s = 0 and s = -5 both yield x, while 0.001 is enough to yield y.
  const Row rows[] = {{1, 2, 0, 1}, {1, 2, 0.001, 2}, {1, 2, -5, 1}};
  const int x = sym("X"), yv = sym("YV", 0.0, 1), sw = sym("S"), out = sym("OUT");
  // SWI needs three arguments and an instruction carries two, so opcode 41 keeps x for opcode 42,
  // which decides. YV is an operand of both halves, and the closing mark -1 does not clear the
  // accumulator before its fetches: quality 1 + 1 = 2.
  emit(x, 41, yv, tvalCode(1), 1);
  emit(yv, 42, sw, out, -1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sw);
    task().symValue[1] = row.x;
    task().symValue[2] = row.y;
    task().symValue[3] = row.sw;
    run();
    EXPECT_EQ(symValue(out), row.result);
    EXPECT_EQ(symQuality(out), 2);  // the middle argument is fetched twice
  }
}

TEST_F(ExecTest, ComparisonByRelationName) {
  struct Row {
    double x;
    const char* rel;
    double y, result;
  };
  const Row rows[] = {
      {3, "GT", 2, 1}, {2, "GT", 2, 0}, {2, "GE", 2, 1}, {1, "GE", 2, 0}, {2, "EQ", 2, 1},
      {3, "EQ", 2, 0}, {2, "LE", 2, 1}, {3, "LE", 2, 0}, {1, "LT", 2, 1}, {2, "LT", 2, 0},
      // Only the upper-case spelling is a relation.
      {3, "gt", 2, 0}, {3, "Gt", 2, 0}, {3, "gT", 2, 0}, {3, "NE", 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.rel) + " " + std::to_string(row.x));
    // Starting the symbols and instructions again gives each row a fresh relation symbol and a
    // two-instruction program.
    task().nsym = 0;
    task().np = task().npt = 0;
    // The relation is carried by the symbol's name, not by its value, which stays 0.0 here. An
    // unknown name such as NE still stores a result, 0, instead of leaving kStay.
    const int rel = sym(row.rel);
    const int out = sym("OUT", kStay);
    emit(lit(row.x), 43, rel, tvalCode(1), 1);
    emit(rel, 44, lit(row.y), out, -1);
    run();
    EXPECT_EQ(symValue(out), row.result);
  }
}

// ---- INTER -------------------------------------------------------------------

TEST_F(ExecTest, InterpolationThroughThreePoints) {
  struct Row {
    double m, x, x1, x2, x3, y1, y2, y3, result;
  };
  // With x = 4 the last line runs through (2, 20) and (3, 40) and gives 40 + 20 = 60, while the
  // parabola gives 5*16 - 5*4 + 10 = 70. Mode 1.5 must therefore produce 60.
  const Row rows[] = {
      {1, 1.5, 1, 2, 3, 10, 20, 40, 15},
      {1, 2.5, 1, 2, 3, 10, 20, 40, 30},
      {1, 2.0, 1, 2, 3, 10, 20, 40, 20},
      {1, 0.0, 1, 2, 3, 10, 20, 40, 0},    // first segment extrapolates
      {1, 4.0, 1, 2, 3, 10, 20, 40, 60},   // last segment extrapolates
      {1, 5, 1, 2, 2, 10, 20, 40, 20},     // equal abscissas: y2
      {1, 0, 2, 2, 3, 10, 20, 40, 20},
      {2, 4, 1, 2, 3, 10, 20, 40, 70},     // parabola 5x^2 - 5x + 10
      {1.5, 4, 1, 2, 3, 10, 20, 40, 60},   // 1.5 still means lines
      {2, 4, 1, 1, 1, 10, 20, 40, 20},     // singular: y2
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.m);
    SCOPED_TRACE(row.x);
    task().nc = 0;
    task().np = task().npt = 0;
    const int out = sym("OUT", kStay);
    // The eight arguments travel in pairs through opcodes 48 to 51, and the last one computes. C++
    // does not fix which lit() call in an argument list runs first, so literal slot numbers may
    // vary; the program relies on the returned codes instead.
    emit(lit(row.m), 48, lit(row.x), tvalCode(1), 1);
    emit(lit(row.x1), 49, lit(row.x2), tvalCode(1));
    emit(lit(row.x3), 50, lit(row.y1), tvalCode(1));
    emit(lit(row.y2), 51, lit(row.y3), out, -1);
    run();
    EXPECT_EQ(symValue(out), row.result);
    task().nsym = 0;
  }
}

TEST_F(ExecTest, InterpolationTraceShowsParabolaCoefficients) {
  openListing();
  const int out = sym("OUT");
  emit(lit(2), 48, lit(4), tvalCode(1), 1);
  emit(lit(1), 49, lit(2), tvalCode(1));
  emit(lit(3), 50, lit(10), tvalCode(1));
  emit(lit(20), 51, lit(40), out, -1);
  run(true);
  // The three collecting instructions print nothing. The coefficients come first, then one line
  // numbered 4, after the final instruction, listing x, the three abscissas, the three ordinates
  // and the result, without the mode.
  EXPECT_EQ(listing(), (std::vector<std::string>{
                           "  A,B,C 5 -5 10",
                           " 4  T:CON   INTER T:CON    4 1 2 3 10 20 40 70",
                       }));
}

// ---- user table functions --------------------------------------------------

TEST_F(ExecTest, TableFunctions) {
  Task& t = task();
  // The range lo..hi is inclusive and points into the one point table that all functions of the
  // task share, so ranges may overlap.
  auto define = [&](int j, int lo, int hi) {
    t.funcName[static_cast<size_t>(j)] = makeName("F" + std::to_string(j));
    t.funcFirst[static_cast<size_t>(j)] = lo;
    t.funcLast[static_cast<size_t>(j)] = hi;
  };
  auto pointAt = [&](int i, double x, double y) {
    t.funcX[static_cast<size_t>(i)] = x;
    t.funcY[static_cast<size_t>(i)] = y;
  };
  pointAt(1, 0, 0);
  pointAt(2, 10, 100);
  define(1, 1, 2);
  pointAt(3, 5, 42);
  define(2, 3, 3);  // one point
  pointAt(4, 0, 0);
  pointAt(5, 10, 100);
  pointAt(6, 20, 100);
  define(3, 4, 6);
  pointAt(7, 0, 0);
  pointAt(8, 0, 10);
  pointAt(9, 10, 20);
  define(4, 7, 9);   // repeated abscissa
  define(5, 5, 3);   // range upside down
  define(6, 699, 701);  // beyond the point table
  define(7, 0, 2);   // starts before the table
  t.nf1 = 7;
  // The range 1..2 is usable and would give 10 at x = 1, so the expected 0.0 can come only from
  // the check against NF1.
  define(8, 1, 2);   // beyond NF1

  struct Row {
    int j;
    double x, result;
  };
  // Outside its points a function continues its end segment: function 1 has slope 10, so -5 gives
  // -50 and 15 gives 150. Function 4 gives 0 on its repeated abscissa, but at x = 5 its second
  // segment still works: 10 + 5 = 15.
  const Row rows[] = {
      {1, 5, 50},   {1, -5, -50}, {1, 15, 150}, {1, 0, 0},    {1, 10, 100},
      {2, 123, 42}, {2, -1, 42},  {3, 15, 100}, {3, 5, 50},   {3, 25, 100},
      {4, -1, 0},   {4, 5, 15},
      // Invalid functions give 0.0.
      {5, 1, 0},    {6, 1, 0},    {7, 1, 0},    {8, 1, 0},    {0, 1, 0},
      {9, 1, 0},    {32000, 1, 0},
  };
  const int x = sym("X");
  const int out = sym("OUT");
  emit(x, 101, x, out, 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.j);
    SCOPED_TRACE(row.x);
    // The function number is part of the opcode, 100 + j. The largest row gives 32100, which still
    // fits the 16-bit word.
    task().inst[1].op = static_cast<int16_t>(100 + row.j);
    task().symValue[1] = row.x;
    task().symValue[2] = kStay;
    run();
    EXPECT_EQ(symValue(out), row.result);
    // An invalid function is no failure to the executor: it stores 0.0 over kStay and leaves the
    // status at 0.
    EXPECT_EQ(inst(1).status, 0);
  }
}

TEST_F(ExecTest, TableFunctionTrace) {
  openListing();
  task().funcX[1] = 0;
  task().funcY[1] = 0;
  task().funcX[2] = 10;
  task().funcY[2] = 100;
  task().funcFirst[1] = 1;
  task().funcLast[1] = 2;
  task().nf1 = 1;
  const int five = lit(5);
  emit(five, 101, five, sym("OUT"), 1);
  run(true);
  EXPECT_EQ(listing(), (std::vector<std::string>{" 1  T:CON   FANC  5 50"}));
}

// ---- HGAST and FUNC3 ---------------------------------------------------------

TEST_F(ExecTest, GasEnthalpyTakesSinglePrecisionKelvin) {
  openListing();
  const int out = sym("HG");
  emit(lit(300.0), 45, lit(0.75), tvalCode(1), 1);
  emit(lit(0.05), 46, lit(0.08), tvalCode(1));
  emit(lit(0.12), 47, lit(0.001), out, -1);
  run(true);
  // The sum is formed in double and then narrowed, and the fractions are narrowed too. Passing
  // doubles or adding in float could change the last bits and break the exact comparison.
  const float tk = static_cast<float>(300.0 + 273.1499938964844);
  const float n2 = 0.75f, o2 = static_cast<float>(0.05), h2o = static_cast<float>(0.08);
  const float co2 = static_cast<float>(0.12), so2 = static_cast<float>(0.001);
  const double expected = gasEnthalpy(tk, n2, o2, h2o, co2, so2);
  EXPECT_EQ(symValue(out), expected);
  // The expected value comes from the same gasEnthalpy the executor is compared with, so these
  // bounds are the independent check on its size.
  EXPECT_GT(expected, 60.0);
  EXPECT_LT(expected, 100.0);
  const auto lines = listing();
  ASSERT_EQ(lines.size(), 1u);
  // The digits show the narrowing: 0.05 prints as 0.050000001, its nearest float.
  EXPECT_EQ(lines[0],
            " 3  T:CON   HGAST T:CON    573.15002 0.75 0.050000001 0.079999998 0.12 0.001 " +
                io::listDouble(expected));
}

TEST_F(ExecTest, PlantCurveSelection) {
  struct Row {
    double n, x, y;
  };
  const Row rows[] = {{13, 50, 0}, {1, 20, 60}, {2.5, 10, 50}, {0, 1, 1}, {17, 1, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    task().nc = 0;
    task().np = task().npt = 0;
    task().nsym = 0;
    const int out = sym("OUT", kStay);
    emit(lit(row.n), 52, lit(row.x), tvalCode(1), 1);
    // x is passed in both instructions, as the middle argument of SWI is.
    emit(lit(row.x), 53, lit(row.y), out, -1);
    run();
    double expected = 0.0;
    plantCurve(row.n, row.x, row.y, expected);
    EXPECT_EQ(symValue(out), expected);
  }
  // The symbol counter restarts for each row, so slot 1 still holds OUT of the last row, curve 17.
  // The value is -9999.9 rounded to single precision.
  EXPECT_EQ(symValue(symCode(1)), -9999.900390625);  // curve 17 does not exist
}

// ---- steam functions -------------------------------------------------------

// F010 called directly with the arguments the built-in must pass.
float steamDirect(float p, float t, float mode, bool wantP = false, bool wantT = false) {
  SteamState st;
  float v = 0, h = 0, e = 0, x = -mode;
  F010(st, p, t, v, h, e, x);
  return wantP ? p : wantT ? t : h;
}

TEST_F(ExecTest, SteamFunctionsInKgfPerCm2Gauge) {
  const float atm = 1.03323f;
  // Gauge becomes absolute by adding the atmosphere in double and narrowing afterwards, the same
  // order the built-in has to follow for equal bits.
  const float p0 = static_cast<float>(0.0 + static_cast<double>(atm));
  const float p10 = static_cast<float>(10.0 + static_cast<double>(atm));
  struct Row {
    int op;
    double a, b;
    double expected, low, high;
  };
  const Row rows[] = {
      // At 1.0332 ata water boils at 99.97 deg C.
      {19, 0.0, 0, steamDirect(p0, -1.0f, 2), 99.9, 100.3},
      {20, 0.0, 0, steamDirect(p0, 0.0f, 2), 638.5, 639.5},
      {22, 0.0, 0, steamDirect(p0, -1.0f, 5, false, true), 99.9, 100.1},
      {22, 10.0, 0, steamDirect(p10, -1.0f, 5, false, true), 183.0, 184.0},
      {21, 100.0, 0, steamDirect(-1.0f, 100.0f, 6, true) - atm, 0.0, 0.002},
      {23, 0.0, 90.0, steamDirect(p0, 90.0f, 2), 89.9, 90.2},      // compressed liquid
      {23, 0.0, 100.0, steamDirect(p0, 100.0f, 2), 638.5, 640.0},  // just superheated
      {23, 10.0, 0.0, steamDirect(p10, 0.0f, 2), 660.0, 670.0},    // t = 0: saturated vapour
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    SCOPED_TRACE(row.a);
    task().nc = 0;
    task().np = task().npt = 0;
    task().nsym = 0;
    const int out = sym("OUT", kStay);
    emit(lit(row.a), row.op, lit(row.b), out, 1);
    run();
    // Equality proves that the right arguments reached F010; the bounds below check that the
    // answer is physically sensible.
    EXPECT_EQ(symValue(out), row.expected);
    EXPECT_GE(symValue(out), row.low);
    EXPECT_LE(symValue(out), row.high);
  }
}

TEST_F(ExecTest, SteamFunctionsInMpaGauge) {
  // This must be set before the run, which derives the MPa flag and the atmosphere offset from it.
  s->indx[25] = 101325;  // 0.101325 MPa atmosphere
  const float atm = 0.101325f;
  // F010 works in kgf/cm2, so the absolute MPa pressure is divided by 0.098065: 0.101325 becomes
  // about 1.0332.
  const float p0 = static_cast<float>(0.0 + static_cast<double>(atm)) / 0.098065f;
  const int zero = point(1, "PZERO", 0.0);
  const int hundred = lit(100.0);
  const int h = sym("H");
  const int ps = sym("PS");
  emit(zero, 19, zero, h, 1);
  emit(hundred, 21, hundred, ps, 1);
  run();
  EXPECT_EQ(s->mpaFlag, 1);
  EXPECT_EQ(s->atmOffset, atm);
  EXPECT_EQ(symValue(h), steamDirect(p0, -1.0f, 2));
  EXPECT_NEAR(symValue(h), 100.08, 0.1);
  const float psat = steamDirect(-1.0f, 100.0f, 6, true);
  // The conversion back and the subtraction stay in float and are widened last; doing them in
  // double would give other low bits.
  EXPECT_EQ(symValue(ps), static_cast<double>(psat * 0.098065f - atm));
  EXPECT_NEAR(symValue(ps), 0.0001, 0.0001);  // 0.101418 MPa absolute
}

}  // namespace
}  // namespace tervin::test

namespace tervin::test {
namespace {

// A steam function whose inputs F010 cannot bring into range stores what F010 left, marked bad:
// status 6 on the instruction and in the quality word, carried on by the accumulator. Results
// F010 does reach, its critical-point fall-back included, stay good.
TEST_F(ExecTest, SteamInputsOutOfReachAreStoredWithStatus6) {
  std::FILE* sink = std::fopen("/dev/null", "w");
  s->steam.out = sink;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* what;
    int op;
    double a, b;
    int status;
  };
  // The atmosphere of 1.03323 explains the gauge values: -2 becomes about -0.967, and a negative
  // pressure reads as one to be found, while -1.03 becomes about 0.003, positive but below the
  // triple point.
  const Row rows[] = {
      {"HSLP at gauge -2: both to be found", 19, -2.0, 0, 6},
      {"HSVP of NaN", 20, nan, 0, 6},
      {"TSLP at gauge -2", 22, -2.0, 0, 6},
      {"TSLP of NaN", 22, nan, 0, 6},
      {"PSLT of 0 deg C: both to be found", 21, 0.0, 0, 6},
      {"PSLT of NaN", 21, nan, 0, 6},
      {"HPT with a NaN temperature", 23, 10.0, nan, 6},
      {"HPT with a NaN pressure", 23, nan, 100.0, 6},
      {"HSLP below the triple point", 19, -1.03, 0, 6},
      {"HPT in range", 23, 10.0, 100.0, 0},
      {"TSLP above the critical pressure: the fall-back is a result", 22, 300.0, 0, 0},
      {"PSLT above the critical temperature", 21, 400.0, 0, 0},
      {"HPT clamped to 800 deg C", 23, 200.0, 900.0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    task().nc = 0;
    task().np = task().npt = 0;
    task().nsym = 0;
    s->qacc = 0;
    const int out = sym("OUT", kStay);
    const int next = sym("NEXT", kStay);
    // OUT = f(a, b), then NEXT = OUT + 1 in the same statement chain (no reset).
    emit(lit(row.a), row.op, lit(row.b), out, 1);
    // Mark 0 keeps the accumulator, so a status 6 from the steam function is still in it when OUT
    // is fetched.
    emit(out, 1, lit(1.0), next, 0);
    run();
    EXPECT_EQ(inst(1).status, row.status);
    EXPECT_EQ(symQuality(out), row.status);
    // For a bad row that is 6 carried over plus 6 from OUT's quality word, 12 in all; the literal
    // adds nothing.
    EXPECT_EQ(symQuality(next), 2 * row.status);  // the accumulator, plus OUT's quality word
    EXPECT_EQ(inst(2).status, 0);
    // The value is F010's, as before: never a NaN turned into a good number.
    double expected = 0.0;
    exec::steam(*s, row.op, row.a, row.b, expected);
    // NaN never compares equal to itself, so it needs its own check.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(symValue(out)));
    } else {
      EXPECT_EQ(symValue(out), expected);
      EXPECT_NE(symValue(out), kStay);
    }
  }
  // The sink has to stay open until here, because the direct exec::steam calls in the loop use the
  // same steam state as the runs.
  std::fclose(sink);
}

}  // namespace
}  // namespace tervin::test
