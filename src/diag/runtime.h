// Run-time diagnostics: one record for every operation that failed or gave a
// made-up number while a task ran (a division by zero, a steam input clamped
// into range, a curve that does not exist, ...), placed at the file, line and
// column of the statement the instruction belongs to.
//
// The executor raises a RuntimeEvent into State::runtime from its cold paths
// only; with no sink attached (the faithful face) nothing is raised, built or
// allocated, and the numbers are the same either way. RuntimeLog is the sink
// of a plant instance: it keeps every occurrence up to a bound since the last
// clear, and one summary row per instruction and problem (count, first and
// last scan) however long a replay runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "diag/tracker.h"
#include "diag/diagnostics.h"
#include "state/state.h"

namespace tervin {

// X(name, severity, code, what): every run-time problem with its severity
// (Error: the operation failed or its number is not a property of its
// inputs; Warning: a number from a range rule), its stable code and the
// first words of its text.
#define TERVIN_RUNTIME_PROBLEMS(X)                                                         \
  X(DivisionByZero, Error, "division-by-zero", "division by zero")                         \
  X(PowerOverflow, Error, "power-overflow", "power above 1e30")                            \
  X(LogOfNonPositive, Error, "log-of-non-positive", "logarithm of a value <= 0")           \
  X(ExpOverflow, Error, "exp-overflow", "exponential of an argument above 80")             \
  X(SqrtOfNegative, Error, "sqrt-of-negative", "square root of a negative value")          \
  X(Log10OfNonPositive, Error, "log10-of-non-positive", "ALOG10 of a value <= 0")          \
  X(SteamUnresolved, Error, "steam-unresolved", "steam function without a state")          \
  X(SteamInputClamped, Warning, "steam-input-clamped", "steam input out of range")         \
  X(SteamSaturationRange, Warning, "steam-saturation-range", "outside the saturation line") \
  X(NoSuchCurve, Error, "no-such-curve", "no such curve")                                  \
  X(CurveInputClamped, Warning, "curve-input-clamped", "curve input out of range")         \
  X(TableExtrapolated, Warning, "table-extrapolated", "table function outside its points") \
  X(TableDegenerate, Error, "table-degenerate", "table function without a segment")

enum class RuntimeCode : uint8_t {
#define TERVIN_RUNTIME_ENUM(name, severity, code, what) name,
  TERVIN_RUNTIME_PROBLEMS(TERVIN_RUNTIME_ENUM)
#undef TERVIN_RUNTIME_ENUM
      Count
};

struct RuntimeInfo {
  RuntimeCode problem;
  Severity severity;
  std::string_view code;
  std::string_view what;
};
const RuntimeInfo& runtimeInfo(RuntimeCode c);
// Every entry, for documentation and tests.
const RuntimeInfo* runtimeTable(int& count);

// What the executor knows when something fails.
struct RuntimeEvent {
  RuntimeCode code = RuntimeCode::DivisionByZero;
  int task = 0;
  int instruction = 0;
  int op = 0;
  double a = 0.0, b = 0.0;  // the operand values
  double result = 0.0;      // what was stored, or the value the target keeps
  bool stored = false;      // result was stored (false: the target kept it)
  Name8 nameA = blankName(), nameB = blankName(), target = blankName();
  double extra = 0.0;       // the curve number of FUNC3
  double lo = 0.0, hi = 0.0;  // a table function's first and last abscissa
};

// Where the executor sends its events.
struct RuntimeSink {
  virtual ~RuntimeSink() = default;
  virtual void report(const State& s, const RuntimeEvent& e) = 0;
  // A recorded compile has built the tables: where its statements are.
  virtual void placeStatements(const State& s, const SourceTracker& t) = 0;
};

// One run-time diagnostic: the compile diagnostic's fields plus what ran.
struct RuntimeDiagnostic {
  Diagnostic d;          // file, line, column, severity, code, text, hint, statement, task
  int instruction = 0;   // instruction of the task
  std::string symbol;    // the point or symbol concerned (the statement's target)
  double a = 0.0, b = 0.0;
  int64_t scan = 0;      // the scan it happened in (1 = the first calculation)
};

// "file:line:col: runtime-error: text [code]".
std::string formatRuntime(const RuntimeDiagnostic& r);

// Source positions of the instructions, taken from a recorded compile.
struct StatementPlace {
  std::string file;
  int slot = 0, line = 0, column = 0;
  std::string text;    // the statement as assembled
  std::string target;  // its target's name
  std::vector<CharPos> pos;  // where each character of text came from
};

class RuntimeLog final : public RuntimeSink {
 public:
  struct Summary {
    RuntimeCode code;
    int task = 0, instruction = 0;
    int64_t count = 0, firstScan = 0, lastScan = 0;
  };

  // Occurrences kept since the last clear; past it only the summary counts.
  static constexpr size_t kMaxKept = 10000;

  void report(const State& s, const RuntimeEvent& e) override;

  // Takes the statements' places from a recorded compile (and forgets the
  // earlier ones); without one, records name the task and instruction only.
  void placeStatements(const State& s, const SourceTracker& t) override;
  void forgetStatements() { places_.clear(), where_.clear(); }

  void beginScan() { ++scan_; }
  int64_t scan() const { return scan_; }

  size_t count() const { return kept_.size(); }
  int64_t dropped() const { return dropped_; }
  // Occurrence i (0-based), built from what was kept.
  RuntimeDiagnostic get(size_t i) const;
  const std::vector<Summary>& summary() const { return summary_; }
  // The first occurrence of summary row i, as get() builds it.
  RuntimeDiagnostic first(size_t i) const;
  const StatementPlace* place(int task, int instruction) const;

  // Forgets the occurrences; keep the summary and the scan counter.
  void clear() { kept_.clear(), dropped_ = 0; }
  // Forgets everything, the scan counter too.
  void reset() { clear(), summary_.clear(), firsts_.clear(), index_.clear(), scan_ = 0; }

 private:
  struct Kept {
    RuntimeEvent e;
    int64_t scan;
  };
  RuntimeDiagnostic build(const Kept& k) const;

  std::vector<Kept> kept_;
  int64_t dropped_ = 0;
  std::vector<Summary> summary_;
  std::vector<Kept> firsts_;  // the first occurrence of each summary row
  std::unordered_map<uint64_t, size_t> index_;  // (task, instruction, code) -> summary row
  std::vector<StatementPlace> places_;
  std::unordered_map<uint32_t, size_t> where_;  // (task, instruction) -> place
  int64_t scan_ = 0;
};

}  // namespace tervin
