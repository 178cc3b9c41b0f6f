// resetState against a freshly constructed State: after a State has compiled
// and calculated a plant with its listing and trace open, its registers,
// caches and hooks set, the reset leaves it byte for byte a new State, the
// files it had open are complete, and it compiles and calculates exactly as a
// new one does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "control/calculate.h"
#include "control/compile.h"
#include "platform/stop.h"
#include "state/reset.h"
#include "support/test_support.h"

namespace tervin::test {
namespace {

// Compiles the plant in the current directory and calculates every task once.
void compileAndCalculate(State& s) {
  try {
    COMPILE(s, 21);
  } catch (const ProgramStop&) {
    FAIL() << "the fixture compiles without a stop";
  }
  s.store.value[1] = 1.5;  // VALUE001, summed by task 1
  for (int k = 1; k <= kTasks; ++k) CALCULATE(s, k);
}

// Every byte outside the channels, whose strings point into themselves, and
// the channels by what they hold open.
bool sameBytes(const State& a, const State& b) {
  const auto* pa = reinterpret_cast<const unsigned char*>(&a);
  const auto* pb = reinterpret_cast<const unsigned char*>(&b);
  const size_t from = static_cast<size_t>(reinterpret_cast<const unsigned char*>(&a.channels) - pa);
  const size_t to = from + sizeof(io::Channels);
  for (int u = 0; u <= io::kMaxUnit; ++u)
    if (a.channels.isOpen(u) != b.channels.isOpen(u)) return false;
  return std::memcmp(pa, pb, from) == 0 && std::memcmp(pa + to, pb + to, sizeof(State) - to) == 0;
}

TEST(ResetState, LeavesAFreshStateAndClosesItsFiles) {
  TempDir dir(true);
  copyFixture("jumps", dir.path());
  dir.write("plant.lst", "151, control.dat\n153, out.lis\n168, trace.txt\n154, task1.for\n155, task2.for\n");
  auto used = freshState();
  compileAndCalculate(*used);
  ASSERT_NE(used->listingUnit, 0);  // the listing is still open
  const std::atomic<bool> stop{false};
  used->interrupt = &stop;
  used->checking = true;
  used->steam.messageCount = 3;
  used->qacc = 12345;
  used->tagIndex.built = true;
  const auto fresh = freshState();
  ASSERT_FALSE(sameBytes(*used, *fresh));

  const State* address = used.get();
  resetState(*used);
  EXPECT_EQ(used.get(), address);
  EXPECT_TRUE(sameBytes(*used, *fresh));
  // The listing was closed with everything written to it.
  const std::string listing = readFile(dir.file("out.lis"));
  EXPECT_NE(listing.find("XQT:KT,NPT(KT)"), std::string::npos);

  // A reset State and a new one compile and calculate alike.
  auto other = freshState();
  compileAndCalculate(*used);
  compileAndCalculate(*other);
  for (int p = 1; p <= kPoints; ++p) {
    ASSERT_EQ(std::memcmp(&used->store.value[p], &other->store.value[p], sizeof(double)), 0) << p;
    ASSERT_EQ(used->store.quality[p], other->store.quality[p]) << p;
  }
  EXPECT_EQ(used->store.value[2], 12.0);  // the fixture computed something
}

}  // namespace
}  // namespace tervin::test
