// The start-up of a compile: the start-up listing, the control file rules
// (message texts, capacities, control words) and the channels it opens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/mess.h"
#include "frontend/startup.h"
#include "support/startup_fixture.h"
#include "platform/stop.h"
#include "support/test_support.h"

namespace tervin {
namespace {

using test::messageText;
using test::readLines;
using test::setSlot;
using test::startupLineCount;
using test::TempDir;
using MessTest = test::StartupTest;

// The INDX values at 1 and 10 are set before the start-up and must survive it, while the one at 20
// must not. The whole listing is compared, so a changed blank or an extra line fails as well.
TEST_F(MessTest, DefaultStartupListingLineForLine) {
  s->indx[1] = 4;
  s->indx[10] = -3;
  s->indx[20] = 99;  // cleared by the start-up
  startup(nullptr);
  std::vector<std::string> expected = {"  NMESS 32"};
  for (int n = 1; n <= 32; ++n) {
    char buf[40];
    // Message n is listed under its number with its default text. The trailing blanks belong to
    // that text and are needed for an exact match.
    std::snprintf(buf, sizeof buf, "%6d ERROR%3d            ", n, n);
    expected.push_back(buf);
  }
  const std::vector<std::string> tail = {
      "  VALUE--NVALUE   5000",       "  CONS---NCONS()  70",    "  SYM----NSYM()   70",
      "  FUNCN--NF1()    70",         "  INST---NP()     700",   "  TCON---NC       100",
      "  TVAL---NT       100",        "  BUFF---NQ       100",   "  INDX( 1- 5)       4 0 0 0 0",
      "  INDX( 6-10)       0 0 0 0 -3", "  INDX(11-15)       0 0 0 0 0",
      "  INDX(16-20)       0 0 0 0 0", "  INDX(21-25)       0 0 0 0 0",
      "  INDX(26-30)       0 0 0 0 0"};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(listing(), expected);
  EXPECT_EQ(s->listingUnit, kUnitListing);
  EXPECT_EQ(s->nkt, 7);
  EXPECT_EQ(s->nvalue, 5000);
}

// The count becomes the highest number given, 30, although only two lines were read; the numbers
// between keep their default texts.
TEST_F(MessTest, ControlFileMessagesSetCountAndTexts) {
  startup("5:Table full\n30:Check\nEND\n");
  EXPECT_EQ(s->messages.count, 30);
  EXPECT_EQ(messageText(*s, 5), "Table full");
  EXPECT_EQ(messageText(*s, 30), "Check");
  EXPECT_EQ(messageText(*s, 12), "ERROR 12            ");
  // The start-up has already written to the listing. Its line count is the base from which
  // linesAfter returns only what MESS adds.
  const size_t base = startupLineCount(*s);
  auto all = listing();
  EXPECT_EQ(all[0], "  NMESS 30");
  EXPECT_EQ(all[5], "     5 Table full");
  EXPECT_EQ(all[30], "    30 Check");

  // 31 lies above the count of 30, so the call neither writes nor stops. Number 12 lies within it
  // and does both: the name, the text, then the stop.
  EXPECT_NO_THROW(MESS(*s, 31, "IGNORED"));
  EXPECT_EQ(linesAfter(base).size(), 0u);
  EXPECT_THROW(MESS(*s, 12, "*TRANS *"), ProgramStop);
  EXPECT_EQ(linesAfter(base), (std::vector<std::string>{" *TRANS *", " ERROR 12            "}));
}

struct MessageLineCase {
  const char* line;
  int number;
  const char* text;
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ControlMessageLine : public MessTest, public ::testing::WithParamInterface<MessageLineCase> {};

TEST_P(ControlMessageLine, TextIsWhatFollowsTheNumbersTerminator) {
  const MessageLineCase& c = GetParam();
  startup(std::string(c.line) + "\nEND\n");
  EXPECT_EQ(messageText(*s, c.number), c.text) << c.line;
}

// Exactly one character ends the number and is dropped, and blanks after it stay in the text. A
// "!" or ";" cuts off the rest of the line. Number 40 is above the table and is stored as 32.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlMessageLine,
    ::testing::Values(MessageLineCase{"12:Undefined name", 12, "Undefined name"},
                      MessageLineCase{"12,Undefined name", 12, "Undefined name"},
                      // The blank is skipped inside the number and the U ends it.
                      MessageLineCase{"12 Undefined name", 12, "ndefined name"},
                      MessageLineCase{"12:Undefined name ! note", 12, "Undefined name"},
                      MessageLineCase{"12:Undefined; note", 12, "Undefined"},
                      MessageLineCase{"  7:  Indented", 7, "  Indented"},
                      MessageLineCase{"40=Too many", 32, "Too many"},
                      MessageLineCase{"7:", 7, ""}));

// With a count of 0 even message 1 is out of range, so MESS returns without stopping.
TEST_F(MessTest, IgnoredMessageLinesAndTheCountOfNoMessages) {
  // Lines with no positive number are skipped; a first line END leaves no message.
  // A number beyond the first 20 characters is not read.
  startup("0:zero\n-3:neg\nno number\n\n! comment\n" + std::string(20, ' ') + "7:late\nEND\n");
  EXPECT_EQ(s->messages.count, 0);
  EXPECT_NO_THROW(MESS(*s, 1, "X"));
  EXPECT_EQ(listing().front(), "  NMESS 0");
}

TEST_F(MessTest, LaterMessageLinesReplaceAndKeepTheRestOfTheText) {
  // "Short" overwrites the five characters "Long " in place. Only the stored length separates the
  // new text from the remains of the old one.
  startup("3:Long message text\n3:Short\nEND\n");
  EXPECT_EQ(messageText(*s, 3), "Short");
  // The characters beyond the new length keep their earlier contents.
  EXPECT_EQ(std::string(s->messages.text[3].data(), 19), "Shortmessage text  ");
}

TEST_F(MessTest, LongAndEmptyMessageTexts) {
  // 70 + 6 = 76 characters; with "3:" in front the line has 78 columns and still fits on an
  // 80-column card. MESS splits the text after 72 characters, which leaves 4 for a second line.
  const std::string text76 = std::string(70, 'a') + "bcdefg";
  startup("3:" + text76 + "\n7:\nEND\n");
  ASSERT_EQ(s->messages.length[3], 76);
  EXPECT_EQ(s->messages.length[7], 0);
  auto all = listing();
  // The start-up listing shows the whole text on its line; message 7 is not listed.
  EXPECT_EQ(all[3], "     3 " + text76);
  for (const auto& line : all) EXPECT_NE(line.substr(0, 6), "     7");
  const size_t base = startupLineCount(*s);
  EXPECT_THROW(MESS(*s, 3, "N"), ProgramStop);
  EXPECT_EQ(linesAfter(base),
            (std::vector<std::string>{" N", " " + text76.substr(0, 72), " " + text76.substr(72)}));
}

// An empty text does not make the message harmless: after the blank line the program still stops.
TEST_F(MessTest, EmptyMessageWritesOneBlankLine) {
  startup("7:\nEND\n");
  const size_t base = startupLineCount(*s);
  EXPECT_THROW(MESS(*s, 7, "X"), ProgramStop);
  EXPECT_EQ(linesAfter(base), (std::vector<std::string>{" X", " "}));
}

// The first END closes the message part, so the keywords follow with a message count of 0.
// Capacities are limited to the storage, as INST 900 stays at 700, and zero is ignored. An INDX
// index above 30 becomes 30.
TEST_F(MessTest, CapacityKeywords) {
  // These three entries start with values other than the expected ones, so the checks prove that
  // the control lines wrote them, including the two that end up as 0.
  s->indx[5] = 9;
  s->indx[3] = 1;
  s->indx[4] = 9;
  startup(
      "END\n"
      "INST 900\n"     // never above the storage
      "INST 0\n"       // ignored: MP stays
      "SYMBOLS 50\n"   // three characters compared
      "CONS 0\n"       // ignored
      "VALUE 100\n"
      "FUNCN 20\n"
      "FUNCD 300\n"
      "TCON 20\n"
      "TVAL 50\n"
      "INDX 0,1\n"     // ignored
      "INDX 45,2\n"    // INDX(30)
      "INDX 13,5\n"
      "INDX(14)=6\n"
      "INDX(5),5\n"    // the ")" ends the index, the "," the value: 0
      "INDX 3,-7\n"
      "INDX 4,          5\n"  // the value scan examines 10 characters: 0
      "UNKNOWN 5\n"
      "END\n"
      "BUFF 10\n");
  EXPECT_EQ(s->messages.count, 0);
  EXPECT_EQ(s->mp, 700);
  EXPECT_EQ(s->msym, 50);
  EXPECT_EQ(s->mcons, 70);
  EXPECT_EQ(s->nvalue, 100);
  EXPECT_EQ(s->mf1, 20);
  EXPECT_EQ(s->mfuncd, 300);
  EXPECT_EQ(s->mc, 20);
  EXPECT_EQ(s->mt, 50);
  // BUFF 10 stands behind the second END, so the default capacity remains.
  EXPECT_EQ(s->mq, 100) << "after the second END nothing is read";
  EXPECT_EQ(s->indx[30], 2);
  EXPECT_EQ(s->indx[13], 5);
  EXPECT_EQ(s->indx[14], 6);
  EXPECT_EQ(s->indx[5], 0);
  EXPECT_EQ(s->indx[3], -7);
  EXPECT_EQ(s->indx[4], 0);
  EXPECT_EQ(s->indx[1], 0);
  // With no messages listed, the capacity lines begin directly after the heading, at index 1.
  auto all = listing();
  EXPECT_EQ(all[1], "  VALUE--NVALUE   100");
  EXPECT_EQ(all[5], "  INST---NP()     700");
  EXPECT_EQ(all[9], "  INDX( 1- 5)       0 0 -7 0 0");
  EXPECT_EQ(all[11], "  INDX(11-15)       0 0 5 6 0");
  EXPECT_EQ(all[14], "  INDX(26-30)       0 0 0 0 2");
}

// Leftovers in two tasks and a lowered capacity stand for an earlier compile. Counts and
// capacities return to their starting values and funcState becomes 2, but INDX is cleared only in
// part: entry 25 is reset and entry 7 keeps its 8.
TEST_F(MessTest, StartupResetsCountsAndCapacities) {
  s->tasks[2].np = 40;
  s->tasks[2].npt = 40;
  s->tasks[5].nsym = 3;
  s->tasks[5].funcState = 1;
  s->mp = 10;
  s->indx[25] = 1;
  s->indx[7] = 8;
  startup(nullptr, false);
  EXPECT_EQ(s->tasks[2].np, 0);
  EXPECT_EQ(s->tasks[2].npt, 0);
  EXPECT_EQ(s->tasks[5].nsym, 0);
  EXPECT_EQ(s->tasks[5].funcState, 2);
  EXPECT_EQ(s->mp, 700);
  EXPECT_EQ(s->indx[25], 0);
  EXPECT_EQ(s->indx[7], 8);
  EXPECT_EQ(s->messages.count, 32);
}

// A control file that cannot be found is no error; the default messages stay in force.
TEST_F(MessTest, MissingControlFileIsSkippedQuietly) {
  setSlot(*s, kSlotControl, dir.file("no-such-file.dat"));
  startup(nullptr);
  EXPECT_EQ(s->messages.count, 32);
  EXPECT_EQ(listing().front(), "  NMESS 32");
}

TEST_F(MessTest, ControlFileWithoutEndBinaryBytesAndLongLines) {
  std::string control = "1:first\n";
  // The explicit length is required because the bytes include a NUL, at which a plain C string
  // would end.
  control += std::string("\x01\x02\xff\x80\x00\x7f", 6) + "\n";
  control += "2:" + std::string(200, 'x') + "\n";  // cut at column 80
  control += "\r\n";
  control += "9\n";  // a number and no text
  // The end of the file closes the message part just as END would. The count is 9 because the last
  // line has a number, even though its text is empty.
  startup(control);  // no END at all
  EXPECT_EQ(s->messages.count, 9);
  EXPECT_EQ(messageText(*s, 1), "first");
  EXPECT_EQ(messageText(*s, 2), std::string(78, 'x'));
  EXPECT_EQ(messageText(*s, 9), "");
}

TEST_F(MessTest, ChannelsOpenedOnTheirDefaultUnitsOrKeptNumbers) {
  setSlot(*s, kSlotTrace, dir.file("trace.txt"));
  // A unit number set beforehand is kept, so the listing opens on 21, while the trace channel
  // receives its default unit.
  s->listingUnit = 21;
  startup(nullptr);
  EXPECT_EQ(s->listingUnit, 21);
  EXPECT_EQ(s->traceUnit, kUnitTrace);
  EXPECT_TRUE(s->channels.isOpen(21));
  EXPECT_TRUE(s->channels.isOpen(kUnitTrace));
  EXPECT_TRUE(test::fileExists(dir.file("trace.txt")));
}

// A directory cannot be opened for writing. The unit becomes 0, and without a listing MESS returns
// instead of stopping, although 18 is a valid message number.
TEST_F(MessTest, ListingThatCannotBeCreatedMeansNoListing) {
  setSlot(*s, kSlotListing, dir.path());  // a directory
  compileStartup(*s);
  EXPECT_EQ(s->listingUnit, 0);
  EXPECT_NO_THROW(MESS(*s, 18, "X"));
}

TEST_F(MessTest, SlotNamesAreTrimmedBeforeOpening) {
  // setSlot pads to 80 columns; the trailing blanks are not part of the path.
  startup("5:Padded\nEND\n");
  // A control file that fails to open is skipped quietly, so only the replaced text proves that
  // the padded name led to the file.
  EXPECT_EQ(messageText(*s, 5), "Padded");
}

}  // namespace
}  // namespace tervin
