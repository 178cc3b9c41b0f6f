// Access by point number and by tag, and the two closing calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/access.h"
#include "support/test_support.h"

namespace tervin {
namespace {

using test::freshState;

// Gives point p the tag field (characters 13..24 of the name record).
void setTag(State& s, int p, const std::string& tag) {
  // Blanks the 12 characters first, so a short tag leaves nothing of an earlier one behind; a
  // longer tag is cut at 12. The first half of the record is not touched.
  auto& rec = s.store.name[p];
  std::memset(rec.data() + 12, ' ', 12);
  std::memcpy(rec.data() + 12, tag.data(), std::min<size_t>(tag.size(), 12));
}

// Blank tag fields everywhere, as after a start-up.
void blankTags(State& s) {
  // Points count from 1, so element 0 is left alone. The loop fills the whole record, not just its
  // tag field.
  for (int i = 1; i <= kPoints; ++i) s.store.name[i].fill(' ');
}

TEST(Access, OutOfRangePointsGiveSentinelsAndChangeNothing) {
  auto s = freshState();
  // The last valid point gets a value of its own, so that an access to 5001 wrongly redirected to
  // 5000 would show up.
  s->store.value[5000] = 7.5;
  for (int p : {0, 5001, -7, 6000}) {
    EXPECT_EQ(VGET(*s, p), -100000.0) << p;
    EXPECT_EQ(VSET(*s, p, 1.0), -1) << p;
    EXPECT_EQ(QGET(*s, p), -1) << p;
    EXPECT_EQ(QSET(*s, p, 3), -1) << p;
  }
  EXPECT_EQ(VGET(*s, 5000), 7.5);
  // The whole store is compared, since a bad index could hit any point. ASSERT stops at the first
  // difference instead of reporting thousands.
  for (int i = 1; i <= kPoints; ++i) {
    ASSERT_EQ(s->store.value[i], i == 5000 ? 7.5 : 0.0);
    ASSERT_EQ(s->store.quality[i], 0);
  }
}

TEST(Access, InRangePointsReadAndWrite) {
  auto s = freshState();
  s->nvalue = 10;  // the accessors ignore NVALUE
  // The lowest point, the first one beyond NVALUE and the highest one.
  for (int p : {1, 11, 5000}) {
    EXPECT_EQ(VSET(*s, p, -2.25), 0);
    EXPECT_EQ(VGET(*s, p), -2.25);
    EXPECT_EQ(QSET(*s, p, int16_t{-1}), 0);
    // A stored quality of -1 looks the same as the result for a bad point number, so QGET alone
    // cannot tell the two apart.
    EXPECT_EQ(QGET(*s, p), -1);
  }
  EXPECT_EQ(VGET(*s, 2), 0.0);  // before any compile every value is 0.0
}

TEST(Access, TextCopyIsExactly54BytesOrBlanks) {
  auto s = freshState();
  std::string text(54, ' ');
  text.replace(0, 15, "Main steam flow");
  std::memcpy(s->store.text[9].data(), text.data(), 54);
  char buf[60];
  // The six bytes behind the 54 keep their x only if CGET writes no more than its fixed length.
  std::memset(buf, 'x', sizeof buf);
  CGET(*s, 9, buf);
  EXPECT_EQ(std::string(buf, 54), text);
  EXPECT_EQ(std::string(buf + 54, 6), "xxxxxx");  // no terminator written
  CGET(*s, 0, buf);
  EXPECT_EQ(std::string(buf, 54), std::string(54, ' '));
  EXPECT_EQ(buf[54], 'x');
}

TEST(Access, TagFieldTurnsBlanksIntoNuls) {
  auto s = freshState();
  blankTags(*s);
  setTag(*s, 3, "MS-FLW");
  setTag(*s, 4, "AB CD");
  char buf[14];
  std::memset(buf, 'x', sizeof buf);
  TGET(*s, 3, buf);
  // The length is passed because the expected bytes contain NULs: 6 letters and 6 NULs make 12.
  EXPECT_EQ(std::string(buf, 12), std::string("MS-FLW\0\0\0\0\0\0", 12));
  EXPECT_EQ(buf[12], 'x');
  TGET(*s, 4, buf);
  // An inner blank becomes a NUL too, so a caller reading this as a C string sees only AB.
  EXPECT_EQ(std::string(buf, 12), std::string("AB\0CD\0\0\0\0\0\0\0", 12));
  std::memset(buf, 'x', sizeof buf);
  // A bad point gives 12 NULs here, where CGET gives 54 blanks.
  TGET(*s, 6000, buf);
  EXPECT_EQ(std::string(buf, 12), std::string(12, '\0'));
  EXPECT_EQ(buf[12], 'x');
}

TEST(Access, InstructionCountOfATask) {
  auto s = freshState();
  s->tasks[7].npt = 42;
  s->nkt = 0;  // the bound is the fixed 7, not NKT
  EXPECT_EQ(NGET(*s, 7), 42);
  EXPECT_EQ(NGET(*s, 1), 0);
  EXPECT_EQ(NGET(*s, 8), -1);
  EXPECT_EQ(NGET(*s, 0), -1);
}

TEST(TagSearch, ExactFirstMatchOverAllPoints) {
  auto s = freshState();
  blankTags(*s);
  setTag(*s, 5000, "LAST");
  setTag(*s, 20, "TWIN");
  setTag(*s, 30, "TWIN");
  setTag(*s, 40, "AB CD");
  setTag(*s, 41, "TWELVECHARSX");
  s->nvalue = 100;  // NVALUE is not consulted
  struct Case {
    const char* tag;
    int32_t point;
  };
  // TWIN is at points 20 and 30, and the lower one wins. The stored "AB CD" ends at its blank for
  // the comparison, so AB finds point 40 and the full text finds nothing. The empty string finds
  // point 1, whose tag is blank. Case counts, and a tag of 13 characters is not cut to fit.
  const Case cases[] = {
      {"LAST", 5000}, {"TWIN", 20},        {"twin", 0},  {"TWI", 0},
      {"TWINS", 0},   {" TWIN", 0},        {"AB", 40},   {"AB CD", 0},
      {"", 1},        {"TWELVECHARSX", 41}, {"TWELVECHARSXY", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(findTag(*s, c.tag), c.point) << "'" << c.tag << "'";
}

TEST(TagSearch, EmptyStringMatchesTheAllZeroRecordsOfAFreshStore) {
  auto s = freshState();  // name records are all zero bytes before a compile
  EXPECT_EQ(findTag(*s, ""), 1);
  // The default names come from VALINI, which has not run here.
  EXPECT_EQ(findTag(*s, "VALUE001"), 0);
}

TEST(TagSearch, ByTagTwinsActOnTheFirstMatchOnly) {
  auto s = freshState();
  blankTags(*s);
  setTag(*s, 20, "TWIN");
  setTag(*s, 30, "TWIN");
  setTag(*s, 5000, "LAST");
  std::memcpy(s->store.text[5000].data(), std::string(54, 'T').data(), 54);

  EXPECT_EQ(VSETT(*s, "TWIN", 4.5), 0);
  EXPECT_EQ(s->store.value[20], 4.5);
  // The second point with the same tag stays at 0.0, so the write went to the first match alone.
  EXPECT_EQ(s->store.value[30], 0.0);
  EXPECT_EQ(VGETT(*s, "TWIN"), 4.5);
  EXPECT_EQ(QSETT(*s, "LAST", 9), 0);
  EXPECT_EQ(QGETT(*s, "LAST"), 9);
  // Exactly 54 bytes with no room for a terminator, so the text has to be read with an explicit
  // length.
  char buf[54];
  std::memset(buf, 'x', sizeof buf);
  CGETT(*s, "LAST", buf);
  EXPECT_EQ(std::string(buf, 54), std::string(54, 'T'));
}

TEST(TagSearch, UnknownTagGivesSentinelsAndChangesNothing) {
  auto s = freshState();
  blankTags(*s);
  // This value differs from the -100000.0 that VGET returns for a bad point number; a caller has
  // to test for the one that belongs to the function it used.
  EXPECT_DOUBLE_EQ(VGETT(*s, "NOPE"), -9999.9);
  EXPECT_EQ(VSETT(*s, "NOPE", 1.0), -1);
  EXPECT_EQ(QGETT(*s, "NOPE"), -1);
  EXPECT_EQ(QSETT(*s, "NOPE", 2), -1);
  char buf[54];
  std::memset(buf, 'x', sizeof buf);
  CGETT(*s, "NOPE", buf);
  // An unknown tag leaves the buffer as it was, whereas CGET fills it with blanks for a bad point.
  // The caller must set the buffer beforehand if it needs defined contents.
  EXPECT_EQ(std::string(buf, 54), std::string(54, 'x'));
  for (int i = 1; i <= kPoints; ++i) {
    ASSERT_EQ(s->store.value[i], 0.0);
    ASSERT_EQ(s->store.quality[i], 0);
  }
}

TEST(Closing, ListingClosesOnceAndKeepsItsFile) {
  test::TempDir dir;
  auto s = freshState();
  const std::string path = dir.file("plant.lis");
  ASSERT_TRUE(s->channels.openWrite(kUnitListing, path));
  s->listingUnit = kUnitListing;
  s->channels.writeRecord(kUnitListing, " LINE");
  // The result tells whether a listing was closed: 1 the first time, then 0, because listingUnit
  // has been reset to 0.
  EXPECT_EQ(LUPCLS(*s), 1);
  EXPECT_EQ(s->listingUnit, 0);
  EXPECT_FALSE(s->channels.isOpen(kUnitListing));
  EXPECT_EQ(LUPCLS(*s), 0);
  EXPECT_EQ(test::readFile(path), " LINE\n");
}

TEST(Closing, CalcloseReleasesTheImageAndTheCalculationUnits) {
  test::TempDir dir;
  auto s = freshState();
  ASSERT_TRUE(s->channels.openWrite(kUnitImage, dir.file("image.bin")));
  ASSERT_TRUE(s->channels.openWrite(30, dir.file("u30")));
  ASSERT_TRUE(s->channels.openWrite(31, dir.file("u31")));
  s->calcUnits = {30, 31};
  CALCLOSE(*s);
  EXPECT_FALSE(s->channels.isOpen(kUnitImage));
  EXPECT_FALSE(s->channels.isOpen(30));
  EXPECT_FALSE(s->channels.isOpen(31));
  EXPECT_EQ(s->calcUnits[0], 30);  // cleared only when both words are equal
  EXPECT_EQ(s->calcUnits[1], 31);

  // Unit 32 was not opened in this test, so the words are cleared because they are equal, not
  // because a file was closed.
  s->calcUnits = {32, 32};
  CALCLOSE(*s);
  EXPECT_EQ(s->calcUnits[0], 0);
  EXPECT_EQ(s->calcUnits[1], 0);
  CALCLOSE(*s);  // nothing open: harmless
}

}  // namespace
}  // namespace tervin
