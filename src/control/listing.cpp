// The table listing of the compile: table sizes, named points and task
// symbols, to the listing unit; and the warnings of listing and trace writes
// that failed.
#include "control/listing.h"

#include "diag/tracker.h"
#include "state/slotpath.h"
#include "diag/diagnostics.h"

#include <algorithm>
#include <string>

namespace tervin {
namespace {

// One formatted line: a label, a capacity (I5), then per-task counts (7I5)
// and an optional trailing label with a control word (I5).
struct CountLine {
  std::string_view label;
  int32_t capacity;
  std::string_view countLabel;
  int32_t Task::*count;  // nullptr: the line has no per-task counts
  std::string_view indxLabel;
  int indx;  // 0: no control word
};

std::string countLine(const State& s, const CountLine& c) {
  std::string rec(c.label);
  rec += io::fmtI(5, c.capacity);
  rec += c.countLabel;
  if (c.count != nullptr)
    for (int k = 1; k <= kTasks; ++k) rec += io::fmtI(5, s.tasks[static_cast<size_t>(k)].*c.count);
  if (c.indx > 0) {
    rec += c.indxLabel;
    rec += io::fmtI(5, s.indx[static_cast<size_t>(c.indx)]);
  }
  return rec;
}

bool tagWasSet(const std::array<char, 24>& rec) {
  return !std::equal(rec.begin(), rec.begin() + 8, rec.begin() + 12);
}

void pointLine(State& s, int i) {
  const auto idx = static_cast<size_t>(i);
  io::ListRecord r;
  r << i << " " << std::string_view(s.store.name[idx].data(), 24) << s.store.value[idx];
  s.channels.writeRecord(s.listingUnit, r.str());
}

}  // namespace

void tableListing(State& s, int level) {
  if (s.listingUnit == 0 || level <= 4) return;
  const int lu = s.listingUnit;
  {
    io::ListRecord r;
    r << " ---------------------- *FORM-CHKWRT KT,I" << s.kt << level;
    s.channels.writeRecord(lu, r.str());
  }
  // The INST line carries the label of INDX(14) but the value of INDX(17).
  const CountLine lines[] = {
      {" VALUE      ", s.nvalue, "", nullptr, "   INDX(13)", 13},
      {" CONS -MCONS", s.mcons, "   NCONS   ", &Task::ncons, "   INDX(15)", 15},
      {" FUNCN-MF1  ", s.mf1, "   NF1     ", &Task::nf1, "   INDX(14)", 14},
      {" INST -MP   ", s.mp, "   NP      ", &Task::np, "   INDX(14)", 17},
      {" TCON -MC   ", s.mc, "   NC      ", &Task::nc, "", 0},
      {" SYM  -MSYM ", s.msym, "   NSYM    ", &Task::nsym, "", 0},
  };
  for (const CountLine& c : lines) s.channels.writeRecord(lu, countLine(s, c));
  {
    io::ListRecord r;
    r << " -----------------------";
    s.channels.writeRecord(lu, r.str());
  }

  const int nvalue = std::clamp(s.nvalue, 0, kPoints);
  if (nvalue > 0) {
    io::ListRecord r;
    r << " *VALU" << nvalue;
    s.channels.writeRecord(lu, r.str());
    if (s.indx[18] < 1) {
      // Every point whose tag name was set (differs from its point name).
      for (int i = 1; i <= nvalue; ++i)
        if (tagWasSet(s.store.name[static_cast<size_t>(i)])) pointLine(s, i);
    } else {
      for (int i = 1; i <= std::min(nvalue, s.indx[18]); ++i) pointLine(s, i);
    }
  }

  if (level != 5 && s.kt >= 1 && s.kt <= kTasks) {
    const Task& t = s.task();
    const int nsym = std::clamp(t.nsym, 0, kMaxSym);
    if (nsym > 0) {
      io::ListRecord r;
      r << " *SYMD" << nsym;
      s.channels.writeRecord(lu, r.str());
      for (int i = 1; i <= nsym; ++i) {
        io::ListRecord line;
        line << i << " " << view(t.symName[static_cast<size_t>(i)]) << t.symValue[static_cast<size_t>(i)];
        s.channels.writeRecord(lu, line.str());
      }
    }
  }
}

void reportOutputFailures(State& s) {
  if (s.diagnostics == nullptr) return;
  const struct {
    int unit, slot;
    Problem problem;
  } outputs[] = {
      {s.listingUnit, kSlotListing, Problem::ListingNotWritten},
      {s.traceUnit, kSlotTrace, Problem::TraceNotWritten},
  };
  for (const auto& o : outputs) {
    std::string why;
    if (o.unit <= 0 || o.unit == kUnitStdout || !s.channels.failed(o.unit, &why)) continue;
    const std::string file = slotPath(s, o.slot);
    Diagnostic d = problemDiagnostic(o.problem, {file, why});
    d.file = file;
    d.slot = o.slot;
    s.diagnostics->report(std::move(d));
  }
}

}  // namespace tervin
