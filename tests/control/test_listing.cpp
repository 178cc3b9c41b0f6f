// Comment echo to the comment trace and the table listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/listing.h"
#include "frontend/lines.h"
#include "state/tables.h"
#include "support/test_support.h"

namespace tervin {
namespace {

using test::card;
using test::freshState;
using test::readLines;
using test::TempDir;

// The trace is opened once per test and stays open, so lines gather over successive echo calls;
// gtest builds a new fixture, and so an empty trace, for the next test.
class CommentEchoTest : public ::testing::Test {
 protected:
  CommentEchoTest() {
    s->traceUnit = kUnitTrace;
    s->channels.openWrite(kUnitTrace, dir.file("trace.txt"));
  }
  // Returns the whole trace so far, not just what this call added; l is the significant length of
  // the card, after which the mark is looked for.
  std::vector<std::string> echo(const std::string& text, int l) {
    const std::string line = card(text);
    commentEcho(*s, l, line.data());
    // The unit is still open for writing, so its output must be flushed before the file is read
    // back.
    s->channels.flush(kUnitTrace);
    return readLines(dir.file("trace.txt"));
  }
  TempDir dir;
  std::unique_ptr<State> s = freshState();
};

TEST_F(CommentEchoTest, EchoesFromTheFirstNonBlankAfterTheMarkThroughColumn80) {
  // The mark is in column 7 and "word" starts in column 10, so columns 10 to 80 are echoed: 80 - 9
  // = 71 characters.
  auto lines = echo("X = 1 !  word", 5);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], card("word").substr(0, 80 - 9));
}

TEST_F(CommentEchoTest, WholeLineCommentAndSemicolonComments) {
  echo("! heading", 0);
  echo("X = 1 ; only semicolon", 5);
  echo("X = 1 ; a ! b", 5);
  auto lines = echo("Y = 2", 5);
  // Four cards give two lines: a semicolon comment without a "!" and a card without a comment add
  // nothing. In the third card "b" is in column 13, which leaves 80 - 12 = 68 characters.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], card("heading").substr(0, 78));
  EXPECT_EQ(lines[1], card("b").substr(0, 68));
}

TEST_F(CommentEchoTest, NothingForBlankCommentsMarksInsideTheContentOrAClosedTrace) {
  echo("X = 1 !     ", 5);
  echo("A!B = 1", 7);  // the "!" lies within the significant length: not searched
  // A mark in column 80 has nothing after it to echo.
  std::string last = std::string(79, ' ') + "!";
  echo(last, 0);
  // The trace is cumulative, so this one check covers the three calls above as well.
  EXPECT_TRUE(echo("", 0).empty());
  s->traceUnit = 0;
  EXPECT_TRUE(echo("X ! hidden", 1).empty());
}

class TableListingTest : public ::testing::Test {
 protected:
  TableListingTest() {
    resetTables(*s);
    for (int i = 1; i <= kPoints; ++i) {
      auto& rec = s->store.name[static_cast<size_t>(i)];
      rec.fill(' ');
      const std::string n = "P" + std::to_string(i);
      // The same text goes to offset 0 and offset 12, so no point starts with a tag of its own; a
      // test must change one half to get a point listed by default.
      for (size_t c = 0; c < n.size(); ++c) rec[c] = rec[12 + c] = n[c];
    }
  }
  // Reopens the listing for each call, so the result holds that call's lines only, and closes it
  // before reading.
  std::vector<std::string> list(int level) {
    s->listingUnit = kUnitListing;
    s->channels.openWrite(kUnitListing, dir.file("listing.lst"));
    tableListing(*s, level);
    s->channels.close(kUnitListing);
    return readLines(dir.file("listing.lst"));
  }
  TempDir dir;
  std::unique_ptr<State> s = freshState();
};

TEST_F(TableListingTest, HeaderCountsPointsAndSymbols) {
  s->kt = 2;
  s->nvalue = 20;
  s->indx[13] = 4;
  s->indx[14] = 3;
  s->indx[15] = 1;
  s->indx[17] = 8;
  s->tasks[1].ncons = 2;
  s->tasks[2].np = 12;
  s->tasks[7].nc = 100;
  s->tasks[2].nsym = 2;
  s->tasks[2].symName[1] = makeName("HT");
  s->tasks[2].symValue[1] = 1.5;
  s->tasks[2].symName[2] = makeName("HTP");
  s->tasks[2].symValue[2] = -2.0;
  // Point 12 has a tag of its own.
  for (size_t c = 12; c < 20; ++c) s->store.name[12][c] = "FWFLOW  "[c - 12];
  s->store.value[12] = 42.5;

  const std::vector<std::string> expected = {
      "  ---------------------- *FORM-CHKWRT KT,I 2 6",
      " VALUE         20   INDX(13)    4",
      " CONS -MCONS   70   NCONS       2    0    0    0    0    0    0   INDX(15)    1",
      " FUNCN-MF1     70   NF1         0    0    0    0    0    0    0   INDX(14)    3",
      " INST -MP     700   NP          0   12    0    0    0    0    0   INDX(14)    8",
      " TCON -MC     100   NC          0    0    0    0    0    0  100",
      " SYM  -MSYM    70   NSYM        0    2    0    0    0    0    0",
      "  -----------------------",
      "  *VALU 20",
      " 12  P12         FWFLOW       42.5",
      "  *SYMD 2",
      " 1  HT       1.5",
      " 2  HTP      -2",
  };
  EXPECT_EQ(list(6), expected);
}

TEST_F(TableListingTest, PointSelection) {
  s->nvalue = 10;
  auto lines = list(5);
  ASSERT_EQ(lines.size(), 9u) << "no point has its own tag, no symbols at level 5";
  EXPECT_EQ(lines.back(), "  *VALU 10");

  // Points 1 to 3 are now listed even without their own tags, giving 9 + 3 = 12 lines; the symbol
  // adds none at level 5.
  s->indx[18] = 3;
  s->tasks[1].nsym = 1;
  s->kt = 1;
  lines = list(5);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[9], " 1  P1          P1           0");
  EXPECT_EQ(lines[11], " 3  P3          P3           0");

  s->indx[18] = 50;  // limited to NVALUE
  EXPECT_EQ(list(5).size(), 9u + 10u);
}

TEST_F(TableListingTest, NothingAtLowLevelsOrWithoutListing) {
  EXPECT_TRUE(list(4).empty());
  EXPECT_TRUE(list(0).empty());
  // Calls tableListing directly because list() would set the unit again.
  s->listingUnit = 0;
  tableListing(*s, 6);  // no unit: no output and no crash
}

}  // namespace
}  // namespace tervin
