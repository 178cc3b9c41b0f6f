// Section driver: keywords, *VALUE renames, *CONS constants, *FUNC table
// functions, the per-line listings and the test execution.
#include <random>
#include <string>
#include <vector>

#include "compiler/compiler_fixture.h"
#include "compiler/formc.h"
#include "platform/stop.h"

namespace tervin::test {
namespace {

using FormcTest = CompilerTest;

// Section 0 stands for the state before any keyword. Each row checks the section chosen and the
// word indx[23], which is -1 for *quit, 0 for *Exit and 1 for the others.
TEST_F(FormcTest, SectionKeywordsByStarAndTwoLetters) {
  const struct {
    const char* in;
    int icd;
    int indx23;
  } rows[] = {
      {"*form", 5, 1},  {"*Form", 5, 1},   {"*fOrm", 5, 1},  {"*FORM", 5, 1},
      {"*FOrmulas", 5, 1}, {"*COMMENT", 3, 1}, {"*value", 1, 1}, {"*VAlue", 1, 1},
      {"*vA", 1, 1},    {"*func", 4, 1},   {"*FUnctions", 4, 1}, {"*quit", 6, -1},
      {"*Exit", 7, 0},  {"*eNd", 8, 1},
  };
  for (const auto& r : rows) {
    int section = 0;
    line(r.in, section);
    EXPECT_EQ(section, r.icd) << r.in;
    EXPECT_EQ(s->indx[23], r.indx23) << r.in;
    // line() had set this word to the text length plus one; FORMC must leave it at zero once the
    // line is used.
    EXPECT_EQ(s->indx[24], 0) << r.in;
  }
}

TEST_F(FormcTest, KeywordMissAndLinesOutsideASection) {
  EXPECT_EQ(failure("*FX", 0), "1|*FX");
  // failure() opens a listing only when dir is empty, so dropping dir gives the next case a fresh
  // one.
  dir.reset();
  EXPECT_EQ(failure("X", 0), "1|X");

  // After *END, *QUIT and *EXIT lines are ignored without a message.
  dir.reset();
  // The listing has to be open here: a message would then stop the run, so silence proves that the
  // lines were skipped.
  openListing();
  for (int section : {6, 7, 8}) {
    int icd8 = section;
    line("GARBAGE)(", icd8);
    line("A = B", icd8);
  }
  EXPECT_TRUE(listing().empty());
  EXPECT_EQ(s->task().npt, 0);
}

TEST_F(FormcTest, ListingLineOfAKeyword) {
  openListing();
  s->indx[11] = 1;
  int section = 0;
  line("*Form", section);
  const auto lines = listing();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ICD="), std::string::npos);
  EXPECT_NE(lines[0].find("(*Form   )"), std::string::npos);
}

TEST_F(FormcTest, ValueRenamesAPointsTag) {
  // Section 1 renames points: the new tag stands on the left and the existing one on the right.
  // SetUp gave VALUE001 to point 10.
  icd = 1;
  line("P9 = VALUE001");
  EXPECT_EQ(std::string(s->store.name[10].data() + 12, 8), "P9      ");
  icd = 5;
  s->task().nsym = 1;
  s->task().symName[1] = makeName("A");
  // A plain copy is opcode 6 with its single operand in both places. The new tag is found by the
  // lookup at once.
  EXPECT_EQ(compile("A = P9"), "(P9,6,P9,A)");

  icd = 1;
  line("N1 = B, N2 = C");
  EXPECT_EQ(std::string(s->store.name[1].data() + 12, 8), "N1      ");
  EXPECT_EQ(std::string(s->store.name[2].data() + 12, 8), "N2      ");

  // failure() takes the section by value, so the 1 passed here leaves the member icd alone. An
  // unknown old tag is message 2 with that tag; the malformed assignments below give message 1
  // with the text where the assignment starts.
  EXPECT_EQ(failure("N3 = NOSUCH", 1), "2|NOSUCH");
  dir.reset();
  EXPECT_EQ(failure("N3 = D = N4", 1), "1|N3");
  dir.reset();
  EXPECT_EQ(failure("N3 = 5", 1), "1|N3");
  dir.reset();
  EXPECT_EQ(failure("= D", 1), "1|=");
}

TEST_F(FormcTest, ConstantsWithSignsAndRollBack) {
  icd = 3;
  line("K1 = 1, K2 = -2.5");
  Task& t = s->task();
  ASSERT_EQ(t.ncons, 2);
  EXPECT_EQ(view(t.consName[2]), view(makeName("K2")));
  EXPECT_EQ(t.consValue[1], 1.0);
  EXPECT_EQ(t.consValue[2], -2.5);

  // A failed line drops all its constants, also those before the fault.
  line("K3 = 3, K3 = 4");
  // K3 = 3 is valid by itself, but the repeated name in the same line takes it back too. With no
  // listing open, the error returns instead of throwing.
  EXPECT_EQ(t.ncons, 2);
  line("K4 = 4, K5 = --1");
  EXPECT_EQ(t.ncons, 2);

  const struct {
    const char* in;
    const char* want;
  } rows[] = {
      {"K6 = 1, K6 = 2", "3|K6"}, {"K1 = 9", "3|K1"},     {"K6 = --1", "1|K6"},
      {"K6 = X", "1|K6"},         {"K6 + 1", "1|K6"},       {"K6 = 1 K7 = 2", "1|K6"},
      {"7 = 1", "1|"},
  };
  // Two constants stay committed throughout, so K1 = 9 collides with an earlier line, while K6 =
  // 1, K6 = 2 collides within its own.
  for (const auto& r : rows) {
    dir.reset();
    EXPECT_EQ(failure(r.in, 3), r.want) << r.in;
    EXPECT_EQ(t.ncons, 2) << r.in;
  }

  dir.reset();
  // With room for three and two in use, K6 fits and K7 does not. The count must still return to 2,
  // not stay at 3.
  s->mcons = 3;
  EXPECT_EQ(failure("K6 = 1, K7 = 2", 3), "6|K7");
  EXPECT_EQ(t.ncons, 2);
}

TEST_F(FormcTest, ConstantListingUnderIndx15) {
  openListing();
  s->indx[15] = 1;
  icd = 3;
  line("K1 = 1, K2 = 2");
  line("K3 = 3");
  const auto lines = listing();
  // Each line lists the new total and then only its own constants: three lines for K1 and K2, two
  // for K3.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("CONS 2"), std::string::npos);
  EXPECT_NE(lines[1].find("K1"), std::string::npos);
  EXPECT_NE(lines[2].find("K2"), std::string::npos);
  EXPECT_NE(lines[3].find("CONS 3"), std::string::npos);
  EXPECT_NE(lines[4].find("K3"), std::string::npos);
}

// Runs the fixture in section 4, where a function takes two lists: the name with its abscissas,
// then "=" with as many ordinates.
class FuncTest : public CompilerTest {
 protected:
  void SetUp() override {
    CompilerTest::SetUp();
    icd = 4;
  }
  std::string points(int j) {
    const Task& t = s->task();
    std::string out;
    // funcFirst and funcLast are both inclusive and index the task's point arrays, which its
    // functions share one after another.
    for (int i = t.funcFirst[j]; i <= t.funcLast[j]; ++i) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "(%g,%g)", t.funcX[i], t.funcY[i]);
      out += buf;
    }
    return out;
  }
};

TEST_F(FuncTest, DefinitionAndCallOfATableFunction) {
  line("F1/0,10/");
  EXPECT_EQ(s->task().funcState, 1);
  EXPECT_EQ(s->tasks[5].funcState, 1);  // the state is set for every task
  line("=/0,100/");
  EXPECT_EQ(s->task().funcState, 2);
  ASSERT_EQ(s->task().nf1, 1);
  EXPECT_EQ(points(1), "(0,0)(10,100)");
  // nf2 counts the points in use, so F2 with three points takes places 3 to 5.
  EXPECT_EQ(s->nf2, 2);

  line("F2/1,2,3/");
  line("=/-1,-2,-3/");
  EXPECT_EQ(s->task().funcFirst[2], 3);
  EXPECT_EQ(s->task().funcLast[2], 5);
  EXPECT_EQ(points(2), "(1,-1)(2,-2)(3,-3)");

  line("ONE/5/");
  line("=/7/");
  EXPECT_EQ(points(3), "(5,7)");

  icd = 5;
  s->task().nsym = 1;
  s->task().symName[1] = makeName("A");
  // A table function's opcode is 100 plus its number, so F1 gives 101, and its one argument fills
  // both operand places.
  EXPECT_EQ(compile("A = F1(5)"), "(#5,101,#5,A)");
  EXPECT_EQ(compile("A = F2(B) + ONE(C)"), "(B,102,B,t1)(C,103,C,t2)(t1,1,t2,A)");
}

TEST_F(FuncTest, ListsContinueOverLines) {
  line("F1/0,10,");
  // The trailing comma keeps the list open, which operandFlag shows as 1; the closing slash sets
  // it back to 0.
  EXPECT_EQ(s->operandFlag, 1);
  line("20/");
  EXPECT_EQ(s->operandFlag, 0);
  line("=/1,");
  line("-2,");
  // A sign may stand alone at the end of a line: it applies to the 3 that opens the next one and
  // gives -3.
  line("-");
  line("3/");
  EXPECT_EQ(points(1), "(0,1)(10,-2)(20,-3)");

  // A failed continuation line stores nothing and leaves the list open.
  line("G/1,");
  // The 2 before the faulty X is dropped as well, so the abscissas end up as 1 and 3.
  line("2,X/");
  EXPECT_EQ(s->operandFlag, 1);
  line("3/");
  line("=/4,5/");
  EXPECT_EQ(points(2), "(1,4)(3,5)");
}

TEST_F(FuncTest, MalformedLinesAndFullTables) {
  const struct {
    const char* setup;
    const char* in;
    const char* want;
  } rows[] = {
      {"", "F1/0,10", "1|!"},
      {"", "F1//", "1|/"},
      {"", "F1/0,,1/", "1|,"},
      {"", "F1/--1/", "1|-"},
      {"", "F1,0/", "1|,"},
      {"", "=/1,2/", "1|="},
      {"F1/0,10/", "F2/1/", "1|F2"},
      {"F1/0,10/", "=/0,100,200/", "11|F1"},
      {"F1/0,10/", "=/0/", "11|F1"},
      {"F1/0,10/", "=/0,100,", "1|!"},
      {"F1/0/", "=/5/", ""},
  };
  // Every row gets a new state, because an open list or a defined function from one row would
  // change the message of the next. The row with an empty want only runs its setup line.
  for (const auto& r : rows) {
    s = freshState();
    dir.reset();
    SetUp();
    if (*r.setup) line(r.setup);
    if (*r.want == '\0') continue;
    // Read after the setup line, so the comparison covers the failing line alone.
    const int nf1 = s->task().nf1;
    EXPECT_EQ(failure(r.in, 4), r.want) << r.in;
    EXPECT_EQ(s->task().nf1, nf1) << r.in;
  }

  // Names used twice, FUNCN and FUNCD full.
  s = freshState();
  dir.reset();
  SetUp();
  line("F1/0/");
  line("=/1/");
  EXPECT_EQ(failure("F1/2/", 4), "3|F1");
  s->mf1 = 1;
  dir.reset();
  EXPECT_EQ(failure("F2/2/", 4), "5|F2");
  EXPECT_EQ(s->task().nf1, 1);
  // The name limit is raised again so that only the point limit can fail: one point is used, and
  // three more would need four places where three exist.
  s->mf1 = 70;
  s->mfuncd = 3;
  dir.reset();
  EXPECT_EQ(failure("F3/1,2,3/", 4), "5|F3");
  EXPECT_EQ(s->task().nf1, 1);
  EXPECT_EQ(s->nf2, 1);
}

TEST_F(FuncTest, OrdinatesNeedAFunctionOfThisTask) {
  // Task 1 leaves every task expecting ordinates; task 2 has no function.
  line("F1/0,10/");
  s->kt = 2;
  // Task 2 has inherited the state that expects ordinates but owns no function to attach them to,
  // so "=" must be refused.
  s->nf2 = 0;
  EXPECT_EQ(failure("=/1,2/", 4), "1|=");
  EXPECT_EQ(s->tasks[2].nf1, 0);
}

TEST_F(FuncTest, FuncSectionAfterAFormStatement) {
  // The last operand of a statement must not look like an open list.
  icd = 5;
  s->task().nsym = 1;
  s->task().symName[1] = makeName("A");
  EXPECT_EQ(compile("A = B"), "(B,6,B,A)");
  icd = 4;
  line("F1/0,10/");
  line("=/0,100/");
  EXPECT_EQ(points(1), "(0,0)(10,100)");
}

// Random *FUNC lines never leave FUNCD or FUNCN and keep every function's
// points inside the points used.
TEST_F(FuncTest, RandomLinesStayWithinTheTables) {
  const char* atoms[] = {"F", "G", "/", "=", ",", "-", "1", "2.5", "(", "X"};
  std::mt19937 rng(777);
  // Small limits make the random lines reach full tables often. No listing is open, so errors do
  // not stop the loop, and all 5000 lines act on one growing state.
  s->mfuncd = 12;
  s->mf1 = 4;
  for (int n = 0; n < 5000; ++n) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) text += atoms[rng() % std::size(atoms)];
    line(text);
    const Task& t = s->task();
    ASSERT_LE(t.nf1, 4) << text;
    ASSERT_LE(s->nf2, 12) << text;
    for (int j = 1; j <= t.nf1; ++j) {
      ASSERT_GE(t.funcFirst[j], 1) << text;
      // The bound is 13, one past the twelfth and last point.
      ASSERT_LE(t.funcFirst[j], 13) << text;
    }
  }
}

TEST_F(FuncTest, FunctionListingUnderIndx14) {
  openListing();
  s->indx[14] = 1;
  line("F1/0,10/");
  EXPECT_TRUE(listing().empty());  // no non-zero ordinate yet
  line("=/0,100/");
  const auto lines = listing();
  // One line of totals, one for the function and one for each of its two points.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("NF1,NF2 1 2"), std::string::npos);
  EXPECT_NE(lines[1].find("F1"), std::string::npos);
  EXPECT_NE(lines[3].find("10"), std::string::npos);
}

TEST_F(FormcTest, StatementListingsAndTestExecution) {
  openListing();
  s->indx[12] = 1;
  // This word makes FORMC run the compiled statement, which is why Q has a value below without a
  // call to the executor.
  s->indx[16] = 1;
  s->indx[11] = 1;
  icd = 5;
  line("Q = 2*3");
  const auto lines = listing();
  Task& t = s->task();
  ASSERT_EQ(t.npt, 1);
  EXPECT_EQ(t.symValue[1], 6.0);
  bool stmt = false, inst = false, end = false, np = false;
  for (const auto& l : lines) {
    if (l.find("Q=2*3") != std::string::npos) stmt = true;
    if (l.find("NP,NC,NQ,NT") != std::string::npos) np = true;
    // Instruction 1 multiplies (opcode 3) the literals 2 and 3, codes 8000 and 8001, into the
    // first symbol, code 7000.
    if (l == " 1 8000 3 8001 7000") inst = true;
    if (l.find("TEST-XQT-END 1") != std::string::npos) end = true;
  }
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(np);
  EXPECT_TRUE(inst);
  EXPECT_TRUE(end);
}

// The per-line listing lines of every section with all listing words set,
// record by record. The executor's trace lines of the test execution sit
// between the instruction lines and the end line.
TEST_F(FormcTest, ListingLinesOfEverySection) {
  openListing();
  for (const int word : {11, 12, 14, 15, 16}) s->indx[word] = 1;
  int section = 0;
  for (const char* text : {"*CONS", "K1 = 1.5", "*FUNC", "F1/0,10/", "=/0,100/", "*Form",
                           "Q = SWI(X, Y, K1)"})
    line(text, section);
  // In the totals line, 2 is the instructions, 0 the literals, 11 the queue entries and 1 the
  // temporaries. The statement has ten tokens, and the translation adds a closing ")". K1 is a
  // named constant with code 6000, so it does not count as a literal.
  const std::vector<std::string> want = {
      " ICD= 3  (*CONS   )",
      "  CONS 1",
      " 1  K1       1.5",
      " ICD= 4  (*FUNC   )",
      "  NF1,NF2 1 2",
      " F1       1 2",
      " 1 0 0",
      " 2 10 100",
      " ICD= 5  (*Form   )",
      "  TRANS(KT) 1    IQT(I),I=1,NQ 10",
      " 7000 11 10017 7 1003 9 1004 9 6000 8",
      "  FUNCT3(KT,I1,I2,IRC) 1 11 4 10",
      " 7000 7 10017 7 1003 9 1004 9 6000 8 8",
      "",
      "  NP,NC,NQ,NT 2 0 11 1",
      " 13  Q=SWI(X,Y,K1)",
      " 1 1003 41 1004 9000",
      " 2 1004 42 6000 7000",
  };
  auto lines = listing();
  // The extra line is the end line; the executor's trace before it is not compared.
  ASSERT_GE(lines.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want);
  EXPECT_EQ(lines.back(), "  TEST-XQT-END 1");
}

TEST_F(FormcTest, TableFunctionEvaluatesInTheTestExecution) {
  openListing();
  icd = 4;
  line("F1/0,10/");
  line("=/0,100/");
  s->indx[16] = 1;
  icd = 5;
  line("V = F1(5)");
  // Halfway between (0,0) and (10,100), linear interpolation gives 50.
  EXPECT_EQ(s->task().symValue[1], 50.0);
}

TEST_F(FormcTest, LengthWordOutsideTheStorage) {
  // FORMC is called directly because line() would overwrite the length word under test. Storage is
  // filled to its last position, so a length taken at face value would read on beyond it.
  for (int p = 1; p <= kStmtChars + 1; ++p) s->stmt[p] = 'Q';
  s->stmt[1] = 'A';
  s->stmt[2] = '=';
  s->indx[24] = 1 << 30;
  EXPECT_NO_FATAL_FAILURE(FORMC(*s, icd));
  s->indx[24] = -7;
  EXPECT_NO_FATAL_FAILURE(FORMC(*s, icd));
  EXPECT_EQ(s->task().npt, 0);
}

}  // namespace
}  // namespace tervin::test
