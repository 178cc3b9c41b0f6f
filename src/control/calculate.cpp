// CALCULATE: executes one task. A reload of all tasks from the compiled image
// comes first when another process has written one; then the task's committed
// instructions run one by one, and after each the jump step applies the
// task's IF and GO TO entries. A jump outside the committed instructions ends
// the task for this call; there is no limit on the instructions executed, but
// an interrupt request ends the call at its next backward jump. Without a
// trace, the straight runs between jump positions run as generated code when
// the task has some.
#include "control/calculate.h"

#include <algorithm>
#include <atomic>

#include "control/image.h"
#include "executor/branches.h"
#include "executor/jit.h"
#include "executor/xqt.h"
#include "platform/stop.h"

namespace tervin {
namespace {

// The listing channel that INDX(30) designates: 0 silences the listing, the
// listing file's own channel keeps it, any other number is the console.
int designatedListing(int channel) {
  if (channel == 0) return 0;
  return channel == kUnitListing ? kUnitListing : kUnitStdout;
}

// Writes a trace line. Callers test that the unit is open before they build
// the record, so that nothing is formatted without a listing.
void trace(State& s, int lunit, const io::ListRecord& r) { s.channels.writeRecord(lunit, r.str()); }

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

// The jump map of the current task, rebuilt when the counts or the NO words
// it was built from have changed (a compile, a reload or an edit in place).
const JumpMap& jumpMap(State& s) {
  JumpMap& m = s.jumpMaps[s.kt];
  const Task& t = s.task();
  const int nif = std::clamp(t.nif, 0, kMaxIf);
  const int ngo = std::clamp(t.ngo, 0, kMaxGoto);
  bool same = m.built && m.nif == nif && m.ngo == ngo;
  for (int e = 1; same && e <= nif; ++e) same = m.ifNo[e] == t.ifs[e].no;
  for (int g = 1; same && g <= ngo; ++g) same = m.goNo[g] == t.gotos[g].no;
  if (same) return m;

  m.built = true;
  ++m.version;
  m.nif = nif;
  m.ngo = ngo;
  m.firstIf.fill(0);
  m.firstGoto.fill(0);
  // Downwards, so that the lowest entry for a position is the one kept.
  for (int e = nif; e >= 1; --e) {
    m.ifNo[e] = t.ifs[e].no;
    if (m.ifNo[e] >= 1 && m.ifNo[e] <= kMaxInst) m.firstIf[m.ifNo[e]] = static_cast<uint8_t>(e);
  }
  for (int g = ngo; g >= 1; --g) {
    m.goNo[g] = t.gotos[g].no;
    if (m.goNo[g] >= 1 && m.goNo[g] <= kMaxInst) m.firstGoto[m.goNo[g]] = static_cast<uint8_t>(g);
  }
  m.nextJump[kMaxInst + 1] = kMaxInst + 1;
  for (int p = kMaxInst; p >= 1; --p)
    m.nextJump[p] = static_cast<int16_t>(m.firstIf[p] != 0 || m.firstGoto[p] != 0 ? p : m.nextJump[p + 1]);
  return m;
}

// The jump step from the first IF entry e and the first GO TO entry g for
// position i (0: none).
void applyJumps(State& s, int e, int g, int& i, int lunit) {
  const Task& t = s.task();
  const int nif = std::clamp(t.nif, 0, kMaxIf);
  // IF entries for one position are consecutive; they are tried in order.
  for (; e >= 1 && e <= nif && t.ifs[e].no == i; ++e) {
    const IfEntry& f = t.ifs[e];
    int32_t scratchQuality = 0;  // the jump step's own; the accumulator is untouched
    double x = 0.0, y = 0.0;
    Name8 name = blankName();
    GETOPD(s, f.a1, x, name, scratchQuality);
    GETOPD(s, f.a2, y, name, scratchQuality);
    if (relationHolds(f.ip, x, y)) {
      if (lunit > 0) trace(s, lunit, io::ListRecord() << " IF " << 1 << x << y);
      i = f.jm;
      return;
    }
  }
  if (g < 1) return;
  if (lunit > 0) trace(s, lunit, io::ListRecord() << " GO TO " << view(t.gotos[g].label));
  i = t.gotos[g].jm;
}

}  // namespace

void jumpStep(State& s, int& i, int lunit) {
  if (i >= 1 && i <= kMaxInst) {
    const JumpMap& m = jumpMap(s);
    applyJumps(s, m.firstIf[i], m.firstGoto[i], i, lunit);
    return;
  }
  // A position no instruction has: search the entries in table order.
  const Task& t = s.task();
  const int nif = std::clamp(t.nif, 0, kMaxIf);
  const int ngo = std::clamp(t.ngo, 0, kMaxGoto);
  int e = 1, g = 1;
  while (e <= nif && t.ifs[e].no != i) ++e;
  while (g <= ngo && t.gotos[g].no != i) ++g;
  applyJumps(s, e <= nif ? e : 0, g <= ngo ? g : 0, i, lunit);
}

void CALCULATE(State& s, int k, const CalculateOptions& options) {
  if (k < 1 || k > std::min(s.nkt, kTasks)) return;
  if (options.handover) reloadCheck(s);
  s.kt = k;

  if (s.indx[29] > 0) {
    s.listingUnit = designatedListing(s.indx[30]);
  } else {
    s.indx[30] = s.listingUnit;
  }

  const Task& t = s.task();
  if (s.listingUnit > 0) trace(s, s.listingUnit, io::ListRecord() << " XQT:KT,NPT(KT)" << s.kt << t.npt);
  const int n = std::clamp(t.npt, 0, kMaxInst);
  if (n <= 0) return;
  const int lut = s.indx[26] > 0 ? s.listingUnit : 0;

  // The tables do not change while the task runs: one map serves the call,
  // and so does one check of the generated code.
  const JumpMap& m = jumpMap(s);
  const exec::JitTask* code = lut == 0 && s.branches == nullptr ? exec::jitTask(s, k, m, n) : nullptr;
  int i = 1;
  long long executed = 0;  // instructions, counted per straight run
  for (;;) {
    // Instructions without jump entries run straight through up to the next
    // position that has some, or the last instruction.
    int last = code != nullptr ? exec::jitRun(s, *code, i) : 0;
    if (last == 0) {
      last = std::min<int>(m.nextJump[i], n);
      XQTRUN(s, i, last, lut);
    }
    executed += last - i + 1;
    i = last;
    const int i0 = i;
    if (m.firstIf[i] != 0 || m.firstGoto[i] != 0) {
      applyJumps(s, m.firstIf[i], m.firstGoto[i], i, s.listingUnit);
      if (s.branches != nullptr) [[unlikely]] exec::noteJump(s, i0, i);
    }
    if (i != i0) {
      if (i < 1 || i > n) return;  // unresolved jump or a label past the end
      if (s.listingUnit > 0) trace(s, s.listingUnit,
            io::ListRecord() << " IS,I" << i0 << i << "   IPT(2,I,KT)=" << int{t.inst[i].op});
      // A loop can only go on through a backward jump: the one place where
      // an interrupt request is taken up.
      if (i <= i0 && s.interrupt != nullptr && s.interrupt->load(std::memory_order_acquire)) {
        ProgramStop stop(ProgramStop::Reason::Interrupted, 0, s.kt);
        stop.instruction = i0;
        stop.executed = executed;
        throw stop;
      }
      continue;
    }
    if (i >= n) return;
    ++i;
  }
}

bool generateCode(State& s, int k) {
  if (k < 1 || k > kTasks) return false;
  const int saved = s.kt;
  s.kt = k;
  const JumpMap& m = jumpMap(s);
  s.kt = saved;
  return exec::jitTask(s, k, m, std::clamp(s.tasks[k].npt, 0, kMaxInst)) != nullptr;
}

}  // namespace tervin
