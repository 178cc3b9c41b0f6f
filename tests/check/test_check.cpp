// The checker: every compile message of the system at its file, line and
// column; the reading errors; one warning per silent trap; the example plant
// clean; a checking compile that writes nothing and does not stop.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/check_fixture.h"
#include "control/compile.h"
#include "diag/tracker.h"
#include "platform/stop.h"

namespace tervin::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::string kNames = "1,MSF,Main steam flow\n2,HMS,Steam enthalpy\n3,HFW,Feed enthalpy\n"
                           "4,FWP,Feed pressure\n5,DUTY,Duty\n";
// Names every message the tests raise, so that none is ignored.
const std::string kMessages = "18:Undefined name\nEND\n";

// The text must bring its own newline, as the copies are joined without a separator. Zero or a
// negative count gives an empty string.
std::string repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

// One statement of more than 700 characters over continuation lines: "A=1.5"
// and ten lines of 68 characters make 685, so the 701st character is the
// 16th of line 13.
std::string longStatement() {
  std::string text = "*FORM\nA = 1.5 ?\n";
  // Ten of these lines reach 685 characters, still within the 700 allowed, so the eleventh is
  // needed; it brings the statement to 5 + 11 * 68 = 753. Blanks and the '?' do not count towards
  // these figures.
  for (int i = 0; i < 11; ++i) text += repeat("+1.50000000000000", 4) + " ?\n";
  // The eleventh line also ends in '?', so the extra newline gives it an empty line to continue
  // on.
  return text + "\n";
}

// The capacities are pasted between the message section and a closing END, so a text that is not
// empty must consist of whole lines with their newlines.
struct MessageCase {
  std::string capacities;  // capacity section of the control file
  std::string task;        // task 1 source
  std::string expected;    // one of the diagnostics
};

TEST(CheckMessages, EveryCompileMessageAtItsFileLineAndColumn) {
  const MessageCase cases[] = {
      {"", "X = 1\n",
       "task1.frm:1:1: error: statement before any section keyword (*VALUE, *CONS, *FUNC or *FORM) "
       "[statement-outside-section]"},
      {"", "*FX\n", "task1.frm:1:1: error: '*FX' is no section keyword [unknown-section]"},
      {"", "*VALUE\nP1=3\n",
       "task1.frm:2:4: error: malformed *VALUE pair 'P1': write NEW=OLD, pairs separated by commas "
       "[bad-value-line]"},
      {"", "*CONS\nA=--1\n",
       "task1.frm:2:4: error: malformed *CONS definition 'A': write NAME=number, definitions "
       "separated by commas [bad-cons-line]"},
      {"", "*FUNC\nF1/0,10\n",
       "task1.frm:2:7: error: malformed *FUNC line at 'end of statement': write NAME/x1,x2,.../ and "
       "on the next line =/y1,y2,.../ [bad-func-line]"},
      {"", "*FORM\nA = 2 MSF\n", "task1.frm:2:7: error: missing operator before 'MSF' [missing-operator]"},
      {"", "*FORM\nA = MSF.HMS\n", "task1.frm:2:8: error: '.' cannot stand in a formula [bad-character]"},
      {"", "*VALUE\nP1 = NOSUCH\n",
       "task1.frm:2:6: error: *VALUE pair names 'NOSUCH', which is no point's tag [unknown-tag]"},
      {"", "*CONS\nA=1, A=2\n", "task1.frm:2:6: error: constant 'A' is defined twice [duplicate-constant]"},
      {"", "*FUNC\nF1/0,1/\n=/0,1/\nF1/0,1/\n",
       "task1.frm:4:1: error: table function 'F1' is defined twice [duplicate-function]"},
      {"TCON 1\n", "*FORM\nA = 1 + 2\n",
       "task1.frm:2:9: error: too many different numbers in the task at '2' (literal table TCON full) "
       "[literal-table-full]"},
      {"FUNCN 1\n", "*FUNC\nF1/0,1/\n=/0,1/\nF2/0,1/\n",
       "task1.frm:4:1: error: table function storage full at 'F2' (FUNCN or FUNCD) "
       "[function-table-full]"},
      {"CONS 1\n", "*CONS\nA=1\nB=2\n",
       "task1.frm:3:1: error: too many named constants at 'B' (CONS table full) [constant-table-full]"},
      {"SYM 1\n", "*FORM\nA = 1\nB = 2\n",
       "task1.frm:3:1: error: too many symbols at 'B' (SYM table full) [symbol-table-full]"},
      {"", "*FORM\nA = 1\n" + repeat("L:\n", 501),
       "task1.frm:503:1: error: too many labels in the task [label-table-full]"},
      {"", "*FORM\nA = 1\n" + repeat("GOTO L\n", 51) + "L:\n",
       "task1.frm:53:1: error: too many GO TO statements in the task [goto-table-full]"},
      {"", "*FORM\nA = 1\n" + repeat("IF (A.GT.1) L\n", 51) + "L:\n",
       "task1.frm:53:1: error: too many IF statements in the task [if-table-full]"},
      {"BUFF 3\n", "*FORM\nA = MSF + HMS\n",
       "task1.frm:2:9: error: statement too long at '+' (token queue BUFF full) [token-queue-full]"},
      {"TVAL 1\n", "*FORM\nA = MSF * HMS + MSF * HMS\n",
       "task1.frm:2:1: error: expression too complex (temporaries TVAL exhausted) "
       "[temporaries-exhausted]"},
      {"", "*FUNC\nF1/0,10/\n=/0,100,200/\n",
       "task1.frm:3:12: error: the ordinates of 'F1' are not as many as its abscissas "
       "[ordinate-count]"},
      {"", "*FORM\nA / MSF\n", "task1.frm:2:3: error: no '=' after the target of the formula [missing-equals]"},
      {"", "*FORM\nIF (MSF.NE.HMS) L1\nL1:\n",
       "task1.frm:2:9: error: malformed IF statement: no relation GT, GE, EQ, LE or LT after the "
       "first operand [malformed-if]"},
      {"", "*FORM\nIF MSF.GT.HMS\n", "task1.frm:2:1: error: malformed IF statement: no '(' after IF [malformed-if]"},
      {"", "*FORM\nA = MSF)\n", "task1.frm:2:8: error: ')' without a matching '(' [unmatched-parenthesis]"},
      {"INST 1\n", "*FORM\nA = MAX(MSF, HMS)\nB = MAX(MSF, HMS)\n",
       "task1.frm:3:5: error: too many instructions in the task (INST table full inside a function "
       "call) [instruction-table-full]"},
      {"", longStatement(),
       "task1.frm:13:16: error: statement longer than 700 characters: the rest is dropped "
       "[statement-too-long]"},
      {"INST 1\n", "*FORM\nA = MSF + HMS\nB = MSF + HMS\n",
       "task1.frm:3:1: error: too many instructions in the task (INST table full) "
       "[instruction-table-full]"},
      {"", "*FORM\nA = MSF * - HMS\n", "task1.frm:2:9: error: malformed expression [malformed-expression]"},
      {"", "*FORM\nA = (MSF\n", "task1.frm:2:5: error: malformed expression [malformed-expression]"},
      {"", "*FORM\nA = MAX(MSF, HMS, FWP)\n",
       "task1.frm:2:5: error: malformed argument list of 'MAX': each argument must be one name or "
       "number, optionally negated, and the count must match [malformed-arguments]"},
      {"", "*FORM\nA = ABCDEFGHI + 1\n",
       "task1.frm:2:5: error: name 'ABCDEFGHI' is longer than 8 characters [name-too-long]"},
      {"", "*FORM\nA = FWPP\n",
       "task1.frm:2:5: error: undefined name 'FWPP'; did you mean 'FWP'? [undefined-name]"},
      {"", "*FORM\nA = Msf\n", "task1.frm:2:5: error: undefined name 'Msf'; did you mean 'MSF'? [undefined-name]"},
      {"", "*FORM\nA = aloG(MSF)\n",
       "task1.frm:2:5: error: undefined name 'aloG'; did you mean 'ALOG'? [undefined-name]"},
      {"", "*FORM\nIF (MSFF.GT.1) L1\nL1:\n",
       "task1.frm:2:5: error: undefined name 'MSFF'; did you mean 'MSF'? [undefined-name]"},
      {"", "*FORM\nIF (1.LT.MSF) L1\nL1:\n",
       "task1.frm:2:5: error: undefined name '1'; only the second operand of an IF may be a number "
       "[undefined-name]"},
  };
  for (const MessageCase& c : cases) {
    // The END inside kMessages closes the message section and the one added here closes the
    // capacities. For FUNCN 1 the control file reads 18:Undefined name, END, FUNCN 1, END. Naming
    // message 18 is enough for the lower numbers too, because the highest number named sets how
    // far errors are honoured.
    const CheckResult r = checkFiles(onePlant(c.task, kNames, "", kMessages + c.capacities + "END\n"));
    // Further diagnostics from the same plant are accepted here, and the error count has a lower
    // bound only, because one broken statement may lead to more than one report. The trap tables
    // below compare whole lists instead.
    EXPECT_THAT(r.lines, Contains(c.expected)) << c.task;
    EXPECT_GE(r.errors, 1) << c.task;
  }
}

// Every message number 1..18 is among those the cases above reach; the
// recorded number is the system's.
TEST(CheckMessages, RecordsTheSystemsMessageNumber) {
  // Two faulty statements in one task show that compiling goes on after the first error and that
  // the items keep source order.
  const CheckResult r = checkFiles(onePlant("*FORM\nA = FWPP\nB = (MSF\n", kNames, "", kMessages));
  // This must stop the test on a mismatch, since the lines below index both items.
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].message, 18);
  // The end column is one past the name: FWPP starts at column 5 and has four characters, which
  // gives 9.
  EXPECT_EQ(r.items[0].endColumn, 9);
  // The recorded statement has lost its blanks, although the columns count them.
  EXPECT_EQ(r.items[0].statement, "A=FWPP");
  EXPECT_EQ(r.items[0].task, 1);
  // Task sources start at slot 154, so the task number is the slot less 153; the plant with every
  // mistake reaches task 4 through slot 157.
  EXPECT_EQ(r.items[0].slot, 154);
  EXPECT_EQ(r.items[1].message, 16);
}

TEST(CheckReading, SourceListFailuresAreErrors) {
  struct Case {
    PlantFiles files;
    std::string expected;
  };
  // The first three plants have no plant.lst at all, because reading ends at EXFORM.DAT. The last
  // two name a task1.frm that is not there, yet no missing file is expected: a rejected or cleared
  // list leaves no source to look for. The check total concerns the list as a whole, so its
  // diagnostic carries no line or column.
  const Case cases[] = {
      {{{"EXFORM.DAT", ""}},
       "EXFORM.DAT: error: EXFORM.DAT is empty: it must name the source list on its "
       "first line [no-exform]"},
      {{{"EXFORM.DAT", "nolist.lst\n"}},
       "EXFORM.DAT:1:1: error: the source list 'nolist.lst' does not exist [no-source-list]"},
      {{{"EXFORM.DAT", "sub\n"}, {"sub/readme", ""}},
       "EXFORM.DAT:1:1: error: the source list 'sub' is a directory [no-source-list]"},
      {{{"plant.lst", "154,task1.frm\n211,x.dat\n"}},
       "plant.lst:2:1: error: slot 211 is above 210: the source list is rejected and nothing is "
       "compiled [slot-out-of-range]"},
      {{{"plant.lst", "-1000000\n154,task1.frm\n"}},
       "plant.lst: error: the check total of the source list does not match: every slot is cleared "
       "[check-total]"},
  };
  for (const Case& c : cases) {
    const CheckResult r = checkFiles(c.files);
    // The braces make a list of one, so a second diagnostic following from the failed list would
    // fail the case.
    EXPECT_THAT(r.lines, ElementsAreArray({c.expected}));
    EXPECT_EQ(r.errors, 1);
  }
}

// Used by the tables that compare the complete output, so a plant put here must not contain a
// second trap by accident, unless its diagnostic is listed as well.
struct TrapCase {
  PlantFiles files;
  std::vector<std::string> expected;  // every diagnostic, in order
};

// The plant has no value file, and its control file holds a message section but no capacities. The
// task text becomes task1.frm unchanged, so line numbers in the expected diagnostics are those of
// the string passed in.
PlantFiles withTask(const std::string& task1) { return onePlant(task1, kNames, "", kMessages); }

// The warning that a task never resets its quality sum: the one-statement
// plants of the trap tables below all have it; it has its own test.
std::vector<std::string> withoutNeverReset(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // The bracketed code is searched for rather than the wording, so rephrasing the message does not
  // break the filter. The remaining lines keep their order, which the exact comparisons of the
  // callers need.
  for (const std::string& l : lines)
    if (l.find("[quality-never-reset]") == std::string::npos) out.push_back(l);
  return out;
}

TEST(CheckWarnings, OneWarningPerSilentTrap) {
  // Columns count the source as written, while quoted statements are shown without blanks. In
  // 'DUTY = IF(MSF, gt, HMS)' the word gt starts at column 16, yet the label case quotes
  // 'HIALMIF(MSF,GT,HMS)' closed up. The *COMMENT plant is the one entry with two diagnostics:
  // read as *CONS, the section turns the following formula into a bad constant definition, so a
  // warning brings an error with it.
  const TrapCase cases[] = {
      {withTask("*FORM\nDUTY = MSF * (HMS - HFW) / 1.0E\n"),
       {"task1.frm:2:28: warning: exponent without digits in '1.0E': the number reads as 1 "
        "[exponent-without-digits]"}},
      {withTask("*FORM\nHIALM IF(MSF, GT, HMS)\nDUTY = MSF\n"),
       {"task1.frm:2:1: warning: 'HIALMIF(MSF,GT,HMS)' has no '=' and is taken for the label "
        "'HIALMIF(': it never runs; did you mean 'HIALM = IF(MSF,GT,HMS)'? [label-without-colon]"}},
      {withTask("*FORM\nDUTY = IF(MSF, gt, HMS)\n"),
       {"task1.frm:2:16: warning: relation word 'gt' is not upper case: IF always gives 0; write "
        "'GT' [relation-case]"}},
      {withTask("*FORM\nDUTY = IF(MSF, HFW, HMS)\n"),
       {"task1.frm:2:16: warning: 'HFW' is no relation word (GT, GE, EQ, LE, LT): IF always gives 0 "
        "[if-relation]"}},
      {withTask("*FORM\nK = 0\nLOOP: K = K + 1\nIF (K.LT.4) GOTO LOPP\n"),
       {"task1.frm:4:18: warning: jump to undefined label 'LOPP': taking it ends the task; did you "
        "mean 'LOOP'? [undefined-label]"}},
      {withTask("*CONS\nTMAX=1E999\n*FORM\nDUTY = MSF * TMAX\n"),
       {"task1.frm:2:6: warning: number '1E999' is outside the single-precision range: it reads as "
        "inf [constant-out-of-range]"}},
      {withTask("*FUNC\nF1/0,20,10/\n=/0,1,2/\n*FORM\nDUTY = F1(MSF)\n"),
       {"task1.frm:2:1: warning: abscissas of 'F1' are not ascending (10 after 20): the table gives "
        "wrong values [descending-abscissas]"}},
      {withTask("*FUNC\nF1/0,10/\n=/0,1/\n*FORM\nDUTY = MSF\n"),
       {"task1.frm:2:1: warning: table function 'F1' is never used [unused-function]"}},
      {withTask("*FUNC\nF3/1,2,\n3,4,\n5,6/\n=/1,2,3,4/\n*FORM\nDUTY = F3(MSF)\n"),
       {"task1.frm:3:1: warning: *FUNC line '3,4,' holds no '/' and is taken for a label: its "
        "values are lost [func-line-dropped]"}},
      {withTask("*FORM\nDUTY = MSF\nL1: DUTY = HMS\n"),
       {"task1.frm:3:1: warning: label 'L1' is never jumped to [unused-label]"}},
      {withTask("*FORM\nDUTY = HMS\nIF (MSF.GT.1) GOTO OUT\nDUTY = MSF\nOUT:\n"),
       {"task1.frm:3:20: warning: label 'OUT' follows the last instruction: the jump ends the task "
        "[jump-leaves-task]"}},
      {withTask("*FORM\nK = 0\nL: K = K + 1\nGOTO L\n"),
       {"task1.frm:4:6: warning: jump to 'L' lands on the instruction it follows and is never "
        "taken: the loop runs once [jump-to-self]"}},
      {withTask("*FORM\nL: DUTY = MSF\nDUTY = HMS\nGOTO L\nL: DUTY = HFW\n"),
       {"task1.frm:5:1: warning: label 'L' is defined again: every jump goes to the first "
        "[duplicate-label]"}},
      {withTask("*FORM\nK = K + 1\nDUTY = K\n"),
       {"task1.frm:2:5: warning: symbol 'K' is read before any statement writes it: it starts from "
        "0 and keeps its value between runs [read-before-write]"}},
      {withTask("*FORM\nDUTY = HMS\nL1: GOTO L2\nDUTY = MSF\nX = 1\nIF (DUTY.GT.1) L1\n"),
       {"task1.frm:3:5: warning: 'GOTOL2' after the label 'L1' holds no '=' and is ignored "
        "[ignored-after-colon]"}},
      {withTask("*FORM\nGOTO L\nDUTY = MSF\nL: DUTY = HMS\n"),
       {"task1.frm:2:6: warning: the jump to 'L' stands before the first instruction of the task "
        "and is never tested [jump-never-tested]"}},
      {withTask("*FORM\nDuty = MSF * 2\n"),
       {"task1.frm:2:1: warning: 'Duty' differs only in case from the tag 'DUTY': it is a symbol of "
        "its own; did you mean 'DUTY'? [case-mismatch]"}},
      {withTask("*FORM\nDUTY = 0\nIF (MSF.GT.-HMS) L1\nDUTY = 1\nL1: DUTY = 2\n"),
       {"task1.frm:3:12: warning: IF operand '-HMS' does not start with a name and is read as the "
        "number -0 [if-operand-number]"}},
      {withTask("*COMMENT\nDUTY = MSF\n"),
       {"task1.frm:1:1: warning: '*COMMENT' is read as '*CONS': only '*' and the first two letters "
        "count [section-spelling]",
        "task1.frm:2:8: error: malformed *CONS definition 'DUTY': write NAME=number, definitions "
        "separated by commas [bad-cons-line]"}},
      {withTask("*FORM\nDUTY = MSF\n*END\nHMS = MSF\n"),
       {"task1.frm:4:1: warning: statement ignored: it follows *END [ignored-after-end]"}},
      {withTask("*CONS\nA=1\n"),
       {"task1.frm: warning: the source of task 1 compiles to no instruction: the task does nothing "
        "[empty-task]"}},
  };
  for (const TrapCase& c : cases) {
    const CheckResult r = checkFiles(c.files);
    // The match is on order and length as well as text, so a warning too many fails the case just
    // like a missing one. The task source is printed to tell which entry failed.
    EXPECT_THAT(withoutNeverReset(r.lines), ElementsAreArray(c.expected)) << c.files.at("task1.frm");
  }
}

// The traps that show only at run time, each with its own warning; the
// reset itself is one of them.
TEST(CheckWarnings, RunTimeTraps) {
  // These lists are compared without the filter, so most plants write the symbol S first and read
  // it later, which keeps the missing-reset warning out. Several entries carry a counterpart that
  // must stay silent: curve 35 beside 41, DUTTY, which is read, beside DUTI, which is not, and a
  // loop that writes N beside one that does not. For the column limit, 'DUTY = MSF + S' has 14
  // characters and 66 blanks fill it to 80, so '+ HMS' begins at column 81.
  const TrapCase cases[] = {
      {withTask("*FORM\nDUTY = MSF\nFWP = HMS\n"),
       {"task1.frm:2:1: warning: no statement of task 1 has a symbol as its target, so the quality sum "
        "is never reset: one bad input marks every later result of every scan; compute into a symbol "
        "of the task and copy it to the point, e.g. 'DUTYX=MSF' then 'DUTY = DUTYX': a statement whose "
        "target is a symbol starts the quality sum afresh [quality-never-reset]"}},
      // One statement with a symbol as target resets it: no warning.
      {withTask("*FORM\nS = 0\nDUTY = MSF + S\n"), {}},
      {withTask("*FORM\nS = 0\nDUTY = FUNC3(41, MSF, 0) + S\nHIGH = FUNC3(35, MSF, 0) + S\n"),
       {"task1.frm:3:8: warning: FUNC3 curve 41 does not exist: the call gives -9999.9, stored as "
        "good; the curves are 1 to 14 and 21 to 38 [no-such-curve]"}},
      {withTask("*FORM\nDUTTY = MSF * 2\nHIGH = HMS + 0 * DUTTY\nDUTI = MSF\n"),
       {"task1.frm:4:1: warning: 'DUTI' is computed but never read, and it is one edit from the point "
        "'DUTY'; did you mean 'DUTY'? [target-typo]"}},
      {withTask("*FORM\nS = 0\nDUTY = MSF \xE2\x88\x92 HMS + S\n"),
       {"task1.frm:3:12: warning: a minus sign U+2212 (E2 88 92) in the source: it is no character of "
        "the language; write '-' [non-ascii]"}},
      {withTask("*FORM\nS = 0\nDUTY = MSF + S   ! 540 \xB0" "C in a comment is fine\nHIGH = 540\xB0 + S\n"),
       {"task1.frm:4:11: warning: a Latin-1 degree sign (B0) in the source: it is no character of the "
        "language; drop it, or put it in a comment after '!' [non-ascii]"}},
      {withTask("*FORM\nS = 0\nDUTY = MSF + S" + std::string(66, ' ') + "+ HMS\n"),
       {"task1.frm:3:81: warning: text past column 80 is not read: '+ HMS'; continue the statement on "
        "the next line after a '?' [past-last-column]"}},
      {withTask("*FORM\nN = 0\nLOOP: DUTY = DUTY + 1\nHIGH = DUTY\nIF (N.LT.4) GOTO LOOP\n"),
       {"task1.frm:5:1: warning: the loop back to 'LOOP' tests nothing the loop writes: once taken, it "
        "never ends; write, inside the loop, what the IF tests [loop-condition-unchanged]"}},
      {withTask("*FORM\nN = 0\nLOOP: N = N + 1\nHIGH = N\nIF (N.LT.4) GOTO LOOP\n"), {}},
  };
  for (const TrapCase& c : cases) {
    const CheckResult r = checkFiles(c.files);
    // An empty expected list matches empty output only, so the plants without a trap are checked
    // as strictly as the others.
    EXPECT_THAT(r.lines, ElementsAreArray(c.expected)) << c.files.at("task1.frm");
  }
  // A byte-order mark breaks the section line: it is named as such.
  const CheckResult bom = checkFiles(withTask("\xEF\xBB\xBF*FORM\nS = 0\nDUTY = MSF + S\n"));
  // Only containment is asked for, because a section line that is not read as written can draw
  // further diagnostics from the statements below it.
  EXPECT_THAT(bom.lines, Contains("task1.frm:1:1: warning: a byte-order mark (EF BB BF) at the start of the "
                                  "file in the source: the first line is not read as written; save the file "
                                  "without a byte-order mark [non-ascii]"));
}

// Messages that say what a newcomer got wrong: a byte-order mark wherever
// it breaks a first line, a negated argument of a one-argument function, a
// tab before "=".
TEST(CheckWarnings, MessagesNameWhatIsWrong) {
  // Shared by the first three cases, where the same advice is appended to three different
  // messages, one for each file that is read line by line from its start.
  const std::string bom = "the file begins with a byte-order mark (EF BB BF), read as part of its first line: "
                          "save it without one";
  struct Case {
    std::string file, text;  // replaces that file of the plant
    std::string line;        // the diagnostic that must be there
  };
  // The mark and the text 154 are separate literals because a hexadecimal escape takes in as many
  // hex digits as follow; joined, the digits of the slot number would become part of the last
  // escape. Before 'plant.lst' no split is needed, as p is no hex digit.
  const Case cases[] = {
      {"EXFORM.DAT", "\xEF\xBB\xBFplant.lst\n",
       "EXFORM.DAT:1:1: error: the source list '\xEF\xBB\xBFplant.lst' does not exist; " + bom + " [no-source-list]"},
      {"plant.lst", "\xEF\xBB\xBF" "154,task1.frm\n152,names.dat\n",
       "plant.lst:1:1: warning: line does not start with the slot number: it names no file, or the wrong "
       "slot; " + bom + " [source-line-ignored]"},
      {"names.dat", "\xEF\xBB\xBF" + kNames,
       "names.dat:1:1: warning: tag line without a point number before any numbered line: it is ignored; " + bom +
           " [name-without-point]"},
      {"task1.frm", "*FORM\nS = 0\nDUTY = ABS(-3) + S\n",
       "task1.frm:3:8: error: malformed argument list of 'ABS': each argument must be one name or number, "
       "optionally negated, and the count must match; 'ABS(-3)': a one-argument function takes no negated "
       "number or name; put the negated value into a name first (N = -3, then ABS(N)) [malformed-arguments]"},
      {"task1.frm", "*FORM\nS = 0\nDUTY\t= MSF + S\n",
       "task1.frm:3:1: error: no '=' after the target of the formula; a tab is no blank in a formula: the "
       "target reads as 'DUTY\t' with the tab in it; replace the tab by spaces [missing-equals]"},
  };
  for (const Case& c : cases) {
    // The starting plant assigns to the symbol S and reads it afterwards, so what a case reports
    // comes from the one file replaced below.
    PlantFiles f = withTask("*FORM\nS = 0\nDUTY = MSF + S\n");
    f["EXFORM.DAT"] = "plant.lst\n";
    // This has to follow the EXFORM.DAT assignment, since the first case replaces that very file
    // and would otherwise be overwritten with the good text.
    f[c.file] = c.text;
    const CheckResult r = checkFiles(f);
    EXPECT_THAT(r.lines, Contains(c.line)) << c.file;
  }
}

TEST(CheckWarnings, ConfigurationFileTraps) {
  // The task is the same throughout and its missing reset is filtered out below, so the remaining
  // diagnostics stem from the names, values or control file. One entry shows the knock-on effect:
  // when the MSF line has no point number, the formula that reads MSF fails too.
  const std::string task = "*FORM\nDUTY = MSF\n";
  // The expected positions follow from how numbers are read. In '12 1.5' the blank does not end
  // the point number, so 12 and the next 1 join to 121. In '4999,1,2,3' the values 1 and 2 go to
  // points 4999 and 5000, and the 3 at column 10 has no point left. In 'FEEDWATERFLOW' the first
  // eight characters, FEEDWATE, are kept.
  const TrapCase cases[] = {
      {onePlant(task, kNames, "", "END\nINDX 11\nEND\n"),
       {"control.dat:1:1: warning: the message section names no message: every compile error is "
        "ignored and compiling goes on [no-message-texts]",
        "control.dat:2:1: warning: INDX 11 has no value: the control word is set to 0 "
        "[indx-without-value]"}},
      {onePlant(task, kNames, "", "12:No =\nEND\nINDX(13),5\nINST 900\nINTS 50\nEND\n"),
       {"control.dat:2:1: warning: the message section names messages up to 12 only: messages 13 to "
        "18 are ignored and compiling goes on after them [messages-ignored]",
        "control.dat:3:1: warning: INDX 13 has no value: the control word is set to 0 "
        "[indx-without-value]",
        "control.dat:4:1: warning: INST 900 is above its limit: 700 is used [capacity-above-limit]",
        "control.dat:5:1: warning: 'INTS' is no capacity keyword (VALUE, CONS, SYM, FUNCN, FUNCD, "
        "INST, TCON, TVAL, BUFF) nor INDX: the line is ignored [unknown-control-keyword]"}},
      {onePlant(task, kNames, "", "18 Undefined name\nEND\n"),
       {"control.dat:1:4: warning: 'U' ends the message number and is lost from the text: write "
        "'18:Undefined name' [message-separator]"}},
      {onePlant(task, kNames, "1,130.0,5x40.0,3\n", kMessages),
       {"values.dat:1:9: warning: '5x40.0' is not a number: the field splits and every later value "
        "of the line shifts [bad-value-field]"}},
      {onePlant(task, kNames, "12 1.5\n", kMessages),
       {"values.dat:1:1: warning: the point number is not followed by a comma: '12 1.5' is read as "
        "point 121 [value-separator]"}},
      {onePlant(task, kNames, "4999,1,2,3\n", "18:x\nEND\nVALUE 5000\nEND\n"),
       {"values.dat:1:10: warning: values after point 5000 (NVALUE) are dropped [values-past-end]"}},
      {onePlant(task, kNames + "6 FWFLOW,Feed flow\n", "", kMessages),
       {"names.dat:6:3: warning: 'F' ends the point number and is lost from the tag: write a comma "
        "after the number [name-separator]"}},
      {onePlant(task, kNames + "6,FEEDWATERFLOW,Feed flow\n", "", kMessages),
       {"names.dat:6:3: warning: tag 'FEEDWATERFLOW' is longer than 8 characters: formulas know it "
        "as 'FEEDWATE' [tag-too-long]"}},
      {onePlant(task, kNames + "6000,FAR,Far away\n", "", kMessages),
       {"names.dat:6:1: warning: point 6000 is outside 1..5000 (NVALUE): the line is ignored "
        "[point-out-of-range]"}},
      {onePlant(task, "MSF,Main steam flow\n1,HMS,x\n2,DUTY,y\n", "", kMessages),
       {"names.dat:1:1: warning: tag line without a point number before any numbered line: it is "
        "ignored [name-without-point]",
        "task1.frm:2:8: error: undefined name 'MSF' [undefined-name]"}},
      {onePlant(task, kNames + "9,MSF,Main steam flow again\n", "", kMessages),
       {"names.dat:6: warning: points 1 and 9 have the same tag 'MSF': formulas and the host see "
        "point 1 [duplicate-tag]"}},
  };
  for (const TrapCase& c : cases) {
    const CheckResult r = checkFiles(c.files);
    // Where two files are involved, the configuration file's diagnostic comes before that of the
    // task source, and the expected lists rely on this order.
    EXPECT_THAT(withoutNeverReset(r.lines), ElementsAreArray(c.expected));
  }
}

// An input the source list names but that cannot be read is an error: the
// plant would run without a task, its names, values or control words.
TEST(CheckReading, UnreadableInputsAreErrors) {
  TempDir dir(true);
  // The first two plants differ in the files present: a hint appears only once boiler.frm exists,
  // one inserted letter away from the name in the list. Column 5 is where the file name starts
  // after three digits and a comma. The first three plants list no control file, so these errors
  // count even though no message section names them.
  const TrapCase cases[] = {
      {{{"plant.lst", "154,boier.frm\n"}},
       {"plant.lst:1:5: error: task 1 source 'boier.frm' does not exist [missing-file]"}},
      {{{"plant.lst", "154,boier.frm\n"}, {"boiler.frm", "*FORM\nA=1\n"}},
       {"plant.lst:1:5: error: task 1 source 'boier.frm' does not exist; did you mean "
        "'boiler.frm'? [missing-file]"}},
      {{{"plant.lst", "154,sub\n"}, {"sub/x", ""}},
       {"plant.lst:1:5: error: task 1 source 'sub' is a directory [file-is-directory]"}},
      {{{"plant.lst", "151,control.dat\n152,nmes.dat\n"}, {"control.dat", kMessages}},
       {"plant.lst:2:5: error: value name file 'nmes.dat' does not exist [missing-file]"}},
      {{{"plant.lst", "151,ctl.dat\n"}},
       {"plant.lst:1:5: error: control file 'ctl.dat' does not exist [missing-file]"}},
  };
  for (const TrapCase& c : cases) {
    const CheckResult r = checkFiles(c.files);
    EXPECT_THAT(r.lines, ElementsAreArray(c.expected));
    // Exactly one error is required, so a missing file must not be reported again by a later
    // stage.
    EXPECT_EQ(r.errors, 1);
  }
}

TEST(CheckWarnings, SourceListTraps) {
  TempDir dir(true);
  // The sources assign to A, a symbol because no name file is listed, and so the missing-reset
  // warning does not arise. In the last plant the line for slot 206 stands before that of slot
  // 154, and the task source is still reported as unused.
  const TrapCase cases[] = {
      {{{"plant.lst", "boiler.frm\n"}},
       {"plant.lst:1:1: warning: line does not start with the slot number: it names no file, or "
        "the wrong slot [source-line-ignored]"}},
      {{{"plant.lst", "task1.frm\n"}},
       {"plant.lst:1:1: warning: line does not start with the slot number: it names no file, or "
        "the wrong slot [source-line-ignored]"}},
      {{{"plant.lst", "154,task1.frm\n154,task2.frm\n"}, {"task1.frm", "*FORM\nA=1\n"}, {"task2.frm", "*FORM\nA=1\n"}},
       {"plant.lst:2:1: warning: slot 154 is named again: 'task2.frm' replaces 'task1.frm' "
        "[duplicate-slot]"}},
      {{{"plant.lst", "206,x\n154,task1.frm\n"}, {"task1.frm", "*FORM\nA=1\n"}},
       {"plant.lst:1: warning: slot 206 clears slots 101 to 200: no task source, value file, "
        "control file or listing is used [slot-clear]"}},
  };
  for (const TrapCase& c : cases) {
    const CheckResult r = checkFiles(c.files);
    EXPECT_THAT(r.lines, ElementsAreArray(c.expected));
    // These mistakes leave the plant running in some form, so they must count as warnings and
    // leave the error total at zero.
    EXPECT_EQ(r.errors, 0);
  }
}

TEST(CheckWarnings, UnreadableSourceFile) {
  // Reading succeeds for user 0 whatever the mode bits say, so the failure this test needs could
  // not be produced.
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
  TempDir dir(true);
  // The steps of checkFiles are spelled out here because the mode must change after the file is
  // written and before the check runs, a point at which that helper gives no access.
  dir.write("EXFORM.DAT", "plant.lst\n");
  dir.write("plant.lst", "154,task1.frm\n");
  dir.write("task1.frm", "*FORM\nA=1\n");
  // If the mode cannot be changed the file stays readable and the comparison below would mean
  // nothing, so the test stops here.
  ASSERT_EQ(::chmod(dir.file("task1.frm").c_str(), 0), 0);
  auto s = freshState();
  DiagnosticList list;
  checkPlant(*s, list);
  // The first item is read next, so an empty list must end the test at this point.
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(formatDiagnostic(list.items[0]),
            "plant.lst:1:5: error: task 1 source 'task1.frm' cannot be read: Permission denied "
            "[unreadable-file]");
}

TEST(CheckPlant, ExamplePlantIsClean) {
  const CheckResult r = checkExample();
  // The lines include warnings, which the error count leaves out; checking the count alone would
  // let a warning in the example pass.
  EXPECT_THAT(r.lines, IsEmpty());
  EXPECT_EQ(r.errors, 0);
}

}  // namespace
}  // namespace tervin::test

namespace tervin::test {
namespace {

// A boiler plant written from the README with every mistake of the list,
// each on a line of its own: one diagnostic per mistake, at its line.
TEST(CheckPlant, EveryMistakeOnceAtItsLine) {
  PlantFiles f;
  f["plant.lst"] =
      "150,values.dat\n151,control.dat\n152,names.dat\n154,steam.frm\n155,alarm.frm\n"
      "156,boier.frm\n157,sub\n";
  // Writing a file below it is what makes sub exist as a directory; without this entry the
  // diagnostic would be the one for a missing file.
  f["sub/readme"] = "";
  f["control.dat"] = "END\nINDX 11\nEND\n";
  // Only the first line has a number, and the tags after it count on from there: HMS is point 2,
  // HIGH 6, COUNT 7, and the second MSF 8. That is why the duplicate is reported for points 1 and
  // 8.
  f["names.dat"] =
      "1,MSF,Main steam flow\nHMS,Steam enthalpy\nHFW,Feed enthalpy\nMST,Steam temperature\n"
      "DUTY,Boiler duty\nHIGH,High alarm\nCOUNT,Passes\nMSF,Second steam flow\n";
  f["values.dat"] = "1,130.0,5x40.0,3,520.0\n";
  f["steam.frm"] =
      "*CONS\nTMAX=1E999\n*FUNC\nCORR/100,50,0/\n=/1,2,3/\nSPARE/0,1/\n=/0,1/\n*FORM\n"
      "DUTY = MSF * (HMS - HFW) / 1.0E\n"
      "HIALM IF(MST, GT, TMAX)\n"
      "HIGH = IF(MST, gt, TMAX)\n"
      "Msf = CORR(MSF)\n"
      "N = N + 1\n"
      "LOOP: COUNT = COUNT + 1\n"
      "IF (COUNT.LT.4) GOTO LOPP\n"
      "UNUSED: COUNT = 0\n"
      "IF (COUNT.GT.9) GOTO DONE\n"
      "DONE:\n";
  // One statement raises two diagnostics at the same position. Its only target is a point, so the
  // quality sum is not reset, and steam.frm writes HIGH as well, which makes it a point with two
  // writers.
  f["alarm.frm"] = "*FORM\nHIGH = MST - 500\n";
  const CheckResult r = checkFiles(f);
  // The order is that of the checking, not of the source list: the list itself, then control,
  // names and values, then the tasks by number, and last the finding that needs both tasks. The
  // list puts values before control and names, yet they are reported after them.
  const std::vector<std::string> expected = {
      "plant.lst:6:5: error: task 3 source 'boier.frm' does not exist [missing-file]",
      "plant.lst:7:5: error: task 4 source 'sub' is a directory [file-is-directory]",
      "control.dat:1:1: warning: the message section names no message: every compile error is "
      "ignored and compiling goes on [no-message-texts]",
      "control.dat:2:1: warning: INDX 11 has no value: the control word is set to 0 "
      "[indx-without-value]",
      "names.dat:8: warning: points 1 and 8 have the same tag 'MSF': formulas and the host see "
      "point 1 [duplicate-tag]",
      "values.dat:1:9: warning: '5x40.0' is not a number: the field splits and every later value "
      "of the line shifts [bad-value-field]",
      "steam.frm:2:6: warning: number '1E999' is outside the single-precision range: it reads as "
      "inf [constant-out-of-range]",
      "steam.frm:4:1: warning: abscissas of 'CORR' are not ascending (50 after 100): the table "
      "gives wrong values [descending-abscissas]",
      "steam.frm:6:1: warning: table function 'SPARE' is never used [unused-function]",
      "steam.frm:9:28: warning: exponent without digits in '1.0E': the number reads as 1 "
      "[exponent-without-digits]",
      "steam.frm:10:1: warning: 'HIALMIF(MST,GT,TMAX)' has no '=' and is taken for the label "
      "'HIALMIF(': it never runs; did you mean 'HIALM = IF(MST,GT,TMAX)'? [label-without-colon]",
      "steam.frm:11:16: warning: relation word 'gt' is not upper case: IF always gives 0; write "
      "'GT' [relation-case]",
      "steam.frm:12:1: warning: 'Msf' differs only in case from the tag 'MSF': it is a symbol of "
      "its own; did you mean 'MSF'? [case-mismatch]",
      "steam.frm:13:5: warning: symbol 'N' is read before any statement writes it: it starts from "
      "0 and keeps its value between runs [read-before-write]",
      "steam.frm:15:22: warning: jump to undefined label 'LOPP': taking it ends the task; did you "
      "mean 'LOOP'? [undefined-label]",
      "steam.frm:16:1: warning: label 'UNUSED' is never jumped to [unused-label]",
      "steam.frm:17:22: warning: label 'DONE' follows the last instruction: the jump ends the task "
      "[jump-leaves-task]",
      "alarm.frm:2:1: warning: no statement of task 2 has a symbol as its target, so the quality sum is "
      "never reset: one bad input marks every later result of every scan; compute into a symbol of the "
      "task and copy it to the point, e.g. 'HIGHX=MST-500' then 'HIGH = HIGHX': a statement whose "
      "target is a symbol starts the quality sum afresh [quality-never-reset]",
      "alarm.frm:2:1: warning: point 'HIGH' is written by task 1 and task 2 "
      "[point-written-by-two-tasks]",
  };
  EXPECT_THAT(r.lines, ElementsAreArray(expected));
  // The faults inside steam.frm and alarm.frm are warnings, so they add nothing to this count.
  EXPECT_EQ(r.errors, 2);  // the two task sources
}

}  // namespace
}  // namespace tervin::test

namespace tervin::test {
namespace {

// Codes are stable names: unique, kebab-case, and each one documented in
// the README's list of diagnostics.
TEST(CheckCodes, UniqueKebabCaseAndDocumented) {
  const std::string readme = readFile(std::string(TERVIN_SOURCE_DIR) + "/README.md");
  int count = 0;
  // The call fills in the count through its argument, so it has to come before the loop.
  const ProblemInfo* table = problemTable(count);
  std::set<std::string> seen;
  // Entry 0 is left out, so the rules below do not bind it.
  for (int i = 1; i < count; ++i) {
    const std::string code(table[i].code);
    // An empty code needs its own check, because the character search below finds nothing wrong in
    // an empty string.
    EXPECT_FALSE(code.empty());
    EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << code;
    // The surrounding backquotes are part of the search, so a code that merely occurs inside a
    // longer one in the text does not count as documented.
    EXPECT_NE(readme.find("`" + code + "`"), std::string::npos) << code << " is not in the README";
    // The two instruction-table messages (13 inside a call, 15) share a code.
    if (code != "instruction-table-full") {
      // The insertion reports false when the code is already in the set, which is how a duplicate
      // shows.
      EXPECT_TRUE(seen.insert(code).second) << code;
    }
  }
}

// "did you mean": the nearest candidate by edit distance, a case difference
// nearest of all, nothing for names too far off or too short to guess.
TEST(CheckHints, NearestNameByEditDistance) {
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
    std::string hint;
  };
  // FWPP becomes FWP by dropping one letter, and LOPP becomes LOOP by changing one. Msf differs
  // from MSF in two letters, but in case alone, so it still gets the hint. Q is one edit from both
  // X and QQ and gets none, being too short, while FWPP is four edits from HMS and from TSAT.
  const Case cases[] = {
      {"FWPP", {"FWP", "FWPRES", "HFW"}, "did you mean 'FWP'?"},
      {"Msf", {"MSF", "MSFX"}, "did you mean 'MSF'?"},
      {"LOPP", {"LOOP", "DONE"}, "did you mean 'LOOP'?"},
      {"MSTEPM", {"MSTEMP", "MSPRES"}, "did you mean 'MSTEMP'?"},
      {"Q", {"X", "QQ"}, ""},
      {"FWPP", {"HMS", "TSAT"}, ""},
  };
  for (const Case& c : cases) {
    Nearest n(c.name);
    // The hint is asked for after the last offer. Where one is expected, the right name is offered
    // first, so a farther candidate that comes later must not displace it.
    for (const std::string& cand : c.candidates) n.offer(cand);
    EXPECT_EQ(n.hint(), c.hint) << c.name;
  }
}

}  // namespace
}  // namespace tervin::test
