// COMPILE: the compile driver. It sets up the system (source list, message
// start-up with the control file, initial value files), then reads the
// sources of tasks 1..7, assembles their lines into statements, hands each to
// CNTRL or to the FORM compile driver, keeps the statement register that marks
// the instructions of symbol assignments, and after each task writes the table
// listing and the task's block of the compiled image file.
#include "control/compile.h"

#include <algorithm>
#include <memory>
#include <string>

#include "compiler/formc.h"
#include "control/image.h"
#include "control/listing.h"
#include "state/slotpath.h"
#include "control/srclist.h"
#include "frontend/cntrl.h"
#include "frontend/lines.h"
#include "diag/mess.h"
#include "frontend/startup.h"
#include "diag/tracker.h"
#include "frontend/valini.h"
#include "state/tagindex.h"
#include "platform/stop.h"
#include "platform/ascii.h"
#include "state/tables.h"

namespace tervin {
namespace {

// Channel used for the task sources when the caller's number is not one we
// may use (out of range, the console, or a channel of the library's own).
constexpr int kUnitSourceDefault = 16;

constexpr int kOwnUnits[] = {kUnitStdout, kUnitListing, kUnitTrace, kUnitControl,
                             kUnitValues, kUnitSrcList, kUnitFlag,  kUnitImage};

int usableSourceUnit(int unit) {
  if (unit < 1 || unit > io::kMaxUnit) return kUnitSourceDefault;
  for (int own : kOwnUnits)
    if (unit == own) return kUnitSourceDefault;
  return unit;
}

void listLine(State& s, const io::ListRecord& r) {
  if (s.listingUnit > 0) s.channels.writeRecord(s.listingUnit, r.str());
}

// Closes the source channel however the task's compile ends (a fatal
// message unwinds through here).
struct SourceGuard {
  io::Channels& channels;
  int unit;
  ~SourceGuard() { channels.close(unit); }
};

// The statement register around one formula compile. It brackets the
// instructions a statement compiled and, when its target is a task symbol,
// marks the first (+j) and last (-j) of them so that the executor resets the
// quality accumulator at the start of the statement.
class StatementRegister {
 public:
  explicit StatementRegister(State& s) : s_(s) {}

  void before() {
    Task& t = s_.task();
    const int n = std::clamp(s_.indx[24] - 1, 0, kStmtChars);
    active_ = n >= 1 && s_.stmt[1] != '*';
    if (!active_) return;
    Name8 target = blankName();
    for (int p = 1, k = 0; p <= n && k < 8 && s_.stmt[p] != '='; ++p, ++k) target[k] = s_.stmt[p];
    const int j = std::max(1, std::min(t.nstm + 1, std::min(s_.mstm, kMaxStm)));
    t.nstm = j;
    t.stms[j] = StatementEntry{target, 0, static_cast<int16_t>(t.np + 1), 0};
  }

  void after() {
    Task& t = s_.task();
    if (!active_ || t.nstm < 1 || t.nstm > kMaxStm) return;
    const int j = t.nstm;
    StatementEntry& e = t.stms[j];
    e.last = static_cast<int16_t>(t.np);
    const int first = e.first, last = e.last;
    noteTablesChanged(s_);
    // Marks of an earlier compile at these indexes must not survive.
    for (int i = std::max(first, 1); i <= std::min(last, kMaxInst); ++i) t.inst[i].mark = 0;

    // A point's tag first (the lowest point 1..NVALUE), then a symbol.
    if (const int p = tagFindFirst(s_, e.target)) {
      e.ref = static_cast<int16_t>(p);
      return;
    }
    const int nsym = std::clamp(t.nsym, 0, kMaxSym);
    for (int i = 1; i <= nsym; ++i) {
      if (t.symName[i] != e.target) continue;
      e.ref = static_cast<int16_t>(5000 + i);
      if (first >= 1 && first <= last && first <= kMaxInst) {
        t.inst[first].mark = static_cast<int16_t>(j);
        if (last > first && last <= kMaxInst) t.inst[last].mark = static_cast<int16_t>(-j);
      }
      if (s_.listingUnit > 0) {
        listLine(s_, io::ListRecord() << " SOURCE" << j << "  " << view(e.target) << e.ref);
        for (int k = std::max(first, 1); k <= std::min(last, kMaxInst); ++k) {
          const Instruction& in = t.inst[k];
          listLine(s_, io::ListRecord() << in.a << in.op << in.b << in.r << in.mark << in.status);
        }
      }
      return;
    }
    t.nstm = j - 1;
  }

 private:
  State& s_;
  bool active_ = false;
};

void compileFormula(State& s, int& icd) {
  StatementRegister reg(s);
  reg.before();
  FORMC(s, icd);
  reg.after();
}

// ---- source positions of the statements (only while recording) ---------------

constexpr int kSectionQuit = 6;  // *QUIT, *EXIT, *END: formula lines are ignored
constexpr int kSectionFunc = 4;

// The assembled statement is about to be compiled: its positions become the
// tracker's and a log entry records it for the checker.
void beginStatement(State& s, int n, int icd, bool formula) {
  SourceTracker& t = *s.source;
  const int len = std::min(n, kStmtChars);
  t.inStatement = true;
  t.mapLength = len;
  t.tokenFrom = t.tokenTo = 0;
  StatementLog log;
  log.task = s.kt;
  log.slot = t.slot;
  log.line = t.stmtLine;
  log.lastLine = t.line;
  log.text.assign(&s.stmt[1], static_cast<size_t>(len));
  log.pos.assign(t.map.begin() + 1, t.map.begin() + 1 + len);
  log.before = countsOf(s.task());
  t.statements.push_back(std::move(log));
  if (formula && icd >= kSectionQuit && icd <= 8 && s.stmt[1] != '*') {
    static constexpr std::string_view kEnds[] = {"*QUIT", "*EXIT", "*END"};
    note(s, Problem::IgnoredAfterEnd, {1, len}, {kEnds[icd - kSectionQuit]});
  }
}

// CNTRL split "label: assignment" at the colon: the assignment moved to the
// front of the statement text, and so do its positions.
void splitStatement(State& s, int split) {
  SourceTracker& t = *s.source;
  const int rest = std::max(t.mapLength - split, 0);
  for (int p = 1; p <= rest; ++p) t.map[static_cast<size_t>(p)] = t.map[static_cast<size_t>(split + p)];
  t.mapLength = rest;
  t.tokenFrom = t.tokenTo = 0;
}

// After CNTRL: a statement without "=" or ":" that is no IF or GO TO became
// a label, which is almost never what was meant.
void checkLabelStatement(State& s, int icd, const TableCounts& before) {
  SourceTracker& t = *s.source;
  const StatementLog& log = t.statements.back();
  const int len = static_cast<int>(log.text.size());
  if (const size_t colon = log.text.find(':'); colon != std::string::npos) {
    // "L1:GOTOL2": only an assignment may follow the label.
    const int c = static_cast<int>(colon) + 1;
    if (c < len && log.text.find('=', colon) == std::string::npos)
      note(s, Problem::IgnoredAfterColon, {c + 1, len},
           {std::string_view(log.text).substr(colon + 1), std::string_view(log.text).substr(0, colon)});
    return;
  }
  if (s.task().nlab <= before.nlab) return;
  if (icd == kSectionFunc) {
    note(s, Problem::FuncLineDropped, {1, len}, {log.text});
    return;
  }
  const Name8& label = s.task().labels[std::clamp(s.task().nlab, 1, kMaxLabel)].label;
  std::string hint;
  const std::string upper = ascii::upperCase(log.text);
  if (const size_t at = upper.find("IF("); at != std::string::npos && at > 0) {
    hint = "did you mean '" + log.text.substr(0, at) + " = " + log.text.substr(at) + "'?";
  } else if (upper.rfind("GOTO", 0) == 0) {
    hint = "did you mean 'GOTO " + log.text.substr(4) + "'?";
  } else if (log.text.find_first_of("(+-*") == std::string::npos) {
    hint = "write '" + log.text + ":' for a label";
  }
  note(s, Problem::LabelWithoutColon, {1, len}, {log.text, trimName(view(label))}, hint);
}

// A source that compiles to nothing, unless its errors explain why.
void noteEmptyTask(State& s) {
  const SourceTracker& t = *s.source;
  for (const StatementLog& log : t.statements)
    if (log.task == s.kt && log.errors > 0) return;
  Location at = here(t);
  at.line = 0;  // the whole file
  noteAt(s, at, Problem::EmptyTask, {}, {std::to_string(s.kt)});
}

void endStatement(State& s) {
  SourceTracker& t = *s.source;
  t.statements.back().after = countsOf(s.task());
  t.inStatement = false;
}

// Reads the task source on unit and compiles it statement by statement.
// A statement is the non-blank characters of one line, or of several lines
// joined by "?"; it goes to the formula compiler when it starts with "*" or
// holds "=" or "/" before any ":", else to CNTRL.
void statementLoop(State& s, int unit, int& icd) {
  int n = 0;
  bool colonSeen = false, formula = false;
  char line[kLineWidth];
  SourceTracker* const tracker = recording(s) ? s.source : nullptr;
  while (s.channels.readLine(unit, line)) {
    if (tracker != nullptr) ++tracker->line;
    const int l = LENSIG(line, kLineWidth);
    commentEcho(s, l, line);
    if (l == 0) continue;
    bool continued = false, overflow = false;
    for (int p = 1; p <= l; ++p) {
      const char c = line[p - 1];
      if (c == '?') {
        continued = true;
        break;
      }
      if (c == ' ') continue;
      if (++n > kStmtChars) {
        overflow = true;
        if (tracker != nullptr) tracker->map[kStmtChars + 1] = CharPos{tracker->line, p};
        break;
      }
      if (tracker != nullptr) {
        if (n == 1) tracker->stmtLine = tracker->line;
        tracker->map[static_cast<size_t>(n)] = CharPos{tracker->line, p};
      }
      s.stmt[n] = c;
      if (n == 1) {
        formula = c == '*';
      } else if (c == ':') {
        colonSeen = true;
      } else if (!colonSeen && (c == '=' || c == '/')) {
        formula = true;
      }
    }
    if (continued) continue;

    if (tracker != nullptr) beginStatement(s, n, icd, formula || overflow);
    if (overflow) {
      if (tracker != nullptr) tracker->mapLength = kStmtChars + 1;
      raise(s, Problem::StatementTooLong, " ", {kStmtChars + 1, kStmtChars + 1});
      if (tracker != nullptr) tracker->mapLength = kStmtChars;
      s.indx[24] = kStmtChars + 1;
      compileFormula(s, icd);
    } else {
      s.indx[24] = n + 1;
      if (formula) {
        compileFormula(s, icd);
      } else {
        const TableCounts before = tracker != nullptr ? countsOf(s.task()) : TableCounts{};
        int split = 0;
        CNTRL(s, split);
        if (tracker != nullptr) checkLabelStatement(s, icd, before);
        if (split > 0) {
          if (tracker != nullptr) splitStatement(s, split);
          compileFormula(s, icd);
        }
      }
    }
    if (tracker != nullptr) endStatement(s);
    n = 0;
    colonSeen = formula = false;
  }
}

// Compiles the task KT from its slot; false when COMPILE must return at once
// (the image writer found an image not yet loaded).
bool compileTask(State& s, int unit, bool handover) {
  const int slot = kSlotListing + s.kt;
  if (s.slotFlag[slot] <= 0) {
    listLine(s, io::ListRecord() << " SOURCE FILE NOT SETTING" << s.kt << slot);
    s.slotFlag[slot] = 0;
    return true;
  }
  if (!s.channels.openRead(unit, slotPath(s, slot))) {
    if (recording(s)) noteSlotFile(s, slot, "task " + std::to_string(s.kt) + " source");
    listLine(s, io::ListRecord() << " SOURCE FILE NOTHING" << s.kt << slot);
    s.slotFlag[slot] = 0;
    return true;
  }
  trackSlot(s, slot);
  if (s.traceUnit > 0) s.channels.writeRecord(s.traceUnit, (io::ListRecord() << " FILE" << slot).str());

  Task& t = s.task();
  s.nf2 = 0;
  s.operandFlag = 0;
  int icd = 0;
  // Start from unmarked instructions, as a freshly loaded library does, so
  // that the test executions of this compile see no marks of an earlier one.
  for (int i = 1; i <= kMaxInst; ++i) t.inst[i].mark = 0;
  noteTablesChanged(s);
  listLine(s, io::ListRecord() << " ********** KT **********" << s.kt);
  {
    SourceGuard guard{s.channels, unit};
    statementLoop(s, unit, icd);
  }

  if (t.np <= 0) {
    if (recording(s)) noteEmptyTask(s);
    listLine(s, io::ListRecord() << " SOURCE TEXT NOTHING" << s.kt << slot);
    s.slotFlag[slot] = 0;
    return true;
  }
  listLine(s, io::ListRecord() << " NC(KT),NP(KT),NPT(KT),NQ,NT,IRA" << s.kt);
  listLine(s, io::ListRecord() << t.nc << t.np << t.npt << s.nq << s.nt << s.ira);
  listLine(s, io::ListRecord() << " COMPILE-END:NP" << t.np);
  if (s.indx[17] > 0) tableListing(s, 6);
  const bool imageNamed = slotNamed(s, kSlotFlag) && slotNamed(s, kSlotImage);
  if (handover && imageNamed && writeImageTask(s) == ImageWrite::ReturnFromCompile) return false;
  return true;
}

// Puts the options of one compile into the State for the length of that
// compile (the readers and MESS consult them there), with a source tracker of
// its own when a sink is given without one, and puts back what was there.
class OptionsScope {
 public:
  OptionsScope(State& s, const CompileOptions& options)
      : s_(s), diagnostics_(s.diagnostics), source_(s.source), checking_(s.checking) {
    s.diagnostics = options.diagnostics;
    s.source = options.source;
    s.checking = options.check;
    if (s.diagnostics != nullptr && s.source == nullptr) {
      own_ = std::make_unique<SourceTracker>();
      s.source = own_.get();
    }
  }
  ~OptionsScope() {
    s_.diagnostics = diagnostics_;
    s_.source = source_;
    s_.checking = checking_;
  }
  OptionsScope(const OptionsScope&) = delete;
  OptionsScope& operator=(const OptionsScope&) = delete;

 private:
  State& s_;
  DiagnosticSink* diagnostics_;
  SourceTracker* source_;
  bool checking_;
  std::unique_ptr<SourceTracker> own_;
};

}  // namespace

void COMPILE(State& s, int sourceUnit, const CompileOptions& options) {
  const OptionsScope scope(s, options);
  // An in-memory or checking compile hands nothing over: no image, no flag.
  const bool handingOver = options.handover && !options.check;
  // The test execution of each compiled instruction is no calculation: its
  // failures are compile messages, not run-time records.
  struct QuietRuntime {
    State& s;
    RuntimeSink* kept;
    ~QuietRuntime() { s.runtime = kept; }
  } quiet{s, s.runtime};
  s.runtime = nullptr;
  // Every call is a fresh run for the compiled image.
  s.imageMarker = 0;
  s.listingUnit = 0;
  int32_t checkTotal = -1000000;
  int result = 0;
  setupSourceList(s, checkTotal, result);
  if (result != 0) throw ProgramStop(ProgramStop::Reason::SourceList, 0, s.kt);

  compileStartup(s);
  s.kt = 0;
  VALINI(s);
  if (sourceUnit <= 0) return;

  // A run that ends before its image is finished (a fatal message, a failed
  // write, an interrupt) gives up the handover and leaves the previous image.
  struct HandoverGuard {
    State& s;
    ~HandoverGuard() { abandonImage(s); }
  } handover{s};
  const int unit = usableSourceUnit(sourceUnit);
  const int ntasks = std::min(s.nkt, kTasks);
  for (int slot = kSlotListing + 1; slot <= kSlotListing + kTasks; ++slot) {
    ++s.kt;
    if (s.kt > ntasks) continue;
    if (!compileTask(s, unit, handingOver)) return;
  }
  // kt has run past the tasks; leave it on the last one compiled.
  s.kt = std::min(s.kt, kTasks);

  // The process ends only when this run opened the image for writing (a
  // writer that could not has already stopped the run).
  reportOutputFailures(s);
  if (s.imageMarker > 0 && s.channels.isOpen(kUnitImage)) {
    // Where errors are recorded, a plant with an error (a statement dropped,
    // a source that could not be read) is never handed over: the follower
    // keeps the last good image. Without a sink the run ends as it always has.
    if (recording(s) && s.source->errors > 0) {
      abandonImage(s);
      s.imageMarker = 0;
    } else {
      finishImage(s);
      throw ProgramStop(ProgramStop::Reason::ImageWritten, 0, s.kt);
    }
  }
  if (s.traceUnit > 0) s.channels.close(s.traceUnit);
}

}  // namespace tervin
