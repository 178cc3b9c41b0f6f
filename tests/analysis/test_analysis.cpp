// The sensitivity analysis on the State itself: steps exact in single
// precision, and every part of the state a run touches put back (the steam
// library's counters, status words, the listing with its trace, the console).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "analysis/sensitivity.h"
#include "control/calculate.h"
#include "control/compile.h"
#include "support/test_support.h"

namespace tervin::test {
namespace {

using analysis::stepFor;

TEST(AnalysisStep, APowerOfTwoNearAThousandthThatSurvivesSinglePrecision) {
  const struct {
    double x, scale;
  } cases[] = {
      {538.0, 0}, {100.17, 0}, {-5.0, 0}, {1.0e-3, 0}, {0.85, 0}, {5500.0, 0}, {48490.0, 0},
      {0.0, 0.25},  // zero: the size of its uncertainty
      {0.0, 0},     // zero without one: 1
      {3.0e38, 0},
  };
  for (const auto& c : cases) {
    const double h = stepFor(c.x, c.scale);
    const double size = c.x != 0 ? std::fabs(c.x) : (c.scale > 0 ? c.scale : 1.0);
    EXPECT_GT(h, 0.0) << c.x;
    EXPECT_EQ(std::ldexp(1.0, std::ilogb(h)), h) << c.x;  // a power of two
    EXPECT_LE(h, size / 256.0) << c.x;
    EXPECT_GE(h, size / 1024.0) << c.x;
    const double f = static_cast<float>(c.x);
    EXPECT_EQ(static_cast<double>(static_cast<float>(c.x + h)) - f, h) << c.x;
    EXPECT_EQ(f - static_cast<double>(static_cast<float>(c.x - h)), h) << c.x;
  }
  EXPECT_EQ(stepFor(std::numeric_limits<double>::quiet_NaN(), 1.0), 0.0);
  EXPECT_EQ(stepFor(std::numeric_limits<double>::infinity(), 1.0), 0.0);
}

TEST(AnalysisState, EveryPartOfTheStateARunTouchesIsPutBack) {
  TempDir dir(true);
  // Point 1 near the top of the steam tables' pressure range (its step up
  // leaves it: a range message and a clamp); point 2 the divisor of a
  // division that fails at the state analysed; point 5 a counter.
  writeFile("task.for",
            "*FORM\n"
            "VALUE003 = HPT(VALUE001, 200)\n"
            "Y = 1 / (VALUE002 - 1)\n"
            "VALUE004 = Y + VALUE001\n"
            "VALUE005 = VALUE005 + 1\n");
  writeFile("control.dat", "21:Division by zero\nEND\nVALUE 20\nINDX 26,1\nEND\n");
  writeFile("plant.lst", "151 control.dat\n153 plant.lis\n154 task.for\n");
  writeFile("EXFORM.DAT", "plant.lst\n");
  auto s = freshState();
  COMPILE(*s, 20, {.handover = false});
  ASSERT_GT(s->tasks[1].npt, 3);
  ASSERT_GT(s->listingUnit, 0);
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  s->steam.out = console;
  s->store.value[1] = 1018.6;  // gauge kgf/cm2: 1019.63 ata, just below 100 MPa
  s->store.value[2] = 3.0;
  CALCULATE(*s, 1, {.handover = false});
  s->store.value[2] = 1.0;
  s->channels.flush(s->listingUnit);
  const std::vector<std::string> listing = readLines("plant.lis");
  const long consoleBytes = std::ftell(console);
  const auto before = freshState();
  // The parts compared below, as they stand.
  before->store = s->store;
  before->tasks[1].symValue = s->tasks[1].symValue;
  before->tasks[1].symQuality = s->tasks[1].symQuality;
  before->tval = s->tval;
  before->steam = s->steam;
  for (int i = 1; i <= kMaxInst; ++i) before->tasks[1].inst[i].status = s->tasks[1].inst[i].status;
  before->a = s->a, before->b = s->b, before->r = s->r, before->qacc = s->qacc;
  before->indx = s->indx;
  before->listingUnit = s->listingUnit;

  analysis::Analyzer analyzer;
  analysis::SensitivityTable table;
  analyzer.run(*s, {1, 2}, {3, 4, 5}, {1}, nullptr, table);
  // The step up in pressure left the tables' range; the division failed.
  EXPECT_EQ(table.at(0, 0).crossing, analysis::Crossing::Steam);
  EXPECT_NE(table.quality[1], 0);

  EXPECT_EQ(std::memcmp(&before->store.value, &s->store.value, sizeof s->store.value), 0);
  EXPECT_EQ(before->store.quality, s->store.quality);
  EXPECT_EQ(std::memcmp(&before->tasks[1].symValue, &s->tasks[1].symValue, sizeof s->tasks[1].symValue), 0);
  EXPECT_EQ(before->tasks[1].symQuality, s->tasks[1].symQuality);
  EXPECT_EQ(std::memcmp(&before->tval, &s->tval, sizeof s->tval), 0);
  for (int i = 1; i <= kMaxInst; ++i) EXPECT_EQ(before->tasks[1].inst[i].status, s->tasks[1].inst[i].status) << i;
  EXPECT_EQ(before->steam.messageCount, s->steam.messageCount);
  EXPECT_EQ(before->steam.side, s->steam.side);
  EXPECT_EQ(before->steam.region, s->steam.region);
  EXPECT_EQ(before->steam.unresolved, s->steam.unresolved);
  EXPECT_EQ(before->steam.cacheValid, s->steam.cacheValid);
  EXPECT_EQ(s->steam.out, console);
  EXPECT_EQ(std::memcmp(&before->a, &s->a, sizeof s->a), 0);
  EXPECT_EQ(std::memcmp(&before->r, &s->r, sizeof s->r), 0);
  EXPECT_EQ(before->qacc, s->qacc);
  EXPECT_EQ(before->indx, s->indx);
  EXPECT_EQ(before->listingUnit, s->listingUnit);
  EXPECT_EQ(s->branches, nullptr);
  // Nothing written: no trace lines, no messages, no range message.
  s->channels.flush(s->listingUnit);
  EXPECT_EQ(readLines("plant.lis"), listing);
  EXPECT_EQ(std::ftell(console), consoleBytes);
  std::fclose(console);
  s->steam.out = stdout;
}

}  // namespace
}  // namespace tervin::test
