// CNTRL: labels, GO TO and IF statements, their diagnostics and the
// resolution of jump targets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/cntrl.h"
#include "diag/mess.h"
#include "frontend/startup.h"
#include "platform/stop.h"
#include "support/test_support.h"

namespace tervin {
namespace {

using test::freshState;

// A task 1 being compiled: start-up done (defaults, no files), points 1..20
// in use with blank tags, a few tags, symbols and constants set by hand.
class CntrlTest : public ::testing::Test {
 protected:
  // The fixture leaves the listing closed, and that matters: without a listing a message does not
  // stop CNTRL, so a test can run failing statements and then inspect the tables. Tests that
  // expect a stop call openListing first.
  void SetUp() override {
    s = freshState();
    compileStartup(*s);
    s->nvalue = 20;
    for (int i = 1; i <= 20; ++i) s->store.name[i].fill(' ');
    s->kt = 1;
  }
  Task& t() { return s->task(); }
  // The tag sits at offset 12 of the point's name. makeName supplies the full eight characters,
  // blanks included, so a shorter tag leaves nothing of an earlier one behind.
  void tag(int point, const std::string& name) {
    Name8 n = makeName(name);
    std::copy(n.begin(), n.end(), s->store.name[point].begin() + 12);
  }
  // Entries count from 1, hence the increment before the store. Nothing checks for an existing
  // name, so calling this twice with one name gives two entries, which the overwrite test relies
  // on.
  int sym(const std::string& name) {
    t().symName[++t().nsym] = makeName(name);
    return t().nsym;
  }
  int cons(const std::string& name, double v) {
    ++t().ncons;
    t().consName[t().ncons] = makeName(name);
    t().consValue[t().ncons] = v;
    return t().ncons;
  }
  // Puts the statement text in place as the compile driver does and runs CNTRL.
  int run(const std::string& text) {
    // The statement is 1-based: its first character goes to stmt[1]. Characters of a longer
    // earlier statement stay behind the new text, so only indx[24] tells where the statement ends.
    for (size_t i = 0; i < text.size(); ++i) s->stmt[i + 1] = text[i];
    // One past the last character: "LOOP" fills positions 1 to 4 and gives 5.
    s->indx[24] = static_cast<int>(text.size()) + 1;
    // Starts at a value that is neither 0 (no split) nor a position, so a CNTRL that failed to set
    // it would show up in the result.
    int split = -1;
    CNTRL(*s, split);
    return split;
  }
  // Opens a listing on a file so that lines are written and messages stop.
  void openListing() {
    listing = dir.file("listing.txt");
    // A failing ASSERT in a void helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(test::openListing(*s, listing));
  }
  std::vector<std::string> listingLines() { return test::listingLines(*s, listing); }
  // Runs a statement that must raise a fatal message; returns its number.
  int fatalMessage(const std::string& text) {
    try {
      run(text);
    } catch (const ProgramStop& stop) {
      EXPECT_EQ(stop.reason, ProgramStop::Reason::FatalMessage);
      return stop.message;
    }
    // Reached when the statement raised no stop. 0 differs from the message numbers the tests
    // expect, so the caller's comparison fails.
    return 0;
  }
  // Reads back what run stores, using the same convention: indx[24] - 1 characters from stmt[1].
  std::string stmtText() const {
    return std::string(&s->stmt[1], static_cast<size_t>(s->indx[24] - 1));
  }

  std::unique_ptr<State> s;
  test::TempDir dir;
  std::string listing;
};

// A label marks the instruction that comes next, so with 3 instructions compiled it gets position
// 4.
TEST_F(CntrlTest, LabelDefinesPositionAfterCompiledInstructions) {
  t().np = 3;
  EXPECT_EQ(run("LOOP"), 0);
  ASSERT_EQ(t().nlab, 1);
  EXPECT_EQ(t().labels[1].label, makeName("LOOP"));
  EXPECT_EQ(t().labels[1].pos, 4);
  // A label longer than 8 characters keeps its first 8.
  run("LONGLABELNAME");
  EXPECT_EQ(t().labels[2].label, makeName("LONGLABE"));
}

// A jump entry records the instruction count at its statement in no and its target in jm. LOOP is
// defined after 2 instructions, so the later jump gets 3 immediately. LATER is still unknown at
// its jump, so jm stays 0 until the label statement fills in 9 + 1 = 10.
TEST_F(CntrlTest, BackwardAndForwardJumpsResolve) {
  t().np = 2;
  run("LOOP");
  t().np = 5;
  run("GOTOLOOP");
  ASSERT_EQ(t().ngo, 1);
  EXPECT_EQ(t().gotos[1].no, 5);
  EXPECT_EQ(t().gotos[1].jm, 3);  // resolved at once

  run("gotoLATER");
  EXPECT_EQ(t().gotos[2].jm, 0);
  t().np = 9;
  run("LATER");
  EXPECT_EQ(t().gotos[2].jm, 10);
  EXPECT_EQ(t().gotos[2].label, makeName("LATER"));
}

// The accepted forms are lower-case letters followed by upper-case ones, with the change at any
// place. Other mixtures are not errors: the whole text becomes a label.
TEST_F(CntrlTest, GotoSpellings) {
  const struct {
    const char* text;
    bool isGoto;
  } cases[] = {{"GOTOA", true}, {"gOTOA", true}, {"goTOA", true}, {"gotOA", true},
               {"gotoA", true}, {"GotoA", false}, {"GOtoA", false}};
  for (const auto& c : cases) {
    // The tables keep growing from case to case, so each case is judged by the difference it
    // makes.
    const int ngo = t().ngo, nlab = t().nlab;
    run(c.text);
    EXPECT_EQ(t().ngo - ngo, c.isGoto ? 1 : 0) << c.text;
    EXPECT_EQ(t().nlab - nlab, c.isGoto ? 0 : 1) << c.text;
  }
}

// The definitions lie at 2 and 5. The jump takes 2, the opposite of operand names, where a later
// entry replaces an earlier one.
TEST_F(CntrlTest, DuplicatedLabelResolvesToEarliestDefinition) {
  t().np = 1;
  run("L");
  t().np = 4;
  run("L");
  run("GOTOL");
  EXPECT_EQ(t().gotos[1].jm, 2);
}

// Literals are stored in tcon and referred to by code: the first is 8000, the second 8001. The
// second IF finds 1.5 already there and shares its code, so three statements leave only two
// literals. jm remains 0 because OUT is never defined.
TEST_F(CntrlTest, IfWithPointTagAndLiteral) {
  tag(12, "X");
  t().np = 7;
  run("IF(X.GT.1.5)GOTOOUT");
  ASSERT_EQ(t().nif, 1);
  const IfEntry& e = t().ifs[1];
  EXPECT_EQ(e.a1, pointCode(12));
  EXPECT_EQ(e.ip, 1);
  EXPECT_EQ(e.a2, tconCode(1));
  EXPECT_EQ(t().tcon[1], 1.5);
  EXPECT_EQ(e.no, 7);
  EXPECT_EQ(e.jm, 0);
  EXPECT_EQ(e.label, makeName("OUT"));
  // The same literal is found again, a new one is appended.
  run("IF(X.LT.1.5)OUT");
  run("IF(X.LT.2)OUT");
  EXPECT_EQ(t().ifs[2].a2, 8000);
  EXPECT_EQ(t().ifs[3].a2, 8001);
  EXPECT_EQ(t().nc, 2);
}

// The two letters after the first separator select the relation, and what follows them up to the
// next separator is skipped, as LTXYZ shows. A comma serves as well as a period. The codes are GT
// 1, GE 2, EQ 3, LE 4 and LT 5.
TEST_F(CntrlTest, RelationsInAnyCaseAndOptionalGotoWord) {
  const int x = sym("x"), y = sym("y");
  const struct {
    const char* text;
    int ip;
  } cases[] = {{"if(x.ge.y)out", 2}, {"IF(x.Gt.y)GOTOout", 1}, {"If(x,eQ,y)out", 3},
               {"iF(x.le,y)gotoout", 4}, {"IF(x.LTXYZ.y)out", 5}};
  int n = 0;
  for (const auto& c : cases) {
    run(c.text);
    ASSERT_EQ(t().nif, ++n) << c.text;
    EXPECT_EQ(t().ifs[n].ip, c.ip) << c.text;
    EXPECT_EQ(t().ifs[n].a1, symCode(x)) << c.text;
    EXPECT_EQ(t().ifs[n].a2, symCode(y)) << c.text;
    EXPECT_EQ(t().ifs[n].label, makeName("out")) << c.text;
  }
}

// A is present as a constant, a symbol and a tag, whereas B and C are each entered twice in one
// table. This fixes both the precedence between tables and the choice within one.
TEST_F(CntrlTest, LaterMatchesOverwriteEarlierOnes) {
  cons("A", 1.0);
  sym("A");
  cons("B", 2.0);
  const int consB2 = cons("B", 3.0);
  sym("C");
  const int symC2 = sym("C");
  tag(3, "A");
  run("IF(A.EQ.B)L");
  EXPECT_EQ(t().ifs[1].a1, pointCode(3));     // the tag wins over SYM and CONS
  EXPECT_EQ(t().ifs[1].a2, consCode(consB2));  // last CONS entry of that name
  run("IF(C.EQ.C)L");
  EXPECT_EQ(t().ifs[2].a1, symCode(symC2));
}

// The leading sign makes the operand a number even though Y is a known symbol. With no digits its
// value is zero, stored as the first literal. The comparison with 0.0 would accept a negative zero
// too.
TEST_F(CntrlTest, SignedSecondOperandIsALiteral) {
  const int y = sym("Y");
  sym("X");
  run("IF(X.GT.-Y)L1");
  ASSERT_EQ(t().nif, 1);
  EXPECT_EQ(t().ifs[1].a2, 8000);
  EXPECT_EQ(t().tcon[1], 0.0);
  EXPECT_NE(t().ifs[1].a2, symCode(y));
}

// The return value is the position of the ":", here 3. The five characters after it move to
// stmt[1], so indx[24] becomes 6, ready for the assignment to be compiled as a statement of its
// own.
TEST_F(CntrlTest, SplitMovesAssignmentToTheFront) {
  t().np = 4;
  EXPECT_EQ(run("L1:X=Y*2"), 3);
  EXPECT_EQ(stmtText(), "X=Y*2");
  EXPECT_EQ(s->indx[24], 6);
  EXPECT_EQ(t().labels[1].label, makeName("L1"));
  EXPECT_EQ(t().labels[1].pos, 5);

  // Without an "=" after the ":" the rest is ignored.
  EXPECT_EQ(run("L1:GOTOL2"), 0);
  // The second L1 is entered as a further label; a repeated name is not rejected.
  EXPECT_EQ(t().nlab, 2);
  EXPECT_EQ(t().ngo, 0);
}

// "IF(Q" has no relation and adds no entry, yet the assignment behind the ":" at position 5 is
// still moved forward and reported to the caller.
TEST_F(CntrlTest, SplitHappensEvenWhenThePartFails) {
  EXPECT_EQ(run("IF(Q:X=1"), 5);
  EXPECT_EQ(stmtText(), "X=1");
  EXPECT_EQ(t().nif, 0);
}

TEST_F(CntrlTest, TablesAcceptTheirCapacityAndNoMore) {
  openListing();
  // A message number above the count is ignored, so overfilling the tables returns normally even
  // though a listing is open.
  s->messages.count = 0;  // messages ignored while filling
  sym("X");
  for (int i = 1; i <= kMaxGoto; ++i) run("GOTOA");
  for (int i = 1; i <= kMaxIf; ++i) run("IF(X.GT.X)A");
  for (int i = 1; i <= kMaxLabel; ++i) run("B");
  EXPECT_EQ(t().ngo, 50);
  EXPECT_EQ(t().nif, 50);
  EXPECT_EQ(t().nlab, 500);
  // Beyond capacity nothing is added and the tables stay in bounds.
  run("GOTOA");
  run("IF(X.GT.X)A");
  run("B");
  EXPECT_EQ(t().ngo, 50);
  EXPECT_EQ(t().nif, 50);
  EXPECT_EQ(t().nlab, 500);

  // Raises the count above 8 again, so the same three statements now stop with message 8.
  s->messages.count = 32;
  const struct {
    const char* text;
    const char* messageText;
  } full[] = {{"GOTOA", "  GO TO "}, {"IF(X.GT.X)A", "  IF    "}, {"B", "  LABEL "}};
  for (const auto& f : full) {
    EXPECT_EQ(fatalMessage(f.text), 8) << f.text;
    const auto lines = listingLines();
    ASSERT_GE(lines.size(), 2u);
    // The last line holds the message text and the one before it the name passed with the message.
    EXPECT_EQ(lines[lines.size() - 2], std::string(" ") + f.messageText) << f.text;
  }
}

// IFLOW shows that a statement starting with IF is treated as an IF and never as a label. The
// cases also show which missing item is named: parenthesis, separator or operator.
TEST_F(CntrlTest, MalformedIfDiagnostics) {
  openListing();
  sym("X");
  sym("Y");
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"IF(X.NE.Y)L1", "  OPE  NOTHING"}, {"IFX.GT.Y)L1", "  (  NOTHING"},
      {"IFLOW", "  (  NOTHING"},          {"IF(XGTY)L1", "  .  NOTHING"},
      {"IF(X.GTY)L1", "  .  NOTHING"},    {"IF(X.GT.Y L1", "  )  NOTHING"},
      {"IF(X.)L1", "  OPE  NOTHING"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fatalMessage(c.text), 13) << c.text;
    const auto lines = listingLines();
    ASSERT_GE(lines.size(), 4u);
    // The last four lines are the echoed statement, the missing item, the blank name and the
    // message text, so they are addressed from the end; earlier cases have already written to the
    // same listing.
    EXPECT_EQ(lines[lines.size() - 4], "             " + std::string(c.text)) << c.text;
    EXPECT_EQ(lines[lines.size() - 3], c.line) << c.text;
    EXPECT_EQ(lines[lines.size() - 2], "         ") << c.text;  // 8 blanks as the text
    EXPECT_EQ(t().nif, 0) << c.text;
  }
}

// A number is accepted only as the second operand. As the first one, 1 is looked up like a name
// and reported as undefined.
TEST_F(CntrlTest, UndefinedOperandsReportMessage18AndAddNothing) {
  openListing();
  sym("X");
  const struct {
    const char* text;
    const char* name;
  } cases[] = {{"IF(1.GT.X)L1", " 1       "}, {"IF(X.GT.NOPE)L1", " NOPE    "},
               {"IF(Q.GT.X)L1", " Q       "}};
  for (const auto& c : cases) {
    EXPECT_EQ(fatalMessage(c.text), 18) << c.text;
    const auto lines = listingLines();
    EXPECT_EQ(lines[lines.size() - 2], c.name) << c.text;
    EXPECT_EQ(t().nif, 0);
  }
}

// The literal is stored before the unknown Z makes the statement fail, so 2.5 keeps code 8000 and
// the next literal gets 8001. The IF count did not advance, so the next IF takes entry 1.
TEST_F(CntrlTest, FailedIfLeavesNoEntryButKeepsItsLiteral) {
  sym("X");
  run("IF(Z.GT.2.5)L");  // no listing: messages do not stop
  EXPECT_EQ(t().nif, 0);
  EXPECT_EQ(t().nc, 1);
  EXPECT_EQ(t().tcon[1], 2.5);
  run("IF(X.GT.3)M");  // reuses the slot
  EXPECT_EQ(t().nif, 1);
  EXPECT_EQ(t().ifs[1].label, makeName("M"));
  EXPECT_EQ(t().ifs[1].a2, 8001);
}

TEST_F(CntrlTest, FullLiteralTableReportsMessage4) {
  openListing();
  sym("X");
  // Lowered after start-up, which sets this capacity itself. The third distinct literal then no
  // longer fits.
  s->mc = 2;
  run("IF(X.GT.1)A");
  run("IF(X.GT.2)A");
  EXPECT_EQ(fatalMessage("IF(X.GT.3)A"), 4);
  EXPECT_EQ(listingLines()[listingLines().size() - 2], " 3       ");
  EXPECT_EQ(t().nc, 2);
  EXPECT_EQ(t().nif, 2);
}

// Before the first instruction the recorded number is 0. Two IFs at one position stay separate
// entries in statement order.
TEST_F(CntrlTest, TwoIfsForOnePositionAndStatementsBeforeTheFirstInstruction) {
  sym("X");
  run("IF(X.GT.1)A");
  t().np = 3;
  run("IF(X.GT.1)A");
  run("IF(X.LT.0)B");
  EXPECT_EQ(t().ifs[1].no, 0);
  EXPECT_EQ(t().ifs[2].no, 3);
  EXPECT_EQ(t().ifs[3].no, 3);
}

TEST_F(CntrlTest, ListingLines) {
  openListing();
  sym("X");
  t().np = 2;
  run("GOTOL");
  run("IF(X.GT.1)L");
  t().np = 6;
  run("L");
  const auto lines = listingLines();
  const std::vector<std::string> expected = {
      "             GOTOL",
      "             IF(X.GT.1)L",
      "             L",
      (io::ListRecord() << "  LABEL     " << "L       " << 1 << 7).str(),
      "   IF   J,NIF,MIF,NO,A1,IP,A2,JM   1   1  50       2  7000     1  8000     7",
      "   GO TO         J,NIF,MIF,NO,JM   1   1  50       2     7",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace tervin
