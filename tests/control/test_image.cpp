// The compiled image file and its reload flag over hand-built task tables:
// the record layout, the flag protocol on both sides, and reloads of damaged
// images, which must never crash nor apply a block in part.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/image.h"
#include "state/tables.h"
#include "support/test_support.h"

namespace tervin {
namespace {

constexpr int kValues = 20;

// One framed record of an image: its payload offset and length.
struct Frame {
  size_t offset;
  uint32_t length;
};

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}
void putLe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

std::vector<Frame> frames(const std::string& image) {
  std::vector<Frame> out;
  size_t at = 0;
  while (at + 4 <= image.size()) {
    const uint32_t len = le32(image, at);
    out.push_back({at + 4, len});
    at += 8 + len;
  }
  return out;
}

using test::flagValue;
using test::setFlag;

// Fills task k with a recognisable set of tables of every kind.
void buildTask(State& s, int k, int seed) {
  Task& t = s.tasks[k];
  t.ncons = 2, t.nsym = 3, t.nif = 2, t.ngo = 1, t.nlab = 2, t.nc = 2, t.np = 4, t.npt = 4;
  t.nf1 = k == 5 ? 1 : 0;
  t.funcState = 1;
  for (int j = 1; j <= 2; ++j) {
    t.consName[j] = makeName("K" + std::to_string(seed + j));
    t.consValue[j] = seed + j * 0.25;
    t.tcon[j] = -seed - j * 1.5;
    t.labels[j] = LabelEntry{makeName("LAB" + std::to_string(j)), j + 1};
    t.ifs[j] = IfEntry{makeName("IF" + std::to_string(j)), j, 7000, j, 8000 + j - 1, 3};
  }
  for (int j = 1; j <= 3; ++j) {
    t.symName[j] = makeName("S" + std::to_string(seed + j));
    t.symValue[j] = seed * 10.0 + j;
  }
  t.gotos[1] = GotoEntry{makeName("GO"), 2, 1};
  for (int j = 1; j <= 4; ++j)
    t.inst[j] = Instruction{7000, static_cast<int16_t>(j), 8000, static_cast<int16_t>(7000 + j % 3), 0, 0};
  if (t.nf1 > 0) {
    t.funcName[1] = makeName("F1");
    t.funcFirst[1] = 1, t.funcLast[1] = 2;
    for (int j = 1; j <= kMaxFuncD; ++j) t.funcX[j] = j, t.funcY[j] = -j * 0.5;
  }
}

// Every saved table of task k equal in a and b.
void expectSavedTablesEqual(const State& a, const State& b, int k) {
  const Task &x = a.tasks[k], &y = b.tasks[k];
  ASSERT_EQ(x.ncons, y.ncons);
  ASSERT_EQ(x.nsym, y.nsym);
  ASSERT_EQ(x.nif, y.nif);
  ASSERT_EQ(x.ngo, y.ngo);
  ASSERT_EQ(x.nlab, y.nlab);
  ASSERT_EQ(x.nc, y.nc);
  ASSERT_EQ(x.np, y.np);
  ASSERT_EQ(x.npt, y.npt);
  ASSERT_EQ(x.nf1, y.nf1);
  EXPECT_EQ(x.funcState, y.funcState);
  for (int j = 1; j <= x.ncons; ++j) {
    EXPECT_EQ(x.consName[j], y.consName[j]);
    EXPECT_EQ(x.consValue[j], y.consValue[j]);
  }
  for (int j = 1; j <= x.nsym; ++j) {
    EXPECT_EQ(x.symName[j], y.symName[j]);
    EXPECT_EQ(x.symValue[j], y.symValue[j]);
  }
  for (int j = 1; j <= x.nif; ++j) {
    EXPECT_EQ(x.ifs[j].label, y.ifs[j].label);
    EXPECT_EQ(x.ifs[j].no, y.ifs[j].no);
    EXPECT_EQ(x.ifs[j].a1, y.ifs[j].a1);
    EXPECT_EQ(x.ifs[j].ip, y.ifs[j].ip);
    EXPECT_EQ(x.ifs[j].a2, y.ifs[j].a2);
    EXPECT_EQ(x.ifs[j].jm, y.ifs[j].jm);
  }
  for (int j = 1; j <= x.ngo; ++j) {
    EXPECT_EQ(x.gotos[j].label, y.gotos[j].label);
    EXPECT_EQ(x.gotos[j].no, y.gotos[j].no);
    EXPECT_EQ(x.gotos[j].jm, y.gotos[j].jm);
  }
  for (int j = 1; j <= x.nlab; ++j) {
    EXPECT_EQ(x.labels[j].label, y.labels[j].label);
    EXPECT_EQ(x.labels[j].pos, y.labels[j].pos);
  }
  for (int j = 1; j <= x.nc; ++j) EXPECT_EQ(x.tcon[j], y.tcon[j]);
  for (int j = 1; j <= x.np; ++j) {
    EXPECT_EQ(x.inst[j].a, y.inst[j].a);
    EXPECT_EQ(x.inst[j].op, y.inst[j].op);
    EXPECT_EQ(x.inst[j].b, y.inst[j].b);
    EXPECT_EQ(x.inst[j].r, y.inst[j].r);
  }
  for (int j = 1; j <= x.nf1; ++j) {
    EXPECT_EQ(x.funcName[j], y.funcName[j]);
    EXPECT_EQ(x.funcFirst[j], y.funcFirst[j]);
    EXPECT_EQ(x.funcLast[j], y.funcLast[j]);
  }
  if (x.nf1 > 0) {
    for (int j = 1; j <= kMaxFuncD; ++j) {
      EXPECT_EQ(x.funcX[j], y.funcX[j]);
      EXPECT_EQ(x.funcY[j], y.funcY[j]);
    }
  }
}

class ImageTest : public ::testing::Test {
 public:
  void SetUp() override {
    flag = dir.file("flag.dat");
    image = dir.file("image.dat");
    writer = prepared();
  }
  // A state after start-up with the image slots named and kValues points.
  std::unique_ptr<State> prepared() {
    auto s = test::freshState();
    resetTables(*s);
    s->nvalue = kValues;
    test::setSlot(*s, kSlotFlag, flag);
    test::setSlot(*s, kSlotImage, image);
    return s;
  }
  // Writes tasks 2 and 5 of the writer as a compile run would.
  void writeImage() {
    for (int i = 1; i <= kValues; ++i) {
      writer->store.name[i].fill(' ');
      const std::string n = "TAG" + std::to_string(i);
      std::copy(n.begin(), n.end(), writer->store.name[i].begin() + 12);
      writer->store.reserve[i] = 100 + i;
    }
    buildTask(*writer, 2, 20);
    buildTask(*writer, 5, 50);
    for (int k : {2, 5}) {
      writer->kt = k;
      ASSERT_EQ(writeImageTask(*writer), ImageWrite::Written);
      // Until the whole image is written the flag is not raised, so a
      // calculating process never loads part of it.
      ASSERT_NE(flagValue(flag), 1);
    }
    finishImage(*writer);
    bytes = test::readFile(image);
  }
  // A reader whose tables hold sentinels, so that any change shows.
  std::unique_ptr<State> reader() {
    auto s = prepared();
    arm(*s);
    return s;
  }
  static void arm(State& s) {
    for (int k = 1; k <= kTasks; ++k) {
      Task& t = s.tasks[k];
      t.ncons = t.nsym = t.nif = t.ngo = t.nlab = t.nc = t.nf1 = 0;
      t.np = t.npt = 1;
      t.inst[1] = Instruction{1, 2, 3, 4, 55, 66};
      t.nstm = 9;
    }
    s.nvalue = 4000;
    s.store.name[1].fill('#');
  }
  bool untouched(const State& s, int k) const {
    const Task& t = s.tasks[k];
    return t.np == 1 && t.inst[1].a == 1 && t.inst[1].r == 4 && t.ncons == 0;
  }

  test::TempDir dir;
  std::string flag, image, bytes;
  std::unique_ptr<State> writer;
};

TEST_F(ImageTest, WriterSetsTheFlagAndWritesOneBlockPerTask) {
  writeImage();
  EXPECT_EQ(writer->imageMarker, 1);
  EXPECT_EQ(flagValue(flag), 1);
  // Task 2 has no functions (21 records); task 5 has one (24 records).
  const auto f = frames(bytes);
  ASSERT_EQ(f.size(), 21u + 24u);
  std::vector<uint32_t> lengths;
  for (const Frame& fr : f) lengths.push_back(fr.length);
  // Record lengths by record number for a block, from its counts.
  auto blockLengths = [](const Task& t, bool funcs) {
    std::vector<uint32_t> v = {8, 40, kValues * 24, kValues * 4};
    v.push_back(t.ncons * 8);
    v.push_back(t.nsym * 8);
    v.push_back(t.nif * 8);
    v.push_back(t.ngo * 8);
    v.push_back(t.nlab * 8);
    if (funcs) v.push_back(t.nf1 * 8);
    v.push_back(t.ncons * 8);
    v.push_back(t.nsym * 8);
    for (int r = 13; r <= 17; ++r) v.push_back(t.nif * 4);
    v.push_back(t.ngo * 4);
    v.push_back(t.ngo * 4);
    v.push_back(t.nlab * 4);
    v.push_back(t.nc * 8);
    v.push_back(t.np * 8);
    if (funcs) {
      v.push_back(t.nf1 * 8);
      v.push_back(kMaxFuncD * 16);  // all points, whatever the functions use
    }
    return v;
  };
  std::vector<uint32_t> want = blockLengths(writer->tasks[2], false);
  const auto want5 = blockLengths(writer->tasks[5], true);
  want.insert(want.end(), want5.begin(), want5.end());
  EXPECT_EQ(lengths, want);
  int32_t head[2];
  std::memcpy(head, &bytes[f[0].offset], 8);
  EXPECT_EQ(head[0], 2);
  EXPECT_EQ(head[1], kValues);
  std::memcpy(head, &bytes[f[21].offset], 8);
  EXPECT_EQ(head[0], 5);
}

TEST_F(ImageTest, ReloadRestoresSavedTablesAndKeepsTheOthers) {
  writeImage();
  auto r = reader();
  r->tasks[2].symQuality[1] = 17;
  r->tasks[2].inst[3].mark = -4;
  r->tasks[2].inst[3].status = 2;
  const ReloadReport rep = reloadCheck(*r);
  EXPECT_TRUE(rep.flagSeen);
  EXPECT_TRUE(rep.imageOpened);
  EXPECT_EQ(rep.blocksLoaded, 2);
  EXPECT_FALSE(rep.damaged);
  EXPECT_EQ(flagValue(flag), 0);
  for (int k : {2, 5}) expectSavedTablesEqual(*writer, *r, k);
  for (int k : {1, 3, 4, 6, 7}) EXPECT_TRUE(untouched(*r, k)) << k;
  // Not saved: quality words, words 5 and 6, the statement table.
  EXPECT_EQ(r->tasks[2].symQuality[1], 17);
  EXPECT_EQ(r->tasks[2].inst[3].mark, -4);
  EXPECT_EQ(r->tasks[2].inst[3].status, 2);
  EXPECT_EQ(r->tasks[2].inst[1].mark, 55);
  EXPECT_EQ(r->tasks[2].nstm, 9);
  EXPECT_EQ(r->nvalue, kValues);
  EXPECT_EQ(r->store.name[1], writer->store.name[1]);
  EXPECT_EQ(r->store.reserve[kValues], 100 + kValues);
  // The image stays open; the flag is now 0, so the next check does nothing.
  EXPECT_TRUE(r->channels.isOpen(kUnitImage));
  const ReloadReport again = reloadCheck(*r);
  EXPECT_FALSE(again.flagSeen);
  EXPECT_EQ(again.blocksLoaded, 0);
}

TEST_F(ImageTest, ReloadRereadsTheImageFromItsStart) {
  writeImage();
  auto r = reader();
  EXPECT_EQ(reloadCheck(*r).blocksLoaded, 2);
  setFlag(flag, 1);
  r->flagWatch.nextLookMs = 0;  // raised by other means: seen at the next look
  r->tasks[5].np = 1;
  EXPECT_EQ(reloadCheck(*r).blocksLoaded, 2);
  EXPECT_EQ(r->tasks[5].np, 4);
}

TEST_F(ImageTest, FlagProtocolOfTheReader) {
  writeImage();
  const struct {
    const char* name;
    std::function<void(ImageTest&, State&)> arrange;
    bool flagSeen, imageOpened;
    int blocks;
    int32_t flagAfter;
  } cases[] = {
      {"flag 0", [](ImageTest& t, State&) { setFlag(t.flag, 0); }, false, false, 0, 0},
      {"flag negative", [](ImageTest& t, State&) { setFlag(t.flag, -3); }, false, false, 0, -3},
      {"flag missing", [](ImageTest& t, State&) { std::remove(t.flag.c_str()); }, false, false, 0, -999},
      {"flag unreadable", [](ImageTest& t, State&) { test::writeFile(t.flag, "xy"); }, false, false, 0, -999},
      {"image missing", [](ImageTest& t, State&) { std::remove(t.image.c_str()); }, true, false, 0, 0},
      {"slot 169 not named", [](ImageTest&, State& s) { s.slotFlag[kSlotFlag] = 0; }, false, false, 0, 1},
      {"slot 170 not named", [](ImageTest&, State& s) { s.slotFlag[kSlotImage] = 0; }, false, false, 0, 1},
  };
  for (const auto& c : cases) {
    test::writeFile(image, bytes);
    setFlag(flag, 1);
    auto r = reader();
    c.arrange(*this, *r);
    const ReloadReport rep = reloadCheck(*r);
    EXPECT_EQ(rep.flagSeen, c.flagSeen) << c.name;
    EXPECT_EQ(rep.imageOpened, c.imageOpened) << c.name;
    EXPECT_EQ(rep.blocksLoaded, c.blocks) << c.name;
    EXPECT_EQ(flagValue(flag), c.flagAfter) << c.name;
    EXPECT_TRUE(untouched(*r, 2)) << c.name;
  }
}

TEST_F(ImageTest, WriterReturnsWhenThePreviousImageIsNotLoaded) {
  test::writeFile(image, "old image");
  setFlag(flag, 1);
  buildTask(*writer, 2, 20);
  writer->kt = 2;
  EXPECT_EQ(writeImageTask(*writer), ImageWrite::ReturnFromCompile);
  EXPECT_EQ(writer->imageMarker, 1);
  EXPECT_EQ(test::readFile(image), "old image");
  EXPECT_EQ(flagValue(flag), 1);
  EXPECT_FALSE(writer->channels.isOpen(kUnitImage));
}

TEST_F(ImageTest, WriterCreatesAMissingFlagAndReplacesAnOldImage) {
  test::writeFile(image, std::string(100000, 'x'));  // longer than the new image
  writeImage();
  EXPECT_EQ(flagValue(flag), 1);
  EXPECT_EQ(frames(bytes).size(), 45u);
  EXPECT_LT(bytes.size(), 100000u);
  // A cleared flag is set again by the next run.
  auto w = prepared();
  setFlag(flag, 0);
  buildTask(*w, 1, 5);
  w->kt = 1;
  EXPECT_EQ(writeImageTask(*w), ImageWrite::Written);
  EXPECT_EQ(flagValue(flag), 0);
  finishImage(*w);
  EXPECT_EQ(flagValue(flag), 1);
}

// An image cut at any byte inside a block is not applied at all: every table
// stays as it was. (A cut between two blocks leaves an image of fewer blocks,
// which no reader can tell from a complete one.)
TEST_F(ImageTest, ImageCutAtEveryOffsetLoadsAllOrNothing) {
  writeImage();
  const auto f = frames(bytes);
  const size_t endOfFirstBlock = f[20].offset + f[20].length + 4;
  auto r = reader();
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    test::writeFile(image, bytes.substr(0, cut));
    setFlag(flag, 1);
    r->flagWatch.nextLookMs = 0;  // raised by other means: seen at the next look
    arm(*r);
    const ReloadReport rep = reloadCheck(*r);
    const bool firstComplete = cut == endOfFirstBlock;
    ASSERT_EQ(rep.blocksLoaded, firstComplete ? 1 : 0) << cut;
    ASSERT_EQ(rep.damaged, cut != 0 && cut != endOfFirstBlock) << cut;
    ASSERT_TRUE(untouched(*r, 5)) << cut;
    if (firstComplete) {
      expectSavedTablesEqual(*writer, *r, 2);
      EXPECT_EQ(r->nvalue, kValues);
    } else {
      ASSERT_TRUE(untouched(*r, 2)) << cut;
      ASSERT_EQ(r->nvalue, 4000) << cut;
      ASSERT_EQ(r->store.name[1][0], '#') << cut;
    }
  }
}

// Damage to the second block: the whole image is refused, the first block too.
TEST_F(ImageTest, DamagedCountsLengthsAndWordsAreRefused) {
  writeImage();
  const auto f = frames(bytes);
  const Frame head5 = f[21], counts5 = f[22];
  auto setInt = [](std::string& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); };
  auto setCount = [&](int index, int32_t v) {
    return [=](std::string& b) { setInt(b, counts5.offset + 4 * index, v); };
  };
  // Offsets of records of block 2 by record number (all 24 present).
  auto rec = [&](int n) { return f[21 + n - 1]; };
  const struct {
    const char* name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"task 0", [&](std::string& b) { setInt(b, head5.offset, 0); }},
      {"task 8", [&](std::string& b) { setInt(b, head5.offset, 8); }},
      {"NVALUE 0", [&](std::string& b) { setInt(b, head5.offset + 4, 0); }},
      {"NVALUE 5001", [&](std::string& b) { setInt(b, head5.offset + 4, 5001); }},
      {"NCONS 71", setCount(0, 71)},
      {"NSYM -1", setCount(1, -1)},
      {"NIF 51", setCount(2, 51)},
      {"NGO 1000", setCount(3, 1000)},
      {"NLAB 501", setCount(4, 501)},
      {"NC 101", setCount(5, 101)},
      {"NP 701", setCount(6, 701)},
      {"NPT above NP", setCount(7, 5)},
      {"NF1 71", setCount(8, 71)},
      {"NP one less", setCount(6, 3)},  // record 22 no longer matches
      {"NCONS one more", setCount(0, 3)},
      {"record 3 length", [&](std::string& b) {
         putLe32(b, rec(3).offset - 4, kValues * 24 - 1);
         putLe32(b, rec(3).offset + rec(3).length, kValues * 24 - 1);
       }},
      {"record 2 trailer", [&](std::string& b) { putLe32(b, counts5.offset + counts5.length, 41); }},
      {"huge length", [&](std::string& b) { putLe32(b, rec(5).offset - 4, 0x7fffffff); }},
      {"symbol index past SYM", [&](std::string& b) {
         int16_t w = 7000 + kMaxSym;
         std::memcpy(&b[rec(22).offset + 8 * 2], &w, 2);
       }},
      {"temporary past TVAL", [&](std::string& b) {
         int16_t w = 9000 + kMaxTval;
         std::memcpy(&b[rec(22).offset + 6], &w, 2);
       }},
      {"user function past FUNCN", [&](std::string& b) {
         int16_t w = 100 + kMaxFuncN + 1;
         std::memcpy(&b[rec(22).offset + 2], &w, 2);
       }},
      {"IF operand outside 16 bits", [&](std::string& b) { setInt(b, rec(14).offset, 70000); }},
      {"function range past FUNCD", [&](std::string& b) { setInt(b, rec(23).offset + 4, 5000); }},
      {"function range negative", [&](std::string& b) { setInt(b, rec(23).offset, -1); }},
  };
  for (const auto& c : cases) {
    std::string b = bytes;
    c.damage(b);
    test::writeFile(image, b);
    setFlag(flag, 1);
    auto r = reader();
    const ReloadReport rep = reloadCheck(*r);
    EXPECT_EQ(rep.blocksLoaded, 0) << c.name;
    EXPECT_TRUE(rep.damaged) << c.name;
    EXPECT_EQ(rep.damagedBlock, 2) << c.name;
    EXPECT_TRUE(untouched(*r, 2)) << c.name;
    EXPECT_TRUE(untouched(*r, 5)) << c.name;
    EXPECT_EQ(r->nvalue, 4000) << c.name;
  }
  // Codes outside the operand ranges are the executor's to ignore: accepted.
  std::string b = bytes;
  int16_t w = 12000;
  std::memcpy(&b[rec(22).offset], &w, 2);
  test::writeFile(image, b);
  setFlag(flag, 1);
  auto r = reader();
  EXPECT_EQ(reloadCheck(*r).blocksLoaded, 2);
  EXPECT_EQ(r->tasks[5].inst[1].a, 12000);
}

// With no points in use (the control file's VALUE 0 or below) a block has no
// name or reserve records; such an image reloads like any other and hands its
// NVALUE on unchanged.
TEST_F(ImageTest, BlocksWithoutPointsInUseReload) {
  for (int nvalue : {0, -3}) {
    writer = prepared();
    buildTask(*writer, 2, 20);
    writer->nvalue = nvalue;
    writer->kt = 2;
    ASSERT_EQ(writeImageTask(*writer), ImageWrite::Written) << nvalue;
    finishImage(*writer);
    const auto f = frames(test::readFile(image));
    ASSERT_EQ(f.size(), 19u) << nvalue;  // records 3 and 4 absent
    int32_t head[2];
    std::memcpy(head, &test::readFile(image)[f[0].offset], 8);
    EXPECT_EQ(head[1], nvalue);
    auto r = reader();
    const ReloadReport rep = reloadCheck(*r);
    EXPECT_EQ(rep.blocksLoaded, 1) << nvalue;
    EXPECT_FALSE(rep.damaged) << nvalue;
    expectSavedTablesEqual(*writer, *r, 2);
    EXPECT_EQ(r->nvalue, nvalue);
    EXPECT_EQ(r->store.name[1][0], '#');  // no name record was replaced
    std::remove(flag.c_str());
  }
}

}  // namespace
}  // namespace tervin
