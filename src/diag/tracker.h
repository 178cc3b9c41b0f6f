// The source tracker: where in the source the items a diagnostic names are,
// and the routines that record diagnostics of a compile (raise, note). A
// SourceTracker exists only while a compile runs with a diagnostics sink
// attached; without one every routine here does nothing and allocates
// nothing, and raise() is exactly MESS.
//
// Positions: the readers tell the tracker which file (slot) and line they
// are reading; the compile driver keeps, for each character of the assembled
// statement text (blanks removed, "?" continuations joined), the line and
// column it came from. A span names the offending item in statement
// positions while a statement is compiled, else in columns of the line read.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diagnostics.h"
#include "diag/nearest.h"
#include "diag/problems.h"
#include "state/state.h"

namespace tervin {

// Positions 1..N of the statement text, inclusive; 0 for "the default": the
// current token, else the whole statement (or the whole line read).
struct Span {
  int from = 0, to = 0;
};

struct CharPos {
  int32_t line = 0;
  int32_t column = 0;
};

// Table counts of a task, taken before and after each statement: entry k of
// a table was added by the statement whose before < k <= after.
struct TableCounts {
  int32_t nlab = 0, ngo = 0, nif = 0, nsym = 0, ncons = 0, nf1 = 0, nc = 0, npt = 0;
};
TableCounts countsOf(const Task& t);

// One statement as the compile driver assembled it.
struct StatementLog {
  int task = 0;
  int slot = 0;
  int line = 0, lastLine = 0;  // the lines it spans ("?" continuations)
  std::string text;      // assembled text, before a label split
  std::vector<CharPos> pos;  // pos[i] is where text[i] came from
  TableCounts before, after;
  int errors = 0;        // errors recorded while it compiled
  // Source position of statement position p (1-based; clamped).
  CharPos at(int p) const;
};

class SourceTracker {
 public:
  // ---- The file being read ----
  int slot = 0;        // slot of the file (0: EXFORM.DAT or the source list)
  std::string file;    // its path as named
  int line = 0;        // number of the record last read
  // ---- Source list: where each slot was named ----
  std::string listFile;
  std::array<int32_t, kSlots + 1> slotLine{};
  std::array<int32_t, kSlots + 1> slotColumn{};
  // ---- Value name file: the line that named each point's tag ----
  std::array<int32_t, kPoints + 1> tagLine{};
  std::string namesFile;
  // ---- The statement being compiled ----
  bool inStatement = false;
  int stmtLine = 0;
  int mapLength = 0;
  std::array<CharPos, kStmtChars + 2> map{};  // statement position -> source
  int tokenFrom = 0, tokenTo = 0;             // the scanner's current token
  std::array<int16_t, kMaxQueue + 3> queueFrom{}, queueTo{};  // token of each queue slot
  Span span;                                  // set by raise() for MESS
  Problem pending = Problem::None;
  std::string_view pendingHint;
  std::array<std::string_view, 3> pendingItems{};
  int pendingItemCount = 0;
  // ---- What the compile found ----
  std::vector<StatementLog> statements;
  int errors = 0;
};

// Where a diagnostic points: the file with its slot, the line (0: none), and
// whether spans are positions of the statement being compiled or columns of
// the line.
struct Location {
  std::string_view file;
  int slot = 0;
  int line = 0;
  bool inStatement = false;
};
// Where the reader and the compile driver are now.
Location here(const SourceTracker& t);

// True while a compile records diagnostics.
inline bool recording(const State& s) { return s.source != nullptr && s.diagnostics != nullptr; }

// Reports message n of problem p through MESS; when recording, first records
// the diagnostic at span with the items (default: the text without blanks)
// and the hint. Exactly MESS(s, n, text) otherwise.
void raise(State& s, Problem p, std::string_view text, Span span = {},
           std::initializer_list<std::string_view> items = {}, std::string_view hint = {});
// Records a warning (or a reading error) that the system itself does not
// report; nothing when not recording.
void note(State& s, Problem p, Span span, std::initializer_list<std::string_view> items,
          std::string_view hint = {});
// The same at an explicit location.
void noteAt(State& s, const Location& at, Problem p, Span span,
            std::initializer_list<std::string_view> items, std::string_view hint = {});
// Records message n raised by MESS (called by MESS itself).
void recordMessage(State& s, int n, std::string_view text);

// Reader side: the file of a slot is being read from its first line.
void trackFile(State& s, int slot, std::string_view path);
// The same for the file named in slot.
void trackSlot(State& s, int slot);
// One more record of the current file was read.
inline void trackLine(State& s) {
  if (s.source != nullptr) ++s.source->line;
}
// The scanner's token at statement positions from..to.
inline void trackToken(State& s, int from, int to) {
  if (s.source != nullptr) {
    s.source->tokenFrom = from;
    s.source->tokenTo = to;
  }
}

// The file named for slot cannot be used (role: "control file", "task 1
// source", ...): a warning at the source list line that named the slot.
// noteSlotFile takes why from the open that failed (Channels::openFailure)
// and, for a file that does not exist, suggests the nearest file name of its
// directory. detail fills a
// third "{}" of the problem's text (the system error of an output that
// cannot be created).
void noteAtSlot(State& s, Problem p, int slot, std::string_view role, std::string_view hint = {},
                std::string_view detail = {});
void noteSlotFile(State& s, int slot, std::string_view role);

// Why an open of path (as named, resolved against the plant directory) just
// failed, in words: "does not exist", "is a directory", or "cannot be read: "
// and the system's error of that open.
std::string whyUnread(const State& s, std::string_view path);

}  // namespace tervin
