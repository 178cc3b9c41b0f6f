// Recording of compile diagnostics: the positions of the items they name,
// the messages raised through MESS, the files of the source list's slots, and
// the probe that tells why a named file cannot be read.
#include "diag/tracker.h"

#include <algorithm>
#include <filesystem>

#include "diag/mess.h"
#include "state/slotpath.h"

namespace tervin {
namespace {

using P = Problem;

// Where the item of a diagnostic is: statement positions mapped to the
// source, or columns of the line read.
void locate(const SourceTracker& t, const Location& at, Span span, Diagnostic& d) {
  d.line = at.line;
  // Outside a statement the span is already in columns of the line, 0 meaning unknown. endColumn
  // is one past the last character: a span of 7 to 9 gives column 7 and endColumn 10.
  if (!at.inStatement) {
    d.column = span.from > 0 ? span.from : 0;
    d.endColumn = span.to >= span.from && span.from > 0 ? span.to + 1 : 0;
    return;
  }
  const int n = std::max(t.mapLength, 1);
  int from = span.from, to = span.to;
  // No span was given: use the current token, or the whole statement when there is no token
  // either.
  if (from <= 0) {
    from = t.tokenFrom > 0 ? t.tokenFrom : 1;
    to = t.tokenFrom > 0 ? t.tokenTo : n;
  }
  // Positions are 1-based and are forced into the mapped part before they index the map. An end
  // before the start is raised to it, so 5 to 3 becomes 5 to 5.
  const int last = std::min(n, kStmtChars + 1);
  from = std::clamp(from, 1, last);
  to = std::clamp(std::max(to, from), from, last);
  const CharPos a = t.map[static_cast<size_t>(from)];
  const CharPos b = t.map[static_cast<size_t>(to)];
  // A character without a source line of its own falls back to the line of the statement.
  d.line = a.line > 0 ? a.line : t.stmtLine;
  d.column = a.column;
  // An end column makes sense only on the line of the start; for an item that runs over a line
  // break it is 0.
  d.endColumn = (b.line == a.line && b.column > 0) ? b.column + 1 : 0;
}

void send(State& s, const Location& at, Problem p, Span span,
          std::initializer_list<std::string_view> items, std::string_view hint, int message) {
  // Both s.source and s.diagnostics are used without a test, so callers check recording(s) first.
  SourceTracker& t = *s.source;
  Diagnostic d = problemDiagnostic(p, items, hint);
  d.file = std::string(at.file);
  d.slot = at.slot;
  locate(t, at, span, d);
  // Replaces the table's number with the one actually raised, which differs for a bare message
  // that has no problem of its own.
  d.message = message;
  if (at.inStatement) d.statement.assign(&s.stmt[1], static_cast<size_t>(std::clamp(t.mapLength, 0, kStmtChars)));
  // 0 means no task: the current task number is used only if it is in range and the place lies in
  // a slot after the listing's.
  d.task = (s.kt >= 1 && s.kt <= kTasks && at.slot > kSlotListing) ? s.kt : 0;
  if (d.severity == Severity::Error) {
    ++t.errors;
    // An error inside a statement also counts against the latest statement logged; warnings change
    // neither count.
    if (!t.statements.empty() && at.inStatement) ++t.statements.back().errors;
  }
  s.diagnostics->report(std::move(d));
}

void send(State& s, Problem p, Span span, std::initializer_list<std::string_view> items,
          std::string_view hint, int message) {
  send(s, here(*s.source), p, span, items, hint, message);
}

}  // namespace

Location here(const SourceTracker& t) { return Location{t.file, t.slot, t.line, t.inStatement}; }

TableCounts countsOf(const Task& t) {
  // The values are passed by position, so this order must follow that of TableCounts.
  return TableCounts{t.nlab, t.ngo, t.nif, t.nsym, t.ncons, t.nf1, t.nc, t.npt};
}

CharPos StatementLog::at(int p) const {
  // Without a character map only the line is known. Otherwise p is 1-based and clamped: with three
  // entries at(0) gives the first and at(9) the third.
  if (pos.empty()) return CharPos{line, 0};
  const size_t i = static_cast<size_t>(std::clamp(p, 1, static_cast<int>(pos.size())) - 1);
  return pos[i];
}

// MESS takes only a number and a text, so the problem, span, hint and items are left in the
// tracker for recordMessage to pick up. MESS is called whether or not anything is recorded.
void raise(State& s, Problem p, std::string_view text, Span span,
           std::initializer_list<std::string_view> items, std::string_view hint) {
  const int n = problemInfo(p).message;
  if (recording(s)) {
    SourceTracker& t = *s.source;
    t.pending = p;
    t.span = span;
    t.pendingHint = hint;
    t.pendingItemCount = 0;
    // The tracker has room for three items; further ones are dropped.
    for (std::string_view it : items)
      if (t.pendingItemCount < 3) t.pendingItems[static_cast<size_t>(t.pendingItemCount++)] = it;
  }
  MESS(s, n, text);
}

// Sends the record directly, without going through MESS, and does nothing when not recording.
void note(State& s, Problem p, Span span, std::initializer_list<std::string_view> items,
          std::string_view hint) {
  if (!recording(s)) return;
  send(s, p, span, items, hint, problemInfo(p).message);
}

void noteAt(State& s, const Location& at, Problem p, Span span,
            std::initializer_list<std::string_view> items, std::string_view hint) {
  if (!recording(s)) return;
  send(s, at, p, span, items, hint, problemInfo(p).message);
}

void recordMessage(State& s, int n, std::string_view text) {
  if (!recording(s)) return;
  SourceTracker& t = *s.source;
  Problem p = t.pending;
  // What raise() left counts only if its number is the one now reported. Otherwise its items, span
  // and hint belong to another message and are discarded.
  if (p == P::None || problemInfo(p).message != n) {
    // A MESS call that named no problem: the message number alone.
    p = defaultProblem(n);
    t.pendingItemCount = 0;
    t.span = {};
    t.pendingHint = {};
  }
  Span span = t.span;
  const std::string_view hint = t.pendingHint;
  std::string_view item = trimName(text);
  if (n >= 21 && t.inStatement) {
    // A fault of the test execution: the operand it names, else the statement.
    const std::string_view stmt(&s.stmt[1], static_cast<size_t>(std::clamp(t.mapLength, 0, kStmtChars)));
    // The last occurrence is taken: operand A in "X=A+A" is found at index 4 and becomes the
    // 1-based span 5 to 5. An operand that is blank or not found marks the whole statement.
    const size_t at = item.empty() ? std::string_view::npos : stmt.rfind(item);
    span = at == std::string_view::npos ? Span{1, t.mapLength}
                                        : Span{static_cast<int>(at) + 1, static_cast<int>(at + item.size())};
  }
  // A number token has a blank name field and the end of a statement reads
  // as "!": the token's own text says more.
  if ((item.empty() || item == "!") && t.inStatement) {
    // The token may reach past the mapped text, so its end is cut to the statement's length.
    const int from = t.tokenFrom, to = std::min(t.tokenTo, t.mapLength);
    if (from >= 1 && to >= from && from <= t.mapLength)
      item = std::string_view(&s.stmt[static_cast<size_t>(from)], static_cast<size_t>(to - from + 1));
    else if (item == "!")
      item = "end of statement";
  }
  const auto& it = t.pendingItems;
  // An initializer_list cannot be built with a length known only at run time, hence one call per
  // count. The item worked out above is used only when the raiser gave none.
  switch (t.pendingItemCount) {
    case 0: send(s, p, span, {item}, hint, n); break;
    case 1: send(s, p, span, {it[0]}, hint, n); break;
    case 2: send(s, p, span, {it[0], it[1]}, hint, n); break;
    default: send(s, p, span, {it[0], it[1], it[2]}, hint, n); break;
  }
  // Cleared so that a later MESS that names no problem does not inherit these details.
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
  // No line of the new file has been read yet, and with inStatement false a span counts as columns
  // and not as statement positions.
  t.line = 0;
  t.inStatement = false;
}

void noteAtSlot(State& s, Problem p, int slot, std::string_view role, std::string_view hint,
                std::string_view detail) {
  if (!recording(s) || slot < 1 || slot > kSlots) return;
  const SourceTracker& t = *s.source;
  const std::string path = slotPath(s, slot);
  // The place is the entry in the source list that names the file, not the file itself.
  const Location at{t.listFile, 0, t.slotLine[static_cast<size_t>(slot)], false};
  const int col = t.slotColumn[static_cast<size_t>(slot)];
  // Covers the path as listed: column 5 with 8 characters gives 5 to 12. An empty path still
  // covers one column, and an unknown column gives no span.
  const Span span = col > 0 ? Span{col, col + std::max(static_cast<int>(path.size()), 1) - 1} : Span{};
  send(s, at, p, span, {role, path, detail}, hint, 0);
}

void noteSlotFile(State& s, int slot, std::string_view role) {
  if (!recording(s)) return;
  const std::string path = s.channels.resolve(slotPath(s, slot));
  // Why the open that failed just before failed, as the channels saw it.
  Problem p = P::UnreadableFile;
  switch (s.channels.openFailure(slotPath(s, slot))) {
    case io::OpenFailure::Missing: p = P::MissingFile; break;
    case io::OpenFailure::Directory: p = P::FileIsDirectory; break;
    case io::OpenFailure::Unreadable:
    case io::OpenFailure::None: break;
  }
  // A misspelled name: the nearest file of the same directory.
  std::string hint;
  if (p == P::MissingFile && !path.empty()) {
    const std::filesystem::path named(path);
    // A bare file name has no parent path, so the current directory is searched.
    const std::filesystem::path dir = named.has_parent_path() ? named.parent_path() : ".";
    Nearest nearest(named.filename().string());
    std::error_code ec;
    // The error_code overloads keep a directory that cannot be read from throwing; the loop ends
    // and the hint comes from the names offered so far.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) nearest.offer(it->path().filename().string());
    // Empty unless a name is close: for a 9-character name hint() allows a cost of 7, which is
    // three edits.
    hint = nearest.hint();
  }
  noteAtSlot(s, p, slot, role, hint, s.channels.errorReason(slotPath(s, slot)));
}

std::string whyUnread(const State& s, std::string_view path) {
  // Each result is a phrase to follow the file's name; the channels' own reason is added only
  // where the kind of failure does not already say it.
  switch (s.channels.openFailure(path)) {
    case io::OpenFailure::Missing: return "does not exist";
    case io::OpenFailure::Directory: return "is a directory";
    case io::OpenFailure::Unreadable:
    case io::OpenFailure::None: break;
  }
  return "cannot be read: " + s.channels.errorReason(path);
}

void trackSlot(State& s, int slot) {
  // trackFile makes the same test, but testing here avoids building the path when there is no
  // tracker.
  if (s.source != nullptr) trackFile(s, slot, slotPath(s, slot));
}

}  // namespace tervin
