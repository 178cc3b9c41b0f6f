// Default point names, the value name file, the value data file and the
// value listing.
#include <gtest/gtest.h>

#include <string>

#include "state/tables.h"
#include "frontend/valini.h"
#include "support/test_support.h"

namespace tervin {
namespace {

using test::freshState;
using test::readLines;
using test::setSlot;
using test::TempDir;

// The store is indexed by point number, so index 7 is point 7. The length is given explicitly, so
// the comparison covers all 24 characters of the record, trailing blanks and zero bytes included.
std::string nameRecord(const State& s, int i) {
  return std::string(s.store.name[static_cast<size_t>(i)].data(), 24);
}
// Takes characters 13..20 only. Characters 21..24 also belong to the record but are not written by
// a name line, so NameFileLines checks them separately.
std::string tagName(const State& s, int i) { return nameRecord(s, i).substr(12, 8); }
std::string pointText(const State& s, int i) {
  return std::string(s.store.text[static_cast<size_t>(i)].data(), 54);
}
// resize also cuts, so a t longer than n would lose its end without notice; the callers here pass
// shorter texts.
std::string padded(const std::string& t, size_t n) {
  std::string r = t;
  r.resize(n, ' ');
  return r;
}

// Each test gets its own directory and state. A test first writes its input through names() or
// data(), which also enters the path in the matching slot, and then calls VALINI. Members are
// destroyed in reverse order, so the state goes before the directory that holds its files.
class ValiniTest : public ::testing::Test {
 protected:
  ValiniTest() { resetTables(*s); }
  void names(const std::string& content) {
    dir.write("names.dat", content);
    setSlot(*s, kSlotValueNames, dir.file("names.dat"));
  }
  void data(const std::string& content) {
    dir.write("values.dat", content);
    setSlot(*s, kSlotValueData, dir.file("values.dat"));
  }
  TempDir dir;
  std::unique_ptr<State> s = freshState();
};

TEST_F(ValiniTest, DefaultNamesUpToNvalue) {
  s->nvalue = 1500;
  // Point 1501 is the first one beyond NVALUE; the Q filling must survive the first call.
  s->store.name[1501].fill('Q');
  VALINI(*s);
  EXPECT_EQ(nameRecord(*s, 7), "VALUE007    VALUE007    ");
  EXPECT_EQ(nameRecord(*s, 999), "VALUE999    VALUE999    ");
  // The name stays at 8 characters: three digits follow VALUE up to 999, and from 1000 on the
  // fourth digit takes the place of the E.
  EXPECT_EQ(nameRecord(*s, 1000), "VALU1000    VALU1000    ");
  EXPECT_EQ(nameRecord(*s, 1234), "VALU1234    VALU1234    ");
  EXPECT_EQ(nameRecord(*s, 1501), std::string(24, 'Q'));
  s->nvalue = 5000;
  VALINI(*s);
  EXPECT_EQ(nameRecord(*s, 5000), "VALU5000    VALU5000    ");
}

TEST_F(ValiniTest, NameFileLines) {
  s->store.name[20].fill('Z');  // reset by the default names
  names(
      "12,FW-FLOW,Feed water flow\n"
      "STM-FLOW,Steam flow\n"            // the next point
      "20 FWFLOW,blank after number\n"  // the F ends the number and is consumed
      "30,VERYLONGTAGNAME,Long\n"
      "31, A B C ,   spaced\n"
      "40,TAG/slash text\n");
  VALINI(*s);
  EXPECT_EQ(nameRecord(*s, 12), "VALUE012    FW-FLOW     ");
  EXPECT_EQ(pointText(*s, 12), padded("Feed water flow", 54));
  EXPECT_EQ(tagName(*s, 13), "STM-FLOW");
  EXPECT_EQ(pointText(*s, 13), padded("Steam flow", 54));
  EXPECT_EQ(tagName(*s, 20), "WFLOW   ");
  // Blanks instead of Z show that the default names fill the whole record before the name lines
  // change part of it.
  EXPECT_EQ(nameRecord(*s, 20).substr(20), "    ") << "characters 21..24 untouched";
  EXPECT_EQ(tagName(*s, 30), "VERYLONG");
  // Blanks inside a name are dropped, not kept and not taken as its end: " A B C " gives ABC.
  EXPECT_EQ(tagName(*s, 31), "ABC     ");
  EXPECT_EQ(pointText(*s, 31), padded("spaced", 54));
  // A slash ends the name just as a comma does, and the rest of the line becomes the text.
  EXPECT_EQ(tagName(*s, 40), "TAG     ");
  EXPECT_EQ(pointText(*s, 40), padded("slash text", 54));
  EXPECT_EQ(s->valuePoint, 40);
}

TEST_F(ValiniTest, NameLinesThatAreSkipped) {
  s->nvalue = 50;
  names(
      "LOST,no current point yet\n"
      "0,ZERO,zero\n"
      "51,OUT,beyond nvalue\n"
      "-4,NEG,negative\n"
      "\n"
      "! comment line\n"
      "50,LAST,last point\n"
      "OVER,past the end\n");  // point 51 > NVALUE
  VALINI(*s);
  // A default record holds the same 8 characters in both halves, so comparing the halves shows
  // that no skipped line has changed a tag.
  for (int i = 1; i <= 49; ++i) ASSERT_EQ(tagName(*s, i), nameRecord(*s, i).substr(0, 8)) << i;
  EXPECT_EQ(tagName(*s, 50), "LAST    ");
  // The line without a number moves the current point from 50 to 51 before the range check refuses
  // it, so 51 remains although nothing was stored there.
  EXPECT_EQ(s->valuePoint, 51);
}

TEST_F(ValiniTest, NameScanLimitsAndBlankNames) {
  names(
      "50,ABCDEFGHIJKLMNOPQRSTUVW,text\n"  // 20 characters scanned: the text starts after T
      "60,  ,  ,TAGX,  after empty names\n"  // the name scan repeats while it reads nothing
      "70,\n"                                // no name: skipped, but the current point is 69
      "NEXT,names point 70\n");
  VALINI(*s);
  EXPECT_EQ(tagName(*s, 50), "ABCDEFGH");
  // The scan ended at its length limit, not at a separator, so the later comma is ordinary text.
  EXPECT_EQ(pointText(*s, 50), padded("UVW,text", 54));
  EXPECT_EQ(tagName(*s, 60), "TAGX    ");
  EXPECT_EQ(pointText(*s, 60), padded("after empty names", 54));
  EXPECT_EQ(tagName(*s, 70), "NEXT    ");
  EXPECT_EQ(pointText(*s, 70), padded("names point 70", 54));
  // The line "70," left 69 behind, and NEXT added one. Had the empty line kept 70, NEXT would have
  // gone to point 71.
  EXPECT_EQ(s->valuePoint, 70);
}

TEST_F(ValiniTest, LongTextIsCutAt54) {
  names("5,T," + std::string(70, 'x') + "\n");
  VALINI(*s);
  EXPECT_EQ(pointText(*s, 5), std::string(54, 'x'));
}

TEST_F(ValiniTest, DataFileLines) {
  // These three values differ from what the file would leave: 121 and 400 must be overwritten with
  // 0, while 300 must keep its 7 because its line comes after the end mark.
  s->store.value[121] = 9;
  s->store.value[300] = 7;
  s->store.value[400] = 9;
  data(
      "12,1.5,2.5E2,,3\n"
      "12 1.5\n"             // reads 121.5: point 121 gets 0
      "4999,1,2,3\n"         // the 3 is cut at NVALUE
      "400,                    5\n"  // 20 characters per value: 0 for 400, then 5
      "TAG 200,1D3\n"        // a name before the number is ignored
      "0,5\n"
      "5001,5\n"
      "99999999999,5\n"
      "ENDE\n"
      "300,1\n");
  VALINI(*s);
  EXPECT_EQ(s->store.value[12], 1.5);
  EXPECT_EQ(s->store.value[13], 250.0);
  // An empty field stores 0 and still uses up a point, which is why the 3 lands in point 15.
  EXPECT_EQ(s->store.value[14], 0.0);
  EXPECT_EQ(s->store.value[15], 3.0);
  EXPECT_EQ(s->store.value[121], 0.0);
  EXPECT_EQ(s->store.value[4999], 1.0);
  EXPECT_EQ(s->store.value[5000], 2.0);
  // The exponent letter D is read like E, so 1D3 is 1000.
  EXPECT_EQ(s->store.value[200], 1000.0);
  EXPECT_EQ(s->store.value[400], 0.0);
  EXPECT_EQ(s->store.value[401], 5.0);
  EXPECT_EQ(s->store.value[300], 7.0) << "END ends the file";
  // The line for point 200 was the last one accepted. The refused numbers 0, 5001 and 99999999999
  // do not move the current point.
  EXPECT_EQ(s->valuePoint, 200);
}

TEST_F(ValiniTest, CurrentPointCarriesAcrossFilesAndCompiles) {
  data("7,1,2,3\n");
  VALINI(*s);
  // Three values starting at point 7 fill 7, 8 and 9; the last point filled becomes the current
  // one.
  EXPECT_EQ(s->valuePoint, 9);
  // The next compile's name file continues after the last data point.
  resetTables(*s);
  // Without this, a second reading of values.dat could put the 2.0 back into point 8, and the
  // check below would not show that it survived.
  s->slotFlag[kSlotValueData] = 0;
  names("NEXT,continues\n");
  VALINI(*s);
  EXPECT_EQ(tagName(*s, 10), "NEXT    ");
  EXPECT_EQ(s->store.value[8], 2.0) << "values survive a compile";
}

TEST_F(ValiniTest, EndEndsTheNameFile) {
  names("1,A,a\nEND\n2,B,b\n");
  VALINI(*s);
  EXPECT_EQ(tagName(*s, 1), "A       ");
  EXPECT_EQ(tagName(*s, 2), "VALUE002");
}

TEST_F(ValiniTest, TraceLinesAndCommentEcho) {
  s->traceUnit = kUnitTrace;
  ASSERT_TRUE(s->channels.openWrite(kUnitTrace, dir.file("trace.txt")));
  names("! names of the plant\n1,A,a ! first point\n");
  data("1,5 !  value one\n");
  VALINI(*s);
  // The unit is closed before the file is read back, so that the records written to it are
  // complete on disk.
  s->channels.close(kUnitTrace);
  auto lines = readLines(dir.file("trace.txt"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "  FILE=152:VALUE NANE (INIT)");
  EXPECT_EQ(lines[1], padded("names of the plant", 78));
  // The echo starts at the first nonblank after the exclamation mark and runs to column 80. Here
  // the mark is in column 7 and the text starts in column 9, which leaves 80 - 8 = 72 characters;
  // in the data line the text starts in column 8, which leaves 73.
  EXPECT_EQ(lines[2], padded("first point", 80 - 8));
  EXPECT_EQ(lines[3], "  FILE=150:VALUE DATA  (INIT)");
  EXPECT_EQ(lines[4], padded("value one", 80 - 7));
  // The comment is cut off before the line is split, so it does not end up in the point's text.
  EXPECT_EQ(pointText(*s, 1), padded("a", 54));
}

TEST_F(ValiniTest, MissingFilesAreSkippedQuietly) {
  setSlot(*s, kSlotValueNames, dir.file("none1"));
  setSlot(*s, kSlotValueData, dir.file("none2"));
  // With no data file to read, the value must stay as it was, while the default names are still
  // written.
  s->store.value[1] = 4;
  VALINI(*s);
  EXPECT_EQ(nameRecord(*s, 1), "VALUE001    VALUE001    ");
  EXPECT_EQ(s->store.value[1], 4.0);
}

TEST_F(ValiniTest, MalformedLinesNeverWriteOutsideTheStore) {
  std::string junk;
  junk += std::string("\x00\x01\xff,\xfe,\x80\n", 7);
  junk += std::string(300, '9') + "\n";
  junk += ",,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,\n";
  junk += "5000,,,,,,,,,,,,\n";
  junk += "-2147483648,1\n1E30,2\n";
  names(junk);
  // The same bytes go through both readers, because names and values are split by different rules.
  data(junk);
  EXPECT_NO_THROW(VALINI(*s));
  EXPECT_EQ(s->store.value[5000], 0.0);
}

TEST_F(ValiniTest, ValueListing) {
  // With 2 here the listing has two lines, for points 1 and 2, although NVALUE is not lowered.
  s->indx[13] = 2;
  s->listingUnit = kUnitListing;
  ASSERT_TRUE(s->channels.openWrite(kUnitListing, dir.file("listing.lst")));
  names("2,TAG2,Second point\n");
  data("1,1.5,-250\n");
  VALINI(*s);
  s->channels.close(kUnitListing);
  auto lines = readLines(dir.file("listing.lst"));
  ASSERT_EQ(lines.size(), 2u);
  // Values are printed with a mantissa below 1, so 1.5 becomes 0.15E+01 and -250 becomes
  // -0.25E+03. A point without text still gets its 54 blanks.
  EXPECT_EQ(lines[0], "     1 VALUE001    VALUE001       0.15000000E+01  " + std::string(54, ' '));
  EXPECT_EQ(lines[1], "     2 VALUE002    TAG2          -0.25000000E+03  " + padded("Second point", 54));
}

}  // namespace
}  // namespace tervin
