// COMPILE end to end over small plants: statement assembly, the statement
// register and its marks, the driver's listing lines, and the compiled image
// handed from a compiling to a calculating state.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "control/calculate.h"
#include "control/compile.h"
#include "control/image.h"
#include "platform/stop.h"
#include "support/test_support.h"

namespace tervin {
namespace {

constexpr int kSourceUnit = 20;

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

using test::flagValue;
using test::setFlag;

// Runs in a temporary copy of a fixture, or of files written by the test.
class CompileTest : public ::testing::Test {
 protected:
  CompileTest() : dir(true) {}
  void useFixture(const std::string& name) { test::copyFixture(name, dir.path()); }
  void useList(const std::string& list) { test::writeFile("EXFORM.DAT", list + "\n"); }
  // A one-task plant with the given source and optional listing and messages.
  void plant(const std::string& source, bool listing = false, const std::string& messages = "") {
    test::writeFile("src.for", source);
    test::writeFile("control.dat", messages + "END\nVALUE 20\nEND\n");
    std::string list = "151 control.dat\n154 src.for\n168 trace.txt\n";
    if (listing) list += "153 listing.txt\n";
    test::writeFile("plant.lst", list);
    useList("plant.lst");
  }
  std::vector<std::string> listingLines(State& st) {
    st.channels.flush(kUnitListing);
    return test::readLines("listing.txt");
  }
  static double& value(State& st, int point) { return st.store.value[point]; }
  static int label(const State& st, int k, const std::string& name) {
    const Task& t = st.tasks[k];
    for (int n = 1; n <= t.nlab; ++n)
      if (t.labels[n].label == makeName(name)) return t.labels[n].pos;
    return 0;
  }

  test::TempDir dir;
  std::unique_ptr<State> s = test::freshState();
};

TEST_F(CompileTest, JumpsFixtureCompilesAndCalculates) {
  useFixture("jumps");
  COMPILE(*s, kSourceUnit);
  EXPECT_GT(s->tasks[1].npt, 0);
  EXPECT_GT(s->tasks[2].npt, 0);
  EXPECT_EQ(s->nvalue, 20);
  for (int k = 3; k <= 7; ++k) EXPECT_EQ(s->tasks[k].npt, 0);

  value(*s, 1) = 2.5;
  CALCULATE(*s, 1);
  EXPECT_EQ(value(*s, 2), 20.0);  // four passes of the loop, times 2

  const struct {
    double in, y, branch;
  } cases[] = {{7.0, 71.5, 2.0}, {2.0, 21.5, 1.0}};
  for (const auto& c : cases) {
    value(*s, 3) = c.in;
    value(*s, 5) = 0;
    CALCULATE(*s, 2);
    EXPECT_EQ(value(*s, 4), c.y) << c.in;
    EXPECT_EQ(value(*s, 5), c.branch) << c.in;
  }
}

TEST_F(CompileTest, StatementAssembly) {
  const std::string col81 = "VALUE004 = 1" + std::string(68, ' ') + "+5";
  plant("*FORM\n"
        "VALUE002 = VALUE001 ?\n"
        "\n"
        "   ! a comment line inside the statement\n"
        "  * 2 ?   the rest of a continued line is ignored\n"
        "  + 1\n"
        "V A L U E 0 0 3 = 3\n" +
        col81 +
        "\n"
        "L1: VALUE005 = 4\n"
        "VALUE006 = 1 : L2\n"
        "A B C D E\n");
  COMPILE(*s, kSourceUnit);
  value(*s, 1) = 10;
  CALCULATE(*s, 1);
  EXPECT_EQ(value(*s, 2), 21.0);
  EXPECT_EQ(value(*s, 3), 3.0);
  EXPECT_EQ(value(*s, 4), 1.0);  // columns 81 on are never seen
  EXPECT_EQ(value(*s, 5), 4.0);
  EXPECT_GT(label(*s, 1, "L1"), 0);
  EXPECT_EQ(label(*s, 1, "L2"), 0);  // "=" before ":" is a formula statement
  EXPECT_GT(label(*s, 1, "ABCDE"), 0);
  EXPECT_EQ(s->indx[24], 6);
}

TEST_F(CompileTest, StatementRegisterMarksSymbolStatements) {
  plant("*FORM\n"
        "X = VALUE001 * 2 + 1 - 3\n"
        "VALUE002 = X\n"
        "*CONS\n"
        "KK = 2\n"
        "*FORM\n"
        "KK = 3\n"
        "C = 5\n");
  COMPILE(*s, kSourceUnit);
  const Task& t = s->tasks[1];
  ASSERT_EQ(t.nstm, 3);  // keyword lines and the constant target have no entry
  const StatementEntry &x = t.stms[1], &v = t.stms[2], &c = t.stms[3];
  EXPECT_EQ(x.target, makeName("X"));
  EXPECT_GT(x.ref, 5000);
  ASSERT_GT(x.last, x.first);
  EXPECT_EQ(t.inst[x.first].mark, 1);
  EXPECT_EQ(t.inst[x.last].mark, -1);
  for (int i = x.first + 1; i < x.last; ++i) EXPECT_EQ(t.inst[i].mark, 0);
  EXPECT_EQ(v.ref, 2);
  for (int i = v.first; i <= v.last; ++i) EXPECT_EQ(t.inst[i].mark, 0);
  EXPECT_EQ(c.target, makeName("C"));
  EXPECT_EQ(c.first, c.last);
  EXPECT_EQ(t.inst[c.first].mark, 3);
  // The instruction of KK = 3 lies between and carries no mark.
  for (int i = v.last + 1; i < c.first; ++i) EXPECT_EQ(t.inst[i].mark, 0);
}

TEST_F(CompileTest, SecondCompileKeepsNoMarksOfTheFirst) {
  plant("*FORM\nX = VALUE001 * 2 + 1\n");
  COMPILE(*s, kSourceUnit);
  const Task& t = s->tasks[1];
  ASSERT_EQ(t.inst[1].mark, 1);
  const int last = t.stms[1].last;
  ASSERT_EQ(t.inst[last].mark, -1);
  test::writeFile("src.for", "*FORM\nVALUE002 = VALUE001 * 2 + 1\n");
  COMPILE(*s, kSourceUnit);
  ASSERT_EQ(t.npt, last);
  for (int i = 1; i <= last; ++i) EXPECT_EQ(t.inst[i].mark, 0) << i;
  // The quality of the point statement is not cut short by a stale reset.
  s->store.quality[1] = 1;
  s->qacc = 100;
  CALCULATE(*s, 1);
  EXPECT_GT(s->store.quality[2], 100);
}

TEST_F(CompileTest, DriverListingLines) {
  plant("*FORM\nX = VALUE001 + 1\n", true);
  COMPILE(*s, kSourceUnit);
  const auto lines = listingLines(*s);
  EXPECT_TRUE(contains(lines, (io::ListRecord() << " ********** KT **********" << 1).str()));
  EXPECT_TRUE(contains(lines, " NC(KT),NP(KT),NPT(KT),NQ,NT,IRA"));
  EXPECT_TRUE(contains(lines, (io::ListRecord() << " COMPILE-END:NP" << s->tasks[1].np).str()));
  EXPECT_TRUE(contains(lines, (io::ListRecord() << " SOURCE" << 1 << "  " << "X       ").str()));
  for (int k = 2; k <= 7; ++k)
    EXPECT_TRUE(contains(lines, (io::ListRecord() << " SOURCE FILE NOT SETTING" << k << 153 + k).str()));
  const auto trace = test::readLines("trace.txt");
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace[0], (io::ListRecord() << " FILE" << 154).str());
  EXPECT_FALSE(s->channels.isOpen(s->traceUnit));  // closed at the end
}

TEST_F(CompileTest, SkippedSources) {
  const struct {
    const char* name;
    const char* line;
    bool writeSource;
    const char* source;
  } cases[] = {
      {"missing file", " SOURCE FILE NOTHING", false, ""},
      {"comments only", " SOURCE TEXT NOTHING", true, "! nothing here\n   ; nor here\n"},
  };
  for (const auto& c : cases) {
    plant(c.source, true);
    if (!c.writeSource) std::filesystem::remove("src.for");
    COMPILE(*s, kSourceUnit);
    EXPECT_TRUE(contains(listingLines(*s), (io::ListRecord() << c.line << 1 << 154).str())) << c.name;
    EXPECT_EQ(s->slotFlag[154], 0) << c.name;
    EXPECT_EQ(s->tasks[1].npt, 0) << c.name;
  }
}

TEST_F(CompileTest, SourceUnitZeroSetsUpOnly) {
  plant("*FORM\nVALUE002 = 1\n");
  COMPILE(*s, 0);
  EXPECT_EQ(s->nkt, 7);
  EXPECT_EQ(s->tasks[1].npt, 0);
  EXPECT_EQ(std::string(s->store.name[1].data() + 12, 8), "VALUE001");
}

TEST_F(CompileTest, UnusableSourceUnitsFallBackToAPrivateOne) {
  for (int unit : {kUnitStdout, kUnitListing, kUnitTrace, kUnitSrcList, kUnitImage, 101, 100000}) {
    plant("*FORM\nVALUE002 = 7\n", true);
    COMPILE(*s, unit);
    ASSERT_GT(s->tasks[1].npt, 0) << unit;
    // The listing is still the listing: the driver's own lines reached it.
    EXPECT_TRUE(contains(listingLines(*s), " COMPILE-END:NP")) << unit;
  }
}

TEST_F(CompileTest, OverlongStatement) {
  // 9 + 13 * 55 characters: the 701st arrives on the last continued line.
  std::string source = "*FORM\nVALUE002 = ?\n";
  for (int n = 0; n < 13; ++n) source += std::string(55, 'B') + "?\n";
  source += "\nVALUE003 = 5\n";
  // Without a listing message 14 does not stop: the statement after it compiles.
  plant(source);
  COMPILE(*s, kSourceUnit);
  const Task& t = s->tasks[1];
  ASSERT_GE(t.nstm, 1);
  EXPECT_EQ(t.stms[1].target, makeName("VALUE002"));
  CALCULATE(*s, 1);
  EXPECT_EQ(value(*s, 3), 5.0);
  // With a listing and the message defined, it stops the run.
  auto s2 = test::freshState();
  plant(source, true, "14:statement too long\n");
  try {
    COMPILE(*s2, kSourceUnit);
    ADD_FAILURE() << "no stop";
  } catch (const ProgramStop& stop) {
    EXPECT_EQ(stop.reason, ProgramStop::Reason::FatalMessage);
    EXPECT_EQ(stop.message, 14);
  }
}

// The 701st character of a statement: the 700 held are compiled with
// INDX(24) = 701, and the rest of that line, "?" included, is dropped.
TEST_F(CompileTest, OverflowCompilesTheFirst700Characters) {
  std::string source = "*FORM\nVALUE002 = ?\n";  // 9 characters
  for (int n = 0; n < 12; ++n) source += std::string(55, 'B') + "?\n";
  source += std::string(30, 'B') + "CD?\n";  // C is the 700th, D the 701st
  plant(source);
  COMPILE(*s, kSourceUnit);
  EXPECT_EQ(s->scanLength, 701);  // the length word FORMC took over
  EXPECT_EQ(s->stmt[700], 'C');
  EXPECT_EQ(s->tasks[1].stms[1].target, makeName("VALUE002"));
}

TEST_F(CompileTest, MissingSourceListStops) {
  useList("no-such.lst");
  try {
    COMPILE(*s, kSourceUnit);
    ADD_FAILURE() << "no stop";
  } catch (const ProgramStop& stop) {
    EXPECT_EQ(stop.reason, ProgramStop::Reason::SourceList);
  }
}

// With the statement table full the last entry is reused, and an entry whose
// target is neither a tag nor a symbol is dropped even then.
TEST_F(CompileTest, FullStatementTableReusesItsLastEntry) {
  std::string source = "*FORM\n";
  for (int n = 1; n <= 498; ++n) source += "VALUE002 = 1\n";
  source += "VALUE003 = 2\nX = 3\nY = 4\n";
  plant(source + "*CONS\nKK = 2\n*FORM\nZ = 5\n");
  COMPILE(*s, kSourceUnit);
  const Task& t = s->tasks[1];
  ASSERT_EQ(t.nstm, 500);
  EXPECT_EQ(t.stms[499].target, makeName("VALUE003"));
  EXPECT_EQ(t.stms[499].ref, 3);
  const StatementEntry& z = t.stms[500];
  EXPECT_EQ(z.target, makeName("Z"));
  EXPECT_EQ(z.first, t.np);
  EXPECT_EQ(t.inst[z.first].mark, 500);
  // X and Y were entry 500 in their turn and keep its marks.
  EXPECT_EQ(t.inst[z.first - 1].mark, 500);
  EXPECT_EQ(t.inst[z.first - 2].mark, 500);
  EXPECT_EQ(t.inst[z.first - 3].mark, 0);
}

// The driver's listing lines after a task and the statement register's
// lines, item by item and in order.
TEST_F(CompileTest, TaskEndAndRegisterLinesInOrder) {
  plant("*FORM\nVALUE002 = 4\nX = VALUE001 * 2 + 1\n", true);
  COMPILE(*s, kSourceUnit);
  const Task& t = s->tasks[1];
  const auto lines = listingLines(*s);
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  auto rec = [] { return io::ListRecord(); };
  const auto head = at((rec() << " ********** KT **********" << 1).str());
  const auto source = at((rec() << " SOURCE" << 2 << "  " << "X       " << 5001).str());
  const auto counts = at((rec() << " NC(KT),NP(KT),NPT(KT),NQ,NT,IRA" << 1).str());
  ASSERT_LT(head, source);
  ASSERT_LT(source, counts);
  ASSERT_LT(counts + 2, static_cast<long>(lines.size()));
  // Entry 1 is the point statement, which writes no lines.
  ASSERT_EQ(t.nstm, 2);
  EXPECT_EQ(t.stms[1].ref, 2);
  const StatementEntry& x = t.stms[2];
  ASSERT_EQ(x.first, 2);
  for (int i = x.first; i <= x.last; ++i) {
    const Instruction& in = t.inst[i];
    EXPECT_EQ(lines[source + 1 + i - x.first],
              (rec() << in.a << in.op << in.b << in.r << in.mark << in.status).str());
  }
  EXPECT_EQ(lines[counts + 1], (rec() << t.nc << t.np << t.npt << s->nq << s->nt << s->ira).str());
  EXPECT_EQ(lines[counts + 2], (rec() << " COMPILE-END:NP" << t.np).str());
}

// ---- the compiled image between a compiling and a calculating state -------

class ImageRoundTrip : public CompileTest {
 protected:
  void SetUp() override { useFixture("jumps"); }
  void compileImage(State& st) {
    useList("plant-image.lst");
    try {
      COMPILE(st, kSourceUnit);
      ADD_FAILURE() << "the compile returned";
    } catch (const ProgramStop& stop) {
      EXPECT_EQ(stop.reason, ProgramStop::Reason::ImageWritten);
    }
  }
  // Calculates both tasks for a few inputs and collects every output.
  static std::vector<double> outputs(State& st) {
    std::vector<double> out;
    for (double in : {7.0, 2.0, 1.25}) {
      st.store.value[1] = in;
      st.store.value[3] = in;
      CALCULATE(st, 1);
      CALCULATE(st, 2);
      for (int p = 1; p <= 20; ++p) out.push_back(st.store.value[p]), out.push_back(st.store.quality[p]);
      for (int k : {1, 2})
        for (int j = 1; j <= st.tasks[k].nsym; ++j) out.push_back(st.tasks[k].symValue[j]);
    }
    return out;
  }
};

TEST_F(ImageRoundTrip, CalculatingStateReproducesTheCompilingOne) {
  compileImage(*s);
  EXPECT_EQ(flagValue("flag.dat"), 1);
  EXPECT_FALSE(s->channels.isOpen(kUnitImage));

  auto calc = test::freshState();
  COMPILE(*calc, 0);  // set-up only: no task compiled, no image written
  EXPECT_EQ(calc->tasks[1].npt, 0);
  EXPECT_EQ(flagValue("flag.dat"), 1);
  const std::vector<double> reloaded = outputs(*calc);
  EXPECT_EQ(flagValue("flag.dat"), 0);
  EXPECT_EQ(calc->tasks[1].npt, s->tasks[1].npt);

  auto local = test::freshState();
  useList("plant.lst");
  COMPILE(*local, kSourceUnit);
  EXPECT_EQ(reloaded, outputs(*local));
}

TEST_F(ImageRoundTrip, FlagStillSetMakesTheCompileReturnEarly) {
  setFlag("flag.dat", 1);
  useList("plant-image.lst");
  COMPILE(*s, kSourceUnit);  // returns: the previous image is not loaded yet
  EXPECT_GT(s->tasks[1].npt, 0);
  EXPECT_EQ(s->tasks[2].npt, 0);  // the remaining tasks are not compiled
  EXPECT_FALSE(test::fileExists("image.dat"));
  EXPECT_EQ(flagValue("flag.dat"), 1);

  // The next COMPILE is a fresh run: once the flag is cleared it writes.
  setFlag("flag.dat", 0);
  compileImage(*s);
  EXPECT_TRUE(test::fileExists("image.dat"));
}

TEST_F(ImageRoundTrip, OnlyTasksWithSourcesAreWritten) {
  test::writeFile("two.lst",
                  "151 control.dat\n155 task1.for\n158 task2.for\n169 flag.dat\n170 image.dat\n");
  test::writeFile("EXFORM.DAT", "two.lst\n");
  try {
    COMPILE(*s, kSourceUnit);
  } catch (const ProgramStop&) {
  }
  auto calc = test::freshState();
  useList("two.lst");
  COMPILE(*calc, 0);
  const ReloadReport rep = reloadCheck(*calc);
  EXPECT_EQ(rep.blocksLoaded, 2);
  EXPECT_FALSE(rep.damaged);
  for (int k = 1; k <= 7; ++k) EXPECT_EQ(calc->tasks[k].npt > 0, k == 2 || k == 5) << k;
}

TEST_F(ImageRoundTrip, WithoutBothImageSlotsNoFileIsTouched) {
  test::writeFile("one.lst", "151 control.dat\n154 task1.for\n169 flag.dat\n");
  useList("one.lst");
  COMPILE(*s, kSourceUnit);  // returns
  EXPECT_FALSE(test::fileExists("flag.dat"));
  EXPECT_FALSE(test::fileExists("image.dat"));
}

}  // namespace
}  // namespace tervin
