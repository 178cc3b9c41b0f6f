// The tag index against the linear searches it replaces: the host's view of a
// tag (first match over 1..5000), the first 8 tag characters (first and last
// match over 1..NVALUE), after bulk writes, renames in place, a lowered
// NVALUE, and name records written behind its back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "state/tagindex.h"
#include "support/test_support.h"

namespace tervin::test {
namespace {

void setTag(State& s, int p, const std::string& tag12) {
  auto& rec = s.store.name[p];
  std::memset(rec.data() + 12, ' ', 12);
  std::memcpy(rec.data() + 12, tag12.data(), std::min<size_t>(tag12.size(), 12));
}

// The searches as written out in full.
int linearHost(const State& s, const char* tag) {
  for (int p = 1; p <= kPoints; ++p) {
    char field[12];
    for (int k = 0; k < 12; ++k) {
      const char c = s.store.name[p][12 + k];
      field[k] = c == ' ' ? '\0' : c;
    }
    int k = 0;
    while (k < 12 && field[k] != '\0' && tag[k] == field[k]) ++k;
    if ((k == 12 || field[k] == '\0') && tag[k] == '\0') return p;
  }
  return 0;
}
int linear8(const State& s, const Name8& n, bool last) {
  const int nv = std::clamp(s.nvalue, 0, kPoints);
  int found = 0;
  for (int p = 1; p <= nv; ++p)
    if (std::memcmp(n.data(), s.store.name[p].data() + 12, 8) == 0) {
      found = p;
      if (!last) break;
    }
  return found;
}

class TagIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = freshState();
    s->nvalue = kPoints;
    for (int p = 1; p <= kPoints; ++p) {
      s->store.name[p].fill(' ');
      setTag(*s, p, "P" + std::to_string(p));
    }
    tagIndexInvalidate(*s);
  }
  // Every probe answered as the linear searches answer it.
  void expectAgrees(const std::vector<std::string>& probes) {
    for (const auto& t : probes) {
      EXPECT_EQ(tagFindHost(*s, t.c_str()), linearHost(*s, t.c_str())) << "host '" << t << "'";
      const Name8 n = makeName(t);
      EXPECT_EQ(tagFindFirst(*s, n), linear8(*s, n, false)) << "first '" << t << "'";
      EXPECT_EQ(tagFindLast(*s, n), linear8(*s, n, true)) << "last '" << t << "'";
    }
  }
  std::unique_ptr<State> s;
};

TEST_F(TagIndexTest, AgreesWithTheLinearSearches) {
  setTag(*s, 10, "DUP");
  setTag(*s, 20, "DUP");
  setTag(*s, 4990, "DUP");
  setTag(*s, 30, "AB CD");          // the host finds it as "AB"
  setTag(*s, 31, "AB");             // a lower "AB" for the host: 30 wins
  setTag(*s, 40, "TWELVECHARSX");   // all 12 characters
  setTag(*s, 41, "EIGHTCHR9ABC");   // same first 8 as 42
  setTag(*s, 42, "EIGHTCHRZZZZ");
  setTag(*s, 50, "");               // all blank
  s->store.name[60][12] = 'N';
  s->store.name[60][13] = '\0';     // a NUL ends the host's field
  s->store.name[60][14] = 'X';
  setTag(*s, 5000, "LAST");
  tagIndexInvalidate(*s);
  expectAgrees({"P1", "P5000", "P10", "DUP", "AB", "AB CD", "AB C", "TWELVECHARSX", "TWELVECHARS",
                "TWELVECHARSXY", "EIGHTCHR", "EIGHTCHR9ABC", "", "N", "LAST", "NOSUCH", "p1",
                "P1 "});
  EXPECT_EQ(tagFindHost(*s, "DUP"), 10);
  EXPECT_EQ(tagFindLast(*s, makeName("DUP")), 4990);
  EXPECT_EQ(tagFindHost(*s, ""), 50);
  EXPECT_EQ(tagFindHost(*s, nullptr), 0);
}

TEST_F(TagIndexTest, LoweredNvalueLimitsTheEightCharacterSearchOnly) {
  setTag(*s, 100, "DUP");
  setTag(*s, 3000, "DUP");
  s->nvalue = 2000;
  expectAgrees({"DUP", "P2500", "P1999"});
  EXPECT_EQ(tagFindLast(*s, makeName("DUP")), 100);
  EXPECT_EQ(tagFindFirst(*s, makeName("P2500")), 0);
  EXPECT_EQ(tagFindHost(*s, "P2500"), 2500);  // the host always sees 1..5000
}

TEST_F(TagIndexTest, RenamesInPlaceKeepTheIndexExact) {
  setTag(*s, 7, "DUP");
  setTag(*s, 9, "DUP");
  setTag(*s, 11, "DUP");
  tagIndexInvalidate(*s);
  expectAgrees({"DUP"});
  struct Rename {
    int point;
    const char* tag;
  };
  // Renaming the lowest, the highest and the only holder of a tag, and back.
  for (const Rename& r : {Rename{7, "NEW"}, Rename{11, "NEW"}, Rename{9, "P9"}, Rename{7, "DUP"},
                          Rename{3, "NEW"}, Rename{11, "P11"}}) {
    const auto before = s->store.name[r.point];
    setTag(*s, r.point, r.tag);
    tagIndexRenamed(*s, r.point, before);
    expectAgrees({"DUP", "NEW", "P9", "P11", "P7", "P3"});
  }
}

// The two tables are built by their own first lookups: renames made while
// only one of them is built keep that one exact, and the other, built later,
// sees the records as they are then; a table built again after a change of
// NVALUE holds nothing of its earlier build.
TEST_F(TagIndexTest, EachTableBuiltAloneStaysExact) {
  struct Order {
    const char* name;
    bool hostFirst;
  };
  for (const Order& o : {Order{"8-character table first", false}, Order{"host table first", true}}) {
    SCOPED_TRACE(o.name);
    SetUp();
    if (o.hostFirst) EXPECT_EQ(tagFindHost(*s, "P7"), 7);
    else EXPECT_EQ(tagFindFirst(*s, makeName("P7")), 7);
    for (const int p : {7, 8, 4000}) {
      const auto before = s->store.name[p];
      setTag(*s, p, p == 4000 ? "P7" : "NEW");
      tagIndexRenamed(*s, p, before);
    }
    expectAgrees({"P7", "P8", "NEW", "P4000"});
    s->nvalue = 3000;  // the 8-character table again, over fewer points
    expectAgrees({"P7", "NEW", "P2999", "P3001"});
    s->nvalue = kPoints;
    expectAgrees({"P7", "NEW", "P3001"});
  }
}

TEST_F(TagIndexTest, RecordsWrittenBehindItsBackAreNeverMissed) {
  expectAgrees({"P5"});
  setTag(*s, 5, "MOVED");     // no call: the old hit no longer verifies
  setTag(*s, 4321, "FRESH");  // no call: a miss is confirmed by the linear search
  EXPECT_EQ(tagFindHost(*s, "P5"), 0);
  EXPECT_EQ(tagFindFirst(*s, makeName("MOVED")), 5);
  EXPECT_EQ(tagFindHost(*s, "FRESH"), 4321);
  EXPECT_EQ(tagFindLast(*s, makeName("FRESH")), 4321);
  expectAgrees({"P5", "MOVED", "FRESH"});
}

TEST_F(TagIndexTest, ManyRenamesOverflowIntoARebuild) {
  // More distinct tags than the table holds before it is rebuilt.
  for (int n = 0; n < 3 * kTagSlots / 4; ++n) {
    const int p = 1 + n % 50;
    const auto before = s->store.name[p];
    setTag(*s, p, "R" + std::to_string(n));
    tagIndexRenamed(*s, p, before);
  }
  expectAgrees({"P1", "P50", "P51", "R" + std::to_string(3 * kTagSlots / 4 - 1), "R0"});
}

}  // namespace
}  // namespace tervin::test
