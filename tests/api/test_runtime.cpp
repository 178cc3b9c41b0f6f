// Run-time diagnostics of plant instances: one record per failed operation or
// made-up number, at its statement's file, line and column, with the same
// records from the interpreter and the generated code; the summary counts
// every occurrence while the kept occurrences stay bounded; an interrupted
// calculation says where it looped.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"

namespace tervin::test {
namespace {

// One statement per problem; every target is a point, so each record names
// a point of names.dat.
constexpr const char* kSource =
    "*FUNC\n"
    "CURVE/0,10/\n"
    "=/0,100/\n"
    "*FORM\n"
    "R1 = 5 / T\n"                   // line 5
    "R2 = SQRT(NEG)\n"               // 6
    "R3 = ALOG(ZERO)\n"              // 7
    "R4 = EXP(BIG)\n"                // 8
    "R5 = ALOG10(ZERO)\n"            // 9
    "R6 = BIG ** BIG\n"              // 10
    "H = HPT(P, 540)\n"              // 11
    "C = FUNC3(41, LOAD, 0)\n"       // 12
    "F = CURVE(LOAD)\n"              // 13
    "OK = T + 1\n"                   // 14
    "CF = FUNC3(6, LOAD, 0)\n";      // 15

constexpr const char* kNames[] = {"T",  "NEG", "ZERO", "BIG", "P",  "LOAD", "R1", "R2",
                                  "R3", "R4",  "R5",   "R6",  "H",  "C",    "F",  "OK", "CF"};

void writePlant(const TempDir& dir) {
  dir.write("EXFORM.DAT", "plant.lst\n");
  dir.write("plant.lst", "152,names.dat\n154,boiler.frm\n");
  std::string names;
  for (size_t i = 0; i < std::size(kNames); ++i) names += std::to_string(i + 1) + "," + kNames[i] + "\n";
  dir.write("names.dat", names);
  dir.write("boiler.frm", kSource);
}

void set(tervin_plant* p, const char* tag, double v) { ASSERT_EQ(tervin_set_tag(p, tag, v, 0), TERVIN_OK) << tag; }

struct Expected {
  const char* code;
  int line, column, severity;
  const char* symbol;
  double a, b;
};

const Expected kExpected[] = {
    {"division-by-zero", 5, 10, TERVIN_ERROR, "R1", 5.0, 0.0},
    {"sqrt-of-negative", 6, 11, TERVIN_ERROR, "R2", -4.0, -4.0},
    {"log-of-non-positive", 7, 11, TERVIN_ERROR, "R3", 0.0, 0.0},
    {"exp-overflow", 8, 10, TERVIN_ERROR, "R4", 100.0, 100.0},
    {"log10-of-non-positive", 9, 13, TERVIN_ERROR, "R5", 0.0, 0.0},
    {"power-overflow", 10, 6, TERVIN_ERROR, "R6", 100.0, 100.0},
    {"steam-input-clamped", 11, 9, TERVIN_WARNING, "H", 1700.0, 540.0},
    {"no-such-curve", 12, 5, TERVIN_ERROR, "C", 50.0, 0.0},
    {"table-extrapolated", 13, 11, TERVIN_WARNING, "F", 50.0, 50.0},
    {"curve-input-clamped", 15, 6, TERVIN_WARNING, "CF", 50.0, 0.0},
};

// A record with its strings copied (the plant's stay valid only until the
// next get).
struct Record {
  std::string code, file, symbol;
  int line = 0, column = 0, severity = 0, task = 0;
  double a = 0.0, b = 0.0;
  int64_t scan = 0;
};

// Compiles and calculates the plant twice with every problem present.
std::vector<Record> calculated(tervin_plant* p, std::vector<std::string>& texts) {
  EXPECT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK) << tervin_last_error(p);
  EXPECT_EQ(tervin_set_console(p, -1), TERVIN_OK);
  set(p, "T", 0.0);
  set(p, "NEG", -4.0);
  set(p, "ZERO", 0.0);
  set(p, "BIG", 100.0);
  set(p, "P", 1700.0);
  set(p, "LOAD", 50.0);
  set(p, "R1", 5.0);
  const int task = 1;
  EXPECT_EQ(tervin_calculate_tasks(p, &task, 1), TERVIN_OK);
  EXPECT_EQ(tervin_calculate_tasks(p, &task, 1), TERVIN_OK);
  std::vector<Record> out;
  texts.clear();
  for (int i = 0; i < tervin_runtime_count(p); ++i) {
    tervin_runtime_diagnostic d{};
    EXPECT_EQ(tervin_runtime_get(p, i, &d), TERVIN_OK);
    char buf[512];
    EXPECT_EQ(tervin_runtime_text(p, i, buf, sizeof buf), TERVIN_OK);
    texts.emplace_back(buf);
    out.push_back({d.code, d.file, d.symbol, d.line, d.column, d.severity, d.task, d.a, d.b, d.scan});
  }
  return out;
}

TEST(PlantRuntime, EveryFailureIsRecordedAtItsStatementInBothEngines) {
  std::vector<std::string> withCode, interpreted;
  for (bool jit : {true, false}) {
    SCOPED_TRACE(jit ? "generated code" : "interpreter");
    TempDir dir;
    writePlant(dir);
    if (!jit) ::setenv("TERVIN_NO_JIT", "1", 1);
    PlantHandle p = openPlant(dir.path());
    std::vector<std::string>& texts = jit ? withCode : interpreted;
    const auto records = calculated(p.get(), texts);
    ::unsetenv("TERVIN_NO_JIT");
    // Two scans, every problem once in each, in the order of the statements.
    ASSERT_EQ(records.size(), 2 * std::size(kExpected));
    for (size_t i = 0; i < records.size(); ++i) {
      const Expected& e = kExpected[i % std::size(kExpected)];
      const Record& d = records[i];
      SCOPED_TRACE(e.code);
      EXPECT_EQ(d.code, e.code);
      EXPECT_EQ(d.file, "boiler.frm");
      EXPECT_EQ(d.line, e.line);
      EXPECT_EQ(d.column, e.column);
      EXPECT_EQ(d.severity, e.severity);
      EXPECT_EQ(d.symbol, e.symbol);
      EXPECT_EQ(d.a, e.a);
      EXPECT_EQ(d.b, e.b);
      EXPECT_EQ(d.task, 1);
      EXPECT_EQ(d.scan, i < std::size(kExpected) ? 1 : 2);
    }
    EXPECT_EQ(texts[0],
              "boiler.frm:5:10: runtime-error: division by zero: T is 0.0; R1 keeps 5.0; test the divisor "
              "before dividing (IF ... GO TO), or the result stays stale [division-by-zero]");
    // The statement with nothing wrong has no record, and the numbers are
    // those the Parts define: R1 kept, -9999.9 for the missing curve.
    double v = 0.0;
    ASSERT_EQ(tervin_get_tag(p.get(), "R1", &v, nullptr), TERVIN_OK);
    EXPECT_EQ(v, 5.0);
    ASSERT_EQ(tervin_get_tag(p.get(), "C", &v, nullptr), TERVIN_OK);
    EXPECT_EQ(v, -9999.900390625);

    // The summary: one row per statement and code, both scans counted.
    ASSERT_EQ(tervin_runtime_summary_count(p.get()), static_cast<int>(std::size(kExpected)));
    tervin_runtime_summary row{};
    ASSERT_EQ(tervin_runtime_summary_get(p.get(), 6, &row), TERVIN_OK);
    EXPECT_STREQ(row.code, "steam-input-clamped");
    EXPECT_EQ(row.line, 11);
    EXPECT_EQ(row.count, 2);
    EXPECT_EQ(row.first_scan, 1);
    EXPECT_EQ(row.last_scan, 2);
    EXPECT_EQ(tervin_scan_count(p.get()), 2);

    // Clearing forgets the occurrences, not the summary; resetting both.
    EXPECT_EQ(tervin_runtime_clear(p.get()), TERVIN_OK);
    EXPECT_EQ(tervin_runtime_count(p.get()), 0);
    EXPECT_EQ(tervin_runtime_summary_count(p.get()), static_cast<int>(std::size(kExpected)));
    EXPECT_EQ(tervin_runtime_reset(p.get()), TERVIN_OK);
    EXPECT_EQ(tervin_runtime_summary_count(p.get()), 0);
    EXPECT_EQ(tervin_scan_count(p.get()), 0);
    tervin_runtime_diagnostic none{};
    EXPECT_EQ(tervin_runtime_get(p.get(), 0, &none), TERVIN_NOT_FOUND);
  }
  EXPECT_EQ(withCode, interpreted);
}

// The compile's test execution of each instruction (with a listing open) is
// no calculation: its division by zero is a compile message, not a record.
TEST(PlantRuntime, TheCompilesTestExecutionRecordsNothing) {
  TempDir dir;
  writePlant(dir);
  dir.write("plant.lst", "151,control.dat\n152,names.dat\n153,plant.lis\n154,boiler.frm\n");
  dir.write("control.dat", "END\nINDX 16,1\n");  // the test execution
  PlantHandle p = openPlant(dir.path());
  ASSERT_EQ(tervin_set_console(p.get(), -1), TERVIN_OK);
  tervin_compile_mode(p.get(), TERVIN_COMPILE_IN_MEMORY);
  EXPECT_EQ(tervin_runtime_count(p.get()), 0);
  EXPECT_EQ(tervin_runtime_summary_count(p.get()), 0);
}

TEST(PlantRuntime, KeptOccurrencesAreBoundedButTheSummaryCountsThemAll) {
  TempDir dir;
  writePlant(dir);
  PlantHandle p = openPlant(dir.path());
  ASSERT_EQ(tervin_compile_mode(p.get(), TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
  ASSERT_EQ(tervin_set_console(p.get(), -1), TERVIN_OK);
  set(p.get(), "T", 0.0);
  set(p.get(), "NEG", 4.0);
  set(p.get(), "ZERO", 1.0);
  set(p.get(), "BIG", 1.0);
  set(p.get(), "P", 10.0);
  set(p.get(), "LOAD", 0.8);  // within curve 6 and the table
  // One failure (the division) and the missing curve per scan.
  constexpr int kRows = 6000;
  std::vector<double> in(kRows, 0.0);
  int point = 0;
  ASSERT_EQ(tervin_find(p.get(), "T", &point), TERVIN_OK);
  int done = 0;
  const int task = 1;
  ASSERT_EQ(tervin_batch(p.get(), kRows, &point, 1, in.data(), nullptr, TERVIN_GAPS_HOLD, &task, 1, nullptr, 0,
                         nullptr, nullptr, &done),
            TERVIN_OK);
  EXPECT_EQ(tervin_runtime_count(p.get()), TERVIN_RUNTIME_KEPT);
  EXPECT_EQ(tervin_runtime_dropped(p.get()), 2 * kRows - TERVIN_RUNTIME_KEPT);
  ASSERT_EQ(tervin_runtime_summary_count(p.get()), 2);
  tervin_runtime_summary row{};
  ASSERT_EQ(tervin_runtime_summary_get(p.get(), 0, &row), TERVIN_OK);
  EXPECT_STREQ(row.code, "division-by-zero");
  EXPECT_EQ(row.count, kRows);
  EXPECT_EQ(row.first_scan, 1);
  EXPECT_EQ(row.last_scan, kRows);
  EXPECT_EQ(tervin_scan_count(p.get()), kRows);
}

TEST(PlantRuntime, AnInterruptedLoopSaysWhereItLooped) {
  TempDir dir;
  dir.write("EXFORM.DAT", "plant.lst\n");
  dir.write("plant.lst", "154,loop.frm\n");
  dir.write("loop.frm", "*FORM\nX = 1\nL1: X = X + 1\nY = X\nGOTO L1\n");
  PlantHandle p = openPlant(dir.path());
  ASSERT_EQ(tervin_compile_mode(p.get(), TERVIN_COMPILE_IN_MEMORY), TERVIN_OK) << tervin_last_error(p.get());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tervin_interrupt(p.get(), 1);
  });
  const int status = tervin_calculate(p.get(), 1);
  stopper.join();
  ASSERT_EQ(status, TERVIN_INTERRUPTED);
  const std::string error = tervin_last_error(p.get());
  EXPECT_NE(error.find("in task 1 at loop.frm:4 (instruction"), std::string::npos) << error;
  EXPECT_NE(error.find(" instructions"), std::string::npos) << error;
  EXPECT_EQ(error.find("after 0 instructions"), std::string::npos) << error;
}

}  // namespace
}  // namespace tervin::test
