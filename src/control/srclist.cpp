// Source list set-up: "EXFORM.DAT" in the current directory names the source
// list; each of its lines "slot,path" names the file of one slot in BFNAME.
// Lines with a non-positive leading number feed the check total instead.
#include "control/srclist.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "frontend/lines.h"
#include "frontend/numscan.h"
#include "frontend/slotpath.h"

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

// Reads the name of the source list from the first line of EXFORM.DAT.
bool sourceListName(State& s, std::string& path) {
  if (!s.channels.openRead(kUnitSrcList, kExformName)) return false;
  s.channels.rewind(kUnitSrcList);
  char line[kLineWidth];
  const bool got = s.channels.readLine(kUnitSrcList, line);
  s.channels.close(kUnitSrcList);
  if (!got) return false;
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
  if (!sourceListName(s, listPath)) return;
  if (!s.channels.openRead(kUnitSrcList, listPath)) return;
  s.channels.rewind(kUnitSrcList);
  result = 0;

  int accepted = 0;
  char line[kLineWidth];
  while (s.channels.readLine(kUnitSrcList, line)) {
    const int l = LENSIG(line, kLineWidth);
    if (l == 0) continue;
    int ipos = 0;
    const int n = scanInteger(ipos, line, l);
    if (n <= 0) {
      // No file: the line's numbers are subtracted from the check total.
      total = wrapAdd(total, -n);
      while (ipos < l) total = wrapAdd(total, -scanInteger(ipos, line, l));
      continue;
    }
    if (n > kSlots) {
      result = 2;
      s.channels.close(kUnitSrcList);
      checkTotal = highest;
      return;
    }
    // The name: every non-blank character after the number's terminator.
    auto& name = s.bfname[static_cast<size_t>(n)];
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
    if (s.slotFlag[kSlotClear] > 0) clearFlags(s, kClearFirst, kClearLast);
  } else if (total != kSourceListCheckValue) {
    result = 3;
    highest = 0;
    clearFlags(s, 1, kSlots);
  }
  checkTotal = highest;
}

}  // namespace tervin
