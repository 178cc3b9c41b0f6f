// Source list set-up: EXFORM.DAT, slot lines, result codes and the check total.
#include <gtest/gtest.h>

#include <string>

#include "control/srclist.h"
#include "support/test_support.h"

namespace tervin {
namespace {

using test::freshState;
using test::TempDir;

std::string slotName(const State& s, int slot) {
  std::string n(s.bfname[static_cast<size_t>(slot)].data(), 80);
  while (!n.empty() && n.back() == ' ') n.pop_back();
  return n;
}

class SourceListTest : public ::testing::Test {
 protected:
  // Writes EXFORM.DAT naming list.txt and the list itself, then runs the set-up.
  int run(const std::string& list, int32_t start = -1000000) {
    dir.write("EXFORM.DAT", "list.txt\n");
    dir.write("list.txt", list);
    return runOnly(start);
  }
  int runOnly(int32_t start = -1000000) {
    int result = -1;
    highest = start;
    setupSourceList(*s, highest, result);
    return result;
  }
  TempDir dir{true};
  std::unique_ptr<State> s = freshState();
  int32_t highest = 0;
};

TEST_F(SourceListTest, SlotLines) {
  ASSERT_EQ(run("154,/plant/task1.src\n"
                "155 /plant/task 2.src\n"        // blank instead of comma; inner blanks dropped
                "156,/plant/task3.src ! note\n"  // comments are not part of the name
                "157,/plant/task4.src; note\n"
                "  160\n"                        // a slot with an all-blank name
                "ABC\n"
                "0\n"
                "\n"
                "! comment\n"
                "152,first.dat\n"
                "152,second.dat\n"),
            0);
  EXPECT_EQ(slotName(*s, 154), "/plant/task1.src");
  EXPECT_EQ(slotName(*s, 155), "/plant/task2.src");
  EXPECT_EQ(slotName(*s, 156), "/plant/task3.src");
  EXPECT_EQ(slotName(*s, 157), "/plant/task4.src");
  EXPECT_EQ(slotName(*s, 160), "");
  EXPECT_EQ(s->slotFlag[154], 1);
  EXPECT_EQ(s->slotFlag[155], 2);
  EXPECT_EQ(s->slotFlag[160], 5);
  EXPECT_EQ(slotName(*s, 152), "second.dat");
  EXPECT_EQ(s->slotFlag[152], 7) << "the later line and its ordinal win";
  EXPECT_EQ(s->slotFlag[153], 0);
  EXPECT_EQ(highest, 160);
}

TEST_F(SourceListTest, ResetsEarlierSlots) {
  s->bfname[100].fill('X');
  s->slotFlag[100] = 3;
  ASSERT_EQ(run("1,a\n"), 0);
  EXPECT_EQ(slotName(*s, 100), "");
  EXPECT_EQ(s->slotFlag[100], 0);
}

TEST_F(SourceListTest, SlotAbove210AbortsWithEarlierSlotsKept) {
  EXPECT_EQ(run("154,a.src\n211,b.src\n155,c.src\n"), 2);
  EXPECT_EQ(slotName(*s, 154), "a.src");
  EXPECT_EQ(s->slotFlag[154], 1);
  EXPECT_EQ(s->slotFlag[155], 0);
}

TEST_F(SourceListTest, Slot206ClearsSlots101To200) {
  ASSERT_EQ(run("150,v.dat\n154,a.src\n170,img.bin\n206,x\n201,keep\n"), 0);
  for (int slot : {150, 154, 170}) EXPECT_EQ(s->slotFlag[static_cast<size_t>(slot)], 0) << slot;
  EXPECT_EQ(slotName(*s, 154), "a.src") << "names stay, only the flags are cleared";
  EXPECT_GT(s->slotFlag[206], 0);
  EXPECT_GT(s->slotFlag[201], 0);
}

TEST_F(SourceListTest, MissingOrEmptyFiles) {
  EXPECT_EQ(runOnly(), 1) << "no EXFORM.DAT";
  EXPECT_EQ(highest, 0);
  dir.write("EXFORM.DAT", "");
  EXPECT_EQ(runOnly(), 1) << "empty EXFORM.DAT";
  dir.write("EXFORM.DAT", "missing-list.txt\n");
  EXPECT_EQ(runOnly(), 1) << "no source list";
  dir.write("EXFORM.DAT", "list.txt      \r\n");  // trailing blanks and CR LF
  dir.write("list.txt", "154,a.src\n");
  EXPECT_EQ(runOnly(), 0);
  EXPECT_EQ(slotName(*s, 154), "a.src");
}

TEST_F(SourceListTest, CheckTotal) {
  constexpr int32_t kCheck = kSourceListCheckValue;
  // Slot numbers plus the magnitudes of non-positive numbers, from the start value.
  EXPECT_EQ(run("154,a\nABC\n", kCheck - 154), 0);
  EXPECT_EQ(s->slotFlag[154], 1);
  EXPECT_EQ(highest, 154);
  // "-3 4": +3, and the further number is subtracted too.
  EXPECT_EQ(run("154,a\n-3 4\n", kCheck - 154 + 1), 0);
  EXPECT_EQ(run("154,a\n0 -5\n", kCheck - 159), 0);
  // A mismatch clears everything.
  EXPECT_EQ(run("154,a\n-5\n", kCheck - 154), 3);
  EXPECT_EQ(s->slotFlag[154], 0);
  EXPECT_EQ(highest, 0);
  // A negative total is not checked.
  EXPECT_EQ(run("154,a\n", -1000000), 0);
  EXPECT_EQ(s->slotFlag[154], 1);
}

TEST_F(SourceListTest, MalformedListNeverEscapesTheSlotTable) {
  std::string list = std::string("\x00\x01\xff\n", 4) + std::string(300, 'x') + "\n" +
                     "-1 99999999999 3\n" + "210," + std::string(200, 'p') + "\n";
  EXPECT_EQ(run(list), 0);
  EXPECT_EQ(slotName(*s, 210), std::string(76, 'p'));
  // A long number is a slot far above 210.
  EXPECT_EQ(run(std::string(300, '7') + "\n"), 2);
}

TEST_F(SourceListTest, NameWithNulByteOpensNothing) {
  dir.write("list.txt", "154,a\n");
  dir.write("EXFORM.DAT", std::string("list.txt\0junk\n", 14));
  EXPECT_EQ(runOnly(), 1);
}

}  // namespace
}  // namespace tervin
