// Run-time diagnostics: the problem table, the places of the instructions
// taken from a recorded compile, the texts of the records and the log of a
// plant instance with its bounded occurrences and its summary.
#include "diag/runtime.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "state/slotpath.h"

namespace tervin {
namespace {

constexpr RuntimeInfo kRuntimeTable[] = {
#define TERVIN_RUNTIME_ROW(name, severity, code, what) {RuntimeCode::name, Severity::severity, code, what},
    TERVIN_RUNTIME_PROBLEMS(TERVIN_RUNTIME_ROW)
#undef TERVIN_RUNTIME_ROW
};
// runtimeInfo uses the code as row number, so the table needs exactly one row for each enumerator
// before Count.
static_assert(std::size(kRuntimeTable) == static_cast<size_t>(RuntimeCode::Count));

// The names that stand for an intermediate result (T:VAL) and a literal (T:CON), padded to the
// full field so that == matches; operand() shows a role in their place.
constexpr Name8 kTval = {'T', ':', 'V', 'A', 'L', ' ', ' ', ' '};
constexpr Name8 kTcon = {'T', ':', 'C', 'O', 'N', ' ', ' ', ' '};

// The shortest text that reads back as x, with ".0" on whole numbers.
std::string number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  std::string out(buf, ec == std::errc() ? end : buf);
  // An exponent already marks the text as a real number, so 5 becomes "5.0" but 1e+30 stays as it
  // is.
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The first occurrence of name as a whole name in text from position from.
size_t findName(const std::string& text, const std::string& name, size_t from) {
  // A hit inside a longer name is skipped and the search resumes one character on: A in "AB+A" is
  // rejected at 0, where B follows, and found at 3.
  for (size_t at = text.find(name, from); at != std::string::npos; at = text.find(name, at + 1)) {
    const bool before = at == 0 || !nameChar(text[at - 1]);
    const bool after = at + name.size() >= text.size() || !nameChar(text[at + name.size()]);
    if (before && after) return at;
  }
  return std::string::npos;
}

std::string nameOf(const Name8& n) { return std::string(trimName(view(n))); }

// An operand as the text says it: its name, or what it is for a literal or an
// intermediate result.
std::string operand(const Name8& n, std::string_view role) {
  // These fields hold no name from the source, so the role ("the divisor") is shown. Roles contain
  // a blank, and build() relies on that to skip the column search for them.
  if (n == kTcon || n == kTval || n == blankName()) return std::string(role);
  return nameOf(n);
}

// The code takes the low 8 bits, the instruction the next 32 and the task the bits from 40 up.
// Going through uint32_t keeps a negative number from spreading its sign over the other parts.
uint64_t summaryKey(int task, int instruction, RuntimeCode c) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(task)) << 40) |
         (static_cast<uint64_t>(static_cast<uint32_t>(instruction)) << 8) | static_cast<uint64_t>(c);
}
// Task in the upper 16 bits, instruction in the lower: task 2, instruction 5 gives 0x20005.
// Instruction numbers must stay below 65536 to remain distinct.
uint32_t placeKey(int task, int instruction) {
  return (static_cast<uint32_t>(task) << 16) | static_cast<uint32_t>(instruction & 0xFFFF);
}

constexpr const char* kSteamNames[] = {"HSLP", "HSVP", "PSLT", "TSLP", "HPT"};
// Operations 19 to 23 index the names in order, so 19 is HSLP and 23 is HPT, the one whose text
// also shows a second operand, the temperature.
const char* steamName(int op) { return op >= 19 && op <= 23 ? kSteamNames[op - 19] : "steam function"; }

}  // namespace

const RuntimeInfo& runtimeInfo(RuntimeCode c) {
  // Count or a larger value falls back to row 0, division by zero, rather than reading past the
  // table.
  const size_t i = static_cast<size_t>(c);
  return kRuntimeTable[i < std::size(kRuntimeTable) ? i : 0];
}

const RuntimeInfo* runtimeTable(int& count) {
  count = static_cast<int>(std::size(kRuntimeTable));
  return kRuntimeTable;
}

// With a place the text starts "file:line:col"; without one it reads like "task 3 instruction 12:
// runtime-error: ...". A column of 0 means unknown and is left out.
std::string formatRuntime(const RuntimeDiagnostic& r) {
  const Diagnostic& d = r.d;
  std::string out = d.file.empty() ? "task " + std::to_string(d.task) : d.file;
  if (d.line > 0) {
    out += ':' + std::to_string(d.line);
    if (d.column > 0) out += ':' + std::to_string(d.column);
  } else {
    out += " instruction " + std::to_string(r.instruction);
  }
  out += d.severity == Severity::Error ? ": runtime-error: " : ": runtime-warning: ";
  out += d.text;
  if (!d.hint.empty()) out += "; " + d.hint;
  out += " [" + d.code + "]";
  return out;
}

void RuntimeLog::placeStatements(const State& s, const SourceTracker& t) {
  // where_ holds indices into places_, so both must be emptied together before new statements are
  // added.
  forgetStatements();
  for (const StatementLog& log : t.statements) {
    // A statement that added no instructions cannot fail at run time and needs no place.
    if (log.task < 1 || log.task > kTasks || log.after.npt <= log.before.npt) continue;
    StatementPlace p;
    p.file = slotPath(s, log.slot);
    p.slot = log.slot;
    const CharPos at = log.at(1);
    p.line = at.line;
    p.column = at.column;
    p.text = log.text;
    // The text before the first '='. Without one, find gives npos and the whole statement becomes
    // the target.
    p.target = p.text.substr(0, std::min(p.text.find('='), p.text.size()));
    p.pos = log.pos;
    places_.push_back(std::move(p));
    // The statement owns the instructions added between the two counts: npt 4 before and 7 after
    // gives 5, 6 and 7. All of them map to the entry just pushed, by index, because the vector may
    // move its elements as it grows.
    for (int k = std::max(log.before.npt, 0) + 1; k <= std::min(log.after.npt, kMaxInst); ++k)
      where_[placeKey(log.task, k)] = places_.size() - 1;
  }
}

// Null when the instruction has no recorded statement. The pointer holds only until the places are
// next taken or forgotten.
const StatementPlace* RuntimeLog::place(int task, int instruction) const {
  const auto it = where_.find(placeKey(task, instruction));
  return it == where_.end() ? nullptr : &places_[it->second];
}

void RuntimeLog::report(const State&, const RuntimeEvent& e) {
  const uint64_t key = summaryKey(e.task, e.instruction, e.code);
  // The index offered is that of the row about to be added; for a known key try_emplace leaves the
  // stored index alone and reports added as false.
  const auto [it, added] = index_.try_emplace(key, summary_.size());
  if (added) {
    // The count starts at 0 because the increment below also counts this first event. summary_ and
    // firsts_ grow together, so row i of one belongs to row i of the other.
    summary_.push_back({e.code, e.task, e.instruction, 0, scan_, scan_});
    firsts_.push_back({e, scan_});
  }
  Summary& row = summary_[it->second];
  ++row.count;
  row.lastScan = scan_;
  // Past the bound an event only raises dropped_. Its summary row was updated above, and the first
  // event of a row is held in firsts_ whatever the bound.
  if (kept_.size() < kMaxKept) {
    kept_.push_back({e, scan_});
  } else {
    ++dropped_;
  }
}

// An index past the end gives a default record, not an error.
RuntimeDiagnostic RuntimeLog::get(size_t i) const { return i < kept_.size() ? build(kept_[i]) : RuntimeDiagnostic{}; }

RuntimeDiagnostic RuntimeLog::first(size_t i) const {
  return i < firsts_.size() ? build(firsts_[i]) : RuntimeDiagnostic{};
}

// Texts are built on request, so report() only stores the raw event. The place is looked up now as
// well: a record asked for after the statements were replaced or forgotten shows the current
// places.
RuntimeDiagnostic RuntimeLog::build(const Kept& k) const {
  const RuntimeEvent& e = k.e;
  const RuntimeInfo& info = runtimeInfo(e.code);
  RuntimeDiagnostic r;
  r.instruction = e.instruction;
  r.a = e.a;
  r.b = e.b;
  r.scan = k.scan;
  Diagnostic& d = r.d;
  d.severity = info.severity;
  d.code = std::string(info.code);
  d.task = e.task;
  const StatementPlace* p = place(e.task, e.instruction);
  // The statement's target when it is known, else the instruction's result.
  const bool intermediate = e.target == kTval;
  // The statement's own target is preferred because the instruction may only store an intermediate
  // result, whose field holds no name from the source.
  const std::string target = p != nullptr && !p->target.empty() ? p->target : nameOf(e.target);
  r.symbol = target;
  std::string subject;  // the operand the text is about, for the column
  const std::string a = number(e.a), b = number(e.b), res = number(e.result);
  // What becomes of the target after a failure that stores nothing.
  const std::string keeps = intermediate ? target + " is computed from an intermediate result's last value"
                                         : target + " keeps " + res;
  // Starts from the table's wording. Some cases append to it, giving for example "division by
  // zero: B is 0.0; X keeps 3.5"; others replace it to name the function or curve.
  std::string text(info.what);
  switch (e.code) {
    case RuntimeCode::DivisionByZero:
      subject = operand(e.nameB, "the divisor");
      text += ": " + subject + " is " + b + "; " + keeps;
      d.hint = "test the divisor before dividing (IF ... GO TO), or the result stays stale";
      break;
    case RuntimeCode::PowerOverflow:
      subject = operand(e.nameA, "the base");
      text += ": " + subject + " is " + a + ", the exponent " + b + "; " + keeps;
      break;
    case RuntimeCode::LogOfNonPositive:
      subject = operand(e.nameA, "the argument");
      // Operation 5 is a power, which can also end in this code; the text then speaks of base and
      // exponent instead of a logarithm.
      if (e.op == 5) {
        text = "power of a base <= 0 with a fractional exponent: " + subject + " is " + a + ", the exponent " +
               b + "; " + keeps;
      } else {
        text += ": " + subject + " is " + a + "; " + keeps;
      }
      break;
    case RuntimeCode::ExpOverflow:
      subject = operand(e.nameA, "the argument");
      // As above, a power (operation 5) that exceeds the exponential's limit is described as a
      // power, with its exponent.
      if (e.op == 5) {
        text = "power above the exponential's limit: " + subject + " is " + a + ", the exponent " + b + "; " +
               keeps;
      } else {
        text += ": " + subject + " is " + a + "; " + keeps;
      }
      break;
    case RuntimeCode::SqrtOfNegative:
      subject = operand(e.nameA, "the argument");
      text += ": " + subject + " is " + a + "; " + keeps;
      break;
    case RuntimeCode::Log10OfNonPositive:
      subject = operand(e.nameA, "the argument");
      text += ": " + subject + " is " + a + "; " + keeps + " and its quality word does not show it";
      break;
    case RuntimeCode::SteamUnresolved:
      subject = operand(e.nameA, "the input");
      // Only operation 23 has a second input, so b is shown for it alone.
      text = std::string(steamName(e.op)) + ": no steam state for " + subject + " = " + a +
             (e.op == 23 ? ", " + operand(e.nameB, "the temperature") + " = " + b : std::string()) + "; " +
             res + " is stored with status 6 in its quality word";
      break;
    case RuntimeCode::SteamInputClamped:
      subject = operand(e.nameA, "the input");
      text = std::string(steamName(e.op)) + ": " + subject + " = " + a +
             (e.op == 23 ? ", " + operand(e.nameB, "the temperature") + " = " + b : std::string()) +
             " is outside the steam table (up to 1019.72 ata and 800 deg C); the property of the clamped state, " +
             res + ", is stored, its quality word does not show it";
      d.hint = "pressures are gauge kgf/cm2 (MPa under INDX(25)), temperatures deg C";
      break;
    case RuntimeCode::SteamSaturationRange:
      subject = operand(e.nameA, "the input");
      text = std::string(steamName(e.op)) + ": " + subject + " = " + a +
             " is off the saturation line (up to 224.99 ata, 373.946 deg C); the critical point's " + res +
             " is stored, its quality word does not show it";
      d.hint = "pressures are gauge kgf/cm2 (MPa under INDX(25)), temperatures deg C";
      break;
    case RuntimeCode::NoSuchCurve:
      // No operand is named here; the function's own name serves as subject, so the column points
      // at the call.
      subject = "FUNC3";
      text = "FUNC3 curve " + number(e.extra) + " does not exist; " + res + " is stored, its quality word does not show it";
      d.hint = "the curves are 1 to 14 and 21 to 38";
      break;
    case RuntimeCode::CurveInputClamped:
      subject = "FUNC3";
      text = "FUNC3 curve " + number(e.extra) + ": x = " + a + ", y = " + b +
             " is outside the curve's range; the value at its end, " + res + ", is stored";
      d.hint = "check the unit of the curve's inputs";
      break;
    case RuntimeCode::TableExtrapolated:
      subject = operand(e.nameA, "the argument");
      // In both table cases nameB holds the table function's name and not an operand; nameA is the
      // argument.
      text = "table function " + nameOf(e.nameB) + ": " + subject + " = " + a + " is outside its points (" + number(e.lo) +
             " to " + number(e.hi) + "); extrapolated to " + res;
      break;
    case RuntimeCode::TableDegenerate:
      subject = operand(e.nameA, "the argument");
      text = "table function " + nameOf(e.nameB) + " has no segment at " + subject + " = " + a +
             " (equal abscissas or no points); " + res + " is stored";
      break;
    // Count is not a problem; the case only completes the switch over the enum.
    case RuntimeCode::Count: break;
  }
  d.text = std::move(text);
  if (p != nullptr) {
    d.file = p->file;
    d.slot = p->slot;
    d.line = p->line;
    d.column = p->column;
    d.statement = p->text;
    // The operand the text is about, when the statement names it.
    if (!subject.empty() && subject.find(' ') == std::string::npos) {
      const size_t eq = p->text.find('=');
      // The search starts after the '=' so that an operand with the target's name is found on the
      // right: in "A=A+1" it gives index 2, not 0.
      const size_t at = findName(p->text, subject, eq == std::string::npos ? 0 : eq + 1);
      // pos runs parallel to the text, one entry per character. An operand on another source line
      // keeps the statement's column, since d.line stays at the statement's first line.
      if (at != std::string::npos && at < p->pos.size() && p->pos[at].line == p->line) d.column = p->pos[at].column;
    }
  }
  return r;
}

}  // namespace tervin
