// Sensitivities and propagated uncertainty through the instance API: the
// textbook propagation formulas on closed-form plants, branch crossings
// flagged, the plant's state untouched, the instrument file's diagnostics,
// and the batch with uncertainty columns.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"

namespace tervin::test {
namespace {

constexpr int kAllTasks[] = {1, 2, 3, 4, 5, 6, 7};

// A plant of closed forms: inputs X1..X4, SEL, P, T (points 1..7), results
// from point 10 on.
const char* kNames =
    "1,X1,first input\n"
    "X2,second input\n"
    "X3,third input\n"
    "X4,fourth input\n"
    "SEL,selector\n"
    "P,pressure kgf/cm2 g\n"
    "T,temperature deg C\n"
    "10,SUM,weighted sum\n"
    "PROD,product and quotient\n"
    "POW,powers\n"
    "SWIOUT,switch\n"
    "HSTEAM,steam enthalpy\n"
    "MAXOUT,maximum\n"
    "TS,saturation temperature\n"
    "CNT,calculations\n"
    "JUMPED,after a jump\n"
    "TABLED,table function\n"
    "CURVED,plant curve\n"
    "END\n";
const char* kValues = "1,2.0,5.0,4.0,1.0,0,100.0,538.0\n17,0\nEND\n";
const char* kTask =
    "*FUNC\n"
    "F1/0,10,20/\n"
    "=/0,100,150/\n"
    "*FORM\n"
    "SUM = 2*X1 + 3*X2 - X3\n"
    "PROD = X1 * X2 / X3\n"
    "POW = X1 ** 2.5 * SQRT(X2)\n"
    "SWIOUT = SWI(X1, X2, SEL)\n"
    "HSTEAM = HPT(P, T)\n"
    "MAXOUT = MAX(X1, X4)\n"
    "TS = TSLP(P)\n"
    "CNT = CNT + 1\n"
    "TABLED = F1(X3)\n"
    "CURVED = FUNC3(6, X2, 0)\n"
    "JUMPED = X1\n"
    "IF (X4 .GT. 3) GOTO BIG\n"
    "JUMPED = X1 * 10\n"
    "BIG: S = 0\n";

struct ClosedPlant {
  TempDir dir;
  PlantHandle plant;
  ClosedPlant() {
    dir.write("EXFORM.DAT", "plant.lst\n");
    dir.write("plant.lst", "150,values.dat\n151,control.dat\n152,names.dat\n154,task1.for\n");
    dir.write("control.dat", "END\nVALUE 40\nEND\n");
    dir.write("names.dat", kNames);
    dir.write("values.dat", kValues);
    dir.write("task1.for", kTask);
    plant = openPlant(dir.path());
    tervin_set_console(plant.get(), -1);
    EXPECT_EQ(tervin_compile_mode(plant.get(), TERVIN_COMPILE_IN_MEMORY), TERVIN_OK)
        << tervin_last_error(plant.get());
  }
  int point(const char* tag) const {
    int pt = 0;
    EXPECT_EQ(tervin_find(plant.get(), tag, &pt), TERVIN_OK) << tag;
    return pt;
  }
  void set(const char* tag, double v) { ASSERT_EQ(tervin_set(plant.get(), point(tag), v, 0), TERVIN_OK); }
  void instrument(const char* tag, double b, double s, bool percent = false) {
    const tervin_instrument in{point(tag), b, percent, s, percent, nullptr};
    ASSERT_EQ(tervin_instrument_set(plant.get(), &in), TERVIN_OK);
  }
  // Sensitivity of output to input alone.
  tervin_sensitivity_entry sensitivity(const char* output, const char* input) {
    const int in = point(input), out = point(output);
    tervin_sensitivity_entry e{};
    EXPECT_EQ(tervin_sensitivity(plant.get(), &in, 1, &out, 1, nullptr, 0, nullptr, &e), TERVIN_OK)
        << tervin_last_error(plant.get());
    return e;
  }
  tervin_uncertainty_result uncertainty(const char* output, std::vector<double>* contributions = nullptr) {
    const int out = point(output);
    tervin_uncertainty_result r{};
    std::vector<double> c(static_cast<size_t>(tervin_instrument_count(plant.get())));
    EXPECT_EQ(tervin_uncertainty(plant.get(), &out, 1, nullptr, 0, &r, c.data(), nullptr), TERVIN_OK)
        << tervin_last_error(plant.get());
    if (contributions != nullptr) *contributions = c;
    return r;
  }
};

// ---- closed forms ----------------------------------------------------------

TEST(Sensitivity, ClosedFormsOfSumsProductsAndPowers) {
  ClosedPlant c;
  // x1 = 2, x2 = 5, x3 = 4.
  const struct {
    const char* output;
    const char* input;
    double expected;
  } cases[] = {
      {"SUM", "X1", 2.0},
      {"SUM", "X2", 3.0},
      {"SUM", "X3", -1.0},
      {"PROD", "X1", 5.0 / 4.0},                                   // x2 / x3
      {"PROD", "X3", -2.0 * 5.0 / 16.0},                           // -x1 x2 / x3^2
      {"POW", "X1", 2.5 * std::pow(2.0, 1.5) * std::sqrt(5.0)},    // 2.5 x1^1.5 sqrt(x2)
      {"POW", "X2", std::pow(2.0, 2.5) * 0.5 / std::sqrt(5.0)},    // x1^2.5 / (2 sqrt(x2))
      {"SWIOUT", "X1", 1.0},
      {"SWIOUT", "X2", 0.0},
      {"SUM", "X4", 0.0},
  };
  // Central differences over steps of |x| / 512 or less err by (h / x)^2 at
  // most for these forms: below 4e-6 of the coefficient.
  for (const auto& k : cases) {
    const tervin_sensitivity_entry e = c.sensitivity(k.output, k.input);
    EXPECT_NEAR(e.coefficient, k.expected, 1e-5 * std::max(1.0, std::fabs(k.expected)))
        << k.output << " by " << k.input;
    EXPECT_EQ(e.crossing, TERVIN_CROSS_NONE) << k.output << " by " << k.input;
    EXPECT_GT(e.step, 0.0);
  }
}

TEST(Uncertainty, TextbookPropagationOfSumsProductsAndPowers) {
  ClosedPlant c;
  c.instrument("X1", 0.02, 0.01);
  c.instrument("X2", 0.5, 0.0, true);  // 0.5 % of 5: 0.025
  c.instrument("X3", 0.0, 0.04);
  const double u1b = 0.02, u1s = 0.01, u2b = 0.025, u3s = 0.04;

  // Sum: b = sqrt((2 u1b)^2 + (3 u2b)^2), s = sqrt((2 u1s)^2 + u3s^2).
  std::vector<double> contrib;
  tervin_uncertainty_result r = c.uncertainty("SUM", &contrib);
  EXPECT_NEAR(r.systematic, std::hypot(2 * u1b, 3 * u2b), 1e-9);
  EXPECT_NEAR(r.random, std::hypot(2 * u1s, u3s), 1e-9);
  EXPECT_NEAR(r.combined, std::hypot(r.systematic, r.random), 1e-12);
  EXPECT_DOUBLE_EQ(r.expanded, 2.0 * r.combined);
  ASSERT_EQ(contrib.size(), 3u);
  const double u2 = r.combined * r.combined;
  EXPECT_NEAR(contrib[0], 100.0 * 4 * (u1b * u1b + u1s * u1s) / u2, 1e-6);
  EXPECT_NEAR(contrib[1], 100.0 * 9 * u2b * u2b / u2, 1e-6);
  EXPECT_NEAR(contrib[0] + contrib[1] + contrib[2], 100.0, 1e-9);

  // Product and quotient: relative uncertainties add in squares.
  r = c.uncertainty("PROD");
  const double prod = 2.0 * 5.0 / 4.0;
  EXPECT_DOUBLE_EQ(r.value, prod);
  EXPECT_NEAR(r.combined,
              prod * std::sqrt(std::pow(std::hypot(u1b, u1s) / 2.0, 2) + std::pow(u2b / 5.0, 2) + std::pow(u3s / 4.0, 2)),
              1e-5 * prod);

  // Powers: each relative uncertainty times its exponent.
  r = c.uncertainty("POW");
  EXPECT_NEAR(r.combined / r.value, std::hypot(2.5 * std::hypot(u1b, u1s) / 2.0, 0.5 * u2b / 5.0), 1e-6);
}

TEST(Sensitivity, SteamEnthalpyBySingleprecisionTablesMatchesAWideDifference) {
  // dH/dT at 100 kgf/cm2 g, 538 deg C: the step is checked against single
  // precision, so the derivative agrees with a difference over +-1 K (whose
  // curvature error is far below the tolerance).
  ClosedPlant c;
  const tervin_sensitivity_entry e = c.sensitivity("HSTEAM", "T");
  const int h = c.point("HSTEAM"), t = c.point("T");
  double hi = 0, lo = 0;
  c.set("T", 539.0);
  ASSERT_EQ(tervin_calculate(c.plant.get(), 1), TERVIN_OK);
  tervin_get(c.plant.get(), h, &hi, nullptr);
  c.set("T", 537.0);
  ASSERT_EQ(tervin_calculate(c.plant.get(), 1), TERVIN_OK);
  tervin_get(c.plant.get(), h, &lo, nullptr);
  EXPECT_NEAR(e.coefficient, (hi - lo) / 2.0, 0.002 * std::fabs(e.coefficient));
  EXPECT_EQ(e.crossing, TERVIN_CROSS_NONE);
  // The step survives the rounding to float of the steam tables' argument.
  EXPECT_EQ(static_cast<double>(static_cast<float>(538.0 + e.step)) - 538.0, e.step);
  (void)t;
}

TEST(Sensitivity, EveryCoefficientIsTheDifferenceOfTwoWholeCalculations) {
  // The analysis starts the runs of an input at the first task that reads
  // it; a fresh plant calculating every task with the input stepped must give
  // the very same bits.
  TempDir dir;
  copyExamplePlant(dir.path());
  auto compiled = [&] {
    PlantHandle p = openPlant(dir.path());
    tervin_set_console(p.get(), -1);
    EXPECT_EQ(tervin_compile_mode(p.get(), TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
    return p;
  };
  PlantHandle a = compiled();
  const char* inputs[] = {"MSTEMP", "FGTEMP", "GENMW", "FUELHV"};  // first read by tasks 1, 2, 3, 1
  const char* outputs[] = {"HRGROSS", "EFFB", "GENCOR", "NETMW"};
  int in[4], out[4];
  for (int i = 0; i < 4; ++i) {
    tervin_find(a.get(), inputs[i], &in[i]);
    tervin_find(a.get(), outputs[i], &out[i]);
  }
  tervin_sensitivity_entry e[16];
  ASSERT_EQ(tervin_sensitivity(a.get(), in, 4, out, 4, nullptr, 0, nullptr, e), TERVIN_OK);
  for (int j = 0; j < 4; ++j) {
    double y[2][4];
    for (int side = 0; side < 2; ++side) {
      PlantHandle b = compiled();
      double x = 0;
      tervin_get(b.get(), in[j], &x, nullptr);
      ASSERT_EQ(tervin_set(b.get(), in[j], side == 0 ? x + e[j].step : x - e[j].step, 0), TERVIN_OK);
      ASSERT_EQ(tervin_calculate_tasks(b.get(), kAllTasks, 7), TERVIN_OK);
      for (int k = 0; k < 4; ++k) tervin_get(b.get(), out[k], &y[side][k], nullptr);
    }
    for (int k = 0; k < 4; ++k) {
      const tervin_sensitivity_entry& ek = e[k * 4 + j];
      EXPECT_EQ(ek.crossing, TERVIN_CROSS_NONE);
      EXPECT_EQ(std::bit_cast<uint64_t>(ek.coefficient),
                std::bit_cast<uint64_t>((y[0][k] - y[1][k]) / (2 * ek.step)))
          << outputs[k] << " by " << inputs[j];
    }
  }
}

// ---- branches --------------------------------------------------------------

TEST(Sensitivity, StepsThatCrossABranchAreFlaggedWithTheSideOfTheCurrentState) {
  const struct {
    const char* name;
    const char* set;  // input put at its branch
    double at;
    const char* output;
    int crossing;
    double coefficient;  // the slope on the side of the current state
  } cases[] = {
      // SEL = 0 takes X1; SEL + h takes X2 (5 instead of 2): a jump of the value.
      {"swi", "SEL", 0.0, "SWIOUT", TERVIN_CROSS_SWI, 0.0},
      // X4 = X1 = 2: the arm of MAX changes across the step.
      {"max", "X4", 2.0, "MAXOUT", TERVIN_CROSS_KINK, 0.0},
      // X4 = 3: the IF statement jumps over JUMPED = X1 * 10 above 3.
      {"jump", "X4", 3.0, "JUMPED", TERVIN_CROSS_JUMP, 0.0},
      // X3 = 10 ends the first segment of F1 (slope 10); above it the slope is 5.
      {"table", "X3", 10.0, "TABLED", TERVIN_CROSS_TABLE, 10.0},
      // Curve 6 holds its argument to 0.6..1.0: above 1 it is flat, below 0.005 per unit.
      {"curve", "X2", 1.0, "CURVED", TERVIN_CROSS_CURVE, 0.005},
  };
  for (const auto& k : cases) {
    ClosedPlant c;
    c.set(k.set, k.at);
    const tervin_sensitivity_entry e = c.sensitivity(k.output, k.set);
    EXPECT_EQ(e.crossing, k.crossing) << k.name;
    EXPECT_NEAR(e.coefficient, k.coefficient, 1e-9) << k.name;
    EXPECT_EQ(e.task, 1) << k.name;
    EXPECT_GT(e.instruction, 0) << k.name;
    char text[160];
    ASSERT_EQ(tervin_crossing_text(c.plant.get(), &e, text, sizeof text), TERVIN_OK);
    EXPECT_NE(std::string(text).find("task 1"), std::string::npos) << text;
    // An output the changed decision does not move is not flagged.
    EXPECT_EQ(c.sensitivity("SUM", k.set).crossing, TERVIN_CROSS_NONE) << k.name;
  }
}

TEST(Sensitivity, AStepAcrossTheSaturationLineIsASteamRegionCrossing) {
  ClosedPlant c;
  // A temperature just above saturation: the step below it reaches liquid.
  ASSERT_EQ(tervin_calculate(c.plant.get(), 1), TERVIN_OK);
  double ts = 0;
  tervin_get(c.plant.get(), c.point("TS"), &ts, nullptr);
  c.set("T", ts + 0.1);
  const tervin_sensitivity_entry e = c.sensitivity("HSTEAM", "T");
  EXPECT_EQ(e.crossing, TERVIN_CROSS_STEAM);
  char text[160];
  ASSERT_EQ(tervin_crossing_text(c.plant.get(), &e, text, sizeof text), TERVIN_OK);
  EXPECT_EQ(std::string(text), "steam region in HSTEAM (task 1, instruction 12)");
  // Well inside the superheated region nothing is crossed.
  c.set("T", ts + 50);
  EXPECT_EQ(c.sensitivity("HSTEAM", "T").crossing, TERVIN_CROSS_NONE);
}

// ---- the state -------------------------------------------------------------

TEST(Uncertainty, ThePlantsStateIsExactlyAsBefore) {
  // Two copies of the example plant calculate alike; one of them runs the
  // analysis between its calculations. Every point, the counter CALCCNT and
  // whatever the symbols and registers carry into the next calculation must
  // come out bit for bit the same, and the listing must not grow.
  TempDir a, b;
  copyExamplePlant(a.path());
  copyExamplePlant(b.path());
  PlantHandle pa = openPlant(a.path()), pb = openPlant(b.path());
  for (tervin_plant* p : {pa.get(), pb.get()}) {
    tervin_set_console(p, -1);
    ASSERT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
    ASSERT_EQ(tervin_calculate_tasks(p, kAllTasks, 7), TERVIN_OK);
  }
  const int tasks[] = {1, 2, 3};
  ASSERT_EQ(tervin_calculate_tasks(pa.get(), tasks, 3), TERVIN_OK);
  ASSERT_EQ(tervin_calculate_tasks(pb.get(), tasks, 3), TERVIN_OK);
  ASSERT_EQ(tervin_instruments_load(pa.get(), nullptr), TERVIN_OK) << tervin_last_error(pa.get());
  const std::string listing = readFile(a.file("plant.lis"));

  const Points before = allPoints(pa.get());
  std::vector<int> outputs(40);
  int n = 0;
  ASSERT_EQ(tervin_written_points(pa.get(), outputs.data(), 40, &n), TERVIN_OK);
  outputs.resize(static_cast<size_t>(n));
  std::vector<tervin_uncertainty_result> r(outputs.size());
  ASSERT_EQ(tervin_uncertainty(pa.get(), outputs.data(), n, nullptr, 0, r.data(), nullptr, nullptr), TERVIN_OK);
  std::string diff;
  EXPECT_TRUE(samePoints(before, allPoints(pa.get()), &diff)) << diff;
  EXPECT_EQ(readFile(a.file("plant.lis")), listing);

  // The value an analysis reports is the next calculation's.
  ASSERT_EQ(tervin_calculate_tasks(pa.get(), tasks, 3), TERVIN_OK);
  ASSERT_EQ(tervin_calculate_tasks(pb.get(), tasks, 3), TERVIN_OK);
  EXPECT_TRUE(samePoints(allPoints(pa.get()), allPoints(pb.get()), &diff)) << diff;
  for (int k = 0; k < n; ++k) {
    double v = 0;
    tervin_get(pb.get(), outputs[static_cast<size_t>(k)], &v, nullptr);
    EXPECT_EQ(std::bit_cast<uint64_t>(r[static_cast<size_t>(k)].value), std::bit_cast<uint64_t>(v))
        << outputs[static_cast<size_t>(k)];
  }
}

TEST(Uncertainty, BatchWritesTheSameValuesAsThePlainBatchAndTheUncertaintyOfEachRow) {
  TempDir a, b;
  copyExamplePlant(a.path());
  copyExamplePlant(b.path());
  PlantHandle pa = openPlant(a.path()), pb = openPlant(b.path());
  for (tervin_plant* p : {pa.get(), pb.get()}) {
    tervin_set_console(p, -1);
    ASSERT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
    ASSERT_EQ(tervin_instruments_load(p, nullptr), TERVIN_OK);
  }
  int genmw = 0, hr = 0, effb = 0;
  tervin_find(pa.get(), "GENMW", &genmw);
  tervin_find(pa.get(), "HRGROSS", &hr);
  tervin_find(pa.get(), "EFFB", &effb);
  const double in[] = {80.0, 85.0, 90.0};
  const int outs[] = {hr, effb};
  double va[6], vb[6], u[6];
  int16_t qa[6], qb[6];
  int done = 0;
  ASSERT_EQ(tervin_batch_uncertainty(pa.get(), 3, &genmw, 1, in, nullptr, TERVIN_GAPS_HOLD, nullptr, 0, outs, 2,
                                     va, qa, u, &done),
            TERVIN_OK);
  EXPECT_EQ(done, 3);
  ASSERT_EQ(tervin_batch(pb.get(), 3, &genmw, 1, in, nullptr, TERVIN_GAPS_HOLD, nullptr, 0, outs, 2, vb, qb, &done),
            TERVIN_OK);
  // With the listing closed (as a replay has it), the analysis's own run at
  // each row's state is the row's calculation: the same bits again.
  for (tervin_plant* p : {pa.get(), pb.get()}) ASSERT_EQ(tervin_close_listing(p), TERVIN_OK);
  ASSERT_EQ(tervin_batch_uncertainty(pa.get(), 3, &genmw, 1, in, nullptr, TERVIN_GAPS_HOLD, nullptr, 0, outs, 2,
                                     va, qa, u, &done),
            TERVIN_OK);
  ASSERT_EQ(tervin_batch(pb.get(), 3, &genmw, 1, in, nullptr, TERVIN_GAPS_HOLD, nullptr, 0, outs, 2, vb, qb, &done),
            TERVIN_OK);
  std::string diff;
  EXPECT_TRUE(samePoints(allPoints(pa.get()), allPoints(pb.get()), &diff)) << diff;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(std::bit_cast<uint64_t>(va[i]), std::bit_cast<uint64_t>(vb[i])) << i;
    EXPECT_EQ(qa[i], qb[i]);
  }
  // Row by row: the uncertainty at that row's inputs, from the state before it.
  TempDir c;
  copyExamplePlant(c.path());
  PlantHandle pc = openPlant(c.path());
  tervin_set_console(pc.get(), -1);
  ASSERT_EQ(tervin_compile_mode(pc.get(), TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
  ASSERT_EQ(tervin_instruments_load(pc.get(), nullptr), TERVIN_OK);
  for (int row = 0; row < 3; ++row) {
    ASSERT_EQ(tervin_set(pc.get(), genmw, in[row], 0), TERVIN_OK);
    tervin_uncertainty_result r[2];
    ASSERT_EQ(tervin_uncertainty(pc.get(), outs, 2, nullptr, 0, r, nullptr, nullptr), TERVIN_OK);
    EXPECT_EQ(r[0].combined, u[row * 2]) << row;
    EXPECT_EQ(r[1].combined, u[row * 2 + 1]) << row;
    ASSERT_EQ(tervin_calculate_tasks(pc.get(), kAllTasks, 7), TERVIN_OK);
  }
  // The heat rate goes as 1 / GENMW: more load, a smaller uncertainty in kcal/kWh.
  EXPECT_GT(u[0], u[4]);
}

// ---- the instrument file ---------------------------------------------------

TEST(Instruments, TheExamplePlantsFileLoads) {
  TempDir d;
  copyExamplePlant(d.path());
  PlantHandle p = openPlant(d.path());
  tervin_set_console(p.get(), -1);
  EXPECT_EQ(tervin_instruments_load(p.get(), nullptr), TERVIN_NOT_COMPILED);
  ASSERT_EQ(tervin_compile_mode(p.get(), TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
  ASSERT_EQ(tervin_instruments_load(p.get(), nullptr), TERVIN_OK) << tervin_last_error(p.get());
  EXPECT_GE(tervin_instrument_count(p.get()), 18);
  tervin_instrument in{};
  ASSERT_EQ(tervin_instrument_get(p.get(), 0, &in), TERVIN_OK);
  EXPECT_EQ(in.point, 1);  // MSPRES, 0.25 % of reading
  EXPECT_EQ(in.systematic_percent, 1);
  EXPECT_DOUBLE_EQ(in.systematic, 0.25);
  EXPECT_NE(std::string(in.note).find("normal"), std::string::npos);
  EXPECT_EQ(tervin_instrument_get(p.get(), 999, &in), TERVIN_NOT_FOUND);
}

TEST(Instruments, EveryMistakeIsReportedAtItsLineAndColumn) {
  const struct {
    const char* name;
    const char* text;
    const char* diagnostic;  // the first diagnostic's text form
  } cases[] = {
      {"unknown tag", "tag,systematic,random\nX1,0.1,0.1\nX22,0.1,0.1\n",
       "unc.csv:3:1: error: 'X22' is no point's tag; did you mean 'X2'? [uncertainty-tag]"},
      {"fields", "X1,0.1\n", "unc.csv:1:7: error: expected tag,systematic,random[,note]: 2 fields [uncertainty-fields]"},
      {"number", "X1, 0.1 ,abc\n",
       "unc.csv:1:10: error: the random uncertainty 'abc' is no number (a value in the point's unit, or a "
       "percentage such as 0.25%) [uncertainty-number]"},
      {"negative", "X1,-0.1,0\n", "unc.csv:1:4: error: the systematic uncertainty is negative: -0.1 [uncertainty-negative]"},
      {"twice", "# comment\nX1,0.1,0.1\n\nX1,0.2,0.2\n",
       "unc.csv:4:1: error: 'X1' is given twice; the first on line 2 [uncertainty-duplicate]"},
      {"infinite", "X1,inf,0\n",
       "unc.csv:1:4: error: the systematic uncertainty 'inf' is no number (a value in the point's unit, or a "
       "percentage such as 0.25%) [uncertainty-number]"},
      {"percent alone", "X1,%,0\n",
       "unc.csv:1:4: error: the systematic uncertainty '%' is no number (a value in the point's unit, or a "
       "percentage such as 0.25%) [uncertainty-number]"},
  };
  for (const auto& k : cases) {
    ClosedPlant c;
    c.instrument("X3", 1.0, 1.0);  // a table that must survive a file with errors
    c.dir.write("unc.csv", k.text);
    const int before = tervin_diagnostic_count(c.plant.get());
    EXPECT_EQ(tervin_instruments_load(c.plant.get(), "unc.csv"), TERVIN_ERRORS) << k.name;
    ASSERT_GT(tervin_diagnostic_count(c.plant.get()), before) << k.name;
    char text[400];
    ASSERT_EQ(tervin_diagnostic_text(c.plant.get(), before, text, sizeof text), TERVIN_OK);
    EXPECT_EQ(std::string(text), k.diagnostic) << k.name;
    ASSERT_EQ(tervin_instrument_count(c.plant.get()), 1) << k.name;
    // A second load replaces the first one's diagnostics instead of adding to them.
    const int after = tervin_diagnostic_count(c.plant.get());
    tervin_instruments_load(c.plant.get(), "unc.csv");
    EXPECT_EQ(tervin_diagnostic_count(c.plant.get()), after) << k.name;
  }
}

TEST(Instruments, APointAFormulaWritesIsAWarning) {
  ClosedPlant c;
  c.dir.write("unc.csv", "X1,0.1,0\nSUM,1,0\n");
  const int before = tervin_diagnostic_count(c.plant.get());
  ASSERT_EQ(tervin_instruments_load(c.plant.get(), "unc.csv"), TERVIN_OK) << tervin_last_error(c.plant.get());
  ASSERT_EQ(tervin_diagnostic_count(c.plant.get()), before + 1);
  char text[400];
  ASSERT_EQ(tervin_diagnostic_text(c.plant.get(), before, text, sizeof text), TERVIN_OK);
  EXPECT_EQ(std::string(text),
            "unc.csv:2:1: warning: 'SUM' is written by a formula of task 1: a step of it is overwritten, so it "
            "moves nothing calculated after it [uncertainty-calculated]");
  EXPECT_EQ(tervin_instrument_count(c.plant.get()), 2);
}

TEST(Instruments, HeaderCommentsBlanksPercentsAndNotes) {
  ClosedPlant c;
  c.dir.write("unc.csv",
              "\xEF\xBB\xBF# instruments\r\n"
              "Tag , Systematic, Random, Note\r\n"
              "\r\n"
              "X1, 0.5 %, 0.1, rectangular, from the data sheet  # limits +-0.87 %\r\n"
              "X2,0,+2%\r\n");
  ASSERT_EQ(tervin_instruments_load(c.plant.get(), "unc.csv"), TERVIN_OK) << tervin_last_error(c.plant.get());
  ASSERT_EQ(tervin_instrument_count(c.plant.get()), 2);
  tervin_instrument in{};
  ASSERT_EQ(tervin_instrument_get(c.plant.get(), 0, &in), TERVIN_OK);
  EXPECT_EQ(in.point, 1);
  EXPECT_DOUBLE_EQ(in.systematic, 0.5);
  EXPECT_EQ(in.systematic_percent, 1);
  EXPECT_DOUBLE_EQ(in.random, 0.1);
  EXPECT_EQ(in.random_percent, 0);
  EXPECT_STREQ(in.note, "rectangular, from the data sheet");
  ASSERT_EQ(tervin_instrument_get(c.plant.get(), 1, &in), TERVIN_OK);
  EXPECT_EQ(in.random_percent, 1);
  EXPECT_DOUBLE_EQ(in.random, 2.0);
  // A file that is not there, or a directory, is an input-output failure.
  EXPECT_EQ(tervin_instruments_load(c.plant.get(), "none.csv"), TERVIN_IO_ERROR);
  EXPECT_EQ(tervin_instruments_load(c.plant.get(), "."), TERVIN_IO_ERROR);
  EXPECT_EQ(tervin_instrument_count(c.plant.get()), 2);
}

TEST(Instruments, BadArgumentsAreStatuses) {
  ClosedPlant c;
  tervin_instrument bad{1, -1.0, 0, 0.0, 0, nullptr};
  EXPECT_EQ(tervin_instrument_set(c.plant.get(), &bad), TERVIN_BAD_ARGUMENT);
  bad = {1, NAN, 0, 0.0, 0, nullptr};
  EXPECT_EQ(tervin_instrument_set(c.plant.get(), &bad), TERVIN_BAD_ARGUMENT);
  bad = {5001, 1.0, 0, 0.0, 0, nullptr};
  EXPECT_EQ(tervin_instrument_set(c.plant.get(), &bad), TERVIN_NOT_FOUND);
  const int in = 1, out = 5001, task = 8;
  tervin_sensitivity_entry e{};
  EXPECT_EQ(tervin_sensitivity(c.plant.get(), &in, 1, &out, 1, nullptr, 0, nullptr, &e), TERVIN_NOT_FOUND);
  EXPECT_EQ(tervin_sensitivity(c.plant.get(), &in, 1, &in, 1, &task, 1, nullptr, &e), TERVIN_BAD_ARGUMENT);
  EXPECT_EQ(tervin_sensitivity(c.plant.get(), &in, 1, &in, 1, nullptr, 0, nullptr, nullptr), TERVIN_BAD_ARGUMENT);
  EXPECT_EQ(tervin_uncertainty(c.plant.get(), &in, 1, nullptr, 0, nullptr, nullptr, nullptr), TERVIN_BAD_ARGUMENT);
  // Before a compile there is nothing to analyse, nor after a failed one.
  TempDir d;
  PlantHandle p = openPlant(d.path());
  EXPECT_EQ(tervin_sensitivity(p.get(), &in, 1, &in, 1, nullptr, 0, nullptr, &e), TERVIN_NOT_COMPILED);
  c.dir.write("task1.for", std::string(kTask) + "BROKEN = NOSUCH + 1\n");
  EXPECT_EQ(tervin_compile_mode(c.plant.get(), TERVIN_COMPILE_IN_MEMORY), TERVIN_ERRORS);
  EXPECT_EQ(tervin_sensitivity(c.plant.get(), &in, 1, &in, 1, nullptr, 0, nullptr, &e), TERVIN_NOT_COMPILED);
  tervin_uncertainty_result r{};
  EXPECT_EQ(tervin_uncertainty(c.plant.get(), &in, 1, nullptr, 0, &r, nullptr, nullptr), TERVIN_NOT_COMPILED);
}

TEST(Sensitivity, AnInputThatIsNotFiniteHasNoStep) {
  ClosedPlant c;
  c.set("X1", NAN);
  const tervin_sensitivity_entry e = c.sensitivity("SUM", "X1");
  EXPECT_EQ(e.crossing, TERVIN_CROSS_STEP);
  EXPECT_TRUE(std::isnan(e.coefficient));
  EXPECT_EQ(e.step, 0.0);
}

TEST(Uncertainty, PlantsOnThreadsGiveWhatEachGivesAlone) {
  // Main steam near the top of the steam tables' range: the steps up print
  // range messages, which the analysis of every plant discards at once.
  constexpr int kPlants = 4;
  auto analyse = [](const std::string& dir, int which) {
    PlantHandle plant = openPlant(dir);
    tervin_plant* p = plant.get();
    std::vector<double> u;
    if (p == nullptr) return u;
    tervin_set_console(p, -1);
    EXPECT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
    EXPECT_EQ(tervin_instruments_load(p, nullptr), TERVIN_OK);
    int outs[2];
    tervin_find(p, "HMS", &outs[0]);
    tervin_find(p, "HRGROSS", &outs[1]);
    for (int c = 0; c < 10; ++c) {
      EXPECT_EQ(tervin_set_tag(p, "MSPRES", which == 0 ? 1018.6 : 90.0 + which + c, 0), TERVIN_OK);
      tervin_uncertainty_result r[2];
      EXPECT_EQ(tervin_uncertainty(p, outs, 2, nullptr, 0, r, nullptr, nullptr), TERVIN_OK);
      u.push_back(r[0].combined);
      u.push_back(r[1].combined);
      EXPECT_EQ(tervin_calculate_tasks(p, kAllTasks, 7), TERVIN_OK);
    }
    return u;
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::vector<double>> alone, together(kPlants);
  for (int i = 0; i < kPlants; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    copyExamplePlant(dirs.back()->path());
    alone.push_back(analyse(dirs.back()->path(), i));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kPlants; ++i)
    threads.emplace_back([&, i] { together[static_cast<size_t>(i)] = analyse(dirs[static_cast<size_t>(i)]->path(), i); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kPlants; ++i) EXPECT_EQ(alone[static_cast<size_t>(i)], together[static_cast<size_t>(i)]) << i;
}

}  // namespace
}  // namespace tervin::test
