// The fixture of the tests that start a compile's message system: a State
// whose start-up ran with an optional control file and an optional listing
// in a temporary directory, and the listing read back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "frontend/startup.h"
#include "support/test_support.h"

namespace tervin::test {

// The text of message n as the table holds it (its length, blanks kept).
inline std::string messageText(const State& s, int n) {
  const auto& t = s.messages.text[static_cast<size_t>(n)];
  return std::string(t.data(), static_cast<size_t>(s.messages.length[static_cast<size_t>(n)]));
}

// A compile's start-up with an optional control file and an optional listing.
class StartupTest : public ::testing::Test {
 protected:
  void startup(const std::string* control, bool listing = true) {
    if (control != nullptr) {
      dir.write("control.dat", *control);
      setSlot(*s, kSlotControl, dir.file("control.dat"));
    }
    if (listing) setSlot(*s, kSlotListing, dir.file("listing.lst"));
    compileStartup(*s);
  }
  void startup(const std::string& control, bool listing = true) { startup(&control, listing); }
  std::vector<std::string> listing() {
    s->channels.flush(s->listingUnit);
    return readLines(dir.file("listing.lst"));
  }
  // The lines written after the start-up listing.
  std::vector<std::string> linesAfter(size_t startupLines) {
    auto all = listing();
    return {all.begin() + static_cast<long>(std::min(startupLines, all.size())), all.end()};
  }

  TempDir dir;
  std::unique_ptr<State> s = freshState();
};

// NMESS line, the listed messages, 8 capacity lines and 6 INDX lines.
inline size_t startupLineCount(const State& s) {
  size_t listed = 0;
  for (int n = 1; n <= s.messages.count; ++n) listed += s.messages.length[static_cast<size_t>(n)] > 0;
  return 1 + listed + 8 + 6;
}

}  // namespace tervin::test
