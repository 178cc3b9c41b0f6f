// Recording of compile diagnostics: the table of problems with their codes
// and texts, the positions of the items they name, the "did you mean"
// suggestions, and the probe that tells why a named file cannot be read.
#include "frontend/record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "frontend/mess.h"
#include "frontend/slotpath.h"

namespace tervin {
namespace {

using S = Severity;
using P = Problem;

// Our own texts: a control file that names no message texts changes nothing
// here. Items fill the "{}" in order.
constexpr ProblemInfo kProblems[] = {
    {P::None, 0, S::Note, "", ""},
    {P::StatementOutsideSection, 1, S::Error, "statement-outside-section",
     "statement before any section keyword (*VALUE, *CONS, *FUNC or *FORM)"},
    {P::UnknownSection, 1, S::Error, "unknown-section", "'{}' is no section keyword"},
    {P::BadValueLine, 1, S::Error, "bad-value-line",
     "malformed *VALUE pair '{}': write NEW=OLD, pairs separated by commas"},
    {P::BadConsLine, 1, S::Error, "bad-cons-line",
     "malformed *CONS definition '{}': write NAME=number, definitions separated by commas"},
    {P::BadFuncLine, 1, S::Error, "bad-func-line",
     "malformed *FUNC line at '{}': write NAME/x1,x2,.../ and on the next line =/y1,y2,.../"},
    {P::MissingOperator, 1, S::Error, "missing-operator", "missing operator before '{}'"},
    {P::BadCharacter, 1, S::Error, "bad-character", "'{}' cannot stand in a formula"},
    {P::UnknownTag, 2, S::Error, "unknown-tag", "*VALUE pair names '{}', which is no point's tag"},
    {P::DuplicateConstant, 3, S::Error, "duplicate-constant", "constant '{}' is defined twice"},
    {P::DuplicateFunction, 3, S::Error, "duplicate-function",
     "table function '{}' is defined twice"},
    {P::LiteralTableFull, 4, S::Error, "literal-table-full",
     "too many different numbers in the task at '{}' (literal table TCON full)"},
    {P::FunctionTableFull, 5, S::Error, "function-table-full",
     "table function storage full at '{}' (FUNCN or FUNCD)"},
    {P::ConstantTableFull, 6, S::Error, "constant-table-full",
     "too many named constants at '{}' (CONS table full)"},
    {P::SymbolTableFull, 7, S::Error, "symbol-table-full",
     "too many symbols at '{}' (SYM table full)"},
    {P::LabelTableFull, 8, S::Error, "label-table-full", "too many labels in the task"},
    {P::GotoTableFull, 8, S::Error, "goto-table-full", "too many GO TO statements in the task"},
    {P::IfTableFull, 8, S::Error, "if-table-full", "too many IF statements in the task"},
    {P::TokenQueueFull, 9, S::Error, "token-queue-full",
     "statement too long at '{}' (token queue BUFF full)"},
    {P::TemporariesExhausted, 10, S::Error, "temporaries-exhausted",
     "expression too complex (temporaries TVAL exhausted)"},
    {P::OrdinateCount, 11, S::Error, "ordinate-count",
     "the ordinates of '{}' are not as many as its abscissas"},
    {P::MissingEquals, 12, S::Error, "missing-equals", "no '=' after the target of the formula"},
    {P::MalformedIf, 13, S::Error, "malformed-if", "malformed IF statement: {}"},
    {P::UnmatchedParenthesis, 13, S::Error, "unmatched-parenthesis",
     "')' without a matching '('"},
    {P::CallInstructionTableFull, 13, S::Error, "instruction-table-full",
     "too many instructions in the task (INST table full inside a function call)"},
    {P::StatementTooLong, 14, S::Error, "statement-too-long",
     "statement longer than 700 characters: the rest is dropped"},
    {P::InstructionTableFull, 15, S::Error, "instruction-table-full",
     "too many instructions in the task (INST table full)"},
    {P::MalformedExpression, 16, S::Error, "malformed-expression", "malformed expression"},
    {P::MalformedArguments, 16, S::Error, "malformed-arguments",
     "malformed argument list of '{}': each argument must be one name or number, optionally "
     "negated, and the count must match"},
    {P::NameTooLong, 17, S::Error, "name-too-long", "name '{}' is longer than 8 characters"},
    {P::UndefinedName, 18, S::Error, "undefined-name", "undefined name '{}'"},
    {P::TestDivisionByZero, 21, S::Warning, "test-division-by-zero",
     "test execution: division by zero by '{}'"},
    {P::TestSqrtNegative, 22, S::Warning, "test-sqrt-negative",
     "test execution: square root of negative '{}'"},
    {P::TestLogNotPositive, 23, S::Warning, "test-log-not-positive",
     "test execution: logarithm of '{}', which is not above zero"},
    {P::TestPowerRange, 24, S::Warning, "test-power-range",
     "test execution: power or exponential of '{}' out of range"},
    {P::NoExform, 0, S::Error, "no-exform",
     "EXFORM.DAT {}: it must name the source list on its first line"},
    {P::NoSourceList, 0, S::Error, "no-source-list", "the source list '{}' {}"},
    {P::SlotOutOfRange, 0, S::Error, "slot-out-of-range",
     "slot {} is above 210: the source list is rejected and nothing is compiled"},
    {P::CheckTotal, 0, S::Error, "check-total",
     "the check total of the source list does not match: every slot is cleared"},
    {P::MissingFile, 0, S::Error, "missing-file", "{} '{}' does not exist"},
    {P::FileIsDirectory, 0, S::Error, "file-is-directory", "{} '{}' is a directory"},
    {P::UnreadableFile, 0, S::Error, "unreadable-file", "{} '{}' cannot be read: {}"},
    {P::OutputNotWritable, 0, S::Warning, "output-not-writable",
     "{} '{}' cannot be created ({}): it is not kept"},
    {P::ListingNotWritten, 0, S::Warning, "listing-not-written",
     "the listing was not written completely: {}: {}"},
    {P::TraceNotWritten, 0, S::Warning, "trace-not-written",
     "the comment trace was not written completely: {}: {}"},
    {P::SourceLineIgnored, 0, S::Warning, "source-line-ignored",
     "line does not start with the slot number: it names no file, or the wrong slot"},
    {P::DuplicateSlot, 0, S::Warning, "duplicate-slot",
     "slot {} is named again: '{}' replaces '{}'"},
    {P::SlotClear, 0, S::Warning, "slot-clear",
     "slot 206 clears slots 101 to 200: no task source, value file, control file or listing "
     "is used"},
    {P::NoMessageTexts, 0, S::Warning, "no-message-texts",
     "the message section names no message: every compile error is ignored and compiling "
     "goes on"},
    {P::MessagesIgnored, 0, S::Warning, "messages-ignored",
     "the message section names messages up to {} only: messages {} to 18 are ignored and "
     "compiling goes on after them"},
    {P::MessageSeparator, 0, S::Warning, "message-separator",
     "'{}' ends the message number and is lost from the text: write '{}:{}'"},
    {P::IndxWithoutValue, 0, S::Warning, "indx-without-value",
     "INDX {} has no value: the control word is set to 0"},
    {P::UnknownControlKeyword, 0, S::Warning, "unknown-control-keyword",
     "'{}' is no capacity keyword (VALUE, CONS, SYM, FUNCN, FUNCD, INST, TCON, TVAL, BUFF) nor "
     "INDX: the line is ignored"},
    {P::CapacityAboveLimit, 0, S::Warning, "capacity-above-limit",
     "{} {} is above its limit: {} is used"},
    {P::NameSeparator, 0, S::Warning, "name-separator",
     "'{}' ends the point number and is lost from the tag: write a comma after the number"},
    {P::TagTooLong, 0, S::Warning, "tag-too-long",
     "tag '{}' is longer than 8 characters: formulas know it as '{}'"},
    {P::PointOutOfRange, 0, S::Warning, "point-out-of-range",
     "point {} is outside 1..{} (NVALUE): the line is ignored"},
    {P::NameWithoutPoint, 0, S::Warning, "name-without-point",
     "tag line without a point number before any numbered line: it is ignored"},
    {P::BadValueField, 0, S::Warning, "bad-value-field",
     "'{}' is not a number: the field splits and every later value of the line shifts"},
    {P::ValueSeparator, 0, S::Warning, "value-separator",
     "the point number is not followed by a comma: '{}' is read as point {}"},
    {P::ValuesPastEnd, 0, S::Warning, "values-past-end",
     "values after point {} (NVALUE) are dropped"},
    {P::EmptyTask, 0, S::Warning, "empty-task",
     "the source of task {} compiles to no instruction: the task does nothing"},
    {P::IgnoredAfterEnd, 0, S::Warning, "ignored-after-end",
     "statement ignored: it follows {}"},
    {P::SectionSpelling, 0, S::Warning, "section-spelling",
     "'{}' is read as '{}': only '*' and the first two letters count"},
    {P::ExponentWithoutDigits, 0, S::Warning, "exponent-without-digits",
     "exponent without digits in '{}': the number reads as {}"},
    {P::ConstantOutOfRange, 0, S::Warning, "constant-out-of-range",
     "number '{}' is outside the single-precision range: it reads as {}"},
    {P::LabelWithoutColon, 0, S::Warning, "label-without-colon",
     "'{}' has no '=' and is taken for the label '{}': it never runs"},
    {P::FuncLineDropped, 0, S::Warning, "func-line-dropped",
     "*FUNC line '{}' holds no '/' and is taken for a label: its values are lost"},
    {P::IfOperandNumber, 0, S::Warning, "if-operand-number",
     "IF operand '{}' does not start with a name and is read as the number {}"},
    {P::IgnoredAfterColon, 0, S::Warning, "ignored-after-colon",
     "'{}' after the label '{}' holds no '=' and is ignored"},
    {P::UndefinedLabel, 0, S::Warning, "undefined-label",
     "jump to undefined label '{}': taking it ends the task"},
    {P::JumpLeavesTask, 0, S::Warning, "jump-leaves-task",
     "label '{}' follows the last instruction: the jump ends the task"},
    {P::JumpToSelf, 0, S::Warning, "jump-to-self",
     "jump to '{}' lands on the instruction it follows and is never taken: the loop runs once"},
    {P::JumpNeverTested, 0, S::Warning, "jump-never-tested",
     "the jump to '{}' stands before the first instruction of the task and is never tested"},
    {P::UnusedLabel, 0, S::Warning, "unused-label", "label '{}' is never jumped to"},
    {P::DuplicateLabel, 0, S::Warning, "duplicate-label",
     "label '{}' is defined again: every jump goes to the first"},
    {P::UnusedFunction, 0, S::Warning, "unused-function", "table function '{}' is never used"},
    {P::DescendingAbscissas, 0, S::Warning, "descending-abscissas",
     "abscissas of '{}' are not ascending ({} after {}): the table gives wrong values"},
    {P::DuplicateTag, 0, S::Warning, "duplicate-tag",
     "points {} and {} have the same tag '{}': formulas and the host see point {}"},
    {P::PointWrittenTwice, 0, S::Warning, "point-written-by-two-tasks",
     "point '{}' is written by task {} and task {}"},
    {P::ReadBeforeWrite, 0, S::Warning, "read-before-write",
     "symbol '{}' is read before any statement writes it: it starts from 0 and keeps its value "
     "between runs"},
    {P::RelationCase, 0, S::Warning, "relation-case",
     "relation word '{}' is not upper case: IF always gives 0"},
    {P::IfRelation, 0, S::Warning, "if-relation",
     "'{}' is no relation word (GT, GE, EQ, LE, LT): IF always gives 0"},
    {P::CaseMismatch, 0, S::Warning, "case-mismatch",
     "'{}' differs only in case from the {} '{}': it is a symbol of its own"},
};
// kProblems has no written size, so a Problem added without its row, or a row without its Problem,
// stops the build here instead of shifting the lookups of problemInfo.
static_assert(std::size(kProblems) == static_cast<size_t>(Problem::Count));
// Equal counts alone would let two swapped rows through, so each row must also carry the
// enumerator equal to its own index. New rows therefore go at the place of their enumerator, not
// simply at the end.
constexpr bool tableInOrder() {
  for (size_t i = 0; i < std::size(kProblems); ++i)
    if (static_cast<size_t>(kProblems[i].problem) != i) return false;
  return true;
}
static_assert(tableInOrder(), "kProblems must be indexed by Problem");

// Folds A to Z only and leaves every other byte alone, so editCost does not depend on the locale
// and needs no care with negative char values, as std::tolower would.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the item of a diagnostic is: statement positions mapped to the
// source, or columns of the line read.
void locate(const SourceTracker& t, Span span, Diagnostic& d) {
  // Holds for text outside a statement; a statement may span several lines, so its own line
  // replaces this one further down.
  d.line = t.line;
  if (!t.inStatement) {
    // Here the span already counts columns of the line read. The end is exclusive: span 5..7
    // becomes column 5, endColumn 8. A span without a start gives 0 for both, meaning the line as
    // a whole.
    d.column = span.from > 0 ? span.from : 0;
    d.endColumn = span.to >= span.from && span.from > 0 ? span.to + 1 : 0;
    return;
  }
  // An empty map still counts as one position, which keeps the upper bounds of the clamps below
  // from falling under their lower bound of 1.
  const int n = std::max(t.mapLength, 1);
  int from = span.from, to = span.to;
  // A problem raised without a span points at the current token, or at the whole statement when no
  // token has been taken yet.
  if (from <= 0) {
    from = t.tokenFrom > 0 ? t.tokenFrom : 1;
    to = t.tokenFrom > 0 ? t.tokenTo : n;
  }
  // Positions are 1-based and may run past the end, for example at the end-of-statement token.
  // With n = 12, a span 14..15 is pulled back to 12..12; a span whose end lies before its start
  // shrinks to its start.
  const int last = std::min(n, kStmtChars + 1);
  from = std::clamp(from, 1, last);
  to = std::clamp(std::max(to, from), from, last);
  const CharPos a = t.map[static_cast<size_t>(from)];
  const CharPos b = t.map[static_cast<size_t>(to)];
  // A position with no source line of its own falls back on the line recorded for the statement.
  d.line = a.line > 0 ? a.line : t.stmtLine;
  d.column = a.column;
  // An item that continues on another line has no end column that makes sense beside the starting
  // line, so endColumn stays 0 and only the start is given.
  d.endColumn = (b.line == a.line && b.column > 0) ? b.column + 1 : 0;
}

// Builds the diagnostic from the tracker's present state and hands it over. It uses s.source and
// s.diagnostics unchecked, so callers test recording(s) first. Whatever the tracker holds at this
// moment is what gets reported, which is why noteAtSlot changes it around the call.
void send(State& s, Problem p, Span span, std::initializer_list<std::string_view> items,
          std::string_view hint, int message) {
  SourceTracker& t = *s.source;
  Diagnostic d = problemDiagnostic(p, items, hint);
  d.file = t.file;
  d.slot = t.slot;
  locate(t, span, d);
  // Replaces the number from the table: a message that maps to no problem lands on the None row,
  // whose number is 0, and would otherwise lose the number it was raised with.
  d.message = message;
  // Statement text starts at stmt[1]. The clamp keeps the copy within the statement characters
  // even when the map is longer than they are.
  if (t.inStatement) d.statement.assign(&s.stmt[1], static_cast<size_t>(std::clamp(t.mapLength, 0, kStmtChars)));
  // A task is named only while a file above the listing slot is tracked and kt is a valid task
  // number; elsewhere kt says nothing about the text being read, and 0 stands for no task.
  d.task = (s.kt >= 1 && s.kt <= kTasks && t.slot > kSlotListing) ? s.kt : 0;
  // Warnings and notes leave both counters alone. An error inside a statement counts twice over,
  // once for the whole run of the tracker and once for the latest logged statement.
  if (d.severity == Severity::Error) {
    ++t.errors;
    if (!t.statements.empty() && t.inStatement) ++t.statements.back().errors;
  }
  s.diagnostics->report(std::move(d));
}

}  // namespace

// Fills in what depends on the problem alone. File, line, columns and task stay at their defaults,
// so it works without a State; send adds them afterwards.
Diagnostic problemDiagnostic(Problem p, std::initializer_list<std::string_view> items,
                             std::string_view hint) {
  const ProblemInfo& info = problemInfo(p);
  Diagnostic d;
  d.severity = info.severity;
  d.code = std::string(info.code);
  d.message = info.message;
  d.text = fillText(info.text, items);
  d.hint = std::string(hint);
  return d;
}

// A value outside the table falls back on row 0, the None row with empty texts, so the returned
// reference is valid for any input.
const ProblemInfo& problemInfo(Problem p) {
  const auto i = static_cast<size_t>(p);
  return kProblems[i < std::size(kProblems) ? i : 0];
}

// The count includes the None row at index 0. The table is static, so the pointer stays valid for
// the life of the program.
const ProblemInfo* problemTable(int& count) {
  count = static_cast<int>(std::size(kProblems));
  return kProblems;
}

// Several problems share one message number, so the number alone cannot tell them apart: 13 gives
// UnmatchedParenthesis here, though MalformedIf and CallInstructionTableFull carry 13 too. Code
// that knows better goes through raise. Numbers not listed, such as 19 and 20, give None.
Problem defaultProblem(int message) {
  switch (message) {
    case 1: return P::MissingOperator;
    case 2: return P::UnknownTag;
    case 3: return P::DuplicateConstant;
    case 4: return P::LiteralTableFull;
    case 5: return P::FunctionTableFull;
    case 6: return P::ConstantTableFull;
    case 7: return P::SymbolTableFull;
    case 8: return P::LabelTableFull;
    case 9: return P::TokenQueueFull;
    case 10: return P::TemporariesExhausted;
    case 11: return P::OrdinateCount;
    case 12: return P::MissingEquals;
    case 13: return P::UnmatchedParenthesis;
    case 14: return P::StatementTooLong;
    case 15: return P::InstructionTableFull;
    case 16: return P::MalformedExpression;
    case 17: return P::NameTooLong;
    case 18: return P::UndefinedName;
    case 21: return P::TestDivisionByZero;
    case 22: return P::TestSqrtNegative;
    case 23: return P::TestLogNotPositive;
    case 24: return P::TestPowerRange;
    default: return P::None;
  }
}

// One pass over the template: "'{}' is read as '{}'" with AB and ABC gives "'AB' is read as
// 'ABC'". A placeholder without an item disappears and surplus items are ignored, so a caller may
// pass more than the text uses. Inserted items are not scanned again, so a "{}" inside a source
// name survives.
std::string fillText(std::string_view tmpl, std::initializer_list<std::string_view> items) {
  std::string out;
  auto item = items.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      if (item != items.end()) out += *item++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// Leading blanks are dropped, and trailing blanks and NULs, since fixed-width fields may be padded
// with either. The result is a view into the field and lives no longer than it does; a field of
// blanks gives an empty view.
std::string_view trimName(std::string_view field) {
  size_t b = 0, e = field.size();
  while (b < e && field[b] == ' ') ++b;
  while (e > b && (field[e - 1] == ' ' || field[e - 1] == '\0')) --e;
  return field.substr(b, e - b);
}

// The initialisers are matched by position, so their order must follow the order of the fields in
// TableCounts.
TableCounts countsOf(const Task& t) {
  return TableCounts{t.nlab, t.ngo, t.nif, t.nsym, t.ncons, t.nf1, t.nc, t.npt};
}

// Takes a 1-based statement position and pulls it into the recorded range: with 5 entries, p = 9
// gives the fifth and p = 0 the first. A statement without recorded positions still yields its
// line, with column 0 for unknown.
CharPos StatementLog::at(int p) const {
  if (pos.empty()) return CharPos{line, 0};
  const size_t i = static_cast<size_t>(std::clamp(p, 1, static_cast<int>(pos.size())) - 1);
  return pos[i];
}

// Reports a problem by way of its message number. MESS takes only the number and a text, so the
// exact problem, span, hint and items are parked in the tracker first, where recordMessage picks
// them up. A fourth item and later ones are dropped.
void raise(State& s, Problem p, std::string_view text, Span span,
           std::initializer_list<std::string_view> items, std::string_view hint) {
  const int n = problemInfo(p).message;
  if (recording(s)) {
    SourceTracker& t = *s.source;
    t.pending = p;
    t.span = span;
    t.pendingHint = hint;
    t.pendingItemCount = 0;
    for (std::string_view it : items)
      if (t.pendingItemCount < 3) t.pendingItems[static_cast<size_t>(t.pendingItemCount++)] = it;
  }
  // Called whether or not diagnostics are recorded: recording only adds detail and must not change
  // how the compile reacts to the message.
  MESS(s, n, text);
}

// Reports directly, without MESS and without touching the pending problem, so a note neither
// triggers the handling of a message nor disturbs one that raise has parked.
void note(State& s, Problem p, Span span, std::initializer_list<std::string_view> items,
          std::string_view hint) {
  if (!recording(s)) return;
  send(s, p, span, items, hint, problemInfo(p).message);
}

// Turns a message into a diagnostic. It takes the problem parked by raise if there is a fitting
// one, works out the item and span, sends the result, then empties the pending fields.
void recordMessage(State& s, int n, std::string_view text) {
  if (!recording(s)) return;
  SourceTracker& t = *s.source;
  Problem p = t.pending;
  // The number tells whether the parked problem belongs to this message. With MissingOperator
  // (message 1) parked and n = 12, the parked data is discarded and MissingEquals is reported.
  if (p == P::None || problemInfo(p).message != n) {
    // A MESS call that named no problem: the message number alone.
    p = defaultProblem(n);
    // Items, span and hint belong to the discarded problem and would otherwise be attached to this
    // one.
    t.pendingItemCount = 0;
    t.span = {};
    t.pendingHint = {};
  }
  Span span = t.span;
  const std::string_view hint = t.pendingHint;
  std::string_view item = trimName(text);
  // This span replaces the one taken from raise, because a message of the test execution concerns
  // an operand and not the token the compiler last read.
  if (n >= 21 && t.inStatement) {
    // A fault of the test execution: the operand it names, else the statement.
    const std::string_view stmt(&s.stmt[1], static_cast<size_t>(std::clamp(t.mapLength, 0, kStmtChars)));
    // Takes the last occurrence and turns the 0-based offset into 1-based positions: for "A=B/C"
    // and item C, at is 4 and the span 5..5. An item that is blank or not in the text selects the
    // whole statement.
    const size_t at = item.empty() ? std::string_view::npos : stmt.rfind(item);
    span = at == std::string_view::npos ? Span{1, t.mapLength}
                                        : Span{static_cast<int>(at) + 1, static_cast<int>(at + item.size())};
  }
  // A number token has a blank name field and the end of a statement reads
  // as "!": the token's own text says more.
  if ((item.empty() || item == "!") && t.inStatement) {
    // The token's end is cut at the end of the statement. If the token starts beyond it there is
    // no text to show, so "!" is put into words and a blank item stays blank.
    const int from = t.tokenFrom, to = std::min(t.tokenTo, t.mapLength);
    if (from >= 1 && to >= from && from <= t.mapLength)
      item = std::string_view(&s.stmt[static_cast<size_t>(from)], static_cast<size_t>(to - from + 1));
    else if (item == "!")
      item = "end of statement";
  }
  // Items given to raise take precedence; the item derived from the text serves only when there
  // are none. The switch is needed because an initializer_list has its length fixed where it is
  // written, and the default covers three, the most that raise parks.
  const auto& it = t.pendingItems;
  switch (t.pendingItemCount) {
    case 0: send(s, p, span, {item}, hint, n); break;
    case 1: send(s, p, span, {it[0]}, hint, n); break;
    case 2: send(s, p, span, {it[0], it[1]}, hint, n); break;
    default: send(s, p, span, {it[0], it[1], it[2]}, hint, n); break;
  }
  // Cleared only after the send, which still reads the items and the hint. Left in place, they
  // would be taken for the next message with the same number.
  t.pending = P::None;
  t.span = {};
  t.pendingHint = {};
  t.pendingItemCount = 0;
}

void trackFile(State& s, int slot, std::string_view path) {
  if (s.source == nullptr) return;
  SourceTracker& t = *s.source;
  t.slot = slot;
  t.file = std::string(path);
  t.line = 0;
  t.inStatement = false;
}

// Reports a problem of a slot's file at the place where the source list names that file, not at
// the line being read. The tracker is pointed at the list for the one send and then put back, so
// reading can go on undisturbed. Slots outside 1..kSlots have no entry and are passed over.
void noteAtSlot(State& s, Problem p, int slot, std::string_view role, std::string_view hint,
                std::string_view detail) {
  if (!recording(s) || slot < 1 || slot > kSlots) return;
  SourceTracker& t = *s.source;
  // A copy, since t.file is overwritten before the send and has to be restored afterwards.
  const std::string file = t.file;
  const int savedSlot = t.slot, savedLine = t.line;
  const bool savedIn = t.inStatement;
  const std::string path = slotPath(s, slot);
  t.file = t.listFile;
  t.slot = 0;
  t.line = t.slotLine[static_cast<size_t>(slot)];
  t.inStatement = false;
  const int col = t.slotColumn[static_cast<size_t>(slot)];
  // A 7-character path at column 5 covers columns 5..11. An empty path still marks one column, and
  // an unknown column gives an empty span, so only the line is reported.
  const Span span = col > 0 ? Span{col, col + std::max(static_cast<int>(path.size()), 1) - 1} : Span{};
  // The items follow the order of texts such as "{} '{}' cannot be read: {}". Texts with two
  // placeholders simply leave the detail out.
  send(s, p, span, {role, path, detail}, hint, 0);
  t.file = file;
  t.slot = savedSlot;
  t.line = savedLine;
  t.inStatement = savedIn;
}

// Call this after opening the slot's file has failed, as the reason comes from that attempt. The
// file is then examined by its resolved path to choose between missing, directory and unreadable.
void noteSlotFile(State& s, int slot, std::string_view role) {
  if (!recording(s)) return;
  const std::string path = s.channels.resolve(slotPath(s, slot));
  // The open that failed just before says why (permission, too many open
  // files, no regular file); the file's kind says it more plainly.
  const std::string why = s.channels.errorReason(slotPath(s, slot));
  Problem p = fileProblem(path);
  // The file looks readable although the open failed, for instance when no more files can be
  // opened. The problem is then UnreadableFile, and the reason carries the explanation.
  if (p == P::None) p = P::UnreadableFile;
  // A misspelled name: the nearest file of the same directory.
  std::string hint;
  if (p == P::MissingFile && !path.empty()) {
    // The search covers the directory of the resolved path, or the current one for a bare name.
    // The error_code overloads keep a directory that is missing or cannot be listed from throwing;
    // the loop then ends and the hint stays empty.
    const std::filesystem::path named(path);
    const std::filesystem::path dir = named.has_parent_path() ? named.parent_path() : ".";
    Nearest nearest(named.filename().string());
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) nearest.offer(it->path().filename().string());
    hint = nearest.hint();
  }
  noteAtSlot(s, p, slot, role, hint, why);
}

// The null test comes first so that no path is looked up when nothing is tracked.
void trackSlot(State& s, int slot) {
  if (s.source != nullptr) trackFile(s, slot, slotPath(s, slot));
}

// Gives the reason as a predicate that can follow a file name in a text. The kind of file is
// judged by the resolved path, while errorReason is asked with the path as given. The default also
// covers a file that looks readable but could not be opened.
std::string whyUnread(const State& s, std::string_view path) {
  switch (fileProblem(s.channels.resolve(path))) {
    case P::MissingFile: return "does not exist";
    case P::FileIsDirectory: return "is a directory";
    default: return "cannot be read: " + s.channels.errorReason(path);
  }
}

// Expects a resolved path, as it asks the file system directly.
Problem fileProblem(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (p.empty()) return P::MissingFile;
  // stat follows symbolic links, so a dangling link counts as missing. ENOTDIR means that a
  // directory part of the path is really a file, so nothing can exist under it; other failures,
  // such as a directory that may not be searched, count as unreadable.
  if (::stat(p.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? P::MissingFile : P::UnreadableFile;
  if (S_ISDIR(st.st_mode)) return P::FileIsDirectory;
  // Pipes and devices are refused even when access would allow reading them.
  if (!S_ISREG(st.st_mode) || ::access(p.c_str(), R_OK) != 0) return P::UnreadableFile;
  return P::None;
}

// Each edit costs 2 and any difference at all adds 1, so a pure case difference ranks before every
// real edit: TEMP against temp costs 1, TEMP against TEMPS 3, and TEMP against TMEP also 3, as
// swapped neighbours count as one edit.
int editCost(std::string_view a, std::string_view b) {
  // Optimal string alignment over the case-folded names, plus 1 when the
  // names differ in case only where they match.
  constexpr size_t kLongest = 32;
  const size_t n = a.size(), m = b.size();
  // The table below has a fixed size. Longer names get a cost far above the 65 that two names
  // within the limit can reach, so they lose against any of those.
  if (n > kLongest || m > kLongest) return 1 << 20;
  int d[kLongest + 1][kLongest + 1];
  // Against an empty name, every character has to be removed or added, at 2 each.
  for (size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(2 * i);
  for (size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(2 * j);
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) {
      const bool same = lower(a[i - 1]) == lower(b[j - 1]);
      // In order: drop a character of a, insert one of b, or match the two, which is free when
      // they agree apart from case.
      int v = std::min({d[i - 1][j] + 2, d[i][j - 1] + 2, d[i - 1][j - 1] + (same ? 0 : 2)});
      // Two neighbours in swapped order cost one edit instead of two substitutions. The test on i
      // and j keeps the indices i - 2 and j - 2 inside the table.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        v = std::min(v, d[i - 2][j - 2] + 2);
      d[i][j] = v;
    }
  return d[n][m] + (a == b ? 0 : 1);
}

// Keeps the cheapest candidate seen so far. On equal cost the earlier one stays, so the order of
// the offers decides ties.
void Nearest::offer(std::string_view candidate) {
  candidate = trimName(candidate);
  // The name itself is no suggestion, and a blank field, such as that of a point without a tag,
  // names nothing.
  if (candidate.empty() || candidate == name_) return;
  const int cost = editCost(name_, candidate);
  if (cost < bestCost_) {
    bestCost_ = cost;
    best_ = std::string(candidate);
  }
}

// The tag is the 8 characters from offset 12 of a point's name field; offer trims its padding.
// Points count from 1, and the clamp keeps an nvalue out of range from reading beyond the store.
void Nearest::offerTags(const State& s) {
  for (int p = 1; p <= std::clamp(s.nvalue, 0, kPoints); ++p)
    offer(std::string_view(s.store.name[static_cast<size_t>(p)].data() + 12, 8));
}

std::string Nearest::hint() const {
  // Near enough: a case difference, or edits of at most a third of the name
  // (one edit for a short name).
  // Names of one or two characters are too short for a guess beyond case.
  const int len = static_cast<int>(name_.size());
  // In the units of editCost: 2 characters allow 1, a case difference only; 3 to 5 allow 3, one
  // edit; 6 to 8 allow 5, two edits. The final 1 leaves room for the point that any difference
  // adds.
  const int allowed = len <= 2 ? 1 : 2 * std::max(1, len / 3) + 1;
  // Nothing usable was offered, or the best is too far off; the empty string then means no hint.
  if (best_.empty() || bestCost_ > allowed) return {};
  return "did you mean '" + best_ + "'?";
}

}  // namespace tervin
