// CALCULATE: executes one task. A reload of all tasks from the compiled image
// comes first when another process has written one; then the task's committed
// instructions run one by one, and after each the jump step applies the
// task's IF and GO TO entries. A jump outside the committed instructions ends
// the task for this call; there is no limit on the instructions executed.
#include "control/calculate.h"

#include <algorithm>

#include "control/image.h"
#include "executor/xqt.h"

namespace tervin {
namespace {

// The listing channel that INDX(30) designates: 0 silences the listing, the
// listing file's own channel keeps it, any other number is the console.
int designatedListing(int channel) {
  if (channel == 0) return 0;
  return channel == kUnitListing ? kUnitListing : kUnitStdout;
}

void trace(State& s, int lunit, const io::ListRecord& r) {
  if (lunit > 0) s.channels.writeRecord(lunit, r.str());
}

// Relation of an IF entry: 1 GT, 2 GE, 3 EQ, 4 LE, 5 LT; any other code is false.
bool relationHolds(int ip, double x, double y) {
  switch (ip) {
    case 1: return x > y;
    case 2: return x >= y;
    case 3: return x == y;
    case 4: return x <= y;
    case 5: return x < y;
    default: return false;
  }
}

}  // namespace

void jumpStep(State& s, int& i, int lunit) {
  const Task& t = s.task();
  // IF entries for one position are consecutive; they are tried in order.
  const int nif = std::clamp(t.nif, 0, kMaxIf);
  int e = 1;
  while (e <= nif && t.ifs[e].no != i) ++e;
  for (; e <= nif && t.ifs[e].no == i; ++e) {
    const IfEntry& f = t.ifs[e];
    int32_t scratchQuality = 0;  // the jump step's own; the accumulator is untouched
    double x = 0.0, y = 0.0;
    Name8 name = blankName();
    GETOPD(s, f.a1, x, name, scratchQuality);
    GETOPD(s, f.a2, y, name, scratchQuality);
    if (relationHolds(f.ip, x, y)) {
      trace(s, lunit, io::ListRecord() << " IF " << 1 << x << y);
      i = f.jm;
      return;
    }
  }
  const int ngo = std::clamp(t.ngo, 0, kMaxGoto);
  for (int g = 1; g <= ngo; ++g) {
    if (t.gotos[g].no != i) continue;
    trace(s, lunit, io::ListRecord() << " GO TO " << view(t.gotos[g].label));
    i = t.gotos[g].jm;
    return;
  }
}

void CALCULATE(State& s, int k) {
  if (k < 1 || k > std::min(s.nkt, kTasks)) return;
  reloadCheck(s);
  s.kt = k;

  if (s.indx[29] > 0) {
    s.lunit = designatedListing(s.indx[30]);
  } else {
    s.indx[30] = s.lunit;
  }

  const Task& t = s.task();
  trace(s, s.lunit, io::ListRecord() << " XQT:KT,NPT(KT)" << s.kt << t.npt);
  const int n = std::clamp(t.npt, 0, kMaxInst);
  if (n <= 0) return;
  const int lut = s.indx[26] > 0 ? s.lunit : 0;

  int i = 1;
  for (;;) {
    XQT(s, i, lut);
    const int i0 = i;
    jumpStep(s, i, s.lunit);
    if (i != i0) {
      if (i < 1 || i > n) return;  // unresolved jump or a label past the end
      trace(s, s.lunit,
            io::ListRecord() << " IS,I" << i0 << i << "   IPT(2,I,KT)=" << int{t.inst[i].op});
      continue;
    }
    if (i >= n) return;
    ++i;
  }
}

}  // namespace tervin
