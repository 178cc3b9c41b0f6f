// CALCULATE and its jump step over hand-built task tables: each instruction
// i adds 1 to the counter symbol Ci, so the counters show which instructions
// ran and how often.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control/calculate.h"
#include "state/tables.h"
#include "executor/xqt.h"
#include "support/test_support.h"

namespace tervin {
namespace {

class CalculateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test::freshState();
    resetTables(*s);
    s->kt = 1;
  }
  Task& t() { return s->tasks[1]; }
  // n counter instructions, TCON 1 = 1.0 and further literals as given.
  void counters(int n, std::vector<double> literals = {}) {
    t().tcon[1] = 1.0;
    t().nc = 1;
    for (double v : literals) t().tcon[++t().nc] = v;
    for (int i = 1; i <= n; ++i) {
      t().symName[i] = makeName("C" + std::to_string(i));
      t().symValue[i] = 0.0;
      const auto c = static_cast<int16_t>(symCode(i));
      t().inst[i] = Instruction{c, 1, 8000, c, 0, 0};
    }
    t().nsym = n;
    t().np = t().npt = n;
  }
  void addIf(int no, int a1, int ip, int a2, int jm, const char* label = "L") {
    t().ifs[++t().nif] = IfEntry{makeName(label), no, a1, ip, a2, jm};
  }
  void addGoto(int no, int jm, const char* label = "G") {
    t().gotos[++t().ngo] = GotoEntry{makeName(label), no, jm};
  }
  std::vector<double> runs() const {
    std::vector<double> v;
    for (int i = 1; i <= s->tasks[1].nsym; ++i) v.push_back(s->tasks[1].symValue[i]);
    return v;
  }
  void openListing() {
    listing = dir.file("listing.txt");
    ASSERT_TRUE(test::openListing(*s, listing));
  }
  std::vector<std::string> listingLines() { return test::listingLines(*s, listing); }

  std::unique_ptr<State> s;
  test::TempDir dir;
  std::string listing;
};

TEST_F(CalculateTest, RunsEveryCommittedInstructionOnce) {
  counters(3);
  t().np = 4;  // an uncommitted instruction is never executed
  t().inst[4] = t().inst[1];
  CALCULATE(*s, 1);
  EXPECT_EQ(runs(), (std::vector<double>{1, 1, 1}));
}

TEST_F(CalculateTest, TaskNumbersOutsideTheTasksChangeNothing) {
  counters(2);
  for (int k : {0, 8, -1}) {
    CALCULATE(*s, k);
    EXPECT_EQ(runs(), (std::vector<double>{0, 0})) << k;
    EXPECT_EQ(s->kt, 1);
  }
  s->nkt = 0;  // before the first compile
  CALCULATE(*s, 1);
  EXPECT_EQ(runs(), (std::vector<double>{0, 0}));
}

TEST_F(CalculateTest, IfIsTriedBeforeGotoAtTheSamePosition) {
  // Loop 1..3 by the GO TO until C1 >= 3, when the IF leaves past the end.
  counters(3, {3.0});
  addIf(3, 7000, 2, 8001, 4);
  addGoto(3, 1);
  CALCULATE(*s, 1);
  EXPECT_EQ(runs(), (std::vector<double>{3, 3, 3}));
}

TEST_F(CalculateTest, SecondIfForOnePositionDecidesWhenTheFirstFails) {
  counters(4, {100.0});
  addIf(1, 7000, 1, 8001, 3);  // C1 > 100: false
  addIf(1, 7000, 2, 8000, 4);  // C1 >= 1: true
  addGoto(1, 2);
  CALCULATE(*s, 1);
  EXPECT_EQ(runs(), (std::vector<double>{1, 0, 0, 1}));
}

TEST_F(CalculateTest, OnlyConsecutiveEntriesForThePositionAreTried) {
  counters(4, {100.0});
  addIf(1, 7000, 1, 8001, 3);  // false
  addIf(2, 7000, 2, 8000, 4);  // another position
  addIf(1, 7000, 2, 8000, 4);  // true, but not next to the first
  CALCULATE(*s, 1);
  // At 1 the search stops after the false entry; at 2 the entry jumps to 4.
  EXPECT_EQ(runs(), (std::vector<double>{1, 1, 0, 1}));
}

TEST_F(CalculateTest, JumpTargetsOutsideTheTaskEndIt) {
  const struct {
    int jm;
    std::vector<double> expected;
  } cases[] = {
      {4, {1, 0, 0}},       // a label after the last statement
      {0, {1, 0, 0}},       // unresolved
      {-5, {1, 0, 0}},
      {100000, {1, 0, 0}},  // from a damaged table: never used as an index
      {1, {1, 1, 1}},       // jump to itself: not seen as a jump
      {3, {1, 0, 1}},
  };
  for (const auto& c : cases) {
    SetUp();
    counters(3);
    addGoto(1, c.jm);
    CALCULATE(*s, 1);
    EXPECT_EQ(runs(), c.expected) << c.jm;
  }
}

TEST_F(CalculateTest, UnknownRelationCodeIsFalse) {
  counters(2);
  addIf(1, 7000, 6, 7000, 3);
  addIf(1, 7000, 0, 7000, 3);
  CALCULATE(*s, 1);
  EXPECT_EQ(runs(), (std::vector<double>{1, 1}));
}

TEST_F(CalculateTest, IfOperandsDoNotTouchTheQualityAccumulator) {
  counters(1);
  s->store.quality[5] = 7;
  addIf(1, pointCode(5), 3, pointCode(5), 1);
  s->qacc = 11;
  int i = 1;
  jumpStep(*s, i, 0);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(s->qacc, 11);
}

TEST_F(CalculateTest, CountsFromDamagedTablesAreKeptToTheirStorage) {
  counters(2);
  t().nif = 100000;
  t().ngo = -4;
  t().npt = 90000;
  t().np = 90000;
  CALCULATE(*s, 1);  // must not read outside the tables
  EXPECT_EQ(runs()[0], 1);
  SetUp();
  counters(2);
  t().npt = -3;
  CALCULATE(*s, 1);
  EXPECT_EQ(runs(), (std::vector<double>{0, 0}));
}

TEST_F(CalculateTest, ListingSwitch) {
  const struct {
    int indx29, indx30, lunitBefore, lunitAfter, indx30After;
  } cases[] = {
      {0, 0, kUnitListing, kUnitListing, kUnitListing},  // INDX(30) takes the listing unit
      {0, 5, 0, 0, 0},
      {1, 0, kUnitListing, 0, 0},                        // silenced
      {1, kUnitListing, 0, kUnitListing, kUnitListing},  // the listing file's own channel
      {1, 42, kUnitListing, kUnitStdout, 42},            // anything else: the console
      {1, -1, kUnitListing, kUnitStdout, -1},
  };
  for (const auto& c : cases) {
    SetUp();
    counters(1);
    s->indx[29] = c.indx29;
    s->indx[30] = c.indx30;
    s->listingUnit = c.lunitBefore;
    std::FILE* console = std::tmpfile();
    s->channels.setConsole(console);
    CALCULATE(*s, 1);
    s->channels.setConsole(nullptr);
    EXPECT_EQ(s->listingUnit, c.lunitAfter) << c.indx29 << "," << c.indx30;
    EXPECT_EQ(s->indx[30], c.indx30After) << c.indx29 << "," << c.indx30;
    EXPECT_EQ(std::ftell(console) > 0, c.lunitAfter == kUnitStdout) << c.indx30;
    std::fclose(console);
  }
}

TEST_F(CalculateTest, SilencedListingWritesNothing) {
  openListing();
  counters(2);
  addGoto(1, 2);
  s->indx[29] = 1;
  s->indx[30] = 0;
  s->indx[26] = 1;
  CALCULATE(*s, 1);
  EXPECT_TRUE(listingLines().empty());
}

TEST_F(CalculateTest, TraceLines) {
  openListing();
  counters(3, {3.0});
  addIf(3, 7000, 2, 8001, 4, "OUT");
  addGoto(3, 1, "AGAIN");
  CALCULATE(*s, 1);
  auto rec = [] { return io::ListRecord(); };
  std::vector<std::string> expected = {(rec() << " XQT:KT,NPT(KT)" << 1 << 3).str()};
  for (int pass = 1; pass <= 2; ++pass) {
    expected.push_back((rec() << " GO TO " << "AGAIN   ").str());
    expected.push_back((rec() << " IS,I" << 3 << 1 << "   IPT(2,I,KT)=" << 1).str());
  }
  expected.push_back((rec() << " IF " << 1 << 3.0 << 3.0).str());
  EXPECT_EQ(listingLines(), expected);
}

}  // namespace
}  // namespace tervin
