// Diagnostics of a compile: the problems the compile can name, each with its
// stable code, severity, message number and our own text (independent of the
// control file's message texts), and the source positions they are reported
// at. A SourceTracker exists only while a compile runs with a diagnostics
// sink attached; without one every routine here does nothing and allocates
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

#include "tervin/diagnostics.h"
#include "tervin/state.h"

namespace tervin {

enum class Problem : uint8_t {
  None,
  // Compile messages of the system.
  StatementOutsideSection, UnknownSection, BadValueLine, BadConsLine, BadFuncLine,
  MissingOperator, BadCharacter, UnknownTag, DuplicateConstant, DuplicateFunction,
  LiteralTableFull, FunctionTableFull, ConstantTableFull, SymbolTableFull, LabelTableFull,
  GotoTableFull, IfTableFull, TokenQueueFull, TemporariesExhausted, OrdinateCount,
  MissingEquals, MalformedIf, UnmatchedParenthesis, CallInstructionTableFull, StatementTooLong,
  InstructionTableFull, MalformedExpression, MalformedArguments, NameTooLong, UndefinedName,
  TestDivisionByZero, TestSqrtNegative, TestLogNotPositive, TestPowerRange,
  // Reading failures that end the compile.
  NoExform, NoSourceList, SlotOutOfRange, CheckTotal,
  // Warnings found while reading and compiling.
  MissingFile, FileIsDirectory, UnreadableFile, OutputNotWritable, ListingNotWritten,
  TraceNotWritten, SourceLineIgnored,
  DuplicateSlot, SlotClear, NoMessageTexts, MessagesIgnored, MessageSeparator, IndxWithoutValue,
  UnknownControlKeyword, CapacityAboveLimit, NameSeparator, TagTooLong, PointOutOfRange,
  NameWithoutPoint, BadValueField, ValueSeparator, ValuesPastEnd, EmptyTask, IgnoredAfterEnd,
  SectionSpelling, ExponentWithoutDigits, ConstantOutOfRange, LabelWithoutColon, FuncLineDropped,
  IfOperandNumber, IgnoredAfterColon,
  // Warnings of the checker over the compiled tables.
  UndefinedLabel, JumpLeavesTask, JumpToSelf, JumpNeverTested, UnusedLabel, DuplicateLabel, UnusedFunction,
  DescendingAbscissas, DuplicateTag, PointWrittenTwice, ReadBeforeWrite, RelationCase,
  IfRelation, CaseMismatch,
  Count
};

struct ProblemInfo {
  Problem problem;
  int message;  // the system's message number; 0 for a problem it does not report
  Severity severity;
  std::string_view code;  // stable kebab-case code
  std::string_view text;  // "{}" stand for the items, in order
};

// The table of every problem, indexed by Problem.
const ProblemInfo& problemInfo(Problem p);
// Every entry, for documentation and tests.
const ProblemInfo* problemTable(int& count);
// The problem a bare MESS(n) stands for when its raiser named none.
Problem defaultProblem(int message);

// A record of problem p with its severity, code, message number and text
// (the items filling the text's "{}"); where it is has still to be filled in.
Diagnostic problemDiagnostic(Problem p, std::initializer_list<std::string_view> items,
                             std::string_view hint = {});

// Fills the "{}" of a template with the items in order.
std::string fillText(std::string_view tmpl, std::initializer_list<std::string_view> items);
// A name field of the system (8 characters, blank padded) without its blanks.
std::string_view trimName(std::string_view field);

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
// noteSlotFile finds out why with fileProblem and, for a file that does not
// exist, suggests the nearest file name of its directory. detail fills a
// third "{}" of the problem's text (the system error of an output that
// cannot be created).
void noteAtSlot(State& s, Problem p, int slot, std::string_view role, std::string_view hint = {},
                std::string_view detail = {});
void noteSlotFile(State& s, int slot, std::string_view role);

// Why a named file could not be read: Missing, Directory or Unreadable
// (None when it can be read).
Problem fileProblem(std::string_view path);
// The same in words, after an open of path (as named, resolved against the
// plant directory) failed: "does not exist", "is a directory", or "cannot be
// read: " and the system's error of that open.
std::string whyUnread(const State& s, std::string_view path);

// "did you mean 'X'?" for the nearest of the candidates by edit distance
// (case differences cost little), or "" when none is near enough.
class Nearest {
 public:
  explicit Nearest(std::string_view name) : name_(name) {}
  void offer(std::string_view candidate);
  // Offers the tags of points 1..NVALUE.
  void offerTags(const State& s);
  std::string hint() const;
  const std::string& best() const { return best_; }

 private:
  std::string name_;
  std::string best_;
  int bestCost_ = 1 << 30;
};
// Edit distance (adjacent transpositions count once); a difference only in
// case costs 1 per name, other edits 2 each.
int editCost(std::string_view a, std::string_view b);

}  // namespace tervin
