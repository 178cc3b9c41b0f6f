// Significant length of card images and the character copy.
#include <gtest/gtest.h>

#include <string>

#include "frontend/lines.h"

namespace tervin {
namespace {

// A line of the given width: text, then blanks.
std::string card(const std::string& text, size_t width = 80) {
  std::string line = text.substr(0, width);
  line.resize(width, ' ');
  return line;
}

struct LensigCase {
  std::string text;
  int n;
  int expected;
};

class LensigTest : public ::testing::TestWithParam<LensigCase> {};

TEST_P(LensigTest, SignificantLength) {
  const LensigCase& c = GetParam();
  const std::string line = card(c.text, static_cast<size_t>(c.n < 0 ? -c.n : c.n));
  EXPECT_EQ(LENSIG(line.data(), c.n), c.expected) << "line [" << c.text << "] n " << c.n;
}

const std::string k30Blanks(30, ' ');

INSTANTIATE_TEST_SUITE_P(
    Cases, LensigTest,
    ::testing::Values(
        LensigCase{"", 80, 0}, LensigCase{"   X   ", 80, 4}, LensigCase{"! comment", 80, 0},
        LensigCase{"     ! comment", 80, 0}, LensigCase{"X = 1 ! note", 80, 5},
        LensigCase{"X = 1; note", 80, 5}, LensigCase{";X", 80, 2}, LensigCase{"X!", 80, 1},
        LensigCase{"X;!", 80, 1},
        // First non-blank beyond column 30: column 31 is taken as the first
        // character and is never tested as a marker.
        LensigCase{k30Blanks + "!", 80, 31}, LensigCase{k30Blanks + "!abc", 80, 34},
        LensigCase{k30Blanks + "     !x", 80, 0}, LensigCase{k30Blanks + "abc !x", 80, 33},
        // Negative width: markers are ordinary text.
        LensigCase{"X = 1 ! note", -80, 12}, LensigCase{"! note", -80, 6},
        // Narrow fields; with F = L2 - 1 the last character is not tested.
        LensigCase{"ABCDEFG", 5, 5}, LensigCase{"A!", 2, 2}, LensigCase{"A!B", 3, 1},
        LensigCase{"", 0, 0}, LensigCase{"X", 1, 1}, LensigCase{"!", 1, 0},
        // The full 80 columns.
        LensigCase{std::string(79, ' ') + "Z", 80, 80}));

TEST(Lensig, WidthsAbove80) {
  // 81..99: cut at column 80.
  std::string line = card("A", 90);
  line[84] = 'X';
  EXPECT_EQ(LENSIG(line.data(), 90), 1);
  // Above 99: the whole field, with the lead-in limit at width - 1.
  std::string wide = card("", 120);
  wide[109] = 'X';
  EXPECT_EQ(LENSIG(wide.data(), 120), 110);
  wide[99] = '!';  // first non-blank, within the lead-in limit 119
  EXPECT_EQ(LENSIG(wide.data(), 120), 0);
  wide[99] = ';';
  wide[104] = '!';
  EXPECT_EQ(LENSIG(wide.data(), 120), 100);
}

TEST(Movch, CopiesAscendingAndNothingForNonPositiveCounts) {
  const char src[] = "ABCDEFGH";
  char dst[9] = "........";
  MOVCH(src, 3, dst, 2, 4);
  EXPECT_STREQ(dst, ".CDEF...");
  MOVCH(src, 1, dst, 1, 0);
  MOVCH(src, 1, dst, 1, -3);
  EXPECT_STREQ(dst, ".CDEF...");
  // Overlapping copy forward, one character at a time: the first character
  // is propagated.
  char buf[7] = "XYZ...";
  MOVCH(buf, 1, buf, 2, 5);
  EXPECT_STREQ(buf, "XXXXXX");
}

}  // namespace
}  // namespace tervin
