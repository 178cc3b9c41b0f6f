// The switches of a checking or in-memory compile, and the faithful compile
// unchanged by an attached sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "check/check.h"
#include "check/check_fixture.h"
#include "control/compile.h"
#include "platform/stop.h"

namespace tervin::test {
namespace {

using ::testing::ElementsAre;

// A plant with a listing, a comment trace and the handover files, whose two
// tasks each hold an error.
void writeHandoverPlant(const TempDir& dir, const std::string& task1, const std::string& task2) {
  dir.write("EXFORM.DAT", "plant.lst\n");
  dir.write("plant.lst",
            "151,control.dat\n152,names.dat\n153,plant.lis\n154,task1.frm\n155,task2.frm\n"
            "168,plant.trc\n169,plant.flg\n170,plant.img\n");
  dir.write("control.dat", "1:Out of place\n16:Malformed\n18:Undefined name\nEND\nINDX 12,1\nEND\n");
  dir.write("names.dat", "1,MSF,flow\n2,HMS,enthalpy\n");
  dir.write("task1.frm", task1);
  dir.write("task2.frm", task2);
}

TEST(CheckModes, CheckReportsEveryErrorAndWritesNothing) {
  TempDir dir(true);
  writeHandoverPlant(dir, "*FORM\nA = MSFF\nB = MSF\n", "*FORM\nC = (HMS\n");
  auto s = freshState();
  DiagnosticList list;
  EXPECT_EQ(checkPlant(*s, list), 2);
  std::vector<std::string> lines;
  for (const Diagnostic& d : list.items) lines.push_back(formatDiagnostic(d));
  EXPECT_THAT(lines, ElementsAre("task1.frm:2:5: error: undefined name 'MSFF'; did you mean 'MSF'? "
                                 "[undefined-name]",
                                 "task2.frm:2:5: error: malformed expression [malformed-expression]"));
  for (const char* f : {"plant.lis", "plant.trc", "plant.flg", "plant.img"})
    EXPECT_FALSE(fileExists(dir.file(f))) << f;
  EXPECT_GT(s->tasks[1].npt, 0);  // the statement after the error is compiled
  EXPECT_FALSE(s->checking);
  EXPECT_EQ(s->diagnostics, nullptr);
  EXPECT_EQ(s->source, nullptr);

  // The faithful compile stops at the first error, as it always did.
  auto plain = freshState();
  try {
    COMPILE(*plain, 21);
    ADD_FAILURE() << "no stop";
  } catch (const ProgramStop& stop) {
    EXPECT_EQ(stop.reason, ProgramStop::Reason::FatalMessage);
    EXPECT_EQ(stop.message, 18);
  }
}

TEST(CheckModes, InMemoryCompileHandsNothingOver) {
  TempDir dir(true);
  writeHandoverPlant(dir, "*FORM\nA = MSF\n", "*FORM\nC = HMS\n");
  auto s = freshState();
  EXPECT_NO_THROW(COMPILE(*s, 21, {.handover = false}));
  EXPECT_FALSE(fileExists(dir.file("plant.flg")));
  EXPECT_FALSE(fileExists(dir.file("plant.img")));
  EXPECT_TRUE(fileExists(dir.file("plant.lis")));
  EXPECT_EQ(s->tasks[1].npt, 1);
  EXPECT_EQ(s->tasks[2].npt, 1);

  // Without the switch the same plant writes the image and stops.
  auto handover = freshState();
  try {
    COMPILE(*handover, 21);
    ADD_FAILURE() << "no stop";
  } catch (const ProgramStop& stop) {
    EXPECT_EQ(stop.reason, ProgramStop::Reason::ImageWritten);
  }
  EXPECT_TRUE(fileExists(dir.file("plant.img")));
}

// A sink changes nothing of what the compile writes or builds: the listing
// (with every per-statement line the control words ask for) and the tables
// are the same byte for byte.
TEST(CheckModes, SinkLeavesListingAndTablesUnchanged) {
  TempDir dir(true);
  dir.write("EXFORM.DAT", "plant.lst\n");
  dir.write("plant.lst", "151,control.dat\n152,names.dat\n153,plant.lis\n154,task1.frm\n");
  dir.write("control.dat",
            "18:Undefined name\nEND\nINDX 11,1\nINDX 12,1\nINDX 14,1\nINDX 15,1\nINDX 17,1\nEND\n");
  dir.write("names.dat", "1,MSF,flow\n2,HMS,enthalpy\n3,DUTY,duty\n");
  dir.write("task1.frm",
            "*CONS\nK1=2.5, K2=1E999\n*FUNC\nF/0,20,10/\n=/0,1,2/\n*FORM\n"
            "DUTY = MSF * K1 / 1.0E\nZ = F(HMS) ?\n  + 1\nX = X + 1\nL: Y = IF(X, gt, 3)\nGOTO LL\n");
  auto plain = freshState();
  COMPILE(*plain, 21);
  plain->channels.closeAll();  // the listing stays open after a compile
  const std::string listing = readFile(dir.file("plant.lis"));
  ASSERT_NE(listing.find("Undefined name"), std::string::npos);

  auto recorded = freshState();
  DiagnosticList list;
  compileRecorded(*recorded, list);
  recorded->channels.closeAll();
  EXPECT_EQ(readFile(dir.file("plant.lis")), listing);
  EXPECT_EQ(std::memcmp(&plain->tasks, &recorded->tasks, sizeof plain->tasks), 0);
  EXPECT_EQ(std::memcmp(&plain->store, &recorded->store, sizeof plain->store), 0);
  EXPECT_EQ(list.errors(), 0);
  std::vector<std::string> codes;
  for (const Diagnostic& d : list.items) codes.push_back(d.code);
  EXPECT_THAT(codes, ElementsAre("constant-out-of-range", "descending-abscissas",
                                 "exponent-without-digits", "read-before-write", "unused-label",
                                 "relation-case", "undefined-label"));
}

// COMPILE with only a sink attached records its errors with positions (it
// keeps its own tracker for the call); compileRecorded rethrows the stop of
// a fatal message after recording it, and adds no warnings over tables
// that were not completed.
TEST(CheckModes, CompileWithSinkRecordsAndStopsAsBefore) {
  TempDir dir(true);
  writeHandoverPlant(dir, "*FORM\nGOTO NOWHERE\nA = MSFF\n", "*FORM\nC = HMS\n");
  auto s = freshState();
  DiagnosticList list;
  EXPECT_THROW(COMPILE(*s, 21, {.diagnostics = &list}), ProgramStop);
  EXPECT_EQ(s->diagnostics, nullptr);
  EXPECT_EQ(s->source, nullptr);
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(formatDiagnostic(list.items[0]),
            "task1.frm:3:5: error: undefined name 'MSFF'; did you mean 'MSF'? [undefined-name]");

  auto r = freshState();
  DiagnosticList recorded;
  EXPECT_THROW(compileRecorded(*r, recorded), ProgramStop);
  ASSERT_EQ(recorded.items.size(), 1u);
  EXPECT_EQ(recorded.items[0].code, "undefined-name");
}

}  // namespace
}  // namespace tervin::test

namespace tervin::test {
namespace {

// What only an ordinary compile meets: the listing it cannot create, and
// the run-time faults of the test execution that INDX 16 asks for.
TEST(CheckModes, OrdinaryCompileOutputsAndTestExecution) {
  PlantFiles f;
  f["plant.lst"] = "151,control.dat\n152,names.dat\n153,plant.lis\n154,task1.frm\n168,nodir/plant.trc\n";
  f["control.dat"] = "21:Division by zero\nEND\nINDX 16,1\nEND\n";
  f["names.dat"] = "1,MSF,flow\n2,ZERO,zero\n";
  f["task1.frm"] = "*FORM\nA = 1\nB = MSF / ZERO\n";
  const CheckResult r = compileFiles(f);
  EXPECT_THAT(r.lines, ElementsAre("plant.lst:5:5: warning: comment trace 'nodir/plant.trc' cannot be "
                                   "created (No such file or directory): it is not kept [output-not-writable]",
                                   "task1.frm:3:11: warning: test execution: division by zero by "
                                   "'ZERO' [test-division-by-zero]"));
  EXPECT_EQ(r.errors, 0);
}

}  // namespace
}  // namespace tervin::test
