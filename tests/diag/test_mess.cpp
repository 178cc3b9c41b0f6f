// The message routine MESS: what it writes to the listing, which messages
// end the compile and which return, and what it does without a listing or
// before any start-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/mess.h"
#include "platform/stop.h"
#include "support/startup_fixture.h"
#include "support/test_support.h"

namespace tervin {
namespace {

using test::readLines;
using test::startupLineCount;
using MessTest = test::StartupTest;

TEST_F(MessTest, UndefinedNameStopsAfterWritingTheNameAndTheDefaultText) {
  startup(nullptr);
  s->kt = 3;
  try {
    MESS(*s, 18, "FWFLOW  ");
    FAIL() << "message 18 must stop";
  } catch (const ProgramStop& stop) {
    EXPECT_EQ(stop.reason, ProgramStop::Reason::FatalMessage);
    EXPECT_EQ(stop.message, 18);
    EXPECT_EQ(stop.task, 3);
    // Already on disk when the stop unwinds: the listing was flushed.
    auto lines = readLines(dir.file("listing.lst"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], " FWFLOW  ");
    EXPECT_EQ(lines.back(), " ERROR 18            ");
  }
}

TEST_F(MessTest, MessagesFrom20OnReturn) {
  startup(nullptr);
  const size_t base = startupLineCount(*s);
  EXPECT_NO_THROW(MESS(*s, 21, "T:VAL"));
  EXPECT_NO_THROW(MESS(*s, 32, " "));
  EXPECT_EQ(linesAfter(base),
            (std::vector<std::string>{" T:VAL", " ERROR 21            ", "  ", " ERROR 32            "}));
}

TEST_F(MessTest, WithoutListingNothingIsWrittenAndNothingStops) {
  startup(nullptr, /*listing=*/false);
  EXPECT_EQ(s->listingUnit, 0);
  EXPECT_NO_THROW(MESS(*s, 18, "NAME"));
  EXPECT_NO_THROW(MESS(*s, 1, "NAME"));
  EXPECT_FALSE(test::fileExists(dir.file("listing.lst")));
}

TEST_F(MessTest, BeforeAnyStartupEveryMessageIsIgnored) {
  s->listingUnit = kUnitListing;  // even with a unit number set
  EXPECT_EQ(s->messages.count, 0);
  EXPECT_NO_THROW(MESS(*s, 5, "X"));
}

}  // namespace
}  // namespace tervin
