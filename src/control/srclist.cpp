// Source list set-up: "EXFORM.DAT" in the current directory names the source
// list; each of its lines "slot,path" names the file of one slot in BFNAME.
// Lines with a non-positive leading number feed the check total instead.
#include "control/srclist.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "frontend/lines.h"
#include "frontend/numscan.h"
#include "diag/tracker.h"
#include "state/slotpath.h"

namespace tervin {
namespace {

constexpr std::string_view kExformName = "EXFORM.DAT";
constexpr int kClearFirst = 101;  // slots cleared when slot 206 is named
constexpr int kClearLast = 200;

// The check total is a 32-bit running total; it wraps like one.
int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

void clearFlags(State& s, int first, int last) {
  for (int k = first; k <= last; ++k) s.slotFlag[static_cast<size_t>(k)] = 0;
}

// Scans one integer in mode 0 from ipos, examining at most l characters.
int scanInteger(int& ipos, const char* line, int l) {
  int ival = 0;
  float rval = 0;
  Name8 word = blankName();
  int itype = 0;
  NUMSCN(0, ipos, l, ival, rval, word, line, l, itype);
  return ival;
}

// ---- positions and warnings (only while recording) ---------------------------

// A line that starts with a word names no slot, or the slot of a digit
// inside the word ("task1.frm" names slot 1); a line of non-positive numbers
// only feeds the check total, which is ordinary.
void checkUnnamedLine(State& s, const char* line, int l) {
  int ipos = 0, ival = 0, itype = 0;
  float rval = 0;
  Name8 word = blankName();
  NUMSCN(0, ipos, l, ival, rval, word, line, l, itype);
  if (word != blankName()) note(s, Problem::SourceLineIgnored, {1, l}, {});
}

// Remembers where slot n is named (the first character of its name) and
// warns when an earlier line named it already.
void trackSlotLine(State& s, int n, const char* line, int l, int ipos) {
  SourceTracker& t = *s.source;
  int col = ipos + 1;
  while (col <= l && line[col - 1] == ' ') ++col;
  if (s.slotFlag[static_cast<size_t>(n)] > 0) {
    const std::string before = slotPath(s, n);
    std::string after;
    for (int p = ipos + 1; p <= l; ++p)
      if (line[p - 1] != ' ') after += line[p - 1];
    note(s, Problem::DuplicateSlot, {1, l}, {std::to_string(n), after, before});
  }
  t.slotLine[static_cast<size_t>(n)] = t.line;
  t.slotColumn[static_cast<size_t>(n)] = col <= l ? col : 0;
}

// A warning at the line that named slot n.
void noteAtSlotLine(State& s, int n, Problem p) {
  if (!recording(s)) return;
  Location at = here(*s.source);
  at.line = s.source->slotLine[static_cast<size_t>(n)];
  noteAt(s, at, p, {}, {});
}

// Reads the name of the source list from the first line of EXFORM.DAT; on
// failure *why says what kept it (when recording).
bool sourceListName(State& s, std::string& path, std::string* why) {
  if (!s.channels.openRead(kUnitSrcList, kExformName)) {
    if (why != nullptr) *why = whyUnread(s, kExformName);
    return false;
  }
  s.channels.rewind(kUnitSrcList);
  char line[kLineWidth];
  const bool got = s.channels.readLine(kUnitSrcList, line);
  s.channels.close(kUnitSrcList);
  if (!got) {
    if (why != nullptr) *why = "is empty";
    return false;
  }
  path = trimmedPath(std::string_view(line, kLineWidth));
  return true;
}

}  // namespace

void setupSourceList(State& s, int32_t& checkTotal, int& result) {
  for (auto& name : s.bfname) name.fill(' ');
  s.slotFlag.fill(0);
  int32_t total = checkTotal;
  int32_t highest = 0;
  checkTotal = 0;
  result = 1;

  std::string listPath;
  trackFile(s, 0, kExformName);
  std::string why;
  if (!sourceListName(s, listPath, recording(s) ? &why : nullptr)) {
    note(s, Problem::NoExform, {}, {why});
    return;
  }
  if (!s.channels.openRead(kUnitSrcList, listPath)) {
    trackLine(s);
    if (recording(s))
      note(s, Problem::NoSourceList, {1, static_cast<int>(listPath.size())}, {listPath, whyUnread(s, listPath)});
    return;
  }
  s.channels.rewind(kUnitSrcList);
  result = 0;
  trackFile(s, 0, listPath);
  if (recording(s)) s.source->listFile = listPath;

  int accepted = 0;
  char line[kLineWidth];
  for (int l; (l = nextSignificantLine(s, kUnitSrcList, line)) > 0;) {
    int ipos = 0;
    const int n = scanInteger(ipos, line, l);
    if (n <= 0) {
      if (recording(s)) checkUnnamedLine(s, line, l);
      // No file: the line's numbers are subtracted from the check total.
      total = wrapAdd(total, -n);
      while (ipos < l) total = wrapAdd(total, -scanInteger(ipos, line, l));
      continue;
    }
    if (n > kSlots) {
      note(s, Problem::SlotOutOfRange, {1, ipos}, {std::to_string(n)});
      result = 2;
      s.channels.close(kUnitSrcList);
      checkTotal = highest;
      return;
    }
    // The name: every non-blank character after the number's terminator.
    auto& name = s.bfname[static_cast<size_t>(n)];
    if (recording(s)) {
      checkUnnamedLine(s, line, l);
      trackSlotLine(s, n, line, l, ipos);
    }
    name.fill(' ');
    size_t c = 0;
    for (int p = ipos + 1; p <= l; ++p)
      if (line[p - 1] != ' ') name[c++] = line[p - 1];
    // The flag is a 16-bit word: the ordinal saturates instead of wrapping,
    // so that a very long list never leaves a named slot with a flag <= 0.
    accepted = std::min(accepted + 1, static_cast<int>(INT16_MAX));
    s.slotFlag[static_cast<size_t>(n)] = static_cast<int16_t>(accepted);
    highest = std::max(highest, n);
    total = wrapAdd(total, n);
  }
  s.channels.close(kUnitSrcList);

  if (total < 0) {
    if (s.slotFlag[kSlotClear] > 0) {
      noteAtSlotLine(s, kSlotClear, Problem::SlotClear);
      clearFlags(s, kClearFirst, kClearLast);
    }
  } else if (total != kSourceListCheckValue) {
    if (recording(s)) s.source->line = 0;
    note(s, Problem::CheckTotal, {}, {});
    result = 3;
    highest = 0;
    clearFlags(s, 1, kSlots);
  }
  checkTotal = highest;
}

}  // namespace tervin
