// Value snapshots: 2048 little-endian doubles for points 1..2048.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "host/access.h"
#include "support/test_support.h"

namespace tervin {
namespace {

using test::freshState;
using test::TempDir;

// The expected byte image is built by shifting, low byte first, so it does not depend on the
// host's byte order. For 1.5, whose bits are 0x3FF8000000000000, the result is six zero bytes,
// then F8, then 3F.
std::string leBytes(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  std::string out(8, '\0');
  for (int k = 0; k < 8; ++k) out[k] = static_cast<char>(bits >> (8 * k));
  return out;
}

// Bit patterns are compared because == would call NaN unequal to itself and -0.0 equal to 0.0.
uint64_t bitsOf(double v) { return std::bit_cast<uint64_t>(v); }

TEST(Snapshot, RoundTripIsBitExactAndLeavesHigherPointsAlone) {
  TempDir dir;
  const std::string path = dir.file("snap.bin");
  auto a = freshState();
  // The thirds fill the mantissa and the exponent runs from -20 to 19, so lost precision or
  // swapped bytes would show.
  for (int i = 1; i <= 2048; ++i) a->store.value[i] = std::ldexp(1.0 + i / 3.0, (i % 40) - 20);
  a->store.value[1] = -0.0;
  a->store.value[2] = std::numeric_limits<double>::quiet_NaN();
  a->store.value[3] = -std::numeric_limits<double>::infinity();
  a->store.value[4] = std::numeric_limits<double>::denorm_min();
  a->store.value[2049] = 99.0;  // never in a snapshot
  ASSERT_EQ(DUMPImpl(*a, path.c_str()), 0);

  const std::string bytes = test::readFile(path);
  ASSERT_EQ(bytes.size(), 16384u);
  // Points count from 1 and bytes from 0, so point 10 starts at byte 8 * 9 = 72.
  EXPECT_EQ(bytes.substr(8 * 9, 8), leBytes(a->store.value[10]));

  auto b = freshState();
  // These markers are set before the load, so a write past point 2048 or into the quality array
  // would overwrite them.
  b->store.value[2049] = -5.0;
  b->store.value[5000] = -6.0;
  b->store.quality[7] = 3;
  ASSERT_EQ(LOADImpl(*b, path.c_str()), 0);
  for (int i = 1; i <= 2048; ++i) ASSERT_EQ(bitsOf(b->store.value[i]), bitsOf(a->store.value[i])) << i;
  EXPECT_EQ(b->store.value[2049], -5.0);
  EXPECT_EQ(b->store.value[5000], -6.0);
  EXPECT_EQ(b->store.quality[7], 3);  // only values travel
}

TEST(Snapshot, ShortFileSetsOnlyWholeValues) {
  TempDir dir;
  const std::string path = dir.file("short.bin");
  // Two whole values and 5 bytes of a third.
  test::writeFile(path, leBytes(1.5) + leBytes(-2.5) + leBytes(7.0).substr(0, 5));
  auto s = freshState();
  // Prefilling with 101 to 105 shows which points the load touched: point 3 must still be 103
  // because its 5 bytes are dropped whole.
  for (int i = 1; i <= 5; ++i) s->store.value[i] = 100.0 + i;
  EXPECT_EQ(LOADImpl(*s, path.c_str()), 0);
  EXPECT_EQ(s->store.value[1], 1.5);
  EXPECT_EQ(s->store.value[2], -2.5);
  EXPECT_EQ(s->store.value[3], 103.0);
  EXPECT_EQ(s->store.value[4], 104.0);

  // An empty file is a successful load of no values, so point 1 keeps the 1.5 from the load above.
  test::writeFile(path, "");
  EXPECT_EQ(LOADImpl(*s, path.c_str()), 0);
  EXPECT_EQ(s->store.value[1], 1.5);
}

TEST(Snapshot, LongFileReadsOnlyTheFirst2048Values) {
  TempDir dir;
  const std::string path = dir.file("long.bin");
  std::string content;
  // Value 2049 in the file is 1024.5, so finding 0.0 at that point proves the extra values were
  // ignored.
  for (int i = 1; i <= 2100; ++i) content += leBytes(i * 0.5);
  test::writeFile(path, content);
  auto s = freshState();
  EXPECT_EQ(LOADImpl(*s, path.c_str()), 0);
  EXPECT_EQ(s->store.value[2048], 1024.0);
  EXPECT_EQ(s->store.value[2049], 0.0);
}

TEST(Snapshot, MissingOrUnusablePaths) {
  TempDir dir;
  auto s = freshState();
  s->store.value[1] = 3.0;
  EXPECT_EQ(LOADImpl(*s, dir.file("missing.bin").c_str()), -1);
  EXPECT_EQ(LOADImpl(*s, dir.path().c_str()), -1);  // a directory cannot be read
  EXPECT_EQ(s->store.value[1], 3.0);
  // A dump does not create the directories that are absent from its path; it fails with -1.
  EXPECT_EQ(DUMPImpl(*s, dir.file("no/such/dir/snap.bin").c_str()), -1);
  EXPECT_EQ(DUMPImpl(*s, dir.path().c_str()), -1);
}

TEST(Snapshot, DumpTruncatesAnExistingFile) {
  TempDir dir;
  const std::string path = dir.file("snap.bin");
  // The old file is longer than a snapshot, so a write without truncation would leave 3616 'z'
  // bytes at the end.
  test::writeFile(path, std::string(20000, 'z'));
  auto s = freshState();
  ASSERT_EQ(DUMPImpl(*s, path.c_str()), 0);
  EXPECT_EQ(test::readFile(path), std::string(16384, '\0'));
}

}  // namespace
}  // namespace tervin
