// Line utilities of the 80-column readers: the significant length of a card
// image (comments and trailing blanks dropped), the character copy and the
// comment echo to the comment trace.
#include "frontend/lines.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "diag/tracker.h"

namespace tervin {

int LENSIG(const char* line, int n) {
  const bool markers = n > 0;
  const int width = std::abs(n);
  // Lead-in limit l1 (where the first non-blank is looked for) and scan limit
  // l2. Wider fields than a card (over 99) are scanned in full; 81..99 are cut
  // at column 80.
  int l1 = width < 30 ? width : 30;
  int l2 = width < 80 ? width : 80;
  if (width > 99) {
    l1 = width - 1;
    l2 = width;
  }

  int first = l1 + 1;  // position of the first non-blank, l1 + 1 when none
  for (int p = 1; p <= l1; ++p) {
    if (line[p - 1] != ' ') {
      if (markers && line[p - 1] == '!') return 0;  // the whole line is a comment
      first = p;
      break;
    }
  }

  // After the first non-blank character either marker ends the content.
  if (markers && first + 1 < l2) {
    for (int p = first + 1; p <= l2; ++p) {
      if (line[p - 1] == '!' || line[p - 1] == ';') {
        l2 = p - 1;
        break;
      }
    }
  }

  for (int p = l2; p >= 1; --p)
    if (line[p - 1] != ' ') return p;
  return 0;
}

int nextSignificantLine(State& s, int unit, char (&line80)[kLineWidth]) {
  while (s.channels.readLine(unit, line80)) {
    trackLine(s);
    if (const int l = LENSIG(line80, kLineWidth); l > 0) return l;
  }
  return 0;
}

void MOVCH(const char* src, int i, char* dst, int j, int n) {
  for (int k = 0; k < n; ++k) dst[j - 1 + k] = src[i - 1 + k];
}

void commentEcho(State& s, int l, const char* line80) {
  if (s.traceUnit == 0) return;
  int p = std::max(l, 0) + 1;
  while (p <= kLineWidth && line80[p - 1] != '!') ++p;
  if (p > kLineWidth) return;
  ++p;
  while (p <= kLineWidth && line80[p - 1] == ' ') ++p;
  if (p > kLineWidth) return;
  s.channels.writeRecord(s.traceUnit, std::string_view(line80 + p - 1, static_cast<size_t>(kLineWidth - p + 1)));
}

}  // namespace tervin
