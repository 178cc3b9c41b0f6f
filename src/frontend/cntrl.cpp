// CNTRL: the control statements of a formula source. Labels, GO TO and IF
// never become instructions; they fill the task's label, GO TO and IF tables,
// keyed to the instruction count at the time the statement is met, and every
// addition is followed by a pass that resolves unresolved jumps against the
// labels known so far. A "label: assignment" statement is split here: the
// label is compiled and the assignment is moved to the front of the statement
// text for the formula compiler.
#include "frontend/cntrl.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "diag/mess.h"
#include "frontend/numscan.h"
#include "diag/tracker.h"
#include "state/tagindex.h"
#include "platform/ascii.h"

namespace tervin {
namespace {

// Relation words of an IF and their codes (1 GT, 2 GE, 3 EQ, 4 LE, 5 LT).
struct Relation {
  char first, second;
  int code;
};
constexpr Relation kRelations[] = {
    {'G', 'T', 1}, {'G', 'E', 2}, {'E', 'Q', 3}, {'L', 'E', 4}, {'L', 'T', 5},
};

// The five spellings of the GOTO keyword that are recognised.
constexpr std::string_view kGotoSpellings[] = {"GOTO", "gOTO", "goTO", "gotO", "goto"};

// Diagnostic lines of a malformed IF, by diagnostic number 0..4.
constexpr std::string_view kIfDiagnostics[] = {" OPE  NOTHING", " (  NOTHING", " .  NOTHING",
                                               " .  NOTHING", " )  NOTHING"};

// The statement part CNTRL compiles: positions 1..len of the statement text.
struct Part {
  const char* text;  // position 1 is text[0]
  int len;
  char at(int p) const { return (p >= 1 && p <= len) ? text[p - 1] : ' '; }
  // First position >= from holding one of the characters in set, or 0.
  int find(int from, std::string_view set) const {
    for (int p = std::max(from, 1); p <= len; ++p)
      if (set.find(text[p - 1]) != std::string_view::npos) return p;
    return 0;
  }
  // Characters from..to (inclusive), first 8 kept, blank padded.
  Name8 name(int from, int to) const {
    Name8 n = blankName();
    for (int p = from, k = 0; p <= to && p <= len && k < 8; ++p, ++k) n[k] = text[p - 1];
    return n;
  }
  bool startsWithGoto(int from) const {
    for (std::string_view g : kGotoSpellings) {
      bool ok = true;
      for (int k = 0; k < 4 && ok; ++k) ok = from + k <= len && text[from + k - 1] == g[k];
      if (ok) return true;
    }
    return false;
  }
};

void listRecord(State& s, const io::ListRecord& r) {
  if (s.listingUnit > 0) s.channels.writeRecord(s.listingUnit, r.str());
}

// Operand code of a name: CONS, then SYM, then the tag names of the points;
// each later match overwrites an earlier one.
void lookupOperand(const State& s, const Task& t, const Name8& name, int32_t& code) {
  const int ncons = std::clamp(t.ncons, 0, kMaxCons);
  for (int j = 1; j <= ncons; ++j)
    if (t.consName[j] == name) code = consCode(j);
  const int nsym = std::clamp(t.nsym, 0, kMaxSym);
  for (int j = 1; j <= nsym; ++j)
    if (t.symName[j] == name) code = symCode(j);
  // Among the points 1..NVALUE the last match is the highest-numbered one.
  if (const int point = tagFindLast(s, name)) code = pointCode(point);
}

// Points the unresolved entries 1..n (IF or GO TO) that name the label at
// it; line(e, entry) is the listing line of entry e so resolved.
template <typename Entry, typename Line>
void resolveEntries(State& s, const LabelEntry& lab, Entry* entries, int n, Line line) {
  for (int e = 1; e <= n; ++e) {
    Entry& x = entries[e];
    if (x.label != lab.label || x.jm > 0) continue;
    x.jm = lab.pos;
    if (s.listingUnit > 0) s.channels.writeRecord(s.listingUnit, line(e, x));
  }
}

// Matches every unresolved IF and GO TO entry against the labels in table
// order, so a duplicated label resolves to its earliest definition.
void resolveJumps(State& s, Task& t) {
  const int nlab = std::clamp(t.nlab, 0, kMaxLabel);
  const int nif = std::clamp(t.nif, 0, kMaxIf);
  const int ngo = std::clamp(t.ngo, 0, kMaxGoto);
  for (int n = 1; n <= nlab; ++n) {
    const LabelEntry& lab = t.labels[n];
    resolveEntries(s, lab, t.ifs.data(), nif, [&](int e, const IfEntry& f) {
      return "   IF   J,NIF,MIF,NO,A1,IP,A2,JM" + io::fmtI(4, e) + io::fmtI(4, t.nif) + io::fmtI(4, s.mif) +
             io::fmtX(2) + io::fmtI(6, f.no) + io::fmtI(6, f.a1) + io::fmtI(6, f.ip) + io::fmtI(6, f.a2) +
             io::fmtI(6, f.jm);
    });
    resolveEntries(s, lab, t.gotos.data(), ngo, [&](int g, const GotoEntry& j) {
      return "   GO TO         J,NIF,MIF,NO,JM" + io::fmtI(4, g) + io::fmtI(4, t.ngo) + io::fmtI(4, s.mgo) +
             io::fmtX(2) + io::fmtI(6, j.no) + io::fmtI(6, j.jm);
    });
  }
}

// What is wrong with a malformed IF, by diagnostic number 0..4.
constexpr std::string_view kIfProblems[] = {
    "no relation GT, GE, EQ, LE or LT after the first operand", "no '(' after IF",
    "no '.' or ',' after the first operand", "no '.' or ',' after the relation",
    "no ')' after the second operand"};

// A malformed IF: the NOTHING line, then message 13.
void ifDiagnostic(State& s, int diag, Span span = {}) {
  listRecord(s, io::ListRecord() << kIfDiagnostics[diag]);
  raise(s, Problem::MalformedIf, "        ", span, {kIfProblems[diag]});
}

// "did you mean" for an IF operand that names nothing: the nearest constant,
// symbol or tag; a number can only be the second operand.
std::string operandHint(const State& s, const Task& t, const Name8& name) {
  const char c = name[0];
  if (ascii::isDigit(c) || c == '.' || c == '-' || c == '+')
    return "only the second operand of an IF may be a number";
  Nearest nearest(trimName(view(name)));
  for (int j = 1; j <= std::clamp(t.ncons, 0, kMaxCons); ++j) nearest.offer(view(t.consName[j]));
  for (int j = 1; j <= std::clamp(t.nsym, 0, kMaxSym); ++j) nearest.offer(view(t.symName[j]));
  nearest.offerTags(s);
  return nearest.hint();
}

void undefinedOperand(State& s, const Task& t, const Name8& name, Span span) {
  if (!recording(s)) return MESS(s, 18, view(name));
  const std::string hint = operandHint(s, t, name);
  raise(s, Problem::UndefinedName, view(name), span, {}, hint);
}

// Compiles an IF statement; true when an entry was added.
bool compileIf(State& s, Task& t, const Part& part) {
  const int open = part.find(1, "(");
  if (open == 0) return ifDiagnostic(s, 1, {1, part.len}), false;
  const int d1 = part.find(open + 1, ".,");
  if (d1 == 0) return ifDiagnostic(s, 2, {open, part.len}), false;
  const Name8 a = part.name(open + 1, d1 - 1);
  int ip = 0;
  for (const Relation& rel : kRelations)
    if (ascii::toUpper(part.at(d1 + 1)) == rel.first && ascii::toUpper(part.at(d1 + 2)) == rel.second) ip = rel.code;
  if (ip == 0) return ifDiagnostic(s, 0, {d1 + 1, std::min(d1 + 2, part.len)}), false;
  const int d2 = part.find(d1 + 1, ".,");
  if (d2 == 0) return ifDiagnostic(s, 3, {d1 + 1, part.len}), false;
  const int close = part.find(d2 + 1, ")");
  if (close == 0) return ifDiagnostic(s, 4, {d2 + 1, part.len}), false;
  const Name8 b = part.name(d2 + 1, close - 1);
  int from = close + 1;
  if (part.startsWithGoto(from)) from += 4;
  const Name8 label = part.name(from, part.len);

  const int mif = std::min(s.mif, kMaxIf);
  if (t.nif + 1 > mif) return raise(s, Problem::IfTableFull, "  IF    ", {1, part.len}), false;
  IfEntry& e = t.ifs[t.nif + 1];
  e = IfEntry{label, t.np, 0, ip, 0, 0};

  // A second operand that does not start with a name is a literal.
  int ipos = 0, ival = 0, itype = 0;
  double value = 0.0;
  Name8 word = blankName();
  NUMSCD(1, ipos, 8, ival, value, word, b.data(), 8, itype);
  const Span spanB{d2 + 1, std::max(close - 1, d2 + 1)};
  if (word[0] != b[0]) {
    if (word != blankName() && recording(s)) {
      char shown[32];
      std::snprintf(shown, sizeof shown, "%g", value);
      note(s, Problem::IfOperandNumber, spanB, {trimName(view(b)), shown});
    }
    const int nc = std::clamp(t.nc, 0, kMaxTcon);
    int j = 1;
    while (j <= nc && t.tcon[j] != value) ++j;
    if (j > nc) {
      if (nc + 1 > std::min(s.mc, kMaxTcon))
        return raise(s, Problem::LiteralTableFull, view(b), spanB), false;
      t.nc = j = nc + 1;
      t.tcon[j] = value;
    }
    e.a2 = tconCode(j);
  }
  lookupOperand(s, t, a, e.a1);
  lookupOperand(s, t, b, e.a2);
  if (e.a1 < 1) undefinedOperand(s, t, a, {open + 1, std::max(d1 - 1, open + 1)});
  if (e.a2 < 1) undefinedOperand(s, t, b, spanB);
  if (e.a1 < 1 || e.a2 < 1) return false;
  ++t.nif;
  return true;
}

}  // namespace

void CNTRL(State& s, int& split) {
  Task& t = s.task();
  const int l = std::clamp(s.indx[24] - 1, 0, kStmtChars);
  const char* text = &s.stmt[1];

  // The part before the first ":" is compiled; an "=" after it makes the rest
  // an assignment to be split off.
  Part part{text, l};
  split = 0;
  if (const int colon = part.find(1, ":"); colon > 0) {
    part.len = colon - 1;
    if (Part{text, l}.find(colon + 1, "=") > 0) split = colon;
  }

  if (s.listingUnit > 0) s.channels.writeRecord(s.listingUnit, std::string(13, ' ') + std::string(text, part.len));

  bool added = false;
  const char c1 = part.at(1), c2 = part.at(2);
  if (part.len >= 2 && (c1 == 'I' || c1 == 'i') && (c2 == 'F' || c2 == 'f')) {
    added = compileIf(s, t, part);
  } else if (part.startsWithGoto(1)) {
    if (t.ngo + 1 > std::min(s.mgo, kMaxGoto)) {
      raise(s, Problem::GotoTableFull, "  GO TO ", {1, part.len});
    } else {
      t.gotos[++t.ngo] = GotoEntry{part.name(5, part.len), t.np, 0};
      added = true;
    }
  } else {
    if (t.nlab + 1 > std::min(s.mlab, kMaxLabel)) {
      raise(s, Problem::LabelTableFull, "  LABEL ", {1, part.len});
    } else {
      const Name8 label = part.name(1, part.len);
      t.labels[++t.nlab] = LabelEntry{label, t.np + 1};
      listRecord(s, io::ListRecord() << "  LABEL     " << view(label) << t.nlab << t.np + 1);
      added = true;
    }
  }
  if (added) resolveJumps(s, t);

  if (split > 0) {
    const int rest = l - split;
    for (int p = 1; p <= rest; ++p) s.stmt[p] = s.stmt[split + p];
    s.indx[24] = rest + 1;
  }
}

}  // namespace tervin
